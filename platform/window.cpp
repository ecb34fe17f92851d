// window.cpp -- the window layer on Qt Widgets: the dialog from its template, the control
// mirrors, the queue of changes from other threads, message boxes and file dialogs.
#include "platform/window.h"

#include <QAbstractTableModel>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QEventLoop>
#include <QFileDialog>
#include <QFileInfo>
#include <QFont>
#include <QFontMetrics>
#include <QGroupBox>
#include <QHeaderView>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProxyStyle>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QScreen>
#include <QSocketNotifier>
#include <QStyleFactory>
#include <QStyleOptionButton>
#include <QTableView>
#include <QThread>
#include <QTimer>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cctype>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>

#include "platform/cp1251.h"

namespace {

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

// --- The style: the classic look, with check box labels close to their box --------------------

class ClassicStyle : public QProxyStyle {
 public:
  explicit ClassicStyle(QStyle* base) : QProxyStyle(base) {}
  int pixelMetric(PixelMetric metric, const QStyleOption* option,
                  const QWidget* widget) const override {
    if (metric == PM_CheckBoxLabelSpacing || metric == PM_RadioButtonLabelSpacing) return 3;
    return QProxyStyle::pixelMetric(metric, option, widget);
  }
  // A flat button keeps a thin frame, so that it still reads as a button.
  void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                   const QWidget* widget) const override {
    const auto* button = qstyleoption_cast<const QStyleOptionButton*>(option);
    if (element == CE_PushButtonBevel && button && (button->features & QStyleOptionButton::Flat)) {
      QProxyStyle::drawControl(element, option, painter, widget);
      painter->save();
      painter->setPen(option->palette.color(QPalette::WindowText));
      painter->drawRect(option->rect.adjusted(0, 0, -1, -1));
      painter->restore();
      return;
    }
    QProxyStyle::drawControl(element, option, painter, widget);
  }
};

// --- The list view's rows ----------------------------------------------------------------------

// Rows in a deque, so that a row inserted at the top costs the same however long the list is.
class ListModel : public QAbstractTableModel {
 public:
  int rowCount(const QModelIndex& parent = {}) const override {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
  }
  int columnCount(const QModelIndex& parent = {}) const override {
    return parent.isValid() ? 0 : static_cast<int>(titles_.size());
  }
  QVariant data(const QModelIndex& index, int role) const override {
    if (role != Qt::DisplayRole || !index.isValid()) return {};
    const auto& row = rows_[static_cast<size_t>(index.row())];
    size_t c = static_cast<size_t>(index.column());
    return c < row.size() ? QVariant(row[c]) : QVariant(QString());
  }
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    if (section < 0 || section >= static_cast<int>(titles_.size())) return {};
    return titles_[static_cast<size_t>(section)];
  }

  void InsertColumn(int column, const QString& title) {
    column = std::clamp(column, 0, static_cast<int>(titles_.size()));
    beginInsertColumns({}, column, column);
    titles_.insert(titles_.begin() + column, title);
    for (auto& row : rows_)
      if (static_cast<int>(row.size()) >= column) row.insert(row.begin() + column, QString());
    endInsertColumns();
  }
  int InsertRow(int row, const QString& text) {
    row = std::clamp(row, 0, static_cast<int>(rows_.size()));
    beginInsertRows({}, row, row);
    std::vector<QString> cells(std::max<size_t>(titles_.size(), 1));
    cells[0] = text;
    rows_.insert(rows_.begin() + row, std::move(cells));
    endInsertRows();
    return row;
  }
  void SetText(int row, int column, const QString& text) {
    if (row < 0 || row >= static_cast<int>(rows_.size()) || column < 0) return;
    auto& cells = rows_[static_cast<size_t>(row)];
    if (static_cast<size_t>(column) >= cells.size()) cells.resize(static_cast<size_t>(column) + 1);
    cells[static_cast<size_t>(column)] = text;
    emit dataChanged(index(row, column), index(row, column));
  }
  QString Text(int row, int column) const {
    if (row < 0 || row >= static_cast<int>(rows_.size()) || column < 0) return {};
    const auto& cells = rows_[static_cast<size_t>(row)];
    return static_cast<size_t>(column) < cells.size() ? cells[static_cast<size_t>(column)]
                                                      : QString();
  }
  QString Title(int column) const {
    return column >= 0 && column < static_cast<int>(titles_.size())
               ? titles_[static_cast<size_t>(column)]
               : QString();
  }
  void Clear() {
    beginResetModel();
    rows_.clear();
    endResetModel();
  }

 private:
  std::vector<QString> titles_;
  std::deque<std::vector<QString>> rows_;
};

// --- The layer's state ------------------------------------------------------------------------

// What any thread may read of a control without the window thread.
struct Mirror {
  std::string text;
  bool shown = true;
  int check = 0;
  uint32_t address = 0;
  int curSel = -1;
  std::vector<std::pair<std::string, intptr_t>> items;  // combo box items, in list order
};

enum class OpKind { Text, TextUtf8, Show, Box };

// A change asked for by another thread, waiting for the window thread.
struct QueuedOp {
  QueuedOp() = default;
  QueuedOp(OpKind k, int control, std::string t = {}) : kind(k), id(control), text(std::move(t)) {}

  OpKind kind = OpKind::Text;
  int id = 0;
  std::string text;      // Text, TextUtf8: the text; Box: the box's text
  bool show = false;     // Show
  std::string caption;   // Box
  BoxIcon icon = BoxIcon::Error;
  std::function<void()> afterClose;
  uint64_t seq = 0;
};

struct Layer {
  std::mutex lock;  // guards mirrors, queue, pending, drainPosted, boxHolding, sequence
  std::unordered_map<int, Mirror> mirrors;
  std::deque<QueuedOp> queue;
  std::unordered_map<int64_t, QueuedOp*> pending;  // the queued text or visibility change of a control
  uint64_t sequence = 0;
  uint64_t lastBoxSeq = 0;
  bool drainPosted = false;
  bool boxHolding = false;  // a queued box is open; later changes wait
  int wakeFd = -1;          // written to wake the window thread for the queue; never waited on

  // Window thread only.
  DialogWindow* window = nullptr;
  MessageBoxHook boxHook;
  FileDialogHook fileHook;
  std::vector<std::function<void()>> hookBoxes;     // dismissers of boxes a hook kept open
  std::vector<QPointer<QMessageBox>> realBoxes;
  int cx = 6, cy = 12;                              // dialog base units of the window's font
};

Layer& L() {
  static Layer layer;
  return layer;
}

bool OnWindowThread() { return qApp && QThread::currentThread() == qApp->thread(); }

// The notifiers of watched sockets, by socket. Window thread only.
std::unordered_map<int, QSocketNotifier*>& Watched() {
  static std::unordered_map<int, QSocketNotifier*> watched;
  return watched;
}

void Drain();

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

}  // namespace

// --- The dialog window -------------------------------------------------------------------------

struct DialogWindow : public QWidget {
  DialogProc proc = nullptr;
  std::unordered_map<int, QWidget*> controls;
  std::vector<QWidget*> all;  // every control, in template order
  std::unordered_map<int, ListModel*> lists;
  std::unordered_map<int, uint32_t> listStyles;
  bool ended = false;
  int result = 0;
  QEventLoop* loop = nullptr;

  intptr_t Send(unsigned message, uintptr_t wParam, intptr_t lParam) {
    return proc ? proc(this, message, wParam, lParam) : 0;
  }
  void Command(int id, unsigned code) {
    Send(WM_COMMAND, (static_cast<uintptr_t>(code) << 16) | static_cast<uint16_t>(id), 0);
  }

 protected:
  void closeEvent(QCloseEvent* event) override {
    if (ended) {
      event->accept();
      return;
    }
    // The procedure decides; the window ends only through EndDialog.
    event->ignore();
    Send(WM_CLOSE, 0, 0);
  }
  bool eventFilter(QObject* watched, QEvent* event) override {
    // Enter is the dialog's OK command wherever the focus is; it presses no button.
    if (event->type() == QEvent::KeyPress && watched->isWidgetType() &&
        !QApplication::activePopupWidget() &&
        static_cast<QWidget*>(watched)->window() == this) {
      auto* key = static_cast<QKeyEvent*>(event);
      if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
        Command(IDOK, BN_CLICKED);
        return true;
      }
      if (key->key() == Qt::Key_Escape) {
        Command(IDCANCEL, BN_CLICKED);
        return true;
      }
    }
    return QWidget::eventFilter(watched, event);
  }
};

namespace {

QWidget* Control(int id) {
  DialogWindow* w = L().window;
  if (!w) return nullptr;
  auto it = w->controls.find(id);
  return it == w->controls.end() ? nullptr : it->second;
}

ListModel* List(int id) {
  DialogWindow* w = L().window;
  if (!w) return nullptr;
  auto it = w->lists.find(id);
  return it == w->lists.end() ? nullptr : it->second;
}

void SetMirrorText(int id, std::string text) {
  std::lock_guard<std::mutex> hold(L().lock);
  L().mirrors[id].text = std::move(text);
}

// Parses the dotted text of an address control; blank or missing fields are 0.
uint32_t ParseDotted(const QString& text) {
  const QStringList parts = text.split(QLatin1Char('.'));
  uint32_t address = 0;
  for (int i = 0; i < 4; ++i) {
    uint32_t field = 0;
    if (i < parts.size()) field = std::min(parts[i].trimmed().toUInt(), 255u);
    address = (address << 8) | field;
  }
  return address;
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

QMessageBox::Icon ToQtIcon(BoxIcon icon) {
  return icon == BoxIcon::Warning ? QMessageBox::Warning : QMessageBox::Critical;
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

// The longest the window thread handles one socket's notices before it serves its other events.
constexpr std::chrono::milliseconds kNoticeSlice(5);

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

// --- Building the dialog -----------------------------------------------------------------------

int Px(int du, int base, int div) { return (du * base + div / 2) / div; }

QRect PixelRect(const ControlTemplate& c) {
  const Layer& l = L();
  int x = Px(c.x, l.cx, 4), y = Px(c.y, l.cy, 8);
  int r = Px(c.x + c.width, l.cx, 4), b = Px(c.y + c.height, l.cy, 8);
  return QRect(x, y, r - x, b - y);
}

// The width a captioned control needs so that its caption is not cut.
int NeededWidth(QWidget* w) {
  if (auto* check = qobject_cast<QCheckBox*>(w)) {
    QStyle* s = check->style();
    return s->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, check) +
           s->pixelMetric(QStyle::PM_CheckBoxLabelSpacing, nullptr, check) +
           check->fontMetrics().horizontalAdvance(check->text()) + 2;
  }
  if (auto* button = qobject_cast<QPushButton*>(w)) {
    QStyle* s = button->style();
    // The text and the button's frame on either side.
    return button->fontMetrics().horizontalAdvance(button->text()) +
           2 * s->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, button) + 4;
  }
  if (auto* label = qobject_cast<QLabel*>(w))
    return label->fontMetrics().horizontalAdvance(label->text());
  return 0;
}

// Widens a control whose caption does not fit into free space on its right, and where there is
// none, steps its font down until the caption fits.
void FitCaption(DialogWindow* dlg, QWidget* w) {
  int need = NeededWidth(w);
  if (need <= w->width()) return;
  QRect g = w->geometry();
  int limit = dlg->width() - 2;
  for (QWidget* other : dlg->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
    if (other == w || qobject_cast<QGroupBox*>(other)) continue;
    QRect o = other->geometry();
    if (o.left() >= g.right() && o.top() < g.bottom() && o.bottom() > g.top())
      limit = std::min(limit, o.left() - 1);
  }
  g.setWidth(std::min(need, limit - g.left()));
  w->setGeometry(g);
  QFont f = w->font();
  while (NeededWidth(w) > w->width() && f.pointSizeF() > 6.0) {
    f.setPointSizeF(f.pointSizeF() - 0.5);
    w->setFont(f);
  }
}

void WireMirror(DialogWindow* dlg, int id, QWidget* w) {
  if (auto* edit = qobject_cast<QLineEdit*>(w)) {
    const bool isAddress = edit->property("ipAddress").toBool();
    QObject::connect(edit, &QLineEdit::textChanged, dlg, [dlg, id, isAddress](const QString& t) {
      {
        std::lock_guard<std::mutex> hold(L().lock);
        Mirror& m = L().mirrors[id];
        m.text = ToCp1251(t);
        if (isAddress) m.address = ParseDotted(t);
      }
      dlg->Command(id, EN_CHANGE);
    });
  } else if (auto* check = qobject_cast<QCheckBox*>(w)) {
    QObject::connect(check, &QCheckBox::toggled, dlg, [id](bool on) {
      std::lock_guard<std::mutex> hold(L().lock);
      L().mirrors[id].check = on ? 1 : 0;
    });
  } else if (auto* combo = qobject_cast<QComboBox*>(w)) {
    QObject::connect(combo, &QComboBox::currentIndexChanged, dlg, [id](int index) {
      std::lock_guard<std::mutex> hold(L().lock);
      L().mirrors[id].curSel = index;
    });
    QObject::connect(combo, &QComboBox::activated, dlg,
                     [dlg, id](int) { dlg->Command(id, CBN_SELCHANGE); });
  }
  if (auto* button = qobject_cast<QAbstractButton*>(w))
    QObject::connect(button, &QAbstractButton::clicked, dlg,
                     [dlg, id] { dlg->Command(id, BN_CLICKED); });
}

QWidget* MakeControl(DialogWindow* dlg, const ControlTemplate& c) {
  const QString caption = c.caption ? FromCp1251(c.caption) : QString();
  const bool readOnly = c.style & kStyleReadOnly;
  QWidget* w = nullptr;
  switch (c.cls) {
    case ControlClass::PushButton: {
      auto* b = new QPushButton(caption, dlg);
      b->setAutoDefault(false);
      b->setDefault(c.style & kStyleDefPush);  // the look only: Enter presses no button
      b->setFlat(c.style & kStyleFlat);
      w = b;
      break;
    }
    case ControlClass::CheckBox:
      w = new QCheckBox(caption, dlg);
      break;
    case ControlClass::Edit:
      if (c.style & kStyleMultiLine) {
        auto* e = new QPlainTextEdit(dlg);
        e->setReadOnly(readOnly);
        e->setLineWrapMode(QPlainTextEdit::NoWrap);
        // Documents of 64 KiB on one line: lay them out without shaping, which plain text in
        // these scripts does not need and which costs the window thread tens of milliseconds.
        QFont font = dlg->font();
        font.setStyleStrategy(QFont::PreferNoShaping);
        e->setFont(font);
        // A read-only box has nothing to undo; keeping each replaced text for it doubles the
        // cost of showing a large document.
        if (readOnly) e->document()->setUndoRedoEnabled(false);
        e->setVerticalScrollBarPolicy((c.style & kStyleVScroll) ? Qt::ScrollBarAlwaysOn
                                                                : Qt::ScrollBarAsNeeded);
        e->setHorizontalScrollBarPolicy((c.style & kStyleHScroll) ? Qt::ScrollBarAlwaysOn
                                                                  : Qt::ScrollBarAsNeeded);
        w = e;
      } else {
        auto* e = new QLineEdit(dlg);
        e->setReadOnly(readOnly);
        e->setFrame(c.style & kStyleBorder);
        if (c.style & kStyleNumber)
          e->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]*"), e));
        w = e;
      }
      break;
    case ControlClass::GroupBox:
      w = new QGroupBox(caption, dlg);
      break;
    case ControlClass::Static:
      w = new QLabel(caption, dlg);
      static_cast<QLabel*>(w)->setAlignment(Qt::AlignLeft | Qt::AlignTop);
      break;
    case ControlClass::ComboBox: {
      auto* combo = new QComboBox(dlg);
      combo->setEditable(false);
      w = combo;
      break;
    }
    case ControlClass::IpAddress: {
      auto* e = new QLineEdit(dlg);
      e->setProperty("ipAddress", true);
      // Up to four dotted fields of at most three digits, each 0 to 255.
      e->setValidator(new QRegularExpressionValidator(
          QRegularExpression("((25[0-5]|2[0-4][0-9]|1?[0-9]?[0-9])?\\.){0,3}"
                             "(25[0-5]|2[0-4][0-9]|1?[0-9]?[0-9])?"),
          e));
      w = e;
      break;
    }
    case ControlClass::ListView: {
      auto* view = new QTableView(dlg);
      auto* model = new ListModel;
      model->setParent(view);
      view->setModel(model);
      view->verticalHeader()->hide();
      view->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
      view->horizontalHeader()->setHighlightSections(false);
      view->setShowGrid(false);
      view->setWordWrap(false);
      view->setEditTriggers(QAbstractItemView::NoEditTriggers);
      view->setSelectionBehavior(QAbstractItemView::SelectItems);
      view->verticalHeader()->setDefaultSectionSize(QFontMetrics(dlg->font()).height() + 4);
      dlg->lists[c.id] = model;
      dlg->listStyles[c.id] = 0;
      w = view;
      break;
    }
  }
  QRect r = PixelRect(c);
  if (c.cls == ControlClass::ComboBox) r.setHeight(w->sizeHint().height());  // the closed list
  w->setGeometry(r);
  w->setFocusPolicy((c.style & kStyleTabStop) ? Qt::StrongFocus : Qt::NoFocus);
  w->setAccessibleName(QString::fromUtf8(c.accessibleName));
  w->setAccessibleDescription(QString::fromUtf8(c.accessibleDescription));
  return w;
}

}  // namespace

// --- Process -----------------------------------------------------------------------------------

void PlatformStartup() {
  if (!qApp) {
    static int argc = 1;
    static char name[] = "korrin-test";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv);
  }
  WatchWakes();
  QFont::insertSubstitution(QStringLiteral("MS Shell Dlg"), QStringLiteral("Liberation Sans"));
  QStyle* base = QStyleFactory::create(QStringLiteral("Windows"));
  if (!base) base = QStyleFactory::create(QStringLiteral("Fusion"));
  if (base) QApplication::setStyle(new ClassicStyle(base));
}

void PlatformShutdown() {
  // The application object lives until the process ends; nothing to release here.
}

// --- The dialog --------------------------------------------------------------------------------

WindowHandle DialogCreate(const DialogTemplate& tmpl, DialogProc proc) {
  if (!qApp || L().window) return nullptr;
  Layer& l = L();
  auto* dlg = new DialogWindow;
  dlg->proc = proc;
  dlg->setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                      Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
  dlg->setWindowTitle(FromCp1251(tmpl.caption));
  dlg->setFont(QFont(QString::fromLatin1(tmpl.fontFace), tmpl.pointSize));

  // Dialog base units from the font's average character width and its height.
  QFontMetrics fm(dlg->font());
  const int avg = fm.horizontalAdvance(
      QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
  l.cx = (avg / 26 + 1) / 2;
  l.cy = fm.height();
  dlg->setFixedSize(Px(tmpl.width, l.cx, 4), Px(tmpl.height, l.cy, 8));

  {
    std::lock_guard<std::mutex> hold(l.lock);
    l.mirrors.clear();
    l.queue.clear();
    l.pending.clear();
    l.boxHolding = false;
  }
  l.window = dlg;

  QWidget* previous = nullptr;
  for (int i = 0; i < tmpl.controlCount; ++i) {
    const ControlTemplate& c = tmpl.controls[i];
    QWidget* w = MakeControl(dlg, c);
    dlg->all.push_back(w);
    if (c.cls == ControlClass::GroupBox) w->lower();  // frames stay behind the controls
    if (c.id != -1) {
      dlg->controls[c.id] = w;
      {
        std::lock_guard<std::mutex> hold(l.lock);
        Mirror& m = l.mirrors[c.id];
        m.text = c.caption ? c.caption : "";
      }
      WireMirror(dlg, c.id, w);
    }
    if (c.style & kStyleTabStop) {
      if (previous) QWidget::setTabOrder(previous, w);
      previous = w;
    }
  }
  for (int i = 0; i < tmpl.controlCount; ++i) {
    const ControlClass cls = tmpl.controls[i].cls;
    if (cls == ControlClass::PushButton || cls == ControlClass::CheckBox ||
        cls == ControlClass::Static)
      FitCaption(dlg, dlg->all[static_cast<size_t>(i)]);
  }
  // Read-only boxes ask the procedure for their background; the others keep the style's.
  for (int i = 0; i < tmpl.controlCount; ++i) {
    const ControlTemplate& c = tmpl.controls[i];
    if (c.id == -1 || !(c.style & kStyleReadOnly)) continue;
    QWidget* w = dlg->controls[c.id];
    QPalette pal = w->palette();
    pal.setColor(QPalette::Base, pal.color(QPalette::Window));
    w->setPalette(pal);
  }

  qApp->installEventFilter(dlg);
  if (proc(dlg, WM_INITDIALOG, 0, 0)) {
    // The focus goes to the first control with a tab stop.
    for (int i = 0; i < tmpl.controlCount; ++i) {
      const ControlTemplate& c = tmpl.controls[i];
      if ((c.style & kStyleTabStop) && c.id != -1 && !dlg->controls[c.id]->isHidden()) {
        dlg->controls[c.id]->setFocus(Qt::OtherFocusReason);
        break;
      }
    }
  }
  for (int i = 0; i < tmpl.controlCount; ++i) {
    const ControlTemplate& c = tmpl.controls[i];
    if (c.id == -1 || !(c.style & kStyleReadOnly)) continue;
    auto* brush = reinterpret_cast<Brush*>(dlg->Send(WM_CTLCOLORSTATIC, 0, c.id));
    if (!brush) continue;
    QWidget* w = dlg->controls[c.id];
    QPalette pal = w->palette();
    pal.setColor(QPalette::Base, QColor::fromRgb(brush->rgb));
    w->setPalette(pal);
  }
  if (!dlg->ended) dlg->show();
  return dlg;
}

int DialogRunModal(WindowHandle window) {
  if (!window) return -1;
  if (!window->ended) {
    QEventLoop loop;
    window->loop = &loop;
    loop.exec();
    window->loop = nullptr;
  }
  return window->result;
}

int DialogBoxRun(const DialogTemplate& tmpl, DialogProc proc) {
  WindowHandle window = DialogCreate(tmpl, proc);
  if (!window) return -1;
  int result = DialogRunModal(window);
  DialogDestroy(window);
  return result;
}

void DialogDestroy(WindowHandle window) {
  if (!window) return;
  Layer& l = L();
  if (l.window == window) {
    l.window = nullptr;
    std::lock_guard<std::mutex> hold(l.lock);
    l.queue.clear();
    l.pending.clear();
    l.mirrors.clear();
    l.boxHolding = false;
  }
  qApp->removeEventFilter(window);
  // The window's notifiers go with it.
  for (auto it = Watched().begin(); it != Watched().end();)
    it = it->second->parent() == window ? Watched().erase(it) : std::next(it);
  window->ended = true;
  delete window;
}

void EndDialog(WindowHandle window, int result) {
  if (!window) return;
  window->ended = true;
  window->result = result;
  window->hide();
  if (window->loop) window->loop->exit(result);
}

bool DialogHasEnded(WindowHandle window, int* result) {
  if (!window || !window->ended) return false;
  if (result) *result = window->result;
  return true;
}

void RequestClose(WindowHandle window) {
  if (window) window->close();
}

int GetWindowCaption(WindowHandle window, char* buffer, int size) {
  return window ? CopyOut(ToCp1251(window->windowTitle()), buffer, size) : CopyOut("", buffer, size);
}

void SetWindowCaption(WindowHandle window, const char* text) {
  if (window) window->setWindowTitle(FromCp1251(text ? text : ""));
}

void SetWindowIcons(WindowHandle window, const IconTemplate& icon) {
  if (!window) return;
  QIcon qicon;
  qicon.addPixmap(QPixmap(icon.image16));
  qicon.addPixmap(QPixmap(icon.image32));
  window->setWindowIcon(qicon);
}

void GetScreenSize(int* width, int* height) {
  QScreen* screen = QGuiApplication::primaryScreen();
  QRect r = screen ? screen->geometry() : QRect(0, 0, 0, 0);
  *width = r.width();
  *height = r.height();
}

WindowRect GetWindowRect(WindowHandle window) {
  QRect r = window ? window->frameGeometry() : QRect();
  return {r.x(), r.y(), r.width(), r.height()};
}

void MoveWindowTo(WindowHandle window, int x, int y) {
  if (window) window->move(x, y);
}

Brush* CreateSolidBrush(uint32_t rgb) { return new Brush{rgb}; }

void DeleteBrush(Brush* brush) { delete brush; }

// --- Controls ----------------------------------------------------------------------------------

void SetControlText(int id, const char* text) {
  std::string t = text ? text : "";
  if (ApplyNow())
    ApplyText(id, t, false);
  else
    Enqueue(QueuedOp(OpKind::Text, id, std::move(t)));
}

void SetControlTextUtf8(int id, const char* text) {
  std::string t = text ? text : "";
  if (ApplyNow())
    ApplyText(id, t, true);
  else
    Enqueue(QueuedOp(OpKind::TextUtf8, id, std::move(t)));
}

int GetControlText(int id, char* buffer, int size) {
  std::lock_guard<std::mutex> hold(L().lock);
  auto it = L().mirrors.find(id);
  return CopyOut(it == L().mirrors.end() ? std::string() : it->second.text, buffer, size);
}

void ShowControl(int id, bool show) {
  if (ApplyNow()) {
    ApplyShow(id, show);
  } else {
    QueuedOp op(OpKind::Show, id);
    op.show = show;
    Enqueue(std::move(op));
  }
}

bool IsControlShown(int id) {
  std::lock_guard<std::mutex> hold(L().lock);
  auto it = L().mirrors.find(id);
  return it != L().mirrors.end() && it->second.shown;
}

int GetCheckState(int id) {
  std::lock_guard<std::mutex> hold(L().lock);
  auto it = L().mirrors.find(id);
  return it == L().mirrors.end() ? 0 : it->second.check;
}

void SetCheckState(int id, int state) {
  if (auto* check = qobject_cast<QCheckBox*>(Control(id))) check->setChecked(state != 0);
}

uint32_t GetIpAddress(int id) {
  std::lock_guard<std::mutex> hold(L().lock);
  auto it = L().mirrors.find(id);
  return it == L().mirrors.end() ? 0 : it->second.address;
}

void SetIpAddress(int id, uint32_t a) {
  if (auto* edit = qobject_cast<QLineEdit*>(Control(id)))
    edit->setText(QStringLiteral("%1.%2.%3.%4")
                      .arg(a >> 24)
                      .arg((a >> 16) & 0xFF)
                      .arg((a >> 8) & 0xFF)
                      .arg(a & 0xFF));
}

int ComboAddString(int id, const char* text) {
  auto* combo = qobject_cast<QComboBox*>(Control(id));
  if (!combo) return -1;
  std::string t = text ? text : "";
  int index;
  {
    std::lock_guard<std::mutex> hold(L().lock);
    auto& items = L().mirrors[id].items;
    // A sorted list: after the items that do not compare greater, case ignored.
    auto less = [](const std::string& a, const std::string& b) {
      return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
      });
    };
    auto pos = std::upper_bound(items.begin(), items.end(), t,
                                [&](const std::string& v, const auto& item) { return less(v, item.first); });
    index = static_cast<int>(pos - items.begin());
    items.insert(pos, {t, 0});
  }
  const QSignalBlocker quiet(combo);  // inserting may move the selection, which the mirror keeps
  combo->insertItem(index, FromCp1251(t), QVariant::fromValue<qlonglong>(0));
  std::lock_guard<std::mutex> hold(L().lock);
  L().mirrors[id].curSel = combo->currentIndex();
  return index;
}

void ComboSetItemData(int id, int index, intptr_t data) {
  auto* combo = qobject_cast<QComboBox*>(Control(id));
  if (!combo || index < 0 || index >= combo->count()) return;
  combo->setItemData(index, QVariant::fromValue<qlonglong>(data));
  std::lock_guard<std::mutex> hold(L().lock);
  auto& items = L().mirrors[id].items;
  if (index < static_cast<int>(items.size())) items[static_cast<size_t>(index)].second = data;
}

void ComboSetCurSel(int id, int index) {
  if (auto* combo = qobject_cast<QComboBox*>(Control(id)))
    combo->setCurrentIndex(index >= 0 && index < combo->count() ? index : -1);
}

int ComboGetCurSel(int id) {
  std::lock_guard<std::mutex> hold(L().lock);
  auto it = L().mirrors.find(id);
  return it == L().mirrors.end() ? -1 : it->second.curSel;
}

intptr_t ComboGetItemData(int id, int index) {
  std::lock_guard<std::mutex> hold(L().lock);
  auto it = L().mirrors.find(id);
  if (it == L().mirrors.end() || index < 0 || index >= static_cast<int>(it->second.items.size()))
    return -1;
  return it->second.items[static_cast<size_t>(index)].second;
}

int ComboGetCount(int id) {
  std::lock_guard<std::mutex> hold(L().lock);
  auto it = L().mirrors.find(id);
  return it == L().mirrors.end() ? 0 : static_cast<int>(it->second.items.size());
}

int ComboGetItemText(int id, int index, char* buffer, int size) {
  std::lock_guard<std::mutex> hold(L().lock);
  auto it = L().mirrors.find(id);
  if (it == L().mirrors.end() || index < 0 || index >= static_cast<int>(it->second.items.size()))
    return CopyOut("", buffer, size);
  return CopyOut(it->second.items[static_cast<size_t>(index)].first, buffer, size);
}

void ListSetExtendedStyle(int id, uint32_t mask, uint32_t style) {
  DialogWindow* w = L().window;
  auto* view = qobject_cast<QTableView*>(Control(id));
  if (!w || !view) return;
  uint32_t& current = w->listStyles[id];
  current = (current & ~mask) | (style & mask);
  view->setShowGrid(current & LVS_EX_GRIDLINES);
  view->setSelectionBehavior((current & LVS_EX_FULLROWSELECT) ? QAbstractItemView::SelectRows
                                                              : QAbstractItemView::SelectItems);
}

uint32_t ListGetExtendedStyle(int id) {
  DialogWindow* w = L().window;
  if (!w) return 0;
  auto it = w->listStyles.find(id);
  return it == w->listStyles.end() ? 0 : it->second;
}

void ListInsertColumn(int id, int column, const char* title, int width) {
  ListModel* model = List(id);
  auto* view = qobject_cast<QTableView*>(Control(id));
  if (!model || !view) return;
  model->InsertColumn(column, FromCp1251(title ? title : ""));
  view->setColumnWidth(std::clamp(column, 0, model->columnCount() - 1), width);
}

int ListGetColumnCount(int id) {
  ListModel* model = List(id);
  return model ? model->columnCount() : 0;
}

int ListGetColumnWidth(int id, int column) {
  auto* view = qobject_cast<QTableView*>(Control(id));
  return view ? view->columnWidth(column) : 0;
}

int ListGetColumnTitle(int id, int column, char* buffer, int size) {
  ListModel* model = List(id);
  return CopyOut(model ? ToCp1251(model->Title(column)) : std::string(), buffer, size);
}

int ListGetItemCount(int id) {
  ListModel* model = List(id);
  return model ? model->rowCount() : 0;
}

int ListGetItemText(int id, int row, int column, char* buffer, int size) {
  ListModel* model = List(id);
  return CopyOut(model ? ToCp1251(model->Text(row, column)) : std::string(), buffer, size);
}

int ListInsertItem(int id, int row, const char* text) {
  ListModel* model = List(id);
  return model ? model->InsertRow(row, FromCp1251(text ? text : "")) : -1;
}

void ListSetItemText(int id, int row, int column, const char* text) {
  if (ListModel* model = List(id)) model->SetText(row, column, FromCp1251(text ? text : ""));
}

void ListDeleteAllItems(int id) {
  if (ListModel* model = List(id)) model->Clear();
}

// --- Socket notices ----------------------------------------------------------------------------

bool WatchSocket(WindowHandle window, int socket, unsigned message) {
  if (!window) {
    errno = EINVAL;
    return false;
  }
  int flags = fcntl(socket, F_GETFL);
  if (flags < 0 || fcntl(socket, F_SETFL, flags | O_NONBLOCK) < 0) return false;
  UnwatchSocket(socket);
  auto* notifier = new QSocketNotifier(static_cast<qintptr>(socket), QSocketNotifier::Read, window);
  QObject::connect(notifier, &QSocketNotifier::activated, window, [window, socket, message, notifier] {
    // One message per datagram, as long as data waits, for a short slice: a burst is then
    // handled without a turn of the event loop (and a repaint) for every datagram.
    const auto until = std::chrono::steady_clock::now() + kNoticeSlice;
    for (;;) {
      window->Send(message, 0, 0);
      auto it = Watched().find(socket);
      if (it == Watched().end() || it->second != notifier) return;
      pollfd p{socket, POLLIN, 0};
      if (poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN) || std::chrono::steady_clock::now() >= until) return;
    }
  });
  Watched()[socket] = notifier;
  return true;
}

void UnwatchSocket(int socket) {
  auto it = Watched().find(socket);
  if (it == Watched().end()) return;
  it->second->setEnabled(false);
  it->second->deleteLater();
  Watched().erase(it);
}

// --- Message boxes -----------------------------------------------------------------------------

void MessageBoxShow(WindowHandle owner, const char* text, const char* caption, BoxIcon icon,
                    std::function<void()> afterClose) {
  std::string t = text ? text : "", c = caption ? caption : "";
  if (!OnWindowThread()) {
    QueuedOp op(OpKind::Box, 0);
    op.text = std::move(t);
    op.caption = std::move(c);
    op.icon = icon;
    op.afterClose = std::move(afterClose);
    Enqueue(std::move(op));
    return;
  }
  ApplyNow();  // changes asked for earlier show first
  Layer& l = L();
  if (l.boxHook) {
    if (!l.boxHook({t, c, icon, false})) {
      // Kept open by the test: wait here, as for a real box, until it is dismissed.
      QEventLoop wait;
      bool closed = false;
      l.hookBoxes.push_back([&] {
        closed = true;
        wait.quit();
      });
      if (!closed) wait.exec();
    }
  } else {
    QMessageBox box(ToQtIcon(icon), FromCp1251(c), FromCp1251(t), QMessageBox::Ok, owner);
    l.realBoxes.push_back(&box);
    box.exec();
  }
  if (afterClose) afterClose();
}

void SetMessageBoxHook(MessageBoxHook hook) { L().boxHook = std::move(hook); }

void DismissMessageBox() {
  Layer& l = L();
  if (!l.hookBoxes.empty()) {
    auto dismiss = std::move(l.hookBoxes.back());
    l.hookBoxes.pop_back();
    dismiss();
    return;
  }
  while (!l.realBoxes.empty()) {
    QPointer<QMessageBox> box = l.realBoxes.back();
    l.realBoxes.pop_back();
    if (box && box->isVisible()) {
      box->done(QMessageBox::Ok);
      return;
    }
  }
}

bool MessageBoxIsOpen() {
  Layer& l = L();
  if (!l.hookBoxes.empty()) return true;
  for (const auto& box : l.realBoxes)
    if (box && box->isVisible()) return true;
  return false;
}

// --- File dialogs ------------------------------------------------------------------------------

std::string ApplyDefaultExtension(const std::string& path, const char* extension) {
  if (!extension || !*extension || path.empty()) return path;
  size_t slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name.find('.') != std::string::npos) return path;
  return path + "." + extension;
}

FileDialogOutcome RunFileDialog(WindowHandle owner, const FileDialogSpec& spec, std::string* path,
                                int* errorCode) {
  Layer& l = L();
  FileDialogAnswer answer{FileDialogOutcome::Cancelled, {}, 0};
  if (l.fileHook) {
    answer = l.fileHook(spec);
    // An open dialog takes an existing name as it is; otherwise a name without an extension
    // gets the default one.
    if (answer.outcome == FileDialogOutcome::Chosen &&
        (spec.save || !QFileInfo::exists(QFile::decodeName(answer.path.c_str()))))
      answer.path = ApplyDefaultExtension(answer.path, spec.defaultExtension);
  } else {
    QStringList filters;
    for (const FileFilter& f : spec.filters) {
      // "*.*" means every file, also one without a dot in its name.
      QString pattern = QString::fromLatin1(f.pattern);
      if (pattern == QStringLiteral("*.*")) pattern = QStringLiteral("*");
      filters << QStringLiteral("%1 (%2)").arg(QString::fromLatin1(f.description), pattern);
    }
    QFileDialog dialog(owner);
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setAcceptMode(spec.save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    dialog.setFileMode(spec.save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    dialog.setNameFilters(filters);
    if (spec.defaultExtension) dialog.setDefaultSuffix(QString::fromLatin1(spec.defaultExtension));
    if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty())
      answer = {FileDialogOutcome::Chosen,
                QFile::encodeName(dialog.selectedFiles().first()).toStdString(), 0};
  }
  if (answer.outcome == FileDialogOutcome::Chosen && answer.path.size() > spec.maxPath)
    answer = {FileDialogOutcome::Failed, {}, kFileDialogBufferTooSmall};
  if (errorCode) *errorCode = answer.outcome == FileDialogOutcome::Failed ? answer.errorCode : 0;
  if (answer.outcome == FileDialogOutcome::Chosen) *path = answer.path;
  return answer.outcome;
}

void SetFileDialogHook(FileDialogHook hook) { L().fileHook = std::move(hook); }

// --- For tests ---------------------------------------------------------------------------------

QWidget* DialogWidget(WindowHandle window) { return window; }

QWidget* ControlWidget(int id) { return Control(id); }

int DialogUnitsToPixelsX(int x) { return Px(x, L().cx, 4); }

int DialogUnitsToPixelsY(int y) { return Px(y, L().cy, 8); }
