// test_connection.cpp -- the connection worker, framing and sending over real loopback sockets.
#include <QElapsedTimer>
#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>

#include <atomic>
#include <thread>
#include "platform/qt/text_pane.h"

#include "app/app_state.h"
#include "app/main_window.h"
#include "app/settings.h"
#include "app/startup.h"
#include "connection/send.h"
#include "connection/worker.h"
#include "fault_fixture.h"
#include "loopback.h"
#include "platform/qt/window_qt.h"
#include "console_fixture.h"

namespace {

std::string Msg(const std::string& text) { return text + std::string(1, '\0'); }

// A text with its port: "%u" stands for it.
std::string Format(const std::string& pattern, unsigned port) {
  std::string text = pattern;
  text.replace(text.find("%u"), 2, std::to_string(port));
  return text;
}

size_t CountLines(TraceCapture& trace, const std::string& line) {
  size_t n = 0;
  for (const auto& l : trace.Lines()) n += l == line;
  return n;
}

// True once the worker has read every byte the device wrote: none waits unacknowledged on the
// device's side, none unread in the console's socket.
bool WorkerTookAll(int device) {
  int unsent = -1, unread = -1;
  ioctl(device, SIOCOUTQ, &unsent);
  std::lock_guard<std::mutex> hold(connLock);
  if (appState.connSocket != kNoSocket) ioctl(static_cast<int>(appState.connSocket), FIONREAD, &unread);
  return unsent == 0 && unread == 0;
}

size_t RxLength() {
  std::lock_guard<std::mutex> hold(connLock);
  return appState.rxLength;
}

}  // namespace

class ConnectionTest : public QObject {
  Q_OBJECT

  WindowHandle window = nullptr;

  void Command(int id) { MainDlgProc(window, WM_COMMAND, uintptr_t(id), 0); }

  bool Stopped() { return !IsControlShown(IDC_STOP) && IsControlShown(IDC_START); }

 private slots:
  void initTestCase() { StartupConsole(); }
  void cleanupTestCase() { ShutdownConsole(); }
  void init() {
    window = OpenConsole();
    QVERIFY(window);
  }
  void cleanup() { CloseConsole(window); }

  void clientRun() {
    uint16_t port = 0;
    int listener = loopback::Listen(&port);
    TraceCapture trace;
    PressStart(window, port, false);
    int device = loopback::Accept(listener);
    QVERIFY(device >= 0);
    QTRY_VERIFY(IsRunning());
    QVERIFY(trace.Has("Start ConnectThreadProc\r\n"));
    QVERIFY(trace.Has(Format("CLIENT: start SOCKET connect (127.0.0.1:%u)\r\n", port)));
    QVERIFY(trace.Has(Format("CLIENT: SOCKET connect (127.0.0.1:%u) OK\r\n", port)));

    QVERIFY(loopback::Send(device, Msg("<?xml version=\"1.0\"?><R><A>1</A></R>")));
    QTRY_COMPARE(PaneText(), std::string("<?xml version=\"1.0\"?>\n<R>\n<A>1</A>\n</R>\n"));

    const std::string request = Msg("<Q>1</Q>");
    QCOMPARE(SendData(request.data(), int(request.size())), 0);
    QCOMPARE(loopback::Receive(device, 5000, request.size()), request);

    QTest::mouseClick(ControlWidget(IDC_STOP), Qt::LeftButton);
    QVERIFY(Stopped());
    QCOMPARE(appState.hConnectThread, kNoThread);
    QVERIFY(trace.Has("ConnectClose event set\r\n"));
    QVERIFY(loopback::SeesEnd(device, 2000));
    close(device);
    close(listener);
  }

  // A second device replaces the first, which is shut down; the new one starts with an empty
  // receive buffer.
  void serverRunAndReplacement() {
    const uint16_t port = loopback::FreePort();
    TraceCapture trace;
    PressStart(window, port, true);
    QTRY_VERIFY(IsRunning() && ServerListens());
    QVERIFY(trace.Has(Format("SERVER: SOCKET bind (0.0.0.0:%u) OK\r\n", port)));

    int first = loopback::Connect(port);
    QVERIFY(first >= 0);
    QTRY_VERIFY(trace.Has(Format("SERVER: detect new connection 127.0.0.1:%u\r\n", loopback::PortOf(first))));
    QVERIFY(loopback::Send(first, Msg("<ONE/>")));
    QTRY_COMPARE(PaneText(), std::string("<ONE />\n"));
    QVERIFY(loopback::Send(first, "<UNFINISHED>"));

    int second = loopback::Connect(port);
    QVERIFY(second >= 0);
    QTRY_VERIFY(trace.Has(Format("SERVER: detect new connection 127.0.0.1:%u\r\n", loopback::PortOf(second))));
    QVERIFY(loopback::SeesEnd(first, 2000));
    QVERIFY(loopback::Send(second, Msg("<TWO/>")));
    QTRY_COMPARE(PaneText(), std::string("<TWO />\n"));
    close(first);
    close(second);
  }

  // A device that sends its document and makes way for the next one at once: the document and
  // the knock both wait when the worker's pass comes (held back here by connLock). The document
  // is read before the device is replaced.
  void replacedDeviceKeepsWhatItSent() {
    const uint16_t port = loopback::FreePort();
    TraceCapture trace;
    PressStart(window, port, true);
    QTRY_VERIFY(IsRunning() && ServerListens());
    int first = loopback::Connect(port);
    QVERIFY(first >= 0);
    QTRY_VERIFY(trace.Has(Format("SERVER: detect new connection 127.0.0.1:%u\r\n", loopback::PortOf(first))));
    int second = -1;
    {
      std::lock_guard<std::mutex> hold(connLock);
      QVERIFY(loopback::Send(first, Msg("<ONE/>")));
      second = loopback::Connect(port);
    }
    QVERIFY(second >= 0);
    QTRY_VERIFY(trace.Has(Format("SERVER: detect new connection 127.0.0.1:%u\r\n", loopback::PortOf(second))));
    QTRY_COMPARE(PaneText(), std::string("<ONE />\n"));
    QVERIFY(loopback::Send(second, Msg("<TWO/>")));
    QTRY_COMPARE(PaneText(), std::string("<TWO />\n"));
    close(first);
    close(second);
  }

  void setupFailures_data() {
    QTest::addColumn<bool>("server");
    QTest::addColumn<bool>("portTaken");
    QTest::addColumn<QString>("message");
    QTest::newRow("connect refused") << false << false << "CLIENT: SOCKET connect (127.0.0.1:%u) fail 111.";
    QTest::newRow("bind on a port in use") << true << true << "SERVER: SOCKET bind (0.0.0.0:%u) fail 98.";
  }
  // The box shows the failure; its trace follows once the box is closed; Start shows again.
  void setupFailures() {
    QFETCH(bool, server);
    QFETCH(bool, portTaken);
    QFETCH(QString, message);
    uint16_t port = 0;
    int holder = portTaken ? loopback::Listen(&port) : -1;
    if (!portTaken) port = loopback::FreePort();
    const std::string text = Format(message.toStdString(), port);
    TraceCapture trace;
    BoxCapture boxes(/*keepOpen=*/true);
    PressStart(window, port, server);
    QTRY_COMPARE(boxes.boxes.size(), size_t(1));
    QCOMPARE(boxes.boxes[0].text, text);
    QCOMPARE(boxes.boxes[0].caption, std::string("ERROR"));
    QVERIFY(boxes.boxes[0].icon == BoxIcon::Error);
    QTest::qWait(50);
    QVERIFY(!trace.Has(text + "\r\n"));
    QVERIFY(!IsControlShown(IDC_START) && !IsControlShown(IDC_STOP));  // held behind the box
    DismissMessageBox();
    QTRY_VERIFY(trace.Has(text + "\r\n"));
    QTRY_VERIFY(Stopped());
    QCOMPARE(std::string(appState.errorText), text);
    if (holder >= 0) close(holder);
  }

  void startAndStopStates() {
    TraceCapture trace;
    {
      BoxCapture boxes;
      Command(IDC_STOP);
      QCOMPARE(boxes.boxes.size(), size_t(1));
      QCOMPARE(boxes.boxes[0].text, std::string("Connection already close!"));
    }
    // A failed set-up: Start again releases the old run (0) and makes a new one.
    const uint16_t refused = loopback::FreePort();
    {
      BoxCapture boxes;
      PressStart(window, refused, false);
      QTRY_COMPARE(boxes.boxes.size(), size_t(1));
      QTRY_COMPARE(ThreadWait(appState.hConnectThread, 0), kWaitObject0);
      QTRY_VERIFY(Stopped());
      PressStart(window, refused, false);
      QVERIFY(trace.Has("OpenConnect: WaitForSingleObject 0\r\n"));
      QTRY_COMPARE(boxes.boxes.size(), size_t(2));
      QTRY_COMPARE(ThreadWait(appState.hConnectThread, 0), kWaitObject0);
      // Stop after a failed set-up: no message, the handles go, Start shows.
      Command(IDC_STOP);
      QCOMPARE(boxes.boxes.size(), size_t(2));
      QCOMPARE(appState.hConnectThread, kNoThread);
      QCOMPARE(appState.hConnectClose, kNoEvent);
      QVERIFY(Stopped());
    }
    // Start while a run is active leaves the run alone.
    const uint16_t port = loopback::FreePort();
    PressStart(window, port, true);
    QTRY_VERIFY(IsRunning() && ServerListens());
    {
      BoxCapture boxes;
      Command(IDC_START);
      QVERIFY(trace.Has("OpenConnect: WaitForSingleObject 258\r\n"));
      QCOMPARE(boxes.boxes.size(), size_t(1));
      QCOMPARE(boxes.boxes[0].text, std::string("Connection already open!"));
    }
    QVERIFY(IsRunning());
    int device = loopback::Connect(port);
    QVERIFY(device >= 0);
    Command(IDC_STOP);
    QVERIFY(Stopped());
    close(device);
    // After a server run, unticking Server makes a client run.
    uint16_t clientPort = 0;
    int listener = loopback::Listen(&clientPort);
    PressStart(window, clientPort, false);
    int accepted = loopback::Accept(listener);
    QVERIFY(accepted >= 0);
    QTRY_VERIFY(IsRunning());
    QCOMPARE(appState.serverMode, 0);
    close(accepted);
    close(listener);
  }

  void framing_data() {
    QTest::addColumn<QStringList>("chunks");
    QTest::addColumn<QString>("pane");
    QTest::addColumn<QString>("trace");
    const QString big(65575 - 7, 'x');
    QTest::newRow("a message in pieces")
        << QStringList{"<A>", "12</A>", QString(QChar(0))} << "<A>12</A>\n" << "";
    QTest::newRow("two messages in one read, both handed on")
        << QStringList{"<A/>" + QString(QChar(0)) + "<B>2</B>" + QString(QChar(0))} << "<B>2</B>\n" << "";
    QTest::newRow("two messages in one read, the second broken: the first shows")
        << QStringList{"<A>1</A>" + QString(QChar(0)) + "<B>2" + QString(QChar(0))} << "<A>1</A>\n"
        << "InterpretXML mxmlLoadString fail\r\n";
    QTest::newRow("a lone zero byte is an empty text")
        << QStringList{"<A>1</A>" + QString(QChar(0)), QString(QChar(0))} << "<A>1</A>\n"
        << "InterpretXML mxmlLoadString fail\r\n";
    QTest::newRow("65575 bytes fill the buffer exactly")
        << QStringList{"<A>" + big + "</A>" + QString(QChar(0))} << "<A>" + big + "</A>\n" << "";
    QTest::newRow("an over-long message is dropped, the next arrives")
        << QStringList{"<A>" + QString(70000, 'y'), "</A>" + QString(QChar(0)) + "<OK/>" + QString(QChar(0))}
        << "<OK />\n" << "ReceiveData: message longer than 65575 bytes dropped\r\n";
    QTest::newRow("over-long by one byte")
        << QStringList{"<A>" + big + "</A>z" + QString(QChar(0)) + "<OK/>" + QString(QChar(0))}
        << "<OK />\n" << "ReceiveData: message longer than 65575 bytes dropped\r\n";
  }
  void framing() {
    QFETCH(QStringList, chunks);
    QFETCH(QString, pane);
    QFETCH(QString, trace);
    uint16_t port = 0;
    int listener = loopback::Listen(&port);
    TraceCapture traces;
    PressStart(window, port, false);
    int device = loopback::Accept(listener);
    QVERIFY(device >= 0);
    QTRY_VERIFY(IsRunning());
    // Each chunk is read before the next is written, so that each comes in reads of its own.
    for (const QString& chunk : chunks) {
      QVERIFY(loopback::Send(device, chunk.toStdString()));
      QTRY_VERIFY(WorkerTookAll(device));
    }
    QTRY_COMPARE(PaneText(), pane.toStdString());
    if (!trace.isEmpty()) QTRY_VERIFY(traces.Has(trace.toStdString()));
    std::lock_guard<std::mutex> hold(connLock);
    QCOMPARE(appState.rxLength, 0u);
    close(device);
    close(listener);
  }

  // A device that writes one byte at a time: each document arrives whole, the pauses that let a
  // pass take many bytes lose none of them and hold back no document.
  void trickledDocumentsArriveWhole() {
    uint16_t port = 0;
    int listener = loopback::Listen(&port);
    TraceCapture traces;
    PressStart(window, port, false);
    int device = loopback::Accept(listener);
    QVERIFY(device >= 0);
    int one = 1;
    setsockopt(device, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    QTRY_VERIFY(IsRunning());
    for (char name : {'A', 'B'}) {
      const std::string body(3000, name);
      const std::string text = std::string("<") + name + ">" + body + "</" + name + ">";
      for (char byte : Msg(text)) QVERIFY(loopback::Send(device, std::string(1, byte)));
      QTRY_COMPARE(PaneText(), text + "\n");
    }
    QVERIFY(!traces.Has("InterpretXML mxmlLoadString fail\r\n"));
    {
      std::lock_guard<std::mutex> hold(connLock);
      QCOMPARE(appState.rxLength, 0u);
    }
    close(device);
    close(listener);
  }

  void stopNeverHangs_data() {
    QTest::addColumn<QString>("state");
    QTest::newRow("connect to a peer that never answers") << "connecting";
    QTest::newRow("server waiting for its device") << "waiting";
    QTest::newRow("connected") << "connected";
    QTest::newRow("connected, the device trickling") << "trickling";
  }
  // Stop, or closing the window while a connect is in progress, returns within a second.
  void stopNeverHangs() {
    QFETCH(QString, state);
    uint16_t port = 0;
    int listener = -1, filler = -1, device = -1;
    if (state == "connecting") {
      // A listener whose accept queue is full drops further SYNs: the connect waits.
      listener = loopback::Listen(&port, 0);
      filler = loopback::Connect(port);
      QVERIFY(filler >= 0);
      QVERIFY(loopback::Readable(listener, 5000));  // the filler waits in the accept queue
      TraceCapture trace;
      PressStart(window, port, false);
      QTRY_VERIFY(trace.Has(Format("CLIENT: start SOCKET connect (127.0.0.1:%u)\r\n", port)));
      // A connect that wrongly went through or failed would show within this time.
      QTest::qWait(300);
      QVERIFY(!IsControlShown(IDC_START) && !IsControlShown(IDC_STOP));
      // The window is not frozen behind the lock: a send finds no connection and returns.
      BoxCapture boxes;
      QElapsedTimer sendClock;
      sendClock.start();
      QCOMPARE(SendData("x", 2), -1);
      QVERIFY(sendClock.elapsed() < 1000);
      QVERIFY(boxes.boxes.empty());
    } else if (state == "waiting") {
      port = loopback::FreePort();
      PressStart(window, port, true);
      QTRY_VERIFY(IsRunning());
    } else {
      listener = loopback::Listen(&port);
      PressStart(window, port, false);
      device = loopback::Accept(listener);
      QTRY_VERIFY(IsRunning());
    }
    // A device that never ends its message and writes a byte every few microseconds.
    std::atomic<bool> trickle{state == "trickling"};
    std::thread trickler([&] {
      while (trickle) {
        if (send(device, "x", 1, MSG_NOSIGNAL) != 1) break;
        std::this_thread::sleep_for(std::chrono::microseconds(20));
      }
    });
    if (trickle) QTRY_VERIFY(RxLength() > 0);  // the worker is taking the trickle
    BoxCapture boxes;
    QElapsedTimer clock;
    clock.start();
    if (state == "connecting")
      RequestClose(window);  // Stop is hidden while connecting; the window's close is not
    else
      Command(IDC_STOP);
    QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(appState.hConnectThread, kNoThread);
    trickle = false;
    trickler.join();
    QTest::qWait(50);
    QVERIFY(boxes.boxes.empty());  // a connect cut short shows no message
    for (int s : {listener, filler, device})
      if (s >= 0) close(s);
  }

  // Closing the window stops the run first, then stores the address and port.
  void closeStopsTheRunThenStores() {
    uint16_t port = 0;
    int listener = loopback::Listen(&port);
    PressStart(window, port, false);
    int device = loopback::Accept(listener);
    QTRY_VERIFY(IsRunning());
    RequestClose(window);
    QVERIFY(DialogHasEnded(window, nullptr));
    QCOMPARE(appState.hConnectThread, kNoThread);
    QVERIFY(loopback::SeesEnd(device, 2000));
    QCOMPARE(uint32_t(ReadSetting("IpAddress", -1)), 0x7F000001u);
    QCOMPARE(ReadSetting("IpPort", -1), int(port));
    close(device);
    close(listener);
  }

  // The end of the connection is seen once, and the run stays until Stop.
  void deviceClosesTheConnection() {
    uint16_t port = 0;
    int listener = loopback::Listen(&port);
    TraceCapture trace;
    PressStart(window, port, false);
    int device = loopback::Accept(listener);
    QTRY_VERIFY(IsRunning());
    close(device);
    const std::string closed = "ConnectThreadProc: the device closed the connection\r\n";
    QTRY_VERIFY(trace.Has(closed));
    QTest::qWait(500);
    QCOMPARE(CountLines(trace, closed), size_t(1));
    QVERIFY(IsRunning());
    // Sends fail once the system refuses the bytes: the device's reset answers an earlier one.
    BoxCapture boxes;
    const std::string message = Msg("<Q/>");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (boxes.boxes.empty() && std::chrono::steady_clock::now() < until) {
      SendData(message.data(), int(message.size()));
      QTest::qWait(20);
    }
    QCOMPARE(boxes.boxes.size(), size_t(1));
    QVERIFY(boxes.boxes[0].text == "Send error 32!" || boxes.boxes[0].text == "Send error 104!");
    close(listener);
  }

  // Stop and the worker's end are told by events whose wake may fail to be written: Stop and
  // closing the window still return within a second, and a run that ended by itself is still
  // known to have ended, so that Start makes a new one.
  void signallingTheWorkerFails_data() {
    QTest::addColumn<QString>("how");
    QTest::newRow("Stop") << "stop";
    QTest::newRow("closing the window") << "close";
    QTest::newRow("Start after a run that ended by itself") << "ended";
  }
  void signallingTheWorkerFails() {
    KORRIN_NEEDS_FAULTS();
    QFETCH(QString, how);
    uint16_t port = 0;
    int listener = loopback::Listen(&port);
    if (how == "ended") {
      BoxCapture boxes;
      {
        FailPoint noWake("posix/event/signal");
        PressStart(window, loopback::FreePort(), false);  // refused: the run ends by itself
        QTRY_COMPARE(boxes.boxes.size(), size_t(1));
        QTRY_COMPARE(ThreadWait(appState.hConnectThread, 0), kWaitObject0);
        QCOMPARE(FailPoint::Passes(), 1);  // the worker's end
      }
      TraceCapture trace;
      PressStart(window, port, false);
      QVERIFY(trace.Has("OpenConnect: WaitForSingleObject 0\r\n"));
    } else {
      PressStart(window, port, false);
    }
    int device = loopback::Accept(listener);
    QVERIFY(device >= 0);
    QTRY_VERIFY(IsRunning());
    {
      FailPoint noWake("posix/event/signal");
      QElapsedTimer clock;
      clock.start();
      if (how == "close")
        RequestClose(window);
      else
        Command(IDC_STOP);
      QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
      QCOMPARE(appState.hConnectThread, kNoThread);
      QCOMPARE(FailPoint::Passes(), 2);  // the stop, and the worker's end
    }
    QVERIFY(loopback::SeesEnd(device, 2000));
    close(device);
    close(listener);
  }

  // A worker that cannot be joined at Stop: the join is tried again, and a worker that still
  // cannot be joined is left to end by itself. Either way Stop returns at once and Start works.
  void stopWhenJoiningTheWorkerFails_data() {
    QTest::addColumn<int>("pass");
    QTest::newRow("the first join fails") << 1;
    QTest::newRow("every join fails") << 0;
  }
  void stopWhenJoiningTheWorkerFails() {
    KORRIN_NEEDS_FAULTS();
    QFETCH(int, pass);
    uint16_t port = 0;
    int listener = loopback::Listen(&port);
    for (int run = 0; run < 2; ++run) {
      PressStart(window, port, false);
      int device = loopback::Accept(listener);
      QVERIFY(device >= 0);
      QTRY_VERIFY(IsRunning());
      if (run == 0) {
        FailPoint noJoin("posix/thread/join", pass);
        QElapsedTimer clock;
        clock.start();
        Command(IDC_STOP);
        QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(FailPoint::Passes(), 2);  // tried twice
      } else {
        Command(IDC_STOP);
      }
      QCOMPARE(appState.hConnectThread, kNoThread);
      QVERIFY(Stopped());
      QVERIFY(loopback::SeesEnd(device, 2000));
      close(device);
    }
    close(listener);
  }

  // A run that cannot make its stop event or its thread says so in a box as well as in the
  // trace, and the next Start works.
  void startThatCannotStartItsWorker_data() {
    QTest::addColumn<QString>("point");
    QTest::addColumn<int>("pass");
    QTest::addColumn<QString>("box");
    QTest::addColumn<QString>("line");
    QTest::newRow("no stop event") << "posix/event/create" << 1 << "CreateEvent fail 24."
                                   << "OpenConnect: CreateEvent fail 24\r\n";
    QTest::newRow("no event for the thread's end") << "posix/event/create" << 2 << "CreateThread fail 24."
                                                   << "OpenConnect: CreateThread fail\r\n";
    QTest::newRow("no thread") << "posix/thread/create" << 1 << "CreateThread fail 11."
                               << "OpenConnect: CreateThread fail\r\n";
  }
  void startThatCannotStartItsWorker() {
    KORRIN_NEEDS_FAULTS();
    QFETCH(QString, point);
    QFETCH(int, pass);
    QFETCH(QString, box);
    QFETCH(QString, line);
    uint16_t port = 0;
    int listener = loopback::Listen(&port);
    {
      FailPoint fails(point.toUtf8().constData(), pass);
      TraceCapture trace;
      BoxCapture boxes;
      PressStart(window, port, false);
      QCOMPARE(boxes.boxes.size(), size_t(1));
      QCOMPARE(boxes.boxes[0].text, box.toStdString());
      QCOMPARE(boxes.boxes[0].caption, std::string("ERROR"));
      QVERIFY(trace.Has(line.toStdString()));
      QCOMPARE(appState.hConnectThread, kNoThread);
      QCOMPARE(appState.hConnectClose, kNoEvent);
      QVERIFY(Stopped());
    }
    PressStart(window, port, false);
    int device = loopback::Accept(listener);
    QVERIFY(device >= 0);
    QTRY_VERIFY(IsRunning());
    close(device);
    close(listener);
  }

  // A device whose socket cannot be made non-blocking is not taken (a blocking handshake could
  // hold Stop): the box says so, the current device stays, and the next device is taken.
  void acceptedSocketThatStaysBlockingIsRefused() {
    KORRIN_NEEDS_FAULTS();
    const uint16_t port = loopback::FreePort();
    PressStart(window, port, true);
    QTRY_VERIFY(IsRunning() && ServerListens());
    int first = loopback::Connect(port);
    QVERIFY(first >= 0);
    QVERIFY(loopback::Send(first, Msg("<ONE/>")));
    QTRY_COMPARE(PaneText(), std::string("<ONE />\n"));
    BoxCapture boxes;
    int second = -1;
    {
      FailPoint blocking("posix/socket/fcntl", 1);
      second = loopback::Connect(port);
      QVERIFY(second >= 0);
      QTRY_COMPARE(boxes.boxes.size(), size_t(1));
    }
    QCOMPARE(boxes.boxes[0].text, std::string("SERVER: SOCKET ioctlsocket fail -1,22."));
    QVERIFY(loopback::SeesEnd(second, 2000));
    QVERIFY(loopback::Send(first, Msg("<STILL/>")));
    QTRY_COMPARE(PaneText(), std::string("<STILL />\n"));
    int third = loopback::Connect(port);
    QVERIFY(third >= 0);
    QVERIFY(loopback::Send(third, Msg("<THREE/>")));
    QTRY_COMPARE(PaneText(), std::string("<THREE />\n"));
    for (int s : {first, second, third}) close(s);
  }

  void sendWithoutConnection() {
    {
      BoxCapture boxes;
      QCOMPARE(SendData("x", 2), -1);
      QCOMPARE(boxes.boxes.size(), size_t(1));
      QCOMPARE(boxes.boxes[0].text, std::string("Connection not open!"));
    }
    PressStart(window, loopback::FreePort(), true);
    QTRY_VERIFY(IsRunning());
    TraceCapture trace;
    BoxCapture boxes;
    QCOMPARE(SendData("x", 2), -1);
    QVERIFY(boxes.boxes.empty());
    QVERIFY(trace.Lines().empty());
  }
};

KORRIN_TEST_MAIN(ConnectionTest)
#include "test_connection.moc"
