// test_tls_faults.cpp -- TLS under faults: a session that fails for good, a send cut inside a
// record, a peer that connects and stays silent, and a storm of broken handshakes.
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <unistd.h>

#include <algorithm>
#include <map>

#include "app/app_state.h"
#include "app/startup.h"
#include "connection/send.h"
#include "connection/tls.h"
#include "connection/worker.h"
#include "console_fixture.h"
#include "tls_suite.h"

namespace {

// Processor time of each thread of the process so far, in clock ticks, by thread id.
std::map<int, long> ThreadTicks() {
  std::map<int, long> ticks;
  const QDir tasks("/proc/self/task");
  for (const QString& id : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    QFile stat(tasks.filePath(id) + "/stat");
    if (!stat.open(QIODevice::ReadOnly)) continue;
    const QByteArray line = stat.readAll();
    // After the name in parentheses come the fields from the third on; user and system time
    // are the 14th and 15th.
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    ticks[id.toInt()] = fields.value(11).toLong() + fields.value(12).toLong();
  }
  return ticks;
}

// The most processor time one thread used between two readings, in milliseconds.
double BusiestThreadMs(const std::map<int, long>& before, const std::map<int, long>& after) {
  long most = 0;
  for (const auto& [id, ticks] : after) {
    auto it = before.find(id);
    most = std::max(most, ticks - (it == before.end() ? 0 : it->second));
  }
  return most * 1000.0 / double(sysconf(_SC_CLK_TCK));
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

// A BIO that takes no byte and asks to be tried again: the socket of a session that has made a
// record and cannot start to write it.
BIO* NewStuckBio() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "stuck");
    BIO_meth_set_write(m, [](BIO* b, const char*, int) {
      BIO_set_retry_write(b);
      return -1;
    });
    BIO_meth_set_ctrl(m, [](BIO*, int command, long, void*) -> long { return command == BIO_CTRL_FLUSH; });
    BIO_meth_set_create(m, [](BIO* b) {
      BIO_set_init(b, 1);
      return 1;
    });
    return m;
  }();
  return BIO_new(method);
}

const std::string kDeviceClosed = "ConnectThreadProc: the device closed the connection\r\n";

}  // namespace

class TlsFaultsTest : public TlsSuite {
  Q_OBJECT

 private slots:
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
    if (server) QTRY_VERIFY(IsRunning() && ServerListens());
    peer.Start(port);
    QTRY_COMPARE(PaneText(), std::string("<A>1</A>\n"));
    QTRY_VERIFY(CountStartingWith(trace, "ConnectThreadProc: SSL_read fail") > 0);
    const size_t failedAt = IndexOfFirst(trace, "ConnectThreadProc: SSL_read fail");
    QTRY_VERIFY(trace.Lines().size() > failedAt + 1);  // the library's own text follows
    // No thread, the worker among them, keeps a core busy: under 5 % of one over a second.
    const auto before = ThreadTicks();
    QTest::qWait(1000);
    const double used = BusiestThreadMs(before, ThreadTicks());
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

  // A device that never reads: the send that stalls has put part of a record on the wire, so the
  // connection is shut down; the end that follows is the console's own. The stall is the
  // socket's, not the library's: the box carries the time-out code.
  void sendCutInsideARecordShutsTheConnectionDown() {
    tls::Peer peer({true, TLS1_2_VERSION, pki.serverCert, pki.serverKey, "", false, true, "", 16384, false});
    peer.reads = false;
    peer.Start();
    SetCredentialPath(appState.caPath, pki.caCert);
    PressStartTls(window, peer.port(), false, 4);
    QTRY_VERIFY(IsRunning() && appState.ssl);
    TraceCapture trace;
    BoxCapture boxes;
    const std::string request = "<R>" + std::string(64 << 20, 'r') + "</R>" + '\0';
    QCOMPARE(SendData(request.data(), request.size()), 0);
    // Not one limit but a few: a socket below its wake-up mark still takes a little at each
    // time-out while the device's kernel gives up its last room, and each little counts as moving.
    QTRY_COMPARE_WITH_TIMEOUT(boxes.boxes.size(), size_t(1), kSendTimeLimitMs + 20000);
    QCOMPARE(boxes.boxes[0].caption, std::string("ERROR"));
    QCOMPARE(boxes.boxes[0].text, std::string("Send error 110!"));
    QVERIFY(trace.Has("SendData: connection shut down after a partial send\r\n"));
    QTest::qWait(400);
    QVERIFY(!trace.Has(kDeviceClosed));
    QVERIFY(IsRunning());
  }

  // The session makes the record and the socket takes none of it: the session now holds a
  // record that every later write would trip over, so the stalled send counts as partial too.
  void sendWithARecordHeldShutsTheConnectionDown() {
    tls::Peer peer({true, TLS1_2_VERSION, pki.serverCert, pki.serverKey, "", false, true, "", 16384, false});
    peer.Start();
    SetCredentialPath(appState.caPath, pki.caCert);
    PressStartTls(window, peer.port(), false, 4);
    QTRY_VERIFY(IsRunning() && appState.ssl);
    {
      std::lock_guard<std::mutex> hold(connLock);
      SSL_set0_wbio(appState.ssl, NewStuckBio());
    }
    TraceCapture trace;
    BoxCapture boxes;
    const std::string request = std::string("<R>1</R>") + '\0';
    QCOMPARE(SendData(request.data(), request.size()), 0);
    QTRY_COMPARE_WITH_TIMEOUT(boxes.boxes.size(), size_t(1), kSendTimeLimitMs + 5000);
    QCOMPARE(boxes.boxes[0].text, std::string("Send error 110!"));
    QVERIFY(trace.Has("SendData: connection shut down after a partial send\r\n"));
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
    if (server) QTRY_VERIFY(IsRunning() && ServerListens());
    clock.start();
    silent.Start(port);
    tls::Peer device({false, 0, "", "", "", false, true, std::string("<REAL/>") + '\0', 16384, false});
    if (server) {
      // The silent client is taken first: its handshake holds the pass, the device waits behind.
      QTRY_COMPARE(CountStartingWith(trace, "SERVER: detect new connection "), size_t(1));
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
    QTRY_VERIFY(IsRunning() && ServerListens());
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
