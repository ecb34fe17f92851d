// window.cpp -- the window layer on Qt Widgets: the dialog from its template, its controls and
// their operations.
#include "platform/window.h"

#include <QAbstractTableModel>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QEventLoop>
#include <QFont>
#include <QFontMetrics>
#include <QGroupBox>
#include <QHeaderView>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>
#include <QProxyStyle>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QScreen>
#include <QStyleFactory>
#include <QStyleOptionButton>
#include <QTableView>


#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/cp1251.h"
#include "platform/qt/text_pane.h"
#include "platform/qt/window_internal.h"
#include "platform/trace.h"

using namespace window_layer;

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
  // Rows of texts in one insertion, the first at index row.
  void InsertRows(int row, const std::vector<std::vector<std::string>>& rows) {
    if (rows.empty()) return;
    row = std::clamp(row, 0, static_cast<int>(rows_.size()));
    beginInsertRows({}, row, row + static_cast<int>(rows.size()) - 1);
    std::vector<std::vector<QString>> made;
    made.reserve(rows.size());
    for (const auto& texts : rows) {
      std::vector<QString> cells(std::max(titles_.size(), std::max<size_t>(texts.size(), 1)));
      for (size_t c = 0; c < texts.size(); ++c) cells[c] = FromCp1251(texts[c]);
      made.push_back(std::move(cells));
    }
    rows_.insert(rows_.begin() + row, std::make_move_iterator(made.begin()),
                 std::make_move_iterator(made.end()));
    endInsertRows();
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


namespace {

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

}  // namespace

namespace {

ListModel* List(int id) {
  DialogWindow* w = L().window;
  if (!w) return nullptr;
  auto it = w->lists.find(id);
  return it == w->lists.end() ? nullptr : it->second;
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
      // The default frame goes to the dialog's default button alone (set once all are made);
      // the dialog itself handles Enter.
      b->setFlat(c.style & kStyleFlat);
      w = b;
      break;
    }
    case ControlClass::CheckBox:
      w = new QCheckBox(caption, dlg);
      break;
    case ControlClass::Edit:
      if (c.style & kStyleMultiLine) {
        // Read-only in every dialog: a box that lays out only what it shows, so that a device's
        // document of 64 KiB on one line appears within a frame.
        auto* e = new TextPane(dlg);
        // Plain text in these scripts needs no shaping, which would cost a large line dearly.
        QFont font = dlg->font();
        font.setStyleStrategy(QFont::PreferNoShaping);
        e->setFont(font);
        e->setVerticalScrollBarPolicy((c.style & kStyleVScroll) ? Qt::ScrollBarAlwaysOn
                                                                : Qt::ScrollBarAsNeeded);
        // Without a horizontal scroll bar of its own, a box still scrolls sideways to follow
        // the cursor, but shows no bar.
        e->setHorizontalScrollBarPolicy((c.style & kStyleHScroll) ? Qt::ScrollBarAlwaysOn
                                                                  : Qt::ScrollBarAlwaysOff);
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
      // The list is one tab stop: Tab leaves it, the arrow keys move within it.
      view->setTabKeyNavigation(false);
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

namespace {

bool startingQt = false;  // the application object is being made

// Qt's own messages stay out of the trace on standard error: they are dropped unless
// KORRIN_QT_MESSAGES asks for them (any value but empty or "0"), and then written as whole
// lines marked as Qt's. A fatal message while the application object is being made means that
// the window system cannot be reached: one line says so, and the process ends with exit status
// 255.
void QtMessages(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  static const bool wanted = [] {
    const char* v = std::getenv("KORRIN_QT_MESSAGES");
    return v && *v && std::strcmp(v, "0") != 0;
  }();
  if (wanted) {
    QByteArray line = "Qt: ";
    if (context.category && std::strcmp(context.category, "default") != 0)
      line += QByteArray(context.category) + ": ";
    line += message.toLocal8Bit() + '\n';
    // Among the trace's lines, in their order, and by the same rule: never waiting for a reader.
    TraceLine(line.constData(), static_cast<size_t>(line.size()));
  }
  if (type == QtFatalMsg && startingQt) {
    std::string line = std::string(program_invocation_short_name) + ": cannot open the display: ";
    std::string named;
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
      const char* value = std::getenv(name);
      if (value && *value) named += (named.empty() ? "" : ", ") + std::string(name) + "=" + value;
    }
    line += named.empty() ? "set DISPLAY (X11) or WAYLAND_DISPLAY (Wayland) to the desktop's display\n"
                          : named + " (is its server running, and may this user connect to it?)\n";
    (void)!write(STDERR_FILENO, line.data(), line.size());
    _exit(255);
  }
}

// The main window is a dialog to screen readers, named by its caption.
QAccessibleInterface* DialogAccessible(const QString&, QObject* object) {
  auto* dlg = dynamic_cast<DialogWindow*>(object);
  return dlg ? new QAccessibleWidget(dlg, QAccessible::Dialog) : nullptr;
}

}  // namespace

void PlatformStartup() {
  if (!qApp) {
    // The console's own application object: Qt's messages are handled from its making on. A
    // program that made its own (a test runner) keeps its own handling.
    qInstallMessageHandler(QtMessages);
    static int argc = 1;
    static char name[] = "korrin-test";
    static char* argv[] = {name, nullptr};
    startingQt = true;
    new QApplication(argc, argv);
    startingQt = false;
  }
  static bool factory = false;
  if (!factory) {
    QAccessible::installFactory(DialogAccessible);
    factory = true;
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
  // A normal top-level window without an owner, so that panels list it; its frame has a
  // caption, a system menu and a close box, and no minimise or maximise box.
  dlg->setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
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
    // As the dialog manager does, the last default push button of the template is the dialog's.
    if (c.cls == ControlClass::PushButton && (c.style & kStyleDefPush))
      dlg->defaultButton = static_cast<QPushButton*>(w);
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
  if (dlg->defaultButton) dlg->defaultButton->setDefault(true);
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

void SetCheckState(int id, int state) {
  if (auto* check = qobject_cast<QCheckBox*>(Control(id))) check->setChecked(state != 0);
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

void ListInsertRows(int id, int row, const std::vector<std::vector<std::string>>& rows) {
  if (ListModel* model = List(id)) model->InsertRows(row, rows);
}

void ListDeleteAllItems(int id) {
  if (ListModel* model = List(id)) model->Clear();
}

// --- For tests ---------------------------------------------------------------------------------

QWidget* DialogWidget(WindowHandle window) { return window; }

QWidget* ControlWidget(int id) { return Control(id); }

int DialogUnitsToPixelsX(int x) { return Px(x, L().cx, 4); }

int DialogUnitsToPixelsY(int y) { return Px(y, L().cy, 8); }
