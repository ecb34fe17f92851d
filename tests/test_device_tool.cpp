// test_device_tool.cpp -- the console against korrin-device, the loopback stand-in for a device.
#include "platform/qt/text_pane.h"
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "app/app_state.h"
#include "app/main_window.h"
#include "app/startup.h"
#include "connection/send.h"
#include "connection/worker.h"
#include "loopback.h"
#include "platform/qt/window_qt.h"
#include "console_fixture.h"
#include "korrin_version.h"

class DeviceToolTest : public QObject {
  Q_OBJECT

  WindowHandle window = nullptr;
  QTemporaryDir dir;

 private slots:
  void initTestCase() { StartupConsole(); }
  void cleanupTestCase() { ShutdownConsole(); }
  void init() {
    window = OpenConsole();
    QVERIFY(window);
  }
  void cleanup() { CloseConsole(window); }

  // As client: the device's burst shows, a request gets the device's default answer, and the
  // device logs exactly the bytes sent.
  void consoleAsClient() {
    const QString log = dir.filePath("received.bin");
    QProcess device;
    device.start(KORRIN_DEVICE, {"--listen", "127.0.0.1:0", "--burst", "2", "--doc-size", "300",
                                 "--log", log, "--once", "--quiet"});
    QVERIFY(device.waitForReadyRead(5000));
    auto match = QRegularExpression("listening on 127\\.0\\.0\\.1:(\\d+)").match(device.readLine());
    QVERIFY(match.hasMatch());
    TraceCapture trace;
    PressStart(window, uint16_t(match.captured(1).toUInt()), false);
    QTRY_VERIFY(PaneText().find("<SEQ>1</SEQ>") != std::string::npos);

    const std::string request = std::string("<?xml version=\"1.0\"?>\n<REQUEST>\n<TD>1</TD>\n</REQUEST>") + '\0';
    QCOMPARE(SendData(request.data(), int(request.size())), 0);
    QTRY_VERIFY(PaneText().find("<ANSWER_TO>REQUEST</ANSWER_TO>") != std::string::npos);
    QFile logged(log);
    QVERIFY(logged.open(QIODevice::ReadOnly));
    QCOMPARE(logged.readAll(), QByteArray(request.data(), int(request.size())));

    CloseConnect();
    QVERIFY(device.waitForFinished(5000));
    QCOMPARE(device.exitCode(), 0);
  }

  // As server: the device connects and writes a document in small pieces.
  void consoleAsServer() {
    const QString file = dir.filePath("answer.xml");
    QFile out(file);
    QVERIFY(out.open(QIODevice::WriteOnly));
    out.write("<?xml version=\"1.0\"?><ANSWER><V>42</V></ANSWER>");
    out.close();
    const uint16_t port = loopback::FreePort();
    PressStart(window, port, true);
    QTRY_VERIFY(IsControlShown(IDC_STOP) && ServerListens());
    QProcess device;
    device.start(KORRIN_DEVICE, {"--connect", QString("127.0.0.1:%1").arg(port), "--send", file,
                                 "--split", "3,5", "--split-delay", "5", "--no-reply",
                                 "--exit-after", "3000", "--quiet"});
    QTRY_COMPARE(PaneText(), std::string("<?xml version=\"1.0\"?>\n<ANSWER>\n<V>42</V>\n</ANSWER>\n"));
    device.kill();
    device.waitForFinished(5000);
  }

  // --version prints the release's version, the one the package and the zip are named after,
  // whatever other options come with it.
  void versionIsTheRelease() {
    QProcess device;
    device.start(KORRIN_DEVICE, {"--quiet", "--version", "--listen", "127.0.0.1:0"});
    QVERIFY(device.waitForFinished(5000));
    QCOMPARE(device.exitCode(), 0);
    QCOMPARE(device.readAllStandardOutput(), QByteArray("korrin-device " KORRIN_VERSION "\n"));
  }
};

KORRIN_TEST_MAIN(DeviceToolTest)
#include "test_device_tool.moc"
