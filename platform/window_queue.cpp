// window_queue.cpp -- the window layer's state, its control mirrors, and the queue that carries
// changes from other threads to the window thread in order.
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QThread>

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/cp1251.h"
#include "platform/window_internal.h"

namespace window_layer {

// --- Texts across the widget boundary --------------------------------------------------------

// 8-bit Windows-1251 with "\r\n" line breaks to a widget's text.
QString FromCp1251(std::string_view text) {
  std::u16string u = Cp1251ToUtf16(text);
  QString s = QString::fromUtf16(u.data(), static_cast<qsizetype>(u.size()));
  s.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  return s;
}

// A widget's text to 8-bit Windows-1251 with "\r\n" line breaks.
std::string ToCp1251(const QString& text) {
  QString s = text;
  s.replace(QStringLiteral("\n"), QStringLiteral("\r\n"));
  return Utf16ToCp1251(std::u16string_view(reinterpret_cast<const char16_t*>(s.utf16()),
                                           static_cast<size_t>(s.size())));
}

int CopyOut(const std::string& text, char* buffer, int size) {
  if (!buffer || size <= 0) return 0;
  int n = std::min(static_cast<int>(text.size()), size - 1);
  std::memcpy(buffer, text.data(), static_cast<size_t>(n));
  buffer[n] = '\0';
  return n;
}

Layer& L() {
  static Layer layer;
  return layer;
}

bool OnWindowThread() { return qApp && QThread::currentThread() == qApp->thread(); }

std::unordered_map<int, QSocketNotifier*>& Watched() {
  static std::unordered_map<int, QSocketNotifier*> watched;
  return watched;
}

// Wakes the window thread to drain the queue. An eventfd is the only thing that crosses the
// threads: no object is allocated per wake, and the queue itself is handed over under the
// layer's lock.
void PostDrain() {
  const uint64_t one = 1;
  if (L().wakeFd >= 0)
    while (write(L().wakeFd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

// Sets up the wake on the window thread: its event loop drains the queue when woken.
void WatchWakes() {
  Layer& l = L();
  if (l.wakeFd >= 0) return;
  l.wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (l.wakeFd < 0) return;
  auto* notifier = new QSocketNotifier(static_cast<qintptr>(l.wakeFd), QSocketNotifier::Read, qApp);
  QObject::connect(notifier, &QSocketNotifier::activated, [] {
    uint64_t count;
    while (read(L().wakeFd, &count, sizeof count) < 0 && errno == EINTR) {
    }
    Drain();
  });
}

QWidget* Control(int id) {
  DialogWindow* w = L().window;
  if (!w) return nullptr;
  auto it = w->controls.find(id);
  return it == w->controls.end() ? nullptr : it->second;
}

void SetMirrorText(int id, std::string text) {
  std::lock_guard<std::mutex> hold(L().lock);
  L().mirrors[id].text = std::move(text);
}

// --- Applying changes on the window thread -------------------------------------------------------

void ApplyText(int id, const std::string& text, bool utf8) {
  QWidget* w = Control(id);
  QString shown = utf8 ? QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()))
                       : FromCp1251(text);
  std::string mirrored = utf8 ? ToCp1251(shown) : text;
  if (auto* edit = qobject_cast<QLineEdit*>(w)) {
    edit->setText(shown);  // the mirror follows through textChanged
    return;
  }
  if (auto* pane = qobject_cast<QPlainTextEdit*>(w)) {
    pane->setPlainText(shown);
  } else if (auto* button = qobject_cast<QAbstractButton*>(w)) {
    // A screen reader says what the eye reads; the description keeps saying what it does.
    button->setAccessibleName(shown);
    // A file name is shown as it is: '&' would otherwise mark a shortcut.
    if (utf8) shown.replace(QLatin1Char('&'), QStringLiteral("&&"));
    button->setText(shown);
  } else if (auto* label = qobject_cast<QLabel*>(w)) {
    label->setText(shown);
  } else if (auto* group = qobject_cast<QGroupBox*>(w)) {
    group->setTitle(shown);
  }
  SetMirrorText(id, std::move(mirrored));
}

void ApplyShow(int id, bool show) {
  if (QWidget* w = Control(id)) w->setVisible(show);
  std::lock_guard<std::mutex> hold(L().lock);
  L().mirrors[id].shown = show;
}

// Called on the window thread when a box taken from the queue has been dismissed.
void QueuedBoxClosed(const std::function<void()>& afterClose, bool fromDrain) {
  if (afterClose) afterClose();
  {
    std::lock_guard<std::mutex> hold(L().lock);
    L().boxHolding = false;
  }
  // Inside Drain the loop goes on by itself; otherwise the held changes are let through now.
  if (!fromDrain) PostDrain();
}

// Shows a box that was queued by another thread. Returns when it is shown, not dismissed.
void ShowQueuedBox(QueuedOp& op) {
  Layer& l = L();
  MessageBoxRecord record{op.text, op.caption, op.icon, true};
  auto after = std::make_shared<std::function<void()>>(std::move(op.afterClose));
  if (l.boxHook) {
    if (l.boxHook(record)) {
      QueuedBoxClosed(*after, true);
    } else {
      l.hookBoxes.push_back([after] { QueuedBoxClosed(*after, false); });
    }
    return;
  }
  auto* box = new QMessageBox(ToQtIcon(op.icon), FromCp1251(op.caption), FromCp1251(op.text),
                              QMessageBox::Ok, l.window);
  box->setAttribute(Qt::WA_DeleteOnClose);
  QObject::connect(box, &QMessageBox::finished, [after] { QueuedBoxClosed(*after, false); });
  l.realBoxes.push_back(box);
  box->open();
}

// Key of a control's coalescing change: its texts share one, its visibility has another.
int64_t PendingKey(const QueuedOp& op) {
  return (static_cast<int64_t>(op.id) << 1) | (op.kind == OpKind::Show ? 1 : 0);
}

// The longest the window thread applies queued changes before it serves its other events.
constexpr std::chrono::milliseconds kDrainSlice(10);

// Applies the changes that are queued when it starts, in order, until a box holds the queue.
// Changes queued meanwhile wait for the next turn of the event loop, so that a thread that keeps
// queueing cannot keep the window thread from its other events.
void Drain() {
  Layer& l = L();
  size_t budget;
  {
    std::lock_guard<std::mutex> hold(l.lock);
    l.drainPosted = false;
    budget = l.queue.size();
  }
  const auto until = std::chrono::steady_clock::now() + kDrainSlice;
  for (; budget > 0 && std::chrono::steady_clock::now() < until; --budget) {
    QueuedOp op;
    {
      std::lock_guard<std::mutex> hold(l.lock);
      if (l.boxHolding || l.queue.empty()) return;
      QueuedOp& front = l.queue.front();
      if (front.kind != OpKind::Box) {
        auto it = l.pending.find(PendingKey(front));
        if (it != l.pending.end() && it->second == &front) l.pending.erase(it);
      }
      op = std::move(front);
      l.queue.pop_front();
      if (op.kind == OpKind::Box) l.boxHolding = true;
    }
    switch (op.kind) {
      case OpKind::Text: ApplyText(op.id, op.text, false); break;
      case OpKind::TextUtf8: ApplyText(op.id, op.text, true); break;
      case OpKind::Show: ApplyShow(op.id, op.show); break;
      case OpKind::Box: ShowQueuedBox(op); break;
    }
  }
  bool more;
  {
    std::lock_guard<std::mutex> hold(l.lock);
    more = !l.queue.empty() && !l.boxHolding && !l.drainPosted;
    if (more) l.drainPosted = true;
  }
  if (more) PostDrain();
}

// Puts a change into the queue and makes sure the window thread will drain it.
void Enqueue(QueuedOp op) {
  Layer& l = L();
  bool post = false;
  {
    std::lock_guard<std::mutex> hold(l.lock);
    const bool coalesces = op.kind != OpKind::Box;
    if (coalesces) {
      auto it = l.pending.find(PendingKey(op));
      if (it != l.pending.end() && it->second->seq > l.lastBoxSeq) {
        // Coalesce: the waiting change takes the newer value.
        it->second->text = std::move(op.text);
        it->second->kind = op.kind;
        it->second->show = op.show;
        return;
      }
    }
    op.seq = ++l.sequence;
    if (op.kind == OpKind::Box) l.lastBoxSeq = op.seq;
    l.queue.push_back(std::move(op));
    if (coalesces) l.pending[PendingKey(l.queue.back())] = &l.queue.back();
    if (!l.drainPosted) {
      l.drainPosted = true;
      post = true;
    }
  }
  if (post) PostDrain();
}

// A change asked for on the window thread happens at once, unless earlier changes still wait
// behind a box: then it waits behind them too.
bool ApplyNow() {
  if (!OnWindowThread()) return false;
  Layer& l = L();
  bool waiting;
  {
    std::lock_guard<std::mutex> hold(l.lock);
    waiting = !l.queue.empty();
  }
  if (!waiting) return true;
  Drain();
  std::lock_guard<std::mutex> hold(l.lock);
  return l.queue.empty();
}

}  // namespace window_layer
