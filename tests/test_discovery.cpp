// test_discovery.cpp -- the broadcast listener and the device list, with announcements sent
// from loopback addresses.
#include <QProcess>

#include "app/app_state.h"
#include "app/main_window.h"
#include "app/startup.h"
#include "discovery/broadcast.h"
#include "loopback.h"
#include "platform/qt/window_qt.h"
#include "console_fixture.h"

namespace {

// Sends one datagram from the given loopback address to 127.0.0.1:port.
bool Announce(const char* source, uint16_t port, const QByteArray& data) {
  // A failed socket() gives -1, on which bind fails as well, so the caller's QVERIFY sees false.
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  // The source port stays 0, so the system picks one for every call. Two announcements from one
  // address may therefore come from different ports, and the list must still take them for one
  // sender.
  inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to = loopback::Address(port);
  // The bind comes first because it sets the address that the listener will see as the sender. An
  // empty datagram counts as sent, since sendto returns 0 and the size is 0.
  bool ok = bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
            sendto(s, data.constData(), size_t(data.size()), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
                data.size();
  close(s);
  return ok;
}

// Lets the system choose by binding port 0, reads the number back and closes the socket. Nothing
// reserves the port after that, so the caller has to bind it straight away.
uint16_t FreeUdpPort() {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = loopback::Address(0);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  uint16_t port = loopback::PortOf(s);
  close(s);
  return port;
}

// The buffer leaves room for the longest text these tests list, 2047 bytes and a closing zero
// byte.
std::string Cell(int row, int column) {
  char text[4096];
  ListGetItemText(IDC_DEVICE_LIST, row, column, text, sizeof text);
  return text;
}

}  // namespace

// Each test gets a new console window from init. Commands go straight into MainDlgProc and take
// effect before the call returns, while datagrams are only read when the event loop turns. That is
// why results of Announce are awaited with the QTRY macros and results of Command are compared at
// once.
class DiscoveryTest : public QObject {
  Q_OBJECT

  WindowHandle window = nullptr;

  // The high word of wParam stays 0, which is the notification code of a button click.
  void Command(int id) { MainDlgProc(window, WM_COMMAND, uintptr_t(id), 0); }

  // Returns the port really bound, read from the socket, so that "0" can be used to get a port
  // from the system. The result is 0 when no listener is open afterwards.
  uint16_t StartOn(const QString& portText) {
    SetControlText(IDC_BC_PORT, portText.toUtf8().constData());
    Command(IDC_BC_START);
    return appState.bcastSocket >= 0 ? loopback::PortOf(appState.bcastSocket) : 0;
  }

 private slots:
  void initTestCase() { StartupConsole(); }
  void cleanupTestCase() { ShutdownConsole(); }
  void init() {
    window = OpenConsole();
    QVERIFY(window);
  }
  void cleanup() { CloseConsole(window); }

  void splitting_data() {
    QTest::addColumn<QByteArray>("datagram");
    QTest::addColumn<QString>("fr");
    QTest::addColumn<QString>("sn");
    QTest::addColumn<QString>("version");
    // The zero byte is joined on as an array of its own, because a plain literal turned into a
    // QByteArray ends at its first zero byte.
    const QByteArray z(1, '\0');
    QTest::newRow("three texts, each ended by a zero byte") << "KF-3" + z + "0042" + z + "1.7" + z << "KF-3" << "0042" << "1.7";
    QTest::newRow("the same without the last zero byte") << "KF-3" + z + "0042" + z + "1.7" << "KF-3" << "0042" << "1.7";
    QTest::newRow("FR only") << QByteArray("KF-3") << "KF-3" << "" << "";
    QTest::newRow("FR and one zero byte") << "KF-3" + z << "KF-3" << "" << "";
    // An empty text keeps its place: here FR is empty and "0042" still lands in the SN column.
    QTest::newRow("a leading zero byte") << z + "0042" << "" << "0042" << "";
    QTest::newRow("two zero bytes in a row") << "KF-3" + z + z + "1.7" << "KF-3" << "" << "1.7";
    QTest::newRow("bytes after a third zero byte") << "A" + z + "B" + z + "C" + z + "D" << "A" << "B" << "C";
  }
  // The texts as the list shows them, sent over a real socket.
  void splitting() {
    QFETCH(QByteArray, datagram);
    QFETCH(QString, fr);
    QFETCH(QString, sn);
    QFETCH(QString, version);
    const uint16_t port = StartOn("0");
    QVERIFY(Announce("127.0.0.9", port, datagram));
    // Only the row count is awaited. The cells are compared at once afterwards, so the row and its
    // texts have to appear within the same turn of the event loop.
    QTRY_COMPARE(ListGetItemCount(IDC_DEVICE_LIST), 1);
    QCOMPARE(Cell(0, 0), std::string("127.0.0.9"));
    QCOMPARE(QString::fromStdString(Cell(0, 1)), fr);
    QCOMPARE(QString::fromStdString(Cell(0, 2)), sn);
    QCOMPARE(QString::fromStdString(Cell(0, 3)), version);
  }

  // 2047 bytes are listed; 2048 are only traced as a receive failure.
  void datagramSizes() {
    const uint16_t port = StartOn("0");
    TraceCapture trace;
    QVERIFY(Announce("127.0.0.20", port, QByteArray(2048, 'L')));
    QTRY_VERIFY(trace.Has("recvfrom fail 90\r\n"));
    QVERIFY(Announce("127.0.0.21", port, QByteArray(2047, 'F')));
    QTRY_COMPARE(ListGetItemCount(IDC_DEVICE_LIST), 1);
    QCOMPARE(Cell(0, 0), std::string("127.0.0.21"));
    QCOMPARE(Cell(0, 1), std::string(2047, 'F'));
    QVERIFY(trace.Has("recvfrom return 2047\r\n"));
    QVERIFY(trace.Has("CheckBroadcast return 2047 \r\n"));
  }

  // Newest first; a repeat leaves its row but updates the sender box; Stop empties the list and
  // Start lists again.
  void theList() {
    const uint16_t port = StartOn("0");
    QVERIFY(Announce("127.0.0.2", port, QByteArray("FIRST")));
    QTRY_COMPARE(ListGetItemCount(IDC_DEVICE_LIST), 1);
    QVERIFY(Announce("127.0.0.3", port, QByteArray("SECOND")));
    QTRY_COMPARE(ListGetItemCount(IDC_DEVICE_LIST), 2);
    QCOMPARE(Cell(0, 0), std::string("127.0.0.3"));
    QCOMPARE(Cell(1, 0), std::string("127.0.0.2"));
    QCOMPARE(ControlText(IDC_BC_SENDER), std::string("127.0.0.3"));
    // A repeat does not change the row count, so the sender box is the only thing that can be
    // awaited here. The count and the old text "FIRST" are checked after it has changed.
    QVERIFY(Announce("127.0.0.2", port, QByteArray("CHANGED")));
    QTRY_COMPARE(ControlText(IDC_BC_SENDER), std::string("127.0.0.2"));
    QCOMPARE(ListGetItemCount(IDC_DEVICE_LIST), 2);
    QCOMPARE(Cell(1, 1), std::string("FIRST"));

    Command(IDC_BC_STOP);
    QCOMPARE(ListGetItemCount(IDC_DEVICE_LIST), 0);
    QCOMPARE(ControlText(IDC_BC_SENDER), std::string("127.0.0.2"));  // the sender box keeps its text
    QVERIFY(IsControlShown(IDC_BC_START) && !IsControlShown(IDC_BC_STOP));
    // Binding the same port again works only if Stop has really closed the socket; otherwise the
    // bind would fail as in startAndStopMessages.
    const uint16_t again = StartOn(QString::number(port));
    QCOMPARE(again, port);
    QVERIFY(!IsControlShown(IDC_BC_START) && IsControlShown(IDC_BC_STOP));
    QVERIFY(Announce("127.0.0.2", port, QByteArray("BACK")));
    QTRY_COMPARE(ListGetItemCount(IDC_DEVICE_LIST), 1);
    QCOMPARE(Cell(0, 1), std::string("BACK"));
  }

  // A burst that waits whole when the window thread looks: each sender listed once with its first
  // texts, newest first, the sender box on the last sender, every datagram traced; one too long
  // in the middle costs only itself.
  void aBurstReadsLikeSingleDatagrams() {
    // Announce makes plain socket calls and no turn of the event loop, so all five datagrams are
    // waiting when the first QTRY_COMPARE lets the window read.
    const uint16_t port = StartOn("0");
    TraceCapture trace;
    QVERIFY(Announce("127.0.0.31", port, QByteArray("A1")));
    QVERIFY(Announce("127.0.0.32", port, QByteArray("B1")));
    QVERIFY(Announce("127.0.0.33", port, QByteArray(2048, 'L')));
    QVERIFY(Announce("127.0.0.34", port, QByteArray("C1")));
    QVERIFY(Announce("127.0.0.32", port, QByteArray("B2")));
    QTRY_COMPARE(ListGetItemCount(IDC_DEVICE_LIST), 3);
    // The count is already 3 once "C1" is listed, but "B2" adds no row. The sender box has to be
    // awaited too before the trace is counted.
    QTRY_COMPARE(ControlText(IDC_BC_SENDER), std::string("127.0.0.32"));
    QCOMPARE(Cell(0, 0), std::string("127.0.0.34"));
    QCOMPARE(Cell(1, 0), std::string("127.0.0.32"));
    QCOMPARE(Cell(1, 1), std::string("B1"));
    QCOMPARE(Cell(2, 0), std::string("127.0.0.31"));
    size_t read = 0;
    // The line end belongs to the pattern, so a longer size that begins with 2 does not match. A1,
    // B1, C1 and B2 have two bytes each, which makes 4.
    for (const auto& line : trace.Lines()) read += line.starts_with("recvfrom return 2\r\n");
    QCOMPARE(read, size_t(4));
    QVERIFY(trace.Has("recvfrom fail 90\r\n"));
  }

  void columnsAndStyles() {
    // This order is the column index that Cell takes: 0 for the sender's address, then FR, SN and
    // VERSION.
    const char* titles[] = {"IP", "FR", "SN", "VERSION"};
    const int widths[] = {120, 80, 80, 100};
    QCOMPARE(ListGetColumnCount(IDC_DEVICE_LIST), 4);
    for (int i = 0; i < 4; ++i) {
      char title[32];
      ListGetColumnTitle(IDC_DEVICE_LIST, i, title, sizeof title);
      QCOMPARE(std::string(title), std::string(titles[i]));
      QCOMPARE(ListGetColumnWidth(IDC_DEVICE_LIST, i), widths[i]);
    }
    QCOMPARE(ListGetExtendedStyle(IDC_DEVICE_LIST), 0x10021u);
  }

  void ports_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("offset");
    // A negative offset means that the text is typed as it stands. Otherwise the text is ignored
    // and the offset plus a free port is typed.
    QTest::newRow("an empty port text binds a port the system picks") << "" << -1;
    // With a free port of 40000 the typed text is 105536, and 105536 - 65536 = 40000 is the port
    // that must be bound.
    QTest::newRow("above 65535 uses the low 16 bits") << "big" << 65536;
  }
  void ports() {
    QFETCH(QString, text);
    QFETCH(int, offset);
    const uint16_t free = FreeUdpPort();
    const uint16_t bound = StartOn(offset < 0 ? text : QString::number(offset + free));
    QVERIFY(appState.bcastSocket >= 0);
    if (offset < 0) {
      // The stored address keeps the 0 that was asked for; the port the system picked is known
      // only from the socket.
      QCOMPARE(appState.bcastAddr.port, uint16_t(0));
      QVERIFY(bound != 0);
    } else {
      QCOMPARE(bound, free);
    }
  }

  void startAndStopMessages() {
    uint16_t port = 0;
    int holder = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    // The holder binds port 0 on the wildcard address and keeps the port it gets until close. The
    // listener's bind on that port then fails with 98, EADDRINUSE on Linux.
    QVERIFY(bind(holder, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0);
    port = loopback::PortOf(holder);
    BoxCapture boxes;
    StartOn(QString::number(port));
    QCOMPARE(boxes.boxes.size(), size_t(1));
    QCOMPARE(QString::fromStdString(boxes.boxes[0].text), QString("SOCKET bind (%1) fail 98.").arg(port));
    QCOMPARE(appState.bcastSocket, kNoSocket);
    QVERIFY(IsControlShown(IDC_BC_START));
    close(holder);

    StartOn("0");
    // The second Start finds a listener open and only shows a box. The boxes add up over the whole
    // test, so this one has index 1 and the one from the second Stop index 2.
    StartOn("0");
    QCOMPARE(boxes.boxes.size(), size_t(2));
    QCOMPARE(boxes.boxes[1].text, std::string("Connection already open!"));
    Command(IDC_BC_STOP);
    Command(IDC_BC_STOP);
    QCOMPARE(boxes.boxes.size(), size_t(3));
    QCOMPARE(boxes.boxes[2].text, std::string("Connection already close!"));
  }

  // A notice after Stop does nothing; datagrams of zero bytes neither silence the listener nor
  // make it notify without end.
  void notifications() {
    TraceCapture trace;
    QCOMPARE(int(MainDlgProc(window, WM_USER + 2, 0, 0)), 1);
    // The single line is the trace of the notice itself, so no receive was tried without a socket.
    QCOMPARE(trace.Lines().size(), size_t(1));

    const uint16_t port = StartOn("0");
    // For a datagram socket a receive of 0 bytes is an empty message and not the end of a
    // connection, so the listener has to carry on after it.
    QVERIFY(Announce("127.0.0.5", port, QByteArray()));
    QVERIFY(Announce("127.0.0.5", port, QByteArray()));
    auto countNotices = [&trace] {
      size_t n = 0;
      for (const auto& line : trace.Lines()) n += line == "WM_USER+2:\r\n";
      return n;
    };
    QTRY_VERIFY(countNotices() > 1);  // the empty datagrams came and were noticed
    // A listener that notified without end would add many within this time.
    QTest::qWait(200);
    const size_t notices = countNotices();
    QVERIFY2(notices < 10, qPrintable(QString::number(notices)));
    QVERIFY(Announce("127.0.0.6", port, QByteArray("AFTER")));
    QTRY_COMPARE(ListGetItemCount(IDC_DEVICE_LIST), 1);
    QCOMPARE(Cell(0, 1), std::string("AFTER"));
  }

  // Announcements from two senders, one of them a program we did not write, newest first.
  void korrinDeviceAndSocat() {
    const uint16_t port = StartOn("0");
    QProcess device;
    device.start(KORRIN_DEVICE, {"--announce", QString("127.0.0.1:%1").arg(port), "--from", "127.0.0.40",
                                 "--fr", "KF-7", "--sn", "7007", "--version-text", "2.1", "--quiet"});
    QVERIFY(device.waitForFinished(5000));
    // The first row is awaited before socat starts, which fixes the order of arrival and so the
    // order of the rows.
    QTRY_COMPARE(ListGetItemCount(IDC_DEVICE_LIST), 1);
    QProcess socat;
    socat.start("socat", {"-u", "-", QString("UDP4-SENDTO:127.0.0.1:%1,bind=127.0.0.41").arg(port)});
    QVERIFY(socat.waitForStarted(5000));
    // The literal is split because "\042" would be read as one octal escape. The length is given
    // because the text holds zero bytes: 6 + 3 + 4 = 13.
    socat.write(QByteArray("SOCAT\0" "42\0" "0.9\0", 13));
    // Socat copies its input until the end, so it exits only after this channel is closed.
    socat.closeWriteChannel();
    QVERIFY(socat.waitForFinished(5000));
    QTRY_COMPARE(ListGetItemCount(IDC_DEVICE_LIST), 2);
    QCOMPARE(Cell(0, 0), std::string("127.0.0.41"));
    QCOMPARE(Cell(0, 1), std::string("SOCAT"));
    QCOMPARE(Cell(0, 2), std::string("42"));
    QCOMPARE(Cell(0, 3), std::string("0.9"));
    QCOMPARE(Cell(1, 0), std::string("127.0.0.40"));
    QCOMPARE(Cell(1, 1), std::string("KF-7"));
    QCOMPARE(Cell(1, 2), std::string("7007"));
    QCOMPARE(Cell(1, 3), std::string("2.1"));
  }

  void closingTheWindowStopsTheListener() {
    StartOn("0");
    QVERIFY(appState.bcastSocket >= 0);
    // The capture starts before the close, so a box shown by the shutdown of the open listener
    // would be caught.
    BoxCapture boxes;
    RequestClose(window);
    QVERIFY(DialogHasEnded(window, nullptr));
    QCOMPARE(appState.bcastSocket, kNoSocket);
    QVERIFY(boxes.boxes.empty());
  }
};

KORRIN_TEST_MAIN(DiscoveryTest)
#include "test_discovery.moc"
