// test_tls_peers.cpp -- the console's TLS against peers we did not write (openssl s_server and
// s_client) and against korrin-device.
#include "platform/qt/text_pane.h"
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "app/app_state.h"
#include "app/main_window.h"
#include "app/startup.h"
#include "connection/worker.h"
#include "platform/qt/window_qt.h"
#include "console_fixture.h"
#include "tls_suite.h"

namespace {

// Waits until the process has printed a line that contains text.
bool WaitForOutput(QProcess& process, const QString& text, QString* all = nullptr) {
  QString seen;
  // At most 100 waits of up to 100 ms each, so a peer that never prints the text fails the test
  // after about ten seconds.
  for (int i = 0; i < 100; ++i) {
    process.waitForReadyRead(100);
    // Output is gathered across reads, so a text split between two chunks is still found. Reading
    // drains the process: a later call starts from what was printed after this one.
    seen += QString::fromUtf8(process.readAllStandardOutput());
    if (seen.contains(text)) {
      if (all) *all = seen;
      return true;
    }
  }
  // The caller gets the output on a time-out too; korrinDeviceOverTls looks through it when its
  // wait fails.
  if (all) *all = seen;
  return false;
}

}  // namespace

// Each test starts a peer process, waits for the line that shows it is ready, then drives the
// console through its window and checks the pane, the controls and the captured boxes.
class TlsPeersTest : public TlsSuite {
  Q_OBJECT

 private slots:
  // The version table against openssl s_server, with the CA file verifying its certificate.
  void versionsAgainstOpensslServer_data() {
    QTest::addColumn<int>("item");
    QTest::addColumn<QStringList>("serverArgs");
    QTest::addColumn<bool>("succeeds");
    // The number is the version item handed to PressStartTls: 0 negotiates, 2 offers TLS 1.0 and 4
    // offers TLS 1.2.
    QTest::newRow("TLS12 with -tls1_2") << 4 << QStringList{"-tls1_2"} << true;
    // OpenSSL 3 refuses TLS 1.0 and 1.1 above security level 0, so the server has to lower its
    // level for these rows.
    QTest::newRow("TLS1 with -tls1") << 2 << QStringList{"-tls1", "-cipher", "DEFAULT@SECLEVEL=0"} << true;
    QTest::newRow("SSL23 with -tls1_3") << 0 << QStringList{"-tls1_3"} << true;
    // Devices in the field speak TLS 1.0 and 1.1; the negotiating item must reach them too.
    QTest::newRow("SSL23 with -tls1") << 0 << QStringList{"-tls1", "-cipher", "DEFAULT@SECLEVEL=0"} << true;
    QTest::newRow("SSL23 with -tls1_1") << 0 << QStringList{"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"} << true;
    // Client and server share no version here, so the handshake must fail.
    QTest::newRow("TLS12 with -tls1_3") << 4 << QStringList{"-tls1_3"} << false;
  }
  void versionsAgainstOpensslServer() {
    QFETCH(int, item);
    QFETCH(QStringList, serverArgs);
    QFETCH(bool, succeeds);
    const uint16_t port = loopback::FreePort();
    QProcess server;
    server.start("openssl", QStringList{"s_server", "-accept", QString("127.0.0.1:%1").arg(port),
                                        "-cert", QString::fromStdString(pki.serverCert), "-key",
                                        QString::fromStdString(pki.serverKey), "-naccept", "1"} + serverArgs);
    // s_server prints ACCEPT once it listens; connecting earlier could be refused.
    QVERIFY(WaitForOutput(server, "ACCEPT"));
    SetCredentialPath(appState.caPath, pki.caCert);
    // The capture has to exist before the start, or an error box raised by the handshake would be
    // missed.
    BoxCapture boxes;
    PressStartTls(window, port, false, item);
    if (succeeds) {
      QTRY_VERIFY(IsRunning());
      QVERIFY(boxes.boxes.empty());
      // What s_server reads on its input goes to the console.
      server.write(QByteArray("<FROM_SERVER/>", 14) + QByteArray(1, '\0'));
      // The server was given 14 characters and a zero byte. The pane shows the element with a
      // space before the slash and a line break after it, so this checks the formatted document,
      // not an echo of the bytes.
      QTRY_COMPARE(PaneText(), std::string("<FROM_SERVER />\n"));
    } else {
      QTRY_COMPARE(boxes.boxes.size(), size_t(1));
      // Only the start is compared, as the rest of the text depends on the failure.
      QVERIFY(boxes.boxes[0].text.starts_with("SSL_connect error\r\n"));
    }
    server.kill();
    server.waitForFinished(3000);
  }

  // The verification log against s_server with a self-signed certificate and no CA file.
  void selfSignedOpensslServer() {
    const uint16_t port = loopback::FreePort();
    QProcess server;
    // The server key fits this certificate too: Pki::Make builds both certificates on the same key
    // pair.
    server.start("openssl", {"s_server", "-accept", QString("127.0.0.1:%1").arg(port), "-cert",
                             QString::fromStdString(pki.selfSignedCert), "-key",
                             QString::fromStdString(pki.serverKey), "-naccept", "1"});
    QVERIFY(WaitForOutput(server, "ACCEPT"));
    BoxCapture boxes;
    PressStartTls(window, port, false, 0);
    QTRY_COMPARE(boxes.boxes.size(), size_t(1));
    QVERIFY(boxes.boxes[0].text.starts_with("SSL_connect error\r\n"));
    char log[4096];
    // The comma expression reads the control again on every retry. The expected line holds depth
    // 0, the peer's own certificate, then OpenSSL's verify error 18 and its text.
    QTRY_VERIFY((GetControlText(IDC_VERIFY_INFO, log, sizeof log), std::string(log) ==
                 "0:18:self-signed certificate\r\n"));
    server.kill();
    server.waitForFinished(3000);
  }

  // As server, the console accepts openssl s_client presenting a client certificate.
  void opensslClientWithCertificate() {
    const uint16_t port = loopback::FreePort();
    SetCredentialPath(appState.certPath, pki.serverCert);
    SetCredentialPath(appState.keyPath, pki.serverKey);
    SetCredentialPath(appState.caPath, pki.caCert);
    TraceCapture trace;
    BoxCapture boxes;
    PressStartTls(window, port, true, 0);
    // s_client connects as soon as it starts and does not retry, so the console must be listening
    // first.
    QTRY_VERIFY(IsRunning() && ServerListens());
    QProcess client;
    client.start("openssl", {"s_client", "-connect", QString("127.0.0.1:%1").arg(port), "-cert",
                             QString::fromStdString(pki.clientCert), "-key",
                             QString::fromStdString(pki.clientKey), "-CAfile",
                             QString::fromStdString(pki.caCert)});
    QString output;
    // Code 0 means s_client verified the console's certificate against the test CA.
    QVERIFY(WaitForOutput(client, "Verify return code: 0", &output));
    client.write(QByteArray("<FROM_CLIENT/>") + QByteArray(1, '\0'));
    QTRY_COMPARE(PaneText(), std::string("<FROM_CLIENT />\n"));
    QTRY_VERIFY(IsControlShown(IDC_PEER_CERT));
    QVERIFY(boxes.boxes.empty());
    client.kill();
    client.waitForFinished(3000);
  }

  // korrin-device speaks TLS: as server with its certificate, verified by the console's CA.
  void korrinDeviceOverTls() {
    QProcess device;
    // Port 0 lets the system pick a free port, which the device then prints.
    device.start(KORRIN_DEVICE, {"--listen", "127.0.0.1:0", "--tls", "--cert",
                                 QString::fromStdString(pki.serverCert), "--key",
                                 QString::fromStdString(pki.serverKey), "--tls-version", "1.2",
                                 "--burst", "1", "--doc-size", "200", "--once"});
    QString output;
    QVERIFY(WaitForOutput(device, "listening on", &output));
    auto match = QRegularExpression("listening on 127\\.0\\.0\\.1:(\\d+)").match(output);
    QVERIFY(match.hasMatch());
    SetCredentialPath(appState.caPath, pki.caCert);
    BoxCapture boxes;
    // Item 4 matches the device's --tls-version 1.2.
    PressStartTls(window, uint16_t(match.captured(1).toUInt()), false, 4);
    QTRY_VERIFY(PaneText().find("<SEQ>0</SEQ>") != std::string::npos);
    QVERIFY(boxes.boxes.empty());
    QVERIFY(WaitForOutput(device, "TLS TLSv1.2", &output) || output.contains("TLSv1.2"));
    // The device is not killed here: with --once it has to end by itself after its connection
    // closes, which the next line checks.
    CloseConnect();
    QVERIFY(device.waitForFinished(5000));
  }
};

KORRIN_TEST_MAIN(TlsPeersTest)
#include "test_tls_peers.moc"
