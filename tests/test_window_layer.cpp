// test_window_layer.cpp -- the window layer's threading rules, texts and dialogs.
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include "platform/qt/text_pane.h"
#include <QPushButton>
#include <QSignalSpy>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QTimer>

#include <fcntl.h>

#include <atomic>
#include <future>
#include <thread>

#include "platform/cp1251.h"
#include "loopback.h"
#include "platform/qt/window_qt.h"
#include "test_support.h"

namespace {

enum { kEditA = 101, kEditB = 102, kButton = 103, kPane = 104, kCheck = 105, kCombo = 106,
       kAddress = 107 };

constexpr ControlTemplate kControls[] = {
    {kEditA, ControlClass::Edit, nullptr, kStyleBorder | kStyleTabStop, 5, 5, 60, 12, "A", "Edit A"},
    {kEditB, ControlClass::Edit, nullptr, kStyleBorder | kStyleTabStop, 5, 20, 60, 12, "B", "Edit B"},
    {kButton, ControlClass::PushButton, "Button", kStyleTabStop, 70, 5, 60, 12, "Button", "Button"},
    {kPane, ControlClass::Edit, nullptr, kStyleMultiLine | kStyleReadOnly | kStyleTabStop, 5, 40,
     120, 60, "Pane", "Pane"},
    {kCheck, ControlClass::CheckBox, "Check", kStyleAutoCheck | kStyleTabStop, 70, 20, 60, 10,
     "Check", "Check"},
    {kCombo, ControlClass::ComboBox, nullptr, kStyleDropDownList | kStyleSort | kStyleTabStop, 140,
     5, 50, 50, "Combo", "Combo"},
    {kAddress, ControlClass::IpAddress, nullptr, kStyleTabStop, 140, 40, 60, 12, "Address", "Address"},
};
constexpr DialogTemplate kDialog = {1, "Layer test", 220, 120, "MS Shell Dlg", 8, kControls, 7};

std::vector<uintptr_t> commands;

intptr_t Proc(WindowHandle window, unsigned message, uintptr_t wParam, intptr_t) {
  if (message == WM_COMMAND) commands.push_back(wParam);
  if (message == WM_CLOSE) EndDialog(window, 7);
  return message == WM_INITDIALOG ? 1 : 0;
}

QString WidgetText(int id) {
  QWidget* w = ControlWidget(id);
  if (auto* e = qobject_cast<QLineEdit*>(w)) return e->text();
  if (auto* p = qobject_cast<TextPane*>(w)) return p->toPlainText();
  if (auto* b = qobject_cast<QAbstractButton*>(w)) return b->text();
  return {};
}

// Runs fn on a thread of its own while the window thread does not serve events, and joins it.
void OnOtherThread(const std::function<void()>& fn) {
  std::thread t(fn);
  t.join();
}

}  // namespace

class WindowLayerTest : public QObject {
  Q_OBJECT

  WindowHandle window = nullptr;

 private slots:
  void init() {
    commands.clear();
    window = DialogCreate(kDialog, Proc);
    QVERIFY(window);
  }
  void cleanup() {
    DialogDestroy(window);
    window = nullptr;
  }

  // Rule 1: another thread reads the mirror at once, even while the window thread is busy.
  void readsNeverWaitForTheWindowThread() {
    SetControlText(kEditA, "4001");
    SetCheckState(kCheck, 1);
    SetIpAddress(kAddress, 0x7F000001);
    auto read = std::async(std::launch::async, [] {
      return std::make_tuple(ControlText(kEditA), GetCheckState(kCheck), GetIpAddress(kAddress),
                             IsControlShown(kButton));
    });
    // The window thread serves nothing while it waits here.
    QVERIFY(read.wait_for(std::chrono::seconds(5)) == std::future_status::ready);
    auto [text, check, address, shown] = read.get();
    QCOMPARE(text, std::string("4001"));
    QCOMPARE(check, 1);
    QCOMPARE(address, 0x7F000001u);
    QVERIFY(shown);
  }

  // What a person types reaches the mirror.
  void userInputReachesTheMirror() {
    auto* edit = qobject_cast<QLineEdit*>(ControlWidget(kAddress));
    edit->clear();
    QTest::keyClicks(edit, "10.0.0.7");
    QCOMPARE(GetIpAddress(kAddress), 0x0A000007u);
    edit->setText("10..3");  // blank fields read as 0
    QCOMPARE(GetIpAddress(kAddress), 0x0A000300u);
    QTest::mouseClick(ControlWidget(kCheck), Qt::LeftButton);
    QCOMPARE(GetCheckState(kCheck), 1);
  }

  // Rule 2: changes from another thread wait for the window thread and then arrive in order.
  void changesFromAnotherThreadArriveInOrder() {
    SetControlText(kEditA, "old");
    OnOtherThread([] {
      ShowControl(kButton, false);
      SetControlText(kEditA, "first");
      ShowControl(kButton, true);
      SetControlText(kEditB, "second");
      ShowControl(kButton, false);
      // Not applied yet: the window thread has not run.
      QCOMPARE(ControlText(kEditA), std::string("old"));
    });
    QCOMPARE(WidgetText(kEditA), QString("old"));
    QVERIFY(ControlWidget(kButton)->isVisible());
    QTRY_COMPARE(WidgetText(kEditB), QString("second"));
    QCOMPARE(WidgetText(kEditA), QString("first"));
    QVERIFY(!ControlWidget(kButton)->isVisible());
    QVERIFY(!IsControlShown(kButton));
  }

  // Rule 2: a queued box holds back the changes queued after it until it is dismissed, and what
  // follows its dismissal runs then, on the window thread.
  void queuedBoxHoldsBackLaterChanges() {
    BoxCapture boxes(/*keepOpen=*/true);
    std::atomic<bool> afterRan{false};
    std::thread::id afterThread;
    QString textWhenBoxShown;
    OnOtherThread([&] {
      SetControlText(kEditA, "before");
      MessageBoxShow(nullptr, "Connection failed.", "ERROR", BoxIcon::Error, [&] {
        afterThread = std::this_thread::get_id();
        afterRan = true;
      });
      SetControlText(kEditA, "after");
      ShowControl(kButton, false);
    });
    QTRY_COMPARE(boxes.boxes.size(), size_t(1));
    QCOMPARE(boxes.boxes[0].text, std::string("Connection failed."));
    QVERIFY(boxes.boxes[0].fromOtherThread);
    QTest::qWait(50);
    QCOMPARE(WidgetText(kEditA), QString("before"));
    QVERIFY(ControlWidget(kButton)->isVisible());
    QVERIFY(!afterRan);
    QVERIFY(MessageBoxIsOpen());

    DismissMessageBox();
    QTRY_VERIFY(afterRan.load());
    QCOMPARE(afterThread, std::this_thread::get_id());
    QTRY_COMPARE(WidgetText(kEditA), QString("after"));
    QVERIFY(!ControlWidget(kButton)->isVisible());
  }

  // Rule 2: a change on the window thread waits behind changes still held by a box.
  void windowThreadChangeKeepsOrderBehindHeldChanges() {
    BoxCapture boxes(/*keepOpen=*/true);
    OnOtherThread([] {
      MessageBoxShow(nullptr, "held", "ERROR", BoxIcon::Error);
      SetControlText(kEditA, "from worker");
    });
    QTRY_COMPARE(boxes.boxes.size(), size_t(1));
    SetControlText(kEditA, "from window");
    QVERIFY(WidgetText(kEditA) != QString("from window"));
    DismissMessageBox();
    QTRY_COMPARE(WidgetText(kEditA), QString("from window"));
    QTest::qWait(20);
    QCOMPARE(WidgetText(kEditA), QString("from window"));
  }

  // Rule 3: queued texts of one control coalesce, but never across a box.
  void queuedTextsCoalesce() {
    auto* edit = qobject_cast<QLineEdit*>(ControlWidget(kEditA));
    QSignalSpy applied(edit, &QLineEdit::textChanged);
    OnOtherThread([] {
      for (int i = 0; i < 1000; ++i) SetControlText(kEditA, std::to_string(i).c_str());
    });
    QTRY_COMPARE(WidgetText(kEditA), QString("999"));
    QTest::qWait(20);
    QCOMPARE(applied.count(), 1);

    BoxCapture boxes(/*keepOpen=*/true);
    applied.clear();
    OnOtherThread([] {
      SetControlText(kEditA, "1");
      MessageBoxShow(nullptr, "between", "ERROR", BoxIcon::Warning);
      SetControlText(kEditA, "2");
      SetControlText(kEditA, "3");
    });
    QTRY_COMPARE(boxes.boxes.size(), size_t(1));
    QCOMPARE(WidgetText(kEditA), QString("1"));
    DismissMessageBox();
    QTRY_COMPARE(WidgetText(kEditA), QString("3"));
    QCOMPARE(applied.count(), 2);
  }

  // A thread that never stops queueing does not keep the window thread from its other events.
  void floodLeavesTheEventLoopRunning() {
    std::atomic<bool> stop{false};
    std::thread flood([&] {
      for (bool shown = false; !stop; shown = !shown) ShowControl(kButton, shown);
    });
    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    timer.start(10);
    const QDeadlineTimer until(5000);
    while (ticks < 5 && !until.hasExpired()) QTest::qWait(10);
    stop = true;
    flood.join();
    QVERIFY2(ticks >= 5, qPrintable(QString::number(ticks)));
  }

  // A real box queued by another thread opens without blocking anybody and closes on dismissal.
  void realQueuedBoxOpensAndCloses() {
    bool closed = false;
    OnOtherThread([&] {
      MessageBoxShow(window, "real", "ERROR", BoxIcon::Error, [&] { closed = true; });
    });
    QTRY_VERIFY(MessageBoxIsOpen());
    DismissMessageBox();
    QTRY_VERIFY(closed);
    QVERIFY(!MessageBoxIsOpen());
  }

  // 8-bit texts are Windows-1251 and "\r\n" is a line break, both ways.
  void textsCrossTheWidgetBoundary() {
    SetControlText(kPane, "\xC0\xE1\xE2 \xA8\xB8\xB9\r\nline 2");
    QCOMPARE(WidgetText(kPane), QString::fromUtf8("Абв Ёё№\nline 2"));
    QCOMPARE(ControlText(kPane), std::string("\xC0\xE1\xE2 \xA8\xB8\xB9\r\nline 2"));
    SetControlTextUtf8(kButton, "Заявка & ответ.xml");
    QCOMPARE(WidgetText(kButton), QString::fromUtf8("Заявка && ответ.xml"));
    QCOMPARE(ControlText(kButton), std::string("\xC7\xE0\xFF\xE2\xEA\xE0 & \xEE\xF2\xE2\xE5\xF2.xml"));
  }

  void codePageRoundTrip() {
    for (int b = 1; b < 256; ++b) {
      if (b == 0x98) continue;  // the one byte the code page leaves unassigned
      char32_t cp = Cp1251ToUnicode(static_cast<uint8_t>(b));
      QCOMPARE(UnicodeToCp1251(cp), b);
    }
    QCOMPARE(UnicodeToCp1251(U'α'), -1);
    QCOMPARE(Utf16ToCp1251(u"a\U0001F600b"), std::string("a?b"));
  }

  // A sorted list puts each item at its place; selection and data are read through the mirror.
  void sortedComboKeepsDataAndSelection() {
    const char* texts[] = {"SSL23", "SSL3", "TLS1", "TLS11", "TLS12", "DTLS1"};
    for (int i = 0; i < 6; ++i) {
      int index = ComboAddString(kCombo, texts[i]);
      ComboSetItemData(kCombo, index, i);
      if (i == 2) ComboSetCurSel(kCombo, index);
    }
    const char* order[] = {"DTLS1", "SSL23", "SSL3", "TLS1", "TLS11", "TLS12"};
    const intptr_t data[] = {5, 0, 1, 2, 3, 4};
    for (int i = 0; i < 6; ++i) {
      char text[16];
      ComboGetItemText(kCombo, i, text, sizeof text);
      QCOMPARE(std::string(text), std::string(order[i]));
      QCOMPARE(ComboGetItemData(kCombo, i), data[i]);
      QCOMPARE(qobject_cast<QComboBox*>(ControlWidget(kCombo))->itemText(i), QString(order[i]));
    }
    QCOMPARE(ComboGetCurSel(kCombo), 3);
    QCOMPARE(ComboGetItemData(kCombo, ComboGetCurSel(kCombo)), intptr_t(2));
    QCOMPARE(ComboGetItemData(kCombo, 6), intptr_t(-1));
  }

  void commandsCarryIdentifierAndCode() {
    QTest::mouseClick(ControlWidget(kButton), Qt::LeftButton);
    QVERIFY(std::find(commands.begin(), commands.end(), uintptr_t(kButton)) != commands.end());
    commands.clear();
    QTest::keyClicks(ControlWidget(kEditB), "7");
    QCOMPARE(commands.size(), size_t(1));
    QCOMPARE(LowWord(commands[0]), unsigned(kEditB));
    QCOMPARE(HighWord(commands[0]), EN_CHANGE);
  }

  void closeGoesThroughTheProcedure() {
    RequestClose(window);
    int result = 0;
    QVERIFY(DialogHasEnded(window, &result));
    QCOMPARE(result, 7);
  }

  void fileDialogAnswers_data() {
    QTest::addColumn<int>("outcome");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<int>("expectedOutcome");
    QTest::addColumn<QString>("expectedPath");
    QTest::addColumn<int>("expectedCode");
    const int chosen = int(FileDialogOutcome::Chosen), cancelled = int(FileDialogOutcome::Cancelled),
              failed = int(FileDialogOutcome::Failed);
    QTest::newRow("extension added") << chosen << "/tmp/answer" << chosen << "/tmp/answer.xml" << 0;
    QTest::newRow("own extension kept") << chosen << "/tmp/a.txt" << chosen << "/tmp/a.txt" << 0;
    QTest::newRow("dot in folder only") << chosen << "/tmp/d.d/answer" << chosen
                                        << "/tmp/d.d/answer.xml" << 0;
    QTest::newRow("cancel is its own outcome") << cancelled << "" << cancelled << "" << 0;
    QTest::newRow("path too long") << chosen << ("/" + QString(20000, 'p')) << failed << ""
                                   << kFileDialogBufferTooSmall;
  }
  void fileDialogAnswers() {
    QFETCH(int, outcome);
    QFETCH(QString, typed);
    QFETCH(int, expectedOutcome);
    QFETCH(QString, expectedPath);
    QFETCH(int, expectedCode);
    FileDialogSpec seen{};
    SetFileDialogHook([&](const FileDialogSpec& spec) {
      seen = spec;
      return FileDialogAnswer{FileDialogOutcome(outcome), typed.toStdString(), 0};
    });
    FileDialogSpec spec{false, {{"XML files", "*.xml"}, {"All files", "*.*"}}, "xml", 16383};
    std::string path;
    int code = -1;
    FileDialogOutcome got = RunFileDialog(window, spec, &path, &code);
    SetFileDialogHook({});
    QCOMPARE(int(got), expectedOutcome);
    QCOMPARE(QString::fromStdString(path), expectedPath);
    QCOMPARE(code, expectedCode);
    QCOMPARE(seen.filters.size(), size_t(2));
    QCOMPARE(std::string(seen.filters[0].pattern), std::string("*.xml"));
  }

  // A writable notice comes from the event loop, never from inside the call: at once when the
  // socket has room, after the time-out when it has none, as soon as room comes, and when the
  // other end's socket is shut down and closed meanwhile; a cancelled one never comes.
  void writableNotices() {
    uint16_t port = 0;
    const int listener = loopback::Listen(&port);
    int pair[2] = {loopback::Connect(port), loopback::Accept(listener)};
    QVERIFY(pair[0] >= 0 && pair[1] >= 0);
    close(listener);
    QCOMPARE(fcntl(pair[0], F_SETFL, fcntl(pair[0], F_GETFL) | O_NONBLOCK), 0);
    int calls = 0;
    QElapsedTimer clock;
    clock.start();
    QVERIFY(NotifyWritable(pair[0], 5000, [&] { ++calls; }) != 0);
    QCOMPARE(calls, 0);
    QTRY_COMPARE(calls, 1);
    QVERIFY(clock.elapsed() < 1000);

    // Full: only the time-out wakes it.
    std::vector<char> block(65536, 'w');
    while (send(pair[0], block.data(), block.size(), MSG_NOSIGNAL) > 0) {
    }
    clock.restart();
    QVERIFY(NotifyWritable(pair[0], 300, [&] { ++calls; }) != 0);
    QTRY_COMPARE(calls, 2);
    QVERIFY2(clock.elapsed() >= 250, qPrintable(QString::number(clock.elapsed())));

    // Room that comes while it waits wakes it before its time-out.
    clock.restart();
    QVERIFY(NotifyWritable(pair[0], 5000, [&] { ++calls; }) != 0);
    QTest::qWait(100);
    QCOMPARE(calls, 2);
    while (recv(pair[1], block.data(), block.size(), MSG_DONTWAIT) > 0) {
    }
    QTRY_COMPARE(calls, 3);
    QVERIFY(clock.elapsed() < 2000);

    // Cancelled: never comes, not even after its time-out.
    const int id = NotifyWritable(pair[0], 50, [&] { ++calls; });
    QVERIFY(id != 0);
    CancelWritable(id);
    QTest::qWait(500);  // ten times its time-out
    QCOMPARE(calls, 3);

    // Full again, then the owner shuts the socket down and closes it: the notice comes soon.
    while (send(pair[0], block.data(), block.size(), MSG_NOSIGNAL) > 0) {
    }
    clock.restart();
    QVERIFY(NotifyWritable(pair[0], 5000, [&] { ++calls; }) != 0);
    shutdown(pair[0], SHUT_RDWR);
    close(pair[0]);
    QTRY_COMPARE(calls, 4);
    QVERIFY(clock.elapsed() < 2000);

    // Time alone.
    QVERIFY(NotifyWritable(-1, 20, [&] { ++calls; }) != 0);
    QTRY_COMPARE(calls, 5);
    close(pair[1]);
  }
};

KORRIN_TEST_MAIN(WindowLayerTest)
#include "test_window_layer.moc"
