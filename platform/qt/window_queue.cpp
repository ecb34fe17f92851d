// window_queue.cpp -- the Qt window layer's state, the wake of its window thread, and how the
// changes of the shared queue are applied to the widgets.
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QThread>

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/cp1251.h"
#include "platform/qt/text_pane.h"
#include "platform/qt/window_internal.h"

namespace window_layer {

// --- Texts across the widget boundary --------------------------------------------------------

// 8-bit Windows-1251 with "\r\n" line breaks to a widget's text.
QString FromCp1251(std::string_view text) {
  // One pass straight into the widget's string: a document of 64 KiB is shown many times a
  // second, and every extra copy of it is the window thread's time.
  QString s(static_cast<qsizetype>(text.size()), Qt::Uninitialized);
  QChar* out = s.data();
  const size_t n = text.size();
  for (size_t i = 0; i < n; ++i) {
    const auto c = static_cast<uint8_t>(text[i]);
    if (c == '\r' && i + 1 < n && text[i + 1] == '\n') continue;
    *out++ = QChar(static_cast<char16_t>(c < 0x80 ? c : Cp1251ToUnicode(c)));
  }
  s.truncate(out - s.constData());
  return s;
}

// A widget's text to 8-bit Windows-1251 with "\r\n" line breaks.
std::string ToCp1251(const QString& text) {
  QString s = text;
  s.replace(QStringLiteral("\n"), QStringLiteral("\r\n"));
  return Utf16ToCp1251(std::u16string_view(reinterpret_cast<const char16_t*>(s.utf16()),
                                           static_cast<size_t>(s.size())));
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
  if (auto* pane = qobject_cast<TextPane*>(w)) {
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

ChangeState& Changes() { return L(); }

MessageBoxHook& BoxHook() { return L().boxHook; }

std::vector<std::function<void()>>& HookBoxes() { return L().hookBoxes; }

// The rest of a drain waits for the next turn of the event loop, so that a thread that keeps
// queueing cannot keep the window thread from its other events.
void DrainLater() { PostDrain(); }

void DrainStarts() {}

// Opens the box and returns; the queue stays held until it is dismissed.
void ShowRealQueuedBox(const QueuedOp& op, std::shared_ptr<std::function<void()>> after) {
  Layer& l = L();
  auto* box = new QMessageBox(ToQtIcon(op.icon), FromCp1251(op.caption), FromCp1251(op.text),
                              QMessageBox::Ok, l.window);
  box->setAttribute(Qt::WA_DeleteOnClose);
  QObject::connect(box, &QMessageBox::finished, [after] { QueuedBoxClosed(*after, false); });
  l.realBoxes.push_back(box);
  box->open();
}

}  // namespace window_layer
