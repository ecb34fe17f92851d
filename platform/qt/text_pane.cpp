// text_pane.cpp -- the read-only text box that lays out only what it shows, and what screen
// readers see of it.
#include "platform/qt/text_pane.h"

#include "platform/cp1251.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>

#include <algorithm>
#include <cmath>

namespace {

constexpr int kMargin = 4;          // between the frame and the text on every side
constexpr qreal kTabStop = 80;      // tab positions, in pixels from the line's start
constexpr int kHorizontalStep = 20;  // pixels an arrow key moves the view sideways

bool IsWordCharacter(QChar c) { return c.isLetterOrNumber() || c == u'_'; }

// What screen readers see: an editable-text box in the read-only state, whose value and text
// are the whole text, with its selection and the places of its characters.
class PaneAccessible : public QAccessibleWidget,
                       public QAccessibleTextInterface,
                       public QAccessibleEditableTextInterface {
 public:
  explicit PaneAccessible(TextPane* pane) : QAccessibleWidget(pane, QAccessible::EditableText) {}

  void* interface_cast(QAccessible::InterfaceType type) override {
    if (type == QAccessible::TextInterface) return static_cast<QAccessibleTextInterface*>(this);
    if (type == QAccessible::EditableTextInterface)
      return static_cast<QAccessibleEditableTextInterface*>(this);
    return QAccessibleWidget::interface_cast(type);
  }

  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Value) return Pane()->toPlainText();
    return QAccessibleWidget::text(t);
  }

  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    s.readOnly = true;
    s.editable = false;
    s.multiLine = true;
    s.selectableText = true;
    return s;
  }

  // The text interface.
  void selection(int index, int* start, int* end) const override {
    const TextPane* p = Pane();
    if (index == 0 && p->selectionAnchor() != p->selectionPosition()) {
      *start = std::min(p->selectionAnchor(), p->selectionPosition());
      *end = std::max(p->selectionAnchor(), p->selectionPosition());
    } else {
      *start = *end = 0;
    }
  }
  int selectionCount() const override {
    return Pane()->selectionAnchor() != Pane()->selectionPosition() ? 1 : 0;
  }
  void addSelection(int start, int end) override { Pane()->setSelection(start, end); }
  void removeSelection(int) override {
    Pane()->setSelection(Pane()->selectionPosition(), Pane()->selectionPosition());
  }
  void setSelection(int, int start, int end) override { Pane()->setSelection(start, end); }
  int cursorPosition() const override { return Pane()->selectionPosition(); }
  void setCursorPosition(int position) override { Pane()->setSelection(position, position); }
  QString text(int start, int end) const override {
    const QString& all = Pane()->toPlainText();
    start = std::clamp(start, 0, static_cast<int>(all.size()));
    end = std::clamp(end, start, static_cast<int>(all.size()));
    return all.mid(start, end - start);
  }
  int characterCount() const override { return static_cast<int>(Pane()->toPlainText().size()); }
  QRect characterRect(int offset) const override {
    const QRect r = Pane()->characterRect(offset);
    return QRect(Pane()->viewport()->mapToGlobal(r.topLeft()), r.size());
  }
  int offsetAtPoint(const QPoint& point) const override {
    const QPoint local = Pane()->viewport()->mapFromGlobal(point);
    if (!Pane()->viewport()->rect().contains(local)) return -1;
    return Pane()->offsetAt(local);
  }
  void scrollToSubstring(int start, int) override { Pane()->ensureVisible(start); }
  QString attributes(int, int* start, int* end) const override {
    *start = 0;
    *end = characterCount();
    return QString();
  }

  // The editable-text interface of a read-only box: nothing changes the text.
  void deleteText(int, int) override {}
  void insertText(int, const QString&) override {}
  void replaceText(int, int, const QString&) override {}

 private:
  TextPane* Pane() const { return static_cast<TextPane*>(widget()); }
};

QAccessibleInterface* PaneAccessibleFor(const QString&, QObject* object) {
  auto* pane = qobject_cast<TextPane*>(object);
  return pane ? new PaneAccessible(pane) : nullptr;
}

}  // namespace

TextPane::TextPane(QWidget* parent) : QAbstractScrollArea(parent) {
  static const bool factory = [] {
    QAccessible::installFactory(PaneAccessibleFor);
    return true;
  }();
  (void)factory;
  viewport()->setCursor(Qt::IBeamCursor);
  horizontalScrollBar()->setSingleStep(kHorizontalStep);
  verticalScrollBar()->setSingleStep(1);
  MeasureCharacters();
  MeasureLines();
}

// --- The text and its lines ------------------------------------------------------------------

void TextPane::setPlainText(const QString& text) {
  const bool had = !text_.isEmpty();
  text_ = text;
  anchor_ = position_ = 0;
  dragging_ = false;
  MeasureLines();
  verticalScrollBar()->setValue(0);
  horizontalScrollBar()->setValue(0);
  AdjustScrollBars();
  viewport()->update();
  if (QAccessible::isActive()) {
    if (!had) {
      QAccessibleTextInsertEvent event(this, 0, text_);
      QAccessible::updateAccessibility(&event);
    } else if (text_.isEmpty()) {
      QAccessibleTextRemoveEvent event(this, 0, QString());
      QAccessible::updateAccessibility(&event);
    } else {
      QAccessibleTextUpdateEvent event(this, 0, QString(), text_);
      QAccessible::updateAccessibility(&event);
    }
  }
  emit textChanged();
}

// The widths of every character of the console's code page are measured when the font is set,
// so the first document shown costs no more than the next: measuring a character the first time
// loads its glyph, and a first document of many different characters spent 1.5 ms on that on its
// way to the pane. Characters outside the code page are measured when first met.
void TextPane::MeasureCharacters() {
  advances_.assign(65536, -1.0f);
  const QFontMetricsF metrics(font());
  for (int byte = 0; byte < 256; ++byte) {
    const char32_t c = Cp1251ToUnicode(static_cast<uint8_t>(byte));
    advances_[c] = static_cast<float>(metrics.horizontalAdvance(QChar(static_cast<char16_t>(c))));
  }
}

qreal TextPane::Advance(QChar c, qreal x) const {
  if (c == u'\t') return (std::floor(x / kTabStop) + 1) * kTabStop - x;
  float& width = advances_[c.unicode()];
  if (width < 0) width = static_cast<float>(QFontMetricsF(font()).horizontalAdvance(c));
  return width;
}

// Finds the line breaks and the widest line. The characters' widths come from the table, so a
// large text costs one pass over it and no layout.
void TextPane::MeasureLines() {
  // A line is as high as the toolkit's text layout makes it: ascent and descent, rounded up.
  const QFontMetricsF metrics(font());
  lineHeight_ = std::max(1, static_cast<int>(std::ceil(metrics.ascent() + metrics.descent())));
  ascent_ = metrics.ascent();
  starts_.assign(1, 0);
  widest_ = 0;
  const QChar* s = text_.constData();
  const int n = static_cast<int>(text_.size());
  qreal x = 0;
  for (int i = 0; i < n; ++i) {
    if (s[i] == u'\n') {
      widest_ = std::max(widest_, x);
      x = 0;
      starts_.push_back(i + 1);
    } else {
      x += Advance(s[i], x);
    }
  }
  widest_ = std::max(widest_, x);
}

int TextPane::LineOf(int offset) const {
  auto it = std::upper_bound(starts_.begin(), starts_.end(), offset);
  return static_cast<int>(it - starts_.begin()) - 1;
}

int TextPane::LineEnd(int line) const {
  return line + 1 < lineCount() ? starts_[static_cast<size_t>(line) + 1] - 1
                                : static_cast<int>(text_.size());
}

qreal TextPane::XOf(int offset) const {
  const int line = LineOf(offset);
  qreal x = 0;
  for (int i = starts_[static_cast<size_t>(line)]; i < offset; ++i) x += Advance(text_[i], x);
  return x;
}

QPoint TextPane::Origin() const {
  // The margin stands above the first line only: a view scrolled down starts with a whole line.
  const int first = verticalScrollBar()->value();
  return QPoint(kMargin - horizontalScrollBar()->value(),
                first == 0 ? kMargin : -first * lineHeight_);
}

void TextPane::AdjustScrollBars() {
  const QSize view = viewport()->size();
  // The lines that fit whole above the bottom margin when the view is scrolled to the end.
  const int visibleLines = std::max(0, (view.height() - 2 * kMargin - 1) / lineHeight_);
  QScrollBar* v = verticalScrollBar();
  v->setPageStep(std::max(1, visibleLines));
  v->setRange(0, std::max(0, lineCount() - visibleLines));
  QScrollBar* h = horizontalScrollBar();
  const int contentWidth = static_cast<int>(std::ceil(widest_)) + 2 * kMargin + 1;
  h->setPageStep(std::max(1, view.width()));
  h->setRange(0, std::max(0, contentWidth - view.width()));
}

// --- Painting ------------------------------------------------------------------------------------

void TextPane::paintEvent(QPaintEvent* event) {
  QPainter painter(viewport());
  painter.setFont(font());
  const QRect area = event->rect();
  const QPoint origin = Origin();
  const QPalette::ColorGroup group = hasFocus() ? QPalette::Active : QPalette::Inactive;
  const QColor textColor = palette().color(group, QPalette::Text);
  const QColor selectedColor = palette().color(group, QPalette::HighlightedText);
  const QBrush highlight = palette().brush(group, QPalette::Highlight);
  const int selStart = std::min(anchor_, position_);
  const int selEnd = std::max(anchor_, position_);
  const QChar* s = text_.constData();
  // A line's visible part in runs of characters that are drawn alike.
  struct Run {
    int start, end;
    qreal left, right;
    bool selected;
  };
  std::vector<Run> runs;

  int line = std::max(0, (area.top() - origin.y()) / lineHeight_);
  for (; line < lineCount(); ++line) {
    const int top = origin.y() + line * lineHeight_;
    if (top > area.bottom()) break;
    const int start = starts_[static_cast<size_t>(line)];
    const int end = LineEnd(line);
    // The characters wholly left of the area are only measured.
    const qreal from = area.left() - origin.x();
    const qreal to = area.right() + 1 - origin.x();
    qreal x = 0;
    int i = start;
    while (i < end) {
      const qreal a = Advance(s[i], x);
      if (x + a > from) break;
      x += a;
      ++i;
    }
    // Then runs of characters alike in selection, cut at tabs, up to the area's right edge.
    runs.clear();
    while (i < end && x < to) {
      Run run{i, i, x, x, i >= selStart && i < selEnd};
      if (s[i] == u'\t') {
        x += Advance(s[i], x);
        ++i;
      } else {
        while (i < end && x < to && s[i] != u'\t' && (i >= selStart && i < selEnd) == run.selected) {
          x += Advance(s[i], x);
          ++i;
        }
      }
      run.end = i;
      run.right = x;
      runs.push_back(run);
    }
    // The highlight goes under the text and covers every pixel a run touches, as the toolkit's
    // layout does; a selected line break shows as a space's width of it after the line.
    for (const Run& run : runs)
      if (run.selected)
        painter.fillRect(QRectF(origin.x() + run.left, top, run.right - run.left, lineHeight_).toAlignedRect(),
                         highlight);
    if (i == end && end < static_cast<int>(text_.size()) && end >= selStart && end < selEnd && x < to)
      painter.fillRect(QRectF(origin.x() + x, top, Advance(u' ', x), lineHeight_).toAlignedRect(), highlight);
    for (const Run& run : runs) {
      if (s[run.start] == u'\t') continue;
      painter.setPen(run.selected ? selectedColor : textColor);
      painter.drawText(QPointF(origin.x() + run.left, top + ascent_), QString(s + run.start, run.end - run.start));
    }
  }
}

void TextPane::resizeEvent(QResizeEvent* event) {
  QAbstractScrollArea::resizeEvent(event);
  AdjustScrollBars();
}

void TextPane::changeEvent(QEvent* event) {
  QAbstractScrollArea::changeEvent(event);
  if (event->type() == QEvent::FontChange) {
    MeasureCharacters();
    MeasureLines();
    AdjustScrollBars();
    viewport()->update();
  } else if (event->type() == QEvent::PaletteChange) {
    viewport()->update();
  }
}

void TextPane::focusInEvent(QFocusEvent* event) {
  QAbstractScrollArea::focusInEvent(event);
  viewport()->update();
}

void TextPane::focusOutEvent(QFocusEvent* event) {
  QAbstractScrollArea::focusOutEvent(event);
  viewport()->update();
}

// --- Places --------------------------------------------------------------------------------------

QRect TextPane::characterRect(int offset) const {
  offset = std::clamp(offset, 0, static_cast<int>(text_.size()));
  const int line = LineOf(offset);
  const qreal x = XOf(offset);
  const qreal width = offset < LineEnd(line) ? Advance(text_[offset], x) : 1;
  const QPoint origin = Origin();
  return QRect(static_cast<int>(std::floor(origin.x() + x)), origin.y() + line * lineHeight_,
               std::max(1, static_cast<int>(std::ceil(width))), lineHeight_);
}

int TextPane::offsetAt(const QPoint& point) const {
  const QPoint origin = Origin();
  const int line = std::clamp((point.y() - origin.y()) / lineHeight_ - (point.y() < origin.y() ? 1 : 0),
                              0, lineCount() - 1);
  const int end = LineEnd(line);
  const qreal target = point.x() - origin.x();
  qreal x = 0;
  for (int i = starts_[static_cast<size_t>(line)]; i < end; ++i) {
    const qreal a = Advance(text_[i], x);
    if (x + a / 2 > target) return i;
    x += a;
  }
  return end;
}

void TextPane::ensureVisible(int offset) {
  offset = std::clamp(offset, 0, static_cast<int>(text_.size()));
  const int line = LineOf(offset);
  QScrollBar* v = verticalScrollBar();
  if (line < v->value()) v->setValue(line);
  else if (line >= v->value() + v->pageStep()) v->setValue(line - v->pageStep() + 1);
  const int x = static_cast<int>(XOf(offset)) + kMargin;
  QScrollBar* h = horizontalScrollBar();
  const int width = viewport()->width();
  if (x - kMargin < h->value()) h->setValue(x - kMargin);
  else if (x + kMargin > h->value() + width) h->setValue(x + kMargin - width);
}

// --- Selection -----------------------------------------------------------------------------------

void TextPane::setSelection(int anchor, int position) {
  const int size = static_cast<int>(text_.size());
  anchor = std::clamp(anchor, 0, size);
  position = std::clamp(position, 0, size);
  if (anchor == anchor_ && position == position_) return;
  anchor_ = anchor;
  position_ = position;
  TellSelection();
}

void TextPane::TellSelection() {
  viewport()->update();
  if (QAccessible::isActive()) {
    QAccessibleTextSelectionEvent event(this, std::min(anchor_, position_), std::max(anchor_, position_));
    event.setCursorPosition(position_);
    QAccessible::updateAccessibility(&event);
  }
  emit selectionChanged();
}

QString TextPane::selectedText() const {
  const int start = std::min(anchor_, position_);
  return text_.mid(start, std::max(anchor_, position_) - start);
}

void TextPane::selectAll() { setSelection(0, static_cast<int>(text_.size())); }

void TextPane::copy() const {
  if (anchor_ != position_) QApplication::clipboard()->setText(selectedText());
}

// --- Mouse and keys ------------------------------------------------------------------------------

void TextPane::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) {
    QAbstractScrollArea::mousePressEvent(event);
    return;
  }
  const int offset = offsetAt(event->position().toPoint());
  if (event->modifiers() & Qt::ShiftModifier)
    setSelection(anchor_, offset);
  else
    setSelection(offset, offset);
  dragging_ = true;
  event->accept();
}

void TextPane::mouseMoveEvent(QMouseEvent* event) {
  if (!dragging_) {
    QAbstractScrollArea::mouseMoveEvent(event);
    return;
  }
  // Beyond the edges the view follows the mouse.
  const QPoint p = event->position().toPoint();
  if (p.y() < 0) verticalScrollBar()->triggerAction(QAbstractSlider::SliderSingleStepSub);
  else if (p.y() > viewport()->height()) verticalScrollBar()->triggerAction(QAbstractSlider::SliderSingleStepAdd);
  if (p.x() < 0) horizontalScrollBar()->triggerAction(QAbstractSlider::SliderSingleStepSub);
  else if (p.x() > viewport()->width()) horizontalScrollBar()->triggerAction(QAbstractSlider::SliderSingleStepAdd);
  setSelection(anchor_, offsetAt(p));
  event->accept();
}

void TextPane::mouseReleaseEvent(QMouseEvent* event) {
  if (!dragging_ || event->button() != Qt::LeftButton) {
    QAbstractScrollArea::mouseReleaseEvent(event);
    return;
  }
  dragging_ = false;
  // What is selected with the mouse goes to the X11 selection too.
  QClipboard* clipboard = QApplication::clipboard();
  if (anchor_ != position_ && clipboard->supportsSelection())
    clipboard->setText(selectedText(), QClipboard::Selection);
  event->accept();
}

void TextPane::mouseDoubleClickEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) {
    QAbstractScrollArea::mouseDoubleClickEvent(event);
    return;
  }
  // The word under the mouse, or the one character when it is not part of a word.
  const int offset = offsetAt(event->position().toPoint());
  const int line = LineOf(offset);
  const int lineStart = starts_[static_cast<size_t>(line)];
  const int end = LineEnd(line);
  int from = offset, to = offset;
  if (to < end && IsWordCharacter(text_[to])) {
    while (from > lineStart && IsWordCharacter(text_[from - 1])) --from;
    while (to < end && IsWordCharacter(text_[to])) ++to;
  } else if (to < end) {
    ++to;
  }
  setSelection(from, to);
  dragging_ = true;
  event->accept();
}

void TextPane::keyPressEvent(QKeyEvent* event) {
  if (event->matches(QKeySequence::Copy)) {
    copy();
    event->accept();
    return;
  }
  if (event->matches(QKeySequence::SelectAll)) {
    selectAll();
    event->accept();
    return;
  }
  const Qt::KeyboardModifiers mods = event->modifiers() & ~Qt::KeypadModifier;
  if (event->key() == Qt::Key_Space && (mods == Qt::NoModifier || mods == Qt::ShiftModifier)) {
    verticalScrollBar()->triggerAction(mods == Qt::ShiftModifier ? QAbstractSlider::SliderPageStepSub
                                                                 : QAbstractSlider::SliderPageStepAdd);
    event->accept();
    return;
  }
  if ((event->key() == Qt::Key_Home || event->key() == Qt::Key_End) && mods == Qt::NoModifier) {
    verticalScrollBar()->triggerAction(event->key() == Qt::Key_Home ? QAbstractSlider::SliderToMinimum
                                                                    : QAbstractSlider::SliderToMaximum);
    event->accept();
    return;
  }
  // The arrows and the page keys move the view; everything else goes on to the dialog.
  QAbstractScrollArea::keyPressEvent(event);
}

void TextPane::contextMenuEvent(QContextMenuEvent* event) {
  auto* menu = new QMenu(this);
  menu->setAttribute(Qt::WA_DeleteOnClose);
  QAction* copyAction = menu->addAction(tr("&Copy"), this, [this] { copy(); });
  copyAction->setShortcut(QKeySequence::Copy);
  copyAction->setEnabled(anchor_ != position_);
  menu->addSeparator();
  QAction* all = menu->addAction(tr("Select All"), this, [this] { selectAll(); });
  all->setShortcut(QKeySequence::SelectAll);
  all->setEnabled(!text_.isEmpty());
  menu->popup(event->globalPos());
}
