// text_pane.h -- a read-only box of plain text that lays out only what it shows.
#pragma once

#include <QAbstractScrollArea>
#include <QFont>
#include <QString>

#include <vector>

// A read-only, multi-line text box without line wrapping, for texts that arrive often and may be
// large: a device's document of 64 KiB on one line, thousands of lines of a certificate chain.
// Replacing the text only finds the line breaks and sums the widths of the characters from a
// table; nothing is shaped or laid out until it is painted, and then only the part of each line
// that the view shows. The box looks and behaves as the read-only text boxes of the toolkit do:
// a sunken frame, the scroll bars its owner asks for, selection by mouse, Copy and Select All,
// the arrow, page, Space, Home and End keys moving the view, and a text interface for screen
// readers that reads the whole text.
class TextPane : public QAbstractScrollArea {
  Q_OBJECT

 public:
  explicit TextPane(QWidget* parent = nullptr);

  void setPlainText(const QString& text);
  QString toPlainText() const { return text_; }

  // The selection as offsets into the text; anchor and position may stand in either order.
  int selectionAnchor() const { return anchor_; }
  int selectionPosition() const { return position_; }
  void setSelection(int anchor, int position);
  QString selectedText() const;
  void selectAll();
  void copy() const;

  int lineCount() const { return static_cast<int>(starts_.size()); }
  // The rectangle of the character at offset, in the viewport's coordinates.
  QRect characterRect(int offset) const;
  // The offset of the character boundary nearest to a point in the viewport's coordinates.
  int offsetAt(const QPoint& point) const;
  // Scrolls so that the character at offset is in view.
  void ensureVisible(int offset);

 signals:
  void textChanged();
  void selectionChanged();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  void changeEvent(QEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  int LineOf(int offset) const;
  int LineEnd(int line) const;  // the offset of the line's break, or the text's length
  // The width of a character that starts at x on its line.
  qreal Advance(QChar c, qreal x) const;
  qreal XOf(int offset) const;  // from the line's start
  void MeasureCharacters();
  void MeasureLines();
  void AdjustScrollBars();
  QPoint Origin() const;  // where the first line's text starts in the viewport, scrolled
  void TellSelection();

  QString text_;
  std::vector<int> starts_{0};  // the offset where each line starts
  qreal widest_ = 0;            // the widest line, in pixels
  int lineHeight_ = 1;
  qreal ascent_ = 0;
  mutable std::vector<float> advances_;  // by UTF-16 code unit; negative while not measured
  int anchor_ = 0;
  int position_ = 0;
  bool dragging_ = false;
};
