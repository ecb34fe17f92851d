// test_text_pane.cpp -- the read-only text box that lays out only what it shows: it must look,
// scroll, select and read to screen readers as the toolkit's own read-only text box does, at any
// size of text.
#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QImage>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTest>

#include <memory>

#include "platform/qt/text_pane.h"

namespace {

QFont PaneFont() {
  QFont font(QStringLiteral("Liberation Sans"), 8);
  font.setStyleStrategy(QFont::PreferNoShaping);
  return font;
}

// The two boxes made alike: size, font, scroll bar policies, read-only background.
template <typename Box>
void Prepare(Box* box) {
  box->setFont(PaneFont());
  box->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  box->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  QPalette pal = box->palette();
  pal.setColor(QPalette::Base, pal.color(QPalette::Window));
  box->setPalette(pal);
  box->resize(320, 180);
}

// The viewport's pixels, without the scroll bars.
QImage Pixels(QAbstractScrollArea* box) {
  return box->viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
}

}  // namespace

class TextPaneTest : public QObject {
  Q_OBJECT

 private slots:
  // Lines of text, tabs and a selection look as in the toolkit's own read-only box: pixel for
  // pixel, scrolled or not.
  void looksAsTheToolkitsBox_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("selectFrom");
    QTest::addColumn<int>("selectTo");
    QTest::addColumn<int>("scrollRight");
    QTest::addColumn<int>("scrollDown");
    QTest::newRow("document") << QString("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<RESPONSE>\n"
                                         "<STATUS>0</STATUS>\n\n<FORM ID=\"1\">Ready</FORM>\n</RESPONSE>")
                              << 0 << 0 << 0 << 0;
    QTest::newRow("Cyrillic and tabs") << QString::fromUtf8("<A>\tГотово\t1</A>\n\tx\ty") << 0 << 0 << 0 << 0;
    QTest::newRow("selection over a line break")
        << QString("first line\nsecond line\nthird") << 6 << 17 << 0 << 0;
    QTest::newRow("scrolled along a long line") << "<B>" + QString(2000, 'b') + "</B>\nnext" << 0 << 0 << 400 << 0;
    QString many;
    for (int i = 0; i < 200; ++i) many += QString("<L>%1</L>\n").arg(i);
    QTest::newRow("scrolled down") << many << 0 << 0 << 0 << 50;
    QTest::newRow("scrolled to the end") << many << 0 << 0 << 0 << 1000;
  }
  void looksAsTheToolkitsBox() {
    QFETCH(QString, text);
    QFETCH(int, selectFrom);
    QFETCH(int, selectTo);
    QFETCH(int, scrollRight);
    QFETCH(int, scrollDown);
    QPlainTextEdit edit;
    edit.setReadOnly(true);
    edit.setLineWrapMode(QPlainTextEdit::NoWrap);
    Prepare(&edit);
    TextPane pane;
    Prepare(&pane);
    edit.setPlainText(text);
    pane.setPlainText(text);
    if (selectFrom != selectTo) {
      QTextCursor cursor(edit.document());
      cursor.setPosition(selectFrom);
      cursor.setPosition(selectTo, QTextCursor::KeepAnchor);
      edit.setTextCursor(cursor);
      pane.setSelection(selectFrom, selectTo);
    }
    edit.show();
    pane.show();
    QVERIFY(QTest::qWaitForWindowExposed(&edit) && QTest::qWaitForWindowExposed(&pane));
    edit.horizontalScrollBar()->setValue(scrollRight);
    pane.horizontalScrollBar()->setValue(scrollRight);
    edit.verticalScrollBar()->setValue(scrollDown);
    pane.verticalScrollBar()->setValue(scrollDown);
    QCOMPARE(pane.verticalScrollBar()->value(), edit.verticalScrollBar()->value());
    QCOMPARE(pane.horizontalScrollBar()->value(), edit.horizontalScrollBar()->value());
    QCOMPARE(Pixels(&pane), Pixels(&edit));
  }

  // A document of 64 KiB on one line: the view reaches its end, and every place maps to its
  // character and back, tabs included.
  void longLineMapsEveryPlace() {
    TextPane pane;
    Prepare(&pane);
    const QString text = "<B>" + QString(65536 - 8, 'b') + "</B>\n\tt\tab";
    pane.setPlainText(text);
    pane.show();
    QVERIFY(QTest::qWaitForWindowExposed(&pane));
    QCOMPARE(pane.lineCount(), 2);
    QScrollBar* h = pane.horizontalScrollBar();
    QVERIFY(h->maximum() > 65000 * 4);  // every 'b' is several pixels wide
    h->setValue(h->maximum());
    const int last = text.indexOf('\n') - 1;
    QVERIFY(pane.viewport()->rect().contains(pane.characterRect(last)));
    for (int offset : {last - 3, last, 65536 - 20}) QCOMPARE(pane.offsetAt(pane.characterRect(offset).center()), offset);
    h->setValue(0);
    for (int offset = last + 2; offset < text.size(); ++offset)
      QCOMPARE(pane.offsetAt(pane.characterRect(offset).center()), offset);
  }

  // Selecting by mouse and by keys, and Copy.
  void selectsAndCopies() {
    TextPane pane;
    Prepare(&pane);
    pane.setPlainText("one two\nthree");
    pane.show();
    QVERIFY(QTest::qWaitForWindowExposed(&pane));
    QWidget* view = pane.viewport();
    QTest::mousePress(view, Qt::LeftButton, {}, pane.characterRect(4).center() - QPoint(2, 0));
    QTest::mouseMove(view, pane.characterRect(10).center() - QPoint(2, 0));
    QTest::mouseRelease(view, Qt::LeftButton, {}, pane.characterRect(10).center() - QPoint(2, 0));
    QCOMPARE(pane.selectedText(), QString("two\nth"));
    pane.setFocus();
    QTest::keyClick(&pane, Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(QApplication::clipboard()->text(), QString("two\nth"));
    QTest::mouseDClick(view, Qt::LeftButton, {}, pane.characterRect(9).center());
    QCOMPARE(pane.selectedText(), QString("three"));
    QTest::keyClick(&pane, Qt::Key_A, Qt::ControlModifier);
    QCOMPARE(pane.selectedText(), QString("one two\nthree"));
    // New text takes the selection away.
    pane.setPlainText("x");
    QCOMPARE(pane.selectedText(), QString());
  }

  // The keys move the view as in a read-only box; the text never changes.
  void keysMoveTheView() {
    TextPane pane;
    Prepare(&pane);
    QString text;
    for (int i = 0; i < 100; ++i) text += QString(200, QChar('a' + i % 26)) + '\n';
    pane.setPlainText(text);
    pane.show();
    QVERIFY(QTest::qWaitForWindowExposed(&pane));
    pane.setFocus();
    QScrollBar* v = pane.verticalScrollBar();
    QScrollBar* h = pane.horizontalScrollBar();
    QTest::keyClick(&pane, Qt::Key_Down);
    QCOMPARE(v->value(), 1);
    QTest::keyClick(&pane, Qt::Key_Space);
    QCOMPARE(v->value(), 1 + v->pageStep());
    QTest::keyClick(&pane, Qt::Key_End);
    QCOMPARE(v->value(), v->maximum());
    QTest::keyClick(&pane, Qt::Key_Home);
    QCOMPARE(v->value(), 0);
    QTest::keyClick(&pane, Qt::Key_Right);
    QCOMPARE(h->value(), 20);
    QTest::keyClicks(&pane, "typed");
    QTest::keyClick(&pane, Qt::Key_Delete);
    QCOMPARE(pane.toPlainText(), text);
  }

  // Screen readers see a read-only, multi-line text box whose text is the whole text.
  void readsToScreenReaders() {
    TextPane pane;
    pane.setAccessibleName("Response");
    const QString text = QString::fromUtf8("<A>Готово</A>\nline two");
    pane.setPlainText(text);
    pane.show();
    QVERIFY(QTest::qWaitForWindowExposed(&pane));
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(&pane);
    QVERIFY(a);
    QCOMPARE(a->role(), QAccessible::EditableText);
    QCOMPARE(a->text(QAccessible::Name), QString("Response"));
    QCOMPARE(a->text(QAccessible::Value), text);
    QVERIFY(a->state().readOnly && a->state().multiLine && a->state().selectableText);
    QAccessibleTextInterface* t = a->textInterface();
    QVERIFY(t);
    QCOMPARE(t->characterCount(), text.size());
    QCOMPARE(t->text(0, t->characterCount()), text);
    QCOMPARE(t->text(3, 9), QString::fromUtf8("Готово"));
    t->setSelection(0, 3, 9);
    QCOMPARE(pane.selectedText(), QString::fromUtf8("Готово"));
    int start = -1, end = -1;
    t->selection(0, &start, &end);
    QCOMPARE(start, 3);
    QCOMPARE(end, 9);
    const QRect r = t->characterRect(14);
    QCOMPARE(t->offsetAtPoint(r.center()), 14);
    // Editing through the interface changes nothing.
    a->editableTextInterface()->insertText(0, "x");
    QCOMPARE(pane.toPlainText(), text);
  }
};

QTEST_MAIN(TextPaneTest)
#include "test_text_pane.moc"
