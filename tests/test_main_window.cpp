// test_main_window.cpp -- the main window: its start state, layout, settings, keys and closing.
#include <QCheckBox>
#include <QFile>
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include "platform/qt/text_pane.h"
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStyle>
#include <QTimer>

#include <algorithm>
#include <set>
#include <vector>

#include "app/app_state.h"
#include "app/main_window.h"
#include "app/settings.h"
#include "app/startup.h"
#include "platform/settings.h"
#include "platform/qt/window_qt.h"
#include "test_support.h"

namespace {


// The button commands the window sends, recorded instead of carried out, so that a key that
// presses Start or Save starts nothing; every other message goes to the real procedure.
std::vector<int> pressed;
// Returns 1 for a recorded click, as the real procedure does for a command it handles. Other
// notifications, such as changes of an edit, still reach MainDlgProc.
intptr_t RecordingProc(WindowHandle window, unsigned message, uintptr_t wParam, intptr_t lParam) {
  if (message == WM_COMMAND && HighWord(wParam) == BN_CLICKED) {
    pressed.push_back(int(LowWord(wParam)));
    return 1;
  }
  return MainDlgProc(window, message, wParam, lParam);
}

// The identifier of a control's widget, or 0.
int IdOf(QWidget* w) {
  // Controls with the identifier -1 are passed over, since they cannot be looked up by it. A focus
  // on one of them, or on a widget inside a control, gives 0 and so shows up as a mismatch in the
  // visited order.
  for (int i = 0; i < kMainDialog.controlCount; ++i)
    if (kMainDialog.controls[i].id != -1 && ControlWidget(kMainDialog.controls[i].id) == w)
      return kMainDialog.controls[i].id;
  return 0;
}

QString Dotted(uint32_t a) {
  return QStringLiteral("%1.%2.%3.%4").arg(a >> 24).arg((a >> 16) & 255).arg((a >> 8) & 255).arg(a & 255);
}

}  // namespace

// Unlike init in the other console tests, init here opens no window, because several tests have to
// write the settings store first. Every test that needs a window calls Open itself. Close sets the
// handle to null, so cleanup destroys only a window that a test left open.
class MainWindowTest : public QObject {
  Q_OBJECT

  WindowHandle window = nullptr;

  // Key and focus tests need the active window, as Qt gives the keyboard focus only there. A
  // failed QVERIFY in this helper leaves the helper and not the test that called it.
  void Open(DialogProc proc = MainDlgProc) {
    pressed.clear();
    window = DialogCreate(kMainDialog, proc);
    QVERIFY(window);
    DialogWidget(window)->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(DialogWidget(window)));
  }
  // Closes as a window manager would, and checks that the window ended with 0.
  void Close() {
    // The result starts at -1, so a window that ended without setting one is not taken for a
    // result of 0.
    RequestClose(window);
    int result = -1;
    QVERIFY(DialogHasEnded(window, &result));
    QCOMPARE(result, 0);
    DialogDestroy(window);
    window = nullptr;
  }

 private slots:
  void initTestCase() { StartupConsole(); }
  void cleanupTestCase() { ShutdownConsole(); }
  // An empty array leaves no store file behind, which startStateOfTheWindow relies on when it
  // checks that opening writes none.
  void init() { WriteStore(QByteArray()); }
  void cleanup() {
    if (window) DialogDestroy(window);
    window = nullptr;
  }

  void startState_data() {
    QTest::addColumn<int>("id");
    QTest::addColumn<bool>("shown");
    QTest::addColumn<QString>("text");
    QTest::newRow("Start") << IDC_START << true << "Start";
    QTest::newRow("Stop hidden") << IDC_STOP << false << "Stop";
    QTest::newRow("port") << IDC_PORT << true << "4001";
    QTest::newRow("broadcast port") << IDC_BC_PORT << true << "2000";
    QTest::newRow("broadcast Start") << IDC_BC_START << true << "Start";
    QTest::newRow("broadcast Stop hidden") << IDC_BC_STOP << false << "Stop";
    QTest::newRow("verification log empty") << IDC_VERIFY_INFO << true << "";
    QTest::newRow("response empty") << IDC_RESPONSE << true << "";
    QTest::newRow("sender empty") << IDC_BC_SENDER << true << "";
    QTest::newRow("peer certificate hidden") << IDC_PEER_CERT << false << "Vemo Cert";
    // The loop counts on the eight Send identifiers following one another without a gap, as the
    // tests do that write IDC_SEND1 + n.
    for (int id = IDC_SEND1; id <= IDC_SEND8; ++id)
      QTest::newRow(qPrintable(QString("Send %1 hidden").arg(id - IDC_SEND1 + 1))) << id << false << "Send";
    for (int id = IDC_SELECT_FILE1; id <= IDC_SELECT_FILE8; ++id)
      QTest::newRow(qPrintable(QString("Select File %1").arg(id - IDC_SELECT_FILE1 + 1))) << id << true
                                                                                       << "Select File";
  }
  void startState() {
    QFETCH(int, id);
    QFETCH(bool, shown);
    QFETCH(QString, text);
    Open();
    QCOMPARE(IsControlShown(id), shown);
    // IsControlShown is the answer the program's own code gets and isVisible is what Qt really
    // displays; the two must agree.
    QCOMPARE(ControlWidget(id)->isVisible(), shown);
    QCOMPARE(QString::fromStdString(ControlText(id)), text);
  }

  void startStateOfTheWindow() {
    Open();
    // The address is held with its first number in the highest byte: C0, A8, 01 and CC are 192,
    // 168, 1 and 204.
    QCOMPARE(GetIpAddress(IDC_IP_ADDRESS), 0xC0A801CCu);
    QCOMPARE(qobject_cast<QLineEdit*>(ControlWidget(IDC_IP_ADDRESS))->text(), QString("192.168.1.204"));
    QCOMPARE(GetCheckState(IDC_USE_SSL), 0);
    QCOMPARE(GetCheckState(IDC_SERVER), 0);
    // A null path stands for a file that has not been chosen.
    for (char* path : appState.requestPath) QVERIFY(!path);
    QVERIFY(!appState.keyPath && !appState.certPath && !appState.caPath);
    // The focus begins on the connection's Start although the default button is the listener's
    // Start, so Enter in a newly opened window presses the former.
    QCOMPARE(QApplication::focusWidget(), ControlWidget(IDC_START));

    char caption[256];
    GetWindowCaption(window, caption, sizeof caption);
    // The day must have no leading space or zero, so "Dec 3 2026" matches and "Dec  3 2026" does
    // not.
    QVERIFY2(QRegularExpression("^Korrin Form Test \\(Build: [A-Z][a-z]{2} [1-9][0-9]? [0-9]{4}\\)$")
                 .match(caption).hasMatch(), caption);
    QVERIFY(!DialogWidget(window)->windowIcon().isNull());
    QVERIFY(DialogWidget(window)->windowIcon().availableSizes().contains(QSize(16, 16)));
    QVERIFY(DialogWidget(window)->windowIcon().availableSizes().contains(QSize(32, 32)));
    // Settings are not written by opening the window.
    QVERIFY(!QFileInfo::exists(StorePath()));
  }

  void protocolList() {
    Open();
    const char* texts[] = {"DTLS1", "SSL23", "SSL3", "TLS1", "TLS11", "TLS12"};
    // The list is sorted by text, so a row's position differs from the value it carries. TLS1
    // stands in row 3 and carries 2. Code that needs the protocol has to read the item data and
    // not the selected row.
    const intptr_t data[] = {5, 0, 1, 2, 3, 4};
    QCOMPARE(ComboGetCount(IDC_SSL_METHOD), 6);
    for (int i = 0; i < 6; ++i) {
      char text[16];
      ComboGetItemText(IDC_SSL_METHOD, i, text, sizeof text);
      QCOMPARE(std::string(text), std::string(texts[i]));
      QCOMPARE(ComboGetItemData(IDC_SSL_METHOD, i), data[i]);
    }
    // Row 3 is TLS1, the choice in a newly opened window.
    QCOMPARE(ComboGetCurSel(IDC_SSL_METHOD), 3);
  }

  // Settings across openings of the window.
  void restoredSettings_data() {
    QTest::addColumn<QByteArray>("store");
    QTest::addColumn<uint>("address");
    QTest::addColumn<QString>("port");
    const uint home = 0xC0A801CC;
    QTest::newRow("none stored") << QByteArray() << home << "4001";
    QTest::newRow("port 5000") << QByteArray("[General]\nIpPort=5000\n") << home << "5000";
    // 167772167 is 10 * 16777216 + 7, which is 0x0A000007.
    QTest::newRow("address 10.0.0.7") << QByteArray("[General]\nIpAddress=167772167\n") << 0x0A000007u << "4001";
    // A value with all bits set means that nothing is stored, for the address as well as for the
    // port in the next row. Zero is an ordinary value and is restored as such.
    QTest::newRow("all-ones address is missing") << QByteArray("[General]\nIpAddress=4294967295\n") << home << "4001";
    QTest::newRow("port -1 is missing") << QByteArray("[General]\nIpPort=-1\n") << home << "4001";
    QTest::newRow("port 0 is kept") << QByteArray("[General]\nIpPort=0\n") << home << "0";
    QTest::newRow("address 0 is kept") << QByteArray("[General]\nIpAddress=0\n") << 0u << "4001";
    QTest::newRow("not numbers") << QByteArray("[General]\nIpPort=port\nIpAddress=x\n") << home << "4001";
    // The port line in this store is well formed, yet the default is expected: a file that cannot
    // be parsed gives no settings at all.
    QTest::newRow("corrupt file") << QByteArray("\x01[Gen\nIpPort=5000\n[[") << home << "4001";
  }
  void restoredSettings() {
    QFETCH(QByteArray, store);
    QFETCH(uint, address);
    QFETCH(QString, port);
    // The store has to be written before Open, because the window takes its settings from it while
    // opening.
    WriteStore(store);
    Open();
    QCOMPARE(GetIpAddress(IDC_IP_ADDRESS), address);
    QCOMPARE(qobject_cast<QLineEdit*>(ControlWidget(IDC_IP_ADDRESS))->text(), Dotted(address));
    QCOMPARE(QString::fromStdString(ControlText(IDC_PORT)), port);
  }

  // Closing stores what the window shows, and the next start shows it again.
  void closeStoresAndNextStartRestores_data() {
    QTest::addColumn<QString>("typedAddress");
    QTest::addColumn<QString>("typedPort");
    QTest::addColumn<QString>("shownAddress");
    QTest::addColumn<QString>("shownPort");
    QTest::newRow("loopback") << "127.0.0.1" << "5555" << "127.0.0.1" << "5555";
    // What is typed and what is shown next time can differ, because both settings are stored as
    // numbers: an empty text becomes 0, and a blank address comes back as 0.0.0.0.
    QTest::newRow("empty port stores 0") << "127.0.0.1" << "" << "127.0.0.1" << "0";
    QTest::newRow("blank address stores 0") << "" << "4001" << "0.0.0.0" << "4001";
    QTest::newRow("port above 65535 is kept") << "10.1.2.3" << "99999999" << "10.1.2.3" << "99999999";
  }
  void closeStoresAndNextStartRestores() {
    QFETCH(QString, typedAddress);
    QFETCH(QString, typedPort);
    QFETCH(QString, shownAddress);
    QFETCH(QString, shownPort);
    Open();
    auto* address = qobject_cast<QLineEdit*>(ControlWidget(IDC_IP_ADDRESS));
    address->clear();
    // The texts are typed key by key so that they pass the edit's own input rules. The edit is
    // cleared first because typed keys are added to the text already there.
    QTest::keyClicks(address, typedAddress);
    auto* port = qobject_cast<QLineEdit*>(ControlWidget(IDC_PORT));
    port->clear();
    QTest::keyClicks(port, typedPort);
    BoxCapture boxes;
    Close();
    QVERIFY(boxes.boxes.empty());  // nothing runs, so closing shows no box
    QVERIFY(QFileInfo::exists(StorePath()));
    // The new window has nothing but the store to take its values from, so this proves both the
    // writing and the reading.
    Open();
    QCOMPARE(qobject_cast<QLineEdit*>(ControlWidget(IDC_IP_ADDRESS))->text(), shownAddress);
    QCOMPARE(QString::fromStdString(ControlText(IDC_PORT)), shownPort);
  }

  // The whole process life: the modal window runs until closed, then the exit code is 0.
  void consoleEndsWithZeroWhenClosed() {
    ShutdownConsole();  // the whole life starts and ends the console itself
    // RunConsole blocks until the window is closed, so the closing has to be queued beforehand.
    // The timer fires when the event loop inside RunConsole turns, and by then appState.hMainWnd
    // names the open window.
    QTimer::singleShot(0, [] {
      SetControlText(IDC_PORT, "6001");
      RequestClose(appState.hMainWnd);
    });
    QCOMPARE(RunConsole(), 0);
    // The default of -1 differs from the expected port, so a setting that was not stored cannot
    // pass.
    QCOMPARE(ReadSetting("IpPort", -1), 6001);
    StartupConsole();  // for the tests that follow
  }

  // The port edit takes digits only.
  void portTakesDigitsOnly() {
    Open();
    auto* port = qobject_cast<QLineEdit*>(ControlWidget(IDC_PORT));
    port->clear();
    // The letter, the dash and the space are dropped one by one while the digits around them stay,
    // which leaves 4, 0, 0 and 1.
    QTest::keyClicks(port, "4a0-0 1");
    QCOMPARE(port->text(), QString("4001"));
  }

  // Escape is the dialog's Cancel, which leaves the window open and starts nothing.
  void escapeLeavesTheWindowOpen() {
    Open();
    auto* start = qobject_cast<QPushButton*>(ControlWidget(IDC_START));
    QSignalSpy clicks(start, &QPushButton::clicked);
    BoxCapture boxes;
    // Escape is sent once to the button that has the focus and once to an edit, since the widget
    // that gets a key may deal with it before the dialog does.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    QTest::keyClick(ControlWidget(IDC_PORT), Qt::Key_Escape);
    QVERIFY(!DialogHasEnded(window, nullptr));
    QVERIFY(DialogWidget(window)->isVisible());
    QCOMPARE(clicks.count(), 0);
    QVERIFY(boxes.boxes.empty());
    // The dialog's default button, the listener's Start, alone wears the default frame.
    QVERIFY(qobject_cast<QPushButton*>(ControlWidget(IDC_BC_START))->isDefault());
    QVERIFY(!start->isDefault());
  }

  // Enter presses the focused push button; with the focus anywhere else, the dialog's default
  // button: the template's last default push button, the listener's Start, whether it is shown
  // or not. Space presses the focused button only.
  void keysPressButtons_data() {
    QTest::addColumn<int>("focus");
    QTest::addColumn<int>("key");
    QTest::addColumn<bool>("defaultShown");
    QTest::addColumn<int>("command");
    const int enter = Qt::Key_Return, keypad = Qt::Key_Enter, space = Qt::Key_Space;
    QTest::newRow("Enter in the port edit") << IDC_PORT << enter << true << IDC_BC_START;
    QTest::newRow("keypad Enter in the address") << IDC_IP_ADDRESS << keypad << true << IDC_BC_START;
    QTest::newRow("Enter on a check box") << IDC_USE_SSL << enter << true << IDC_BC_START;
    QTest::newRow("Enter in the device list") << IDC_DEVICE_LIST << enter << true << IDC_BC_START;
    QTest::newRow("Enter in the response pane") << IDC_RESPONSE << enter << true << IDC_BC_START;
    QTest::newRow("Enter in the protocol list") << IDC_SSL_METHOD << enter << true << IDC_BC_START;
    // Hiding the default button must not take Enter away from it: the command is still sent.
    QTest::newRow("Enter with the listener's Start hidden") << IDC_BC_PORT << enter << false << IDC_BC_START;
    QTest::newRow("Enter on the connection's Start") << IDC_START << enter << true << IDC_START;
    QTest::newRow("Enter on Save") << IDC_SAVE << enter << true << IDC_SAVE;
    QTest::newRow("Enter on a file slot") << IDC_SELECT_FILE1 + 2 << keypad << true << IDC_SELECT_FILE1 + 2;
    QTest::newRow("Enter on the listener's Start") << IDC_BC_START << enter << true << IDC_BC_START;
    QTest::newRow("Space on Clear") << IDC_CLEAR << space << true << IDC_CLEAR;
    // A command of 0 in this table means that no button may be pressed.
    QTest::newRow("Space in the port edit") << IDC_PORT << space << true << 0;
  }
  void keysPressButtons() {
    QFETCH(int, focus);
    QFETCH(int, key);
    QFETCH(bool, defaultShown);
    QFETCH(int, command);
    // With the recording procedure, Start opens no connection and Save does not run, and the list
    // of pressed buttons is all that changes.
    Open(RecordingProc);
    ShowControl(IDC_BC_START, defaultShown);
    QWidget* target = ControlWidget(focus);
    target->setFocus(Qt::TabFocusReason);
    // The focus is checked first, because a control that refused it would make the key test
    // something else.
    QCOMPARE(QApplication::focusWidget(), target);
    QTest::keyClick(target, Qt::Key(key));
    // The whole list is compared, so a key that both the button and the dialog acted on would show
    // as two entries and fail.
    QCOMPARE(pressed, command ? std::vector<int>{command} : std::vector<int>{});
    QVERIFY(!DialogHasEnded(window, nullptr));
  }

  // Tab and Shift+Tab visit every shown control with a tab stop, in template order, and come
  // back to where they began; the device list is one stop, whether it has rows or not.
  void tabVisitsEveryTabStop_data() {
    QTest::addColumn<bool>("rows");
    QTest::addColumn<bool>("backwards");
    QTest::addColumn<bool>("running");
    QTest::newRow("Tab, list empty") << false << false << false;
    QTest::newRow("Tab, list filled") << true << false << false;
    QTest::newRow("Shift+Tab, list filled") << true << true << false;
    QTest::newRow("Tab, list filled, Stop and Send shown") << true << false << true;
  }
  void tabVisitsEveryTabStop() {
    QFETCH(bool, rows);
    QFETCH(bool, backwards);
    QFETCH(bool, running);
    Open(RecordingProc);
    if (rows) {
      for (int r = 0; r < 3; ++r) {
        // Each row goes in at the top, and the index returned is the one its other texts are set
        // on.
        int row = ListInsertItem(IDC_DEVICE_LIST, 0, "127.0.0.2");
        for (int c = 1; c < 4; ++c) ListSetItemText(IDC_DEVICE_LIST, row, c, "x");
      }
    }
    // This imitates the look of a running connection: Start gives way to Stop, and the fifth Send
    // appears. No connection is made, but the expected order changes with the controls shown.
    if (running) {
      ShowControl(IDC_START, false);
      ShowControl(IDC_STOP, true);
      ShowControl(IDC_SEND1 + 4, true);
    }
    std::vector<int> expected;
    for (int i = 0; i < kMainDialog.controlCount; ++i) {
      const ControlTemplate& c = kMainDialog.controls[i];
      // The expected order comes from the template and what is shown now, so a new control in the
      // template is covered without a change here.
      if ((c.style & kStyleTabStop) && IsControlShown(c.id)) expected.push_back(c.id);
    }
    // Only the part after the first entry is reversed, because the walk starts at the same control
    // both ways: A B C D becomes A D C B.
    if (backwards) std::reverse(expected.begin() + 1, expected.end());
    ControlWidget(expected.front())->setFocus(Qt::OtherFocusReason);
    std::vector<int> visited{IdOf(QApplication::focusWidget())};
    // One press for each stop brings the focus back to the start, so the visited list is one
    // longer than the list of stops. The first stop is added once more below to match.
    for (size_t i = 0; i < expected.size(); ++i) {
      QWidget* focus = QApplication::focusWidget();
      QVERIFY(focus);
      QTest::keyClick(focus, Qt::Key_Tab, backwards ? Qt::ShiftModifier : Qt::NoModifier);
      visited.push_back(IdOf(QApplication::focusWidget()));
    }
    expected.push_back(expected.front());  // round the window and back to the start
    QCOMPARE(visited, expected);
    // Moving the focus must not press a button on the way.
    QVERIFY(pressed.empty());
  }

  // The verification log scrolls sideways with its cursor but shows no horizontal scroll bar;
  // the response pane has both bars.
  void verificationLogHasNoHorizontalBar() {
    Open();
    // 400 wide letters are far more than either box can show on one line.
    const std::string longLine(400, 'w');
    SetControlText(IDC_VERIFY_INFO, ("depth=0 " + longLine + "\r\nsecond line").c_str());
    SetControlText(IDC_RESPONSE, ("<A>" + longLine + "</A>").c_str());
    auto* log = qobject_cast<TextPane*>(ControlWidget(IDC_VERIFY_INFO));
    auto* pane = qobject_cast<TextPane*>(ControlWidget(IDC_RESPONSE));
    // The scroll bars are shown or hidden as events are handled, so these are let through before
    // the visibility is read.
    QCoreApplication::processEvents();
    QVERIFY(!log->horizontalScrollBar()->isVisible());
    QVERIFY(log->verticalScrollBar()->isVisible());
    QVERIFY(pane->horizontalScrollBar()->isVisible());
    // The arrow keys still take the view along the long line.
    log->setFocus();
    for (int i = 0; i < 5; ++i) QTest::keyClick(log, Qt::Key_Right);
    // A scroll bar that is not shown still keeps its value, so this tells how far the view has
    // moved.
    QVERIFY(log->horizontalScrollBar()->value() > 0);
  }

  // The real procedure runs here, so this covers the whole way from the key to the emptied pane,
  // while keysPressButtons covers only the command sent.
  void spacePressesTheFocusedButton() {
    Open();
    SetControlText(IDC_RESPONSE, "<A/>");
    ControlWidget(IDC_CLEAR)->setFocus();
    QTest::keyClick(ControlWidget(IDC_CLEAR), Qt::Key_Space);
    QCOMPARE(qobject_cast<TextPane*>(ControlWidget(IDC_RESPONSE))->toPlainText(), QString());
  }

  // Commands: only clicks of routed controls are handled.
  void commandRouting_data() {
    QTest::addColumn<int>("id");
    // The code is the notification that goes into the high word of the command; 0 is a click.
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("handled");
    QTest::newRow("Clear") << IDC_CLEAR << 0 << 1;
    QTest::newRow("Clear, other notification") << IDC_CLEAR << 1 << 0;
    QTest::newRow("OK") << IDOK << 0 << 0;
    // Cancel is left unhandled, which is why Escape does not close the window.
    QTest::newRow("Cancel") << IDCANCEL << 0 << 0;
    QTest::newRow("peer certificate") << IDC_PEER_CERT << 0 << 0;
    QTest::newRow("Use SSL") << IDC_USE_SSL << 0 << 0;
    QTest::newRow("Server") << IDC_SERVER << 0 << 0;
    QTest::newRow("port edit change") << IDC_PORT << int(EN_CHANGE) << 0;
    QTest::newRow("unknown identifier") << 1028 << 0 << 0;
  }
  void commandRouting() {
    QFETCH(int, id);
    QFETCH(int, code);
    QFETCH(int, handled);
    Open();
    BoxCapture boxes;
    // Packs the two values as a WM_COMMAND carries them: the identifier in the low 16 bits and the
    // code above them. Code 1 adds 65536 to the identifier.
    uintptr_t wParam = (uintptr_t(code) << 16) | uintptr_t(id);
    QCOMPARE(int(MainDlgProc(window, WM_COMMAND, wParam, 0)), handled);
    QVERIFY(boxes.boxes.empty());
  }

  // The click goes to the widget, so it also proves that the button is wired to its command. The
  // text begins and ends with line breaks, and none of them may remain.
  void clearEmptiesThePaneOnly() {
    Open();
    SetControlText(IDC_RESPONSE, "\r\n<R>\r\n</R>\r\n");
    QTest::mouseClick(ControlWidget(IDC_CLEAR), Qt::LeftButton);
    QCOMPARE(ControlText(IDC_RESPONSE), std::string());
  }

  void broadcastNoticeIsTraced() {
    Open();
    TraceCapture trace;
    // No listener has been started, and the notice must still be reported as handled.
    QCOMPARE(int(MainDlgProc(window, WM_USER + 2, 0, 0)), 1);
    QVERIFY(trace.Has("WM_USER+2:\r\n"));
  }

  // The sender and response boxes are white; the verification log keeps the default colour.
  void readOnlyBoxesColours() {
    // The base colour is what a text box paints behind its text. For the log it must equal the
    // window colour, so the test holds under any desktop theme.
    Open();
    const QColor white(255, 255, 255);
    QCOMPARE(ControlWidget(IDC_RESPONSE)->palette().color(QPalette::Base), white);
    QCOMPARE(ControlWidget(IDC_BC_SENDER)->palette().color(QPalette::Base), white);
    QCOMPARE(ControlWidget(IDC_VERIFY_INFO)->palette().color(QPalette::Base),
             ControlWidget(IDC_VERIFY_INFO)->palette().color(QPalette::Window));
  }

  void buildDate_data() {
    QTest::addColumn<QByteArray>("compiler");
    QTest::addColumn<QByteArray>("shown");
    // The compiler's __DATE__ pads a day below 10 with a space, which makes two spaces in a row;
    // one of them is dropped for the caption.
    QTest::newRow("one-digit day loses its padding") << QByteArray("Dec  3 2026") << QByteArray("Dec 3 2026");
    QTest::newRow("two-digit day") << QByteArray("Nov 14 2022") << QByteArray("Nov 14 2022");
  }
  void buildDate() {
    QFETCH(QByteArray, compiler);
    QFETCH(QByteArray, shown);
    char out[16];
    FormatBuildDate(compiler.constData(), out, sizeof out);
    QCOMPARE(QByteArray(out), shown);
  }

  void captionSuffix_data() {
    QTest::addColumn<int>("length");
    QTest::addColumn<bool>("changed");
    QTest::newRow("empty caption stays empty") << 0 << false;
    // The suffix for this date has 20 characters, so 231 become 251, and the closing zero byte
    // fits in the 256. A caption of 232 is left alone although it would fit as well, so the limit
    // goes by the caption's length and lies below what this buffer could hold.
    QTest::newRow("231 characters get the suffix") << 231 << true;
    QTest::newRow("232 characters do not") << 232 << false;
    QTest::newRow("255 characters do not") << 255 << false;
  }
  void captionSuffix() {
    QFETCH(int, length);
    QFETCH(bool, changed);
    char caption[256];
    std::memset(caption, 'c', size_t(length));
    // With 255 characters the zero byte takes the last place of the buffer, the fullest caption it
    // can hold.
    caption[length] = '\0';
    QCOMPARE(AddBuildSuffix(caption, sizeof caption, "Dec 3 2026"), changed);
    // A refused caption must come back unchanged and not cut or partly extended.
    std::string expected = std::string(size_t(length), 'c') + (changed ? " (Build: Dec 3 2026)" : "");
    QCOMPARE(std::string(caption), expected);
  }

  // The 43 controls stand where the template puts them: nothing overlaps but the group boxes,
  // and no caption is cut.
  void layoutFollowsTheTemplate() {
    Open();
    QWidget* dialog = DialogWidget(window);
    QCOMPARE(kMainDialog.controlCount, 43);
    // The template measures in dialog units, and the same conversion is used for the controls
    // below, so the comparison holds for any font size.
    QCOMPARE(dialog->size(), QSize(DialogUnitsToPixelsX(636), DialogUnitsToPixelsY(376)));
    // Equal limits mean that the window cannot be resized. The controls have fixed places and
    // would not follow a new size.
    QCOMPARE(dialog->minimumSize(), dialog->maximumSize());
    QVERIFY(!(dialog->windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint)));
    std::vector<QWidget*> widgets;
    // Only direct children are taken, since a text pane or list has inner widgets of its own.
    // Children that are windows, such as popups, are no controls of the template.
    for (QWidget* w : dialog->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
      if (!w->isWindow()) widgets.push_back(w);
    QCOMPARE(int(widgets.size()), 43);
    for (int i = 0; i < kMainDialog.controlCount; ++i) {
      const ControlTemplate& c = kMainDialog.controls[i];
      // A control with the identifier -1 cannot be looked up, so its position is not compared. It
      // is still among the widgets tested for overlap and cut captions.
      if (c.id == -1) continue;
      QWidget* w = ControlWidget(c.id);
      QVERIFY(w);
      QCOMPARE(w->x(), DialogUnitsToPixelsX(c.x));
      QCOMPARE(w->y(), DialogUnitsToPixelsY(c.y));
    }
    for (size_t i = 0; i < widgets.size(); ++i) {
      // A group box surrounds other controls by design, so it is left out here and in the inner
      // loop. This also passes over its caption.
      if (qobject_cast<QGroupBox*>(widgets[i])) continue;
      // Starting at i + 1 compares each pair once and never a widget with itself. All are children
      // of the dialog, so their geometries share one coordinate system.
      for (size_t j = i + 1; j < widgets.size(); ++j) {
        if (qobject_cast<QGroupBox*>(widgets[j])) continue;
        QVERIFY2(!widgets[i]->geometry().intersects(widgets[j]->geometry()),
                 qPrintable(widgets[i]->accessibleDescription() + " overlaps " +
                            widgets[j]->accessibleDescription()));
      }
      // A caption fits its control.
      QString caption;
      int room = widgets[i]->width();
      if (auto* b = qobject_cast<QAbstractButton*>(widgets[i])) {
        caption = b->text();
        // A check box gives part of its width to the box and the gap beside it, so its caption has
        // less room than that of a push button of the same width.
        if (qobject_cast<QCheckBox*>(b))
          room -= b->style()->pixelMetric(QStyle::PM_IndicatorWidth) +
                  b->style()->pixelMetric(QStyle::PM_CheckBoxLabelSpacing);
      } else if (auto* l = qobject_cast<QLabel*>(widgets[i])) {
        caption = l->text();
      }
      // Edits, lists and panes leave the caption empty, which has a width of 0 and passes.
      QVERIFY2(widgets[i]->fontMetrics().horizontalAdvance(caption) <= room,
               qPrintable("caption cut: " + caption));
    }
  }

  // Screen readers and automation find every control by a name, and tell them apart.
  void everyControlIsNamedAndDescribed() {
    Open();
    std::set<QString> descriptions;
    for (QWidget* w : DialogWidget(window)->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
      if (w->isWindow()) continue;
      QVERIFY(!w->accessibleName().isEmpty());
      // The insertion reports false for a description that is already in the set, so two controls
      // described alike fail here with the text in the message.
      QVERIFY2(descriptions.insert(w->accessibleDescription()).second,
               qPrintable(w->accessibleDescription()));
    }
    QCOMPARE(int(descriptions.size()), 43);
    QCOMPARE(ControlWidget(IDC_IP_ADDRESS)->accessibleName(), QString("Address"));
    // The eight Send buttons carry the same caption; the number in the description tells them
    // apart and counts from 1.
    QCOMPARE(ControlWidget(IDC_SEND1 + 2)->accessibleDescription(), QString("Send request 3"));
    QCOMPARE(ControlWidget(IDC_BC_START)->accessibleDescription(), QString("Start broadcast listener"));
  }

  // Tab moves through the controls with a tab stop in template order.
  void tabOrderIsTemplateOrder() {
    Open();
    // Every hidden control is shown first, so the order is checked for all tab stops of the
    // template and not only for those of the start state.
    for (int id = IDC_SEND1; id <= IDC_SEND8; ++id) ShowControl(id, true);
    ShowControl(IDC_STOP, true);
    ShowControl(IDC_BC_STOP, true);
    ShowControl(IDC_PEER_CERT, true);
    std::vector<QWidget*> expected;
    for (int i = 0; i < kMainDialog.controlCount; ++i)
      if (kMainDialog.controls[i].style & kStyleTabStop)
        expected.push_back(ControlWidget(kMainDialog.controls[i].id));
    QWidget* w = expected.front();
    // The walk starts on the first tab stop, so the comparison begins with the second.
    for (size_t i = 1; i < expected.size(); ++i) {
      // The focus chain also holds labels and the inner widgets of panes and lists. The loop steps
      // over whatever cannot take the focus by Tab or is not a direct child of the dialog.
      do w = w->nextInFocusChain();
      while (!(w->focusPolicy() & Qt::TabFocus) || w->parentWidget() != DialogWidget(window));
      // The descriptions stand for the widgets because no two are alike, as
      // everyControlIsNamedAndDescribed checks, and a failure then names both controls.
      QCOMPARE(w->accessibleDescription(), expected[i]->accessibleDescription());
    }
  }
};

// The class is declared in a source file and not in a header, so the moc output for its Q_OBJECT
// has to be included after it.
KORRIN_TEST_MAIN(MainWindowTest)
#include "test_main_window.moc"
