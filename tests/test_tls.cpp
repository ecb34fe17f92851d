// test_tls.cpp -- TLS set-up, verification log and peer certificate, and TLS receiving and
// sending, against a peer of our own on loopback.
#include <QElapsedTimer>
#include "platform/qt/text_pane.h"
#include <QTemporaryDir>

#include "app/app_state.h"
#include "app/main_window.h"
#include "app/startup.h"
#include "connection/send.h"
#include "connection/worker.h"
#include "platform/qt/window_qt.h"
#include "console_fixture.h"
#include "fault_fixture.h"
#include "tls_suite.h"

class TlsTest : public TlsSuite {
  Q_OBJECT

  void Command(int id) { MainDlgProc(window, WM_COMMAND, uintptr_t(id), 0); }

  void Credentials(const std::string& cert, const std::string& key, const std::string& ca) {
    SetCredentialPath(appState.certPath, cert);
    SetCredentialPath(appState.keyPath, key);
    SetCredentialPath(appState.caPath, ca);
  }

 private slots:
  // The chosen item against the peer's version.
  void versions_data() {
    QTest::addColumn<int>("item");
    QTest::addColumn<int>("peerVersion");
    QTest::addColumn<bool>("succeeds");
    QTest::addColumn<QString>("libraryText");
    QTest::newRow("TLS12 with TLS 1.2") << 4 << TLS1_2_VERSION << true << "";
    QTest::newRow("TLS11 with TLS 1.1") << 3 << TLS1_1_VERSION << true << "";
    QTest::newRow("TLS1 with TLS 1.0") << 2 << TLS1_VERSION << true << "";
    QTest::newRow("SSL23 with TLS 1.3") << 0 << TLS1_3_VERSION << true << "";
    QTest::newRow("SSL23 with TLS 1.1 only") << 0 << TLS1_1_VERSION << true << "";
    QTest::newRow("SSL23 with TLS 1.0 only") << 0 << TLS1_VERSION << true << "";
    QTest::newRow("TLS12 with TLS 1.3 only") << 4 << TLS1_3_VERSION << false << "protocol version";
    QTest::newRow("TLS1 with TLS 1.2 only") << 2 << TLS1_2_VERSION << false << "protocol version";
    QTest::newRow("SSL3") << 1 << 0 << false << "no protocols available";
    QTest::newRow("no item selected is SSL3") << -1 << 0 << false << "no protocols available";
  }
  void versions() {
    QFETCH(int, item);
    QFETCH(int, peerVersion);
    QFETCH(bool, succeeds);
    QFETCH(QString, libraryText);
    tls::Peer peer({true, peerVersion, pki.serverCert, pki.serverKey, "", false, true, "", 16384});
    peer.Start();
    Credentials("", "", pki.caCert);
    BoxCapture boxes;
    PressStartTls(window, peer.port(), false, item);
    if (succeeds) {
      QTRY_VERIFY(IsRunning());
      QVERIFY(boxes.boxes.empty());
      QVERIFY(appState.ssl);
      QCOMPARE(SSL_version(appState.ssl), peerVersion);
    } else {
      QTRY_COMPARE(boxes.boxes.size(), size_t(1));
      QCOMPARE(boxes.boxes[0].caption, std::string("SSL ERROR"));
      QVERIFY(boxes.boxes[0].text.starts_with("SSL_connect error\r\n"));
      QVERIFY2(QString::fromStdString(boxes.boxes[0].text).contains(libraryText),
               boxes.boxes[0].text.c_str());
      QTRY_VERIFY(IsControlShown(IDC_START));
      QVERIFY(!appState.ssl && !appState.sslCtx);
    }
  }

  // DTLS1 runs DTLS 1.0 over the TCP socket, against a peer that does the same. (The library
  // then takes each read as one datagram, so data written back to back can be lost: only the
  // handshake is checked.)
  void datagramItemOverTcp() {
    tls::Peer::Options options{true, DTLS1_VERSION, pki.serverCert, pki.serverKey, "", false, true, "", 16384};
    options.datagram = true;
    tls::Peer peer(options);
    peer.Start();
    SetCredentialPath(appState.caPath, pki.caCert);
    BoxCapture boxes;
    PressStartTls(window, peer.port(), false, 5);
    QTRY_VERIFY(IsRunning());
    QVERIFY(boxes.boxes.empty());
    QCOMPARE(SSL_version(appState.ssl), DTLS1_VERSION);
  }

  // The client verifies the server's chain against the CA file.
  void verification_data() {
    QTest::addColumn<QString>("serverCert");
    QTest::addColumn<QString>("ca");
    QTest::addColumn<QString>("log");
    QTest::newRow("self-signed, no CA file") << "self" << "" << "0:18:self-signed certificate\r\n";
    QTest::newRow("CA-signed with its CA") << "server" << "ca" << "";
    QTest::newRow("wrong CA") << "server" << "wrong" << "0:20:unable to get local issuer certificate\r\n";
    QTest::newRow("expired") << "expired" << "ca" << "0:10:certificate has expired\r\n";
  }
  void verification() {
    QFETCH(QString, serverCert);
    QFETCH(QString, ca);
    QFETCH(QString, log);
    const std::string cert = serverCert == "self" ? pki.selfSignedCert
                             : serverCert == "expired" ? pki.expiredCert : pki.serverCert;
    tls::Peer peer({true, 0, cert, pki.serverKey, "", false, true, "", 16384});
    peer.Start();
    Credentials("", "", ca == "ca" ? pki.caCert : ca == "wrong" ? pki.wrongCaCert : "");
    TraceCapture trace;
    BoxCapture boxes;
    PressStartTls(window, peer.port(), false, 0);
    if (log.isEmpty()) {
      QTRY_VERIFY(IsRunning());
      QVERIFY(boxes.boxes.empty());
    } else {
      QTRY_COMPARE(boxes.boxes.size(), size_t(1));
      QVERIFY(boxes.boxes[0].text.starts_with("SSL_connect error\r\n"));
      QVERIFY(trace.Has("InitSsl: SSL_free\r\n"));
      QVERIFY(trace.Has("InitSsl: SSL_CTX_free\r\n"));
    }
    QVERIFY(trace.Has("InitSsl: Show message after verify\r\n"));
    QTRY_COMPARE(QString::fromStdString(ControlText(IDC_VERIFY_INFO)), log);
    QTRY_VERIFY(IsControlShown(IDC_PEER_CERT));  // a copy was kept in every case
    QVERIFY(appState.peerCert);
    QVERIFY(trace.Has("verifySslCallback: **** Server Certificate ****\r\n"));
  }

  void serverRole_data() {
    QTest::addColumn<bool>("clientCert");
    QTest::newRow("client presents a certificate") << true;
    QTest::newRow("client presents none") << false;
  }
  void serverRole() {
    QFETCH(bool, clientCert);
    const uint16_t port = loopback::FreePort();
    Credentials(pki.serverCert, pki.serverKey, pki.caCert);
    BoxCapture boxes;
    PressStartTls(window, port, true, 0);
    QTRY_VERIFY(IsRunning() && ServerListens());
    tls::Peer peer({false, 0, clientCert ? pki.clientCert : "", clientCert ? pki.clientKey : "",
                    pki.caCert, false, true, std::string("<HELLO/>") + '\0', 16384});
    peer.Start(port);
    QTRY_COMPARE(peer.handshake.load(), 1);
    QTRY_COMPARE(PaneText(), std::string("<HELLO />\n"));
    QVERIFY(boxes.boxes.empty());
    QCOMPARE(IsControlShown(IDC_PEER_CERT), clientCert);
    QCOMPARE(ControlText(IDC_VERIFY_INFO), std::string());
  }

  // Credential files, read through the platform's file layer and handed to the TLS library as
  // bytes: each failure gives the box of the step that failed, and a failing step stops the
  // set-up (the later files are not loaded).
  void credentialFiles_data() {
    QTest::addColumn<QString>("cert");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("ca");
    QTest::addColumn<QString>("message");
    QTest::newRow("good certificate, key and CA") << "client" << "client" << "ca" << "";
    QTest::newRow("key that does not match the certificate")
        << "server" << "client" << "not-pem" << "SSL_CTX_use_RSAPrivateKey_file error";
    QTest::newRow("certificate that is not PEM")
        << "not-pem" << "server" << "not-pem" << "SSL_CTX_use_certificate_file error";
    QTest::newRow("EC key where RSA is required")
        << "server" << "ec" << "not-pem" << "SSL_CTX_use_RSAPrivateKey_file error";
    QTest::newRow("missing certificate") << "missing" << "server" << "not-pem"
                                         << "SSL_CTX_use_certificate_file error";
    QTest::newRow("missing key") << "server" << "missing" << "not-pem"
                                 << "SSL_CTX_use_RSAPrivateKey_file error";
    QTest::newRow("key that is not PEM") << "server" << "not-pem" << "not-pem"
                                         << "SSL_CTX_use_RSAPrivateKey_file error";
    QTest::newRow("missing CA file") << "client" << "client" << "missing"
                                     << "SSL_CTX_load_verify_locations error";
    QTest::newRow("CA file that is not PEM") << "client" << "client" << "not-pem"
                                             << "SSL_CTX_load_verify_locations error";
    QTest::newRow("folder as CA file") << "client" << "client" << "folder"
                                       << "SSL_CTX_load_verify_locations error";
  }
  void credentialFiles() {
    QFETCH(QString, cert);
    QFETCH(QString, key);
    QFETCH(QString, ca);
    QFETCH(QString, message);
    const std::string missing = dir.path().toStdString() + "/missing.pem";
    auto file = [&](const QString& name) {
      if (name == "server") return pki.serverKey;
      if (name == "client") return pki.clientKey;
      if (name == "ec") return pki.ecKey;
      if (name == "ca") return pki.caCert;
      if (name == "folder") return dir.path().toStdString();
      if (name == "missing") return missing;
      return pki.notPem;
    };
    tls::Peer peer({true, 0, pki.serverCert, pki.serverKey, "", false, true, "<HELLO/>" + std::string(1, '\0'), 16384});
    peer.Start();
    Credentials(cert == "server" ? pki.serverCert : cert == "client" ? pki.clientCert : file(cert),
                file(key), file(ca));
    BoxCapture boxes;
    TraceCapture trace;
    PressStartTls(window, peer.port(), false, 0);
    if (message.isEmpty()) {
      QTRY_COMPARE(PaneText(), std::string("<HELLO />\n"));
      QVERIFY(boxes.boxes.empty());
      CloseConnect();
      return;
    }
    QTRY_COMPARE(boxes.boxes.size(), size_t(1));
    const std::string text = boxes.boxes[0].text;
    QVERIFY2(text.starts_with(message.toStdString() + "\r\n"), text.c_str());
    QCOMPARE(boxes.boxes[0].caption, std::string("SSL ERROR"));
    QVERIFY(trace.Has(text.substr(0, 1023)));  // the report is traced, as every TLS failure is
    // A file that cannot be read says why in the library's lines, as its own loading would.
    if (cert == "missing" || key == "missing" || ca == "missing")
      QVERIFY2(text.find("system library::No such file or directory\r\n") != std::string::npos, text.c_str());
    if (ca == "folder")
      QVERIFY2(text.find("system library::Is a directory\r\n") != std::string::npos, text.c_str());
    // Start shows as the failed run's last step: every box of the run has come by then.
    QTRY_VERIFY(IsControlShown(IDC_START));
    QCOMPARE(boxes.boxes.size(), size_t(1));
  }

  // A credential file's size comes from the file: when no memory can be had for its bytes, its
  // step fails as for a file that cannot be read, with the system's code in the library's lines,
  // and the next Start loads it.
  void credentialFileThatFindsNoMemory() {
    KORRIN_NEEDS_FAULTS();
    Credentials(pki.clientCert, pki.clientKey, pki.caCert);
    BoxCapture boxes;
    {
      // The files are loaded once the connection stands, before any handshake.
      uint16_t port = 0;
      const int listener = loopback::Listen(&port);
      FailPoint noMemory("buffer/credential", 1);
      PressStartTls(window, port, false, 0);
      QTRY_COMPARE(boxes.boxes.size(), size_t(1));
      close(listener);
    }
    const std::string text = boxes.boxes[0].text;
    QCOMPARE(boxes.boxes[0].caption, std::string("SSL ERROR"));
    QVERIFY2(text.starts_with("SSL_CTX_use_certificate_file error\r\n"), text.c_str());
    QVERIFY2(text.find("system library::Cannot allocate memory\r\n") != std::string::npos, text.c_str());
    QTRY_VERIFY(IsControlShown(IDC_START));
    tls::Peer peer({true, 0, pki.serverCert, pki.serverKey, "", false, true, "<HELLO/>" + std::string(1, '\0'), 16384});
    peer.Start();
    PressStartTls(window, peer.port(), false, 0);
    QTRY_COMPARE(PaneText(), std::string("<HELLO />\n"));
    QCOMPARE(boxes.boxes.size(), size_t(1));
    CloseConnect();
  }

  // A 200-byte record is taken in one pass; a zero byte in a record of its own completes the
  // message; a document of 65,536 bytes in four full records and a little is handed on whole; so
  // is a document in one-byte records, or in a record that comes a byte at a time.
  void records() {
    const std::string small = "<R>" + std::string(192, 'a') + "</R>" + '\0';
    const std::string big = "<B>" + std::string(65536 - 8, 'b') + "</B>" + '\0';
    QCOMPARE(small.size(), size_t(200));
    QCOMPARE(big.size(), size_t(65536));
    tls::Peer peer({true, 0, pki.serverCert, pki.serverKey, "", false, true, small, 16384});
    peer.Start();
    Credentials("", "", pki.caCert);
    TraceCapture trace;
    PressStartTls(window, peer.port(), false, 4);
    QTRY_VERIFY(PaneText().find("<R>") != std::string::npos);
    QVERIFY(trace.Has("ConnectThreadProc: SSL_read sucsess, SSL_pending readbytes = 199\r\n"));
    QVERIFY(trace.Has("ConnectThreadProc: SSL_read code = 199\r\n"));
    CloseConnect();

    tls::Peer zero({true, 0, pki.serverCert, pki.serverKey, "", false, true, "<Z/>" + std::string(1, '\0'), 4});
    zero.Start();
    PressStartTls(window, zero.port(), false, 4);
    QTRY_COMPARE(PaneText(), std::string("<Z />\n"));
    CloseConnect();

    tls::Peer large({true, 0, pki.serverCert, pki.serverKey, "", false, true, big, 16384});
    large.Start();
    PressStartTls(window, large.port(), false, 4);
    QTRY_VERIFY(PaneText().size() > 65000);
    QCOMPARE(PaneText(), "<B>" + std::string(65536 - 8, 'b') + "</B>\n");
    CloseConnect();

    // A device that trickles: records of one byte each, and records written a byte at a time.
    const std::string shown = "<R>" + std::string(192, 'a') + "</R>\n";
    for (bool byteWrites : {false, true}) {
      tls::Peer trickling({true, 0, pki.serverCert, pki.serverKey, "", false, true, small,
                           byteWrites ? size_t(16384) : size_t(1)});
      trickling.trickle = byteWrites;
      trickling.Start();
      PressStartTls(window, trickling.port(), false, 4);
      QTRY_COMPARE(PaneText(), shown);
      CloseConnect();
      QVERIFY(PaneText() == shown);  // the pane keeps it
    }
  }

  // An over-long message whose records leave one byte of room when a record starts: the buffer
  // fills on the one-byte read and must still be cut, or nothing more is received.
  void overLongMessageFillingTheBufferOnARecordStart() {
    static_assert(kRxBufferSize % 2623 == 1);
    const std::string stream = std::string(70000, 'x') + '\0' + "<AFTER/>" + '\0';
    tls::Peer peer({true, 0, pki.serverCert, pki.serverKey, "", false, true, stream, 2623});
    peer.Start();
    Credentials("", "", pki.caCert);
    TraceCapture trace;
    PressStartTls(window, peer.port(), false, 4);
    QTRY_COMPARE(PaneText(), std::string("<AFTER />\n"));
    QVERIFY(trace.Has("ReceiveData: message longer than 65575 bytes dropped\r\n"));
  }

  // Sending over TLS reaches the peer; Stop sends the close notification first.
  void sendAndStopWithCloseNotification() {
    tls::Peer peer({true, 0, pki.serverCert, pki.serverKey, "", false, true, "", 16384});
    peer.Start();
    Credentials("", "", pki.caCert);
    PressStartTls(window, peer.port(), false, 4);
    QTRY_VERIFY(IsRunning());
    const std::string message = std::string("<Q>1</Q>") + '\0';
    QCOMPARE(SendData(message.data(), int(message.size())), 0);
    QTRY_COMPARE(peer.receivedBytes.load(), message.size());
    CloseConnect();
    QTRY_VERIFY(peer.closeNotify.load());
    peer.Join();
    QCOMPARE(peer.received, message);
  }

  // A device that replaces a TLS device: the first gets the close notification.
  void replacedDeviceGetsCloseNotification() {
    const uint16_t port = loopback::FreePort();
    Credentials(pki.serverCert, pki.serverKey, "");
    PressStartTls(window, port, true, 0);
    QTRY_VERIFY(IsRunning() && ServerListens());
    tls::Peer first({false, 0, "", "", "", false, true, "", 16384});
    first.Start(port);
    QTRY_COMPARE(first.handshake.load(), 1);
    tls::Peer second({false, 0, "", "", "", false, true, std::string("<TWO/>") + '\0', 16384});
    second.Start(port);
    QTRY_COMPARE(second.handshake.load(), 1);
    QTRY_VERIFY(first.closeNotify.load());
    QTRY_COMPARE(PaneText(), std::string("<TWO />\n"));
  }

  // Stop returns within a second while the handshake waits for a peer that never answers, and
  // a send meanwhile is not held behind the lock.
  void stopDuringAStalledHandshake() {
    tls::Peer mute({true, 0, "", "", "", false, false, "", 16384});
    mute.Start();
    PressStartTls(window, mute.port(), false, 4);
    QTRY_VERIFY(mute.otherSpoke.load());  // the console's hello came: its handshake waits
    QTRY_VERIFY(!IsControlShown(IDC_START));  // the window shows the run's start in its own turn
    BoxCapture boxes;
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(SendData("x", 2), -1);
    RequestClose(window);
    QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(appState.hConnectThread, kNoThread);
    QVERIFY(boxes.boxes.empty());
  }

  // After a TLS run, unticking Use SSL gives a plain connection; the log and button stay.
  void plainAfterTls() {
    tls::Peer peer({true, 0, pki.selfSignedCert, pki.serverKey, "", false, true, "", 16384});
    peer.Start();
    {
      BoxCapture boxes;
      PressStartTls(window, peer.port(), false, 0);
      QTRY_COMPARE(boxes.boxes.size(), size_t(1));
    }
    QTRY_COMPARE(ControlText(IDC_VERIFY_INFO), std::string("0:18:self-signed certificate\r\n"));
    QTRY_VERIFY(IsControlShown(IDC_START));
    QVERIFY(IsControlShown(IDC_PEER_CERT));
    uint16_t port = 0;
    int listener = loopback::Listen(&port);
    SetCheckState(IDC_USE_SSL, 0);
    SetControlText(IDC_PORT, std::to_string(port).c_str());
    Command(IDC_START);
    int device = loopback::Accept(listener);
    QVERIFY(device >= 0);
    QTRY_VERIFY(IsRunning());
    QVERIFY(!appState.ssl && !appState.sslCtx);
    QVERIFY(loopback::Send(device, std::string("<PLAIN/>") + '\0'));
    QTRY_COMPARE(PaneText(), std::string("<PLAIN />\n"));
    QCOMPARE(ControlText(IDC_VERIFY_INFO), std::string("0:18:self-signed certificate\r\n"));
    QVERIFY(IsControlShown(IDC_PEER_CERT));
    close(device);
    close(listener);
  }
};

KORRIN_TEST_MAIN(TlsTest)
#include "test_tls.moc"
