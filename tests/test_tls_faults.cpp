// test_tls_faults.cpp -- TLS under faults: a session that fails for good, a send cut inside a
// record, a peer that connects and stays silent, and a storm of broken handshakes.
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <sys/resource.h>

#include "app/app_state.h"
#include "app/startup.h"
#include "connection/send.h"
#include "connection/tls.h"
#include "connection/worker.h"
#include "console_fixture.h"
#include "tls_fixture.h"

namespace {

// Processor time the whole process used so far, in milliseconds.
double ProcessCpuMs() {
  rusage use{};
  getrusage(RUSAGE_SELF, &use);
  return (use.ru_utime.tv_sec + use.ru_stime.tv_sec) * 1e3 + (use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e3;
}

size_t CountStartingWith(TraceCapture& trace, const std::string& start) {
  size_t n = 0;
  for (const auto& line : trace.Lines())
    if (line.starts_with(start)) ++n;
  return n;
}

size_t IndexOfFirst(TraceCapture& trace, const std::string& start) {
  const auto lines = trace.Lines();
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].starts_with(start)) return i;
  return lines.size();
}

const std::string kDeviceClosed = "ConnectThreadProc: the device closed the connection\r\n";

}  // namespace

class TlsFaultsTest : public QObject {
  Q_OBJECT

  WindowHandle window = nullptr;
  QTemporaryDir dir;
  tls::Pki pki;

 private slots:
  void initTestCase() {
    StartupConsole();
    QVERIFY(pki.Make(dir.path().toStdString()));
  }
  void cleanupTestCase() { ShutdownConsole(); }
  void init() {
    window = OpenConsole();
    QVERIFY(window);
  }
  void cleanup() { CloseConsole(window); }

  // Bytes outside any record after a good message: the session fails for good. The failure is
  // traced once with the library's text, the worker goes quiet instead of spinning on bytes it
  // cannot read, and the run goes on: a server takes the next device, a client stays till Stop.
  void deadSessionEndsQuietly_data() {
    QTest::addColumn<bool>("server");
    QTest::newRow("server run") << true;
    QTest::newRow("client run") << false;
  }
  void deadSessionEndsQuietly() {
    QFETCH(bool, server);
    const std::string junk(3000, 'J');
    const std::string first = std::string("<A>1</A>") + '\0';
    tls::Peer peer({!server, TLS1_2_VERSION, server ? "" : pki.serverCert, server ? "" : pki.serverKey, "",
                    false, true, first, 16384, false});
    peer.rawAfter = junk;
    const uint16_t port = server ? loopback::FreePort() : peer.port();
    if (server) SetCredentialPath(appState.certPath, pki.serverCert), SetCredentialPath(appState.keyPath, pki.serverKey);
    else SetCredentialPath(appState.caPath, pki.caCert);
    TraceCapture trace;
    BoxCapture boxes;
    PressStartTls(window, port, server, 4);
    if (server) QTRY_VERIFY(IsRunning());
    peer.Start(port);
    QTRY_COMPARE(PaneText(), std::string("<A>1</A>\n"));
    QTRY_VERIFY(CountStartingWith(trace, "ConnectThreadProc: SSL_read fail") > 0);
    const size_t failedAt = IndexOfFirst(trace, "ConnectThreadProc: SSL_read fail");
    QVERIFY(trace.Lines().size() > failedAt + 1);  // the library's own text follows
    const double before = ProcessCpuMs();
    QTest::qWait(1000);
    const double used = ProcessCpuMs() - before;
    QVERIFY2(used < 50, qPrintable(QString("%1 ms of processor in 1 s").arg(used)));
    QCOMPARE(CountStartingWith(trace, "ConnectThreadProc: SSL_read fail"), size_t(1));
    QVERIFY2(trace.Lines().size() - failedAt <= 6, qPrintable(QString::number(trace.Lines().size() - failedAt)));
    QVERIFY(!trace.Has(kDeviceClosed));
    QVERIFY(IsRunning());
    QVERIFY(boxes.boxes.empty());
    peer.Join();
    if (server) {
      tls::Peer next({false, TLS1_2_VERSION, "", "", "", false, true, std::string("<NEXT/>") + '\0', 16384, false});
      next.Start(port);
      QTRY_COMPARE(PaneText(), std::string("<NEXT />\n"));
    }
  }

  // A device that never reads: the send that runs out of time has put part of a record on the
  // wire, so the connection is shut down; the end that follows is the console's own.
  void sendCutInsideARecordShutsTheConnectionDown() {
    tls::Peer peer({true, TLS1_2_VERSION, pki.serverCert, pki.serverKey, "", false, true, "", 16384, false});
    peer.reads = false;
    peer.Start();
    SetCredentialPath(appState.caPath, pki.caCert);
    PressStartTls(window, peer.port(), false, 4);
    QTRY_VERIFY(IsRunning() && appState.ssl);
    TraceCapture trace;
    BoxCapture boxes;
    const std::string request = "<R>" + std::string(1000, 'r') + "</R>" + '\0';
    QCOMPARE(request.size(), size_t(1008));
    int sent = 0;
    while (sent < 100000 && SendData(request.data(), int(request.size())) == 0) ++sent;
    QVERIFY(sent > 0 && sent < 100000);
    QCOMPARE(boxes.boxes.size(), size_t(1));
    QCOMPARE(boxes.boxes[0].caption, std::string("SSL ERROR"));
    QVERIFY(boxes.boxes[0].text.starts_with("SSL_write error\r\n"));
    QVERIFY(trace.Has("SendData: connection shut down after a partial send\r\n"));
    QTest::qWait(400);
    QVERIFY(!trace.Has(kDeviceClosed));
    QVERIFY(IsRunning());
  }

  // A peer that connects and says nothing fails the handshake after its time limit, like a
  // broken one; a server then takes the device that connected behind it.
  void silentPeerCannotHoldTheRun_data() {
    QTest::addColumn<bool>("server");
    QTest::newRow("server run, a device waits behind the silent client") << true;
    QTest::newRow("client run to a silent server") << false;
  }
  void silentPeerCannotHoldTheRun() {
    QFETCH(bool, server);
    tls::Peer silent({!server, 0, "", "", "", false, false, "", 16384, false});
    const uint16_t port = server ? loopback::FreePort() : silent.port();
    if (server) SetCredentialPath(appState.certPath, pki.serverCert), SetCredentialPath(appState.keyPath, pki.serverKey);
    TraceCapture trace;
    BoxCapture boxes;
    QElapsedTimer clock;
    PressStartTls(window, port, server, 4);
    if (server) QTRY_VERIFY(IsRunning());
    clock.start();
    silent.Start(port);
    tls::Peer device({false, 0, "", "", "", false, true, std::string("<REAL/>") + '\0', 16384, false});
    if (server) {
      QTest::qWait(300);
      device.Start(port);
    }
    QTRY_VERIFY_WITH_TIMEOUT(boxes.boxes.size() == 1, kHandshakeLimitMs + 5000);
    QVERIFY2(clock.elapsed() >= kHandshakeLimitMs - 1000, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(boxes.boxes[0].caption, std::string("SSL ERROR"));
    QVERIFY(boxes.boxes[0].text.starts_with(server ? "SSL_accept error\r\n" : "SSL_connect error\r\n"));
    QVERIFY(trace.Has("InitSsl: handshake not completed within 10 s\r\n"));
    if (server) {
      QTRY_COMPARE(PaneText(), std::string("<REAL />\n"));
      QVERIFY(IsRunning());
    } else {
      QTRY_VERIFY(IsControlShown(IDC_START));
    }
  }

  // Thirty plain clients at a TLS server: thirty failed handshakes, every one traced, one box.
  // Once it is dismissed, the next failure shows a box again.
  void brokenHandshakesShowOneBox() {
    const uint16_t port = loopback::FreePort();
    SetCredentialPath(appState.certPath, pki.serverCert);
    SetCredentialPath(appState.keyPath, pki.serverKey);
    TraceCapture trace;
    BoxCapture boxes(/*keepOpen=*/true);
    PressStartTls(window, port, true, 4);
    QTRY_VERIFY(IsRunning());
    QTest::qWait(50);  // the first pass starts listening
    auto knock = [port] {
      int s = loopback::Connect(port);
      QVERIFY(s >= 0);
      QVERIFY(loopback::Send(s, "hello device\r\n\r\n"));
      QVERIFY(loopback::SeesEnd(s, 5000));
      close(s);
    };
    for (int i = 0; i < 30; ++i) knock();
    QTRY_COMPARE(CountStartingWith(trace, "SSL_accept error\r\n"), size_t(30));
    QTRY_COMPARE(boxes.boxes.size(), size_t(1));
    QCOMPARE(boxes.boxes[0].caption, std::string("SSL ERROR"));
    QVERIFY(boxes.boxes[0].text.starts_with("SSL_accept error\r\n"));
    DismissMessageBox();
    QTest::qWait(100);
    QCOMPARE(boxes.boxes.size(), size_t(1));
    QTRY_VERIFY(IsRunning());
    knock();
    QTRY_COMPARE(boxes.boxes.size(), size_t(2));
    DismissMessageBox();
  }
};

KORRIN_TEST_MAIN(TlsFaultsTest)
#include "test_tls_faults.moc"
