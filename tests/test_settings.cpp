// test_settings.cpp -- the port's text form and the settings store.
#include <QFile>
#include <QFileInfo>

#include "app/settings.h"
#include "platform/settings.h"
#include "test_support.h"

// Checks the conversion between port numbers and text in both directions, then a store kept as a
// text file of key=value lines. Qt Test runs a slot once for each row of the _data slot that
// shares its name, and init deletes the store before each run, so no row sees what an earlier one
// wrote. The store is tested from both ends: values from WriteSetting are looked up in the raw
// file, and raw bytes put there by WriteStore are read through ReadSetting.
class SettingsTest : public QObject {
  Q_OBJECT

 private slots:
  void init() { QFile::remove(StorePath()); }

  void parsePortText_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("expected");
    QTest::newRow("decimal") << QByteArray("4001") << 4001;
    QTest::newRow("trailing text is ignored") << QByteArray("4001abc") << 4001;
    QTest::newRow("empty") << QByteArray("") << 0;
    QTest::newRow("leading blank is not skipped") << QByteArray(" 4001") << 0;
    QTest::newRow("x gives hexadecimal") << QByteArray("x1F") << 31;
    QTest::newRow("X and mixed case") << QByteArray("X1f") << 31;
    QTest::newRow("x alone") << QByteArray("x") << 0;
    QTest::newRow("x without a hex digit") << QByteArray("xG1") << 0;
    // Digits end at the x, so the leading 0 is the whole number; hexadecimal needs x as the first
    // character.
    QTest::newRow("0x is decimal 0") << QByteArray("0x1F") << 0;
    QTest::newRow("eight nines") << QByteArray("99999999") << 99999999;
    QTest::newRow("above 65535 unchanged") << QByteArray("70000") << 70000;
    QTest::newRow("sign is not taken") << QByteArray("-5") << 0;
    // 4294967297 is 2^32 + 1, so its low 32 bits leave 1.
    QTest::newRow("32-bit wrap") << QByteArray("4294967297") << 1;
    QTest::newRow("hex wraps to negative") << QByteArray("xFFFFFFFF") << -1;
  }
  void parsePortText() {
    QFETCH(QByteArray, text);
    QFETCH(int, expected);
    QCOMPARE(ParsePortText(text.constData()), expected);
  }

  void parsePortTextNull() { QCOMPARE(ParsePortText(nullptr), 0); }

  void formatPort_data() {
    QTest::addColumn<int>("number");
    QTest::addColumn<QByteArray>("text");
    QTest::newRow("4001") << 4001 << QByteArray("4001");
    QTest::newRow("zero") << 0 << QByteArray("0");
    QTest::newRow("negative") << -5 << QByteArray("-5");
    // Eleven characters and the terminating zero fill the 12 bytes of dest exactly.
    QTest::newRow("longest fits 12 bytes") << INT32_MIN << QByteArray("-2147483648");
  }
  void formatPort() {
    QFETCH(int, number);
    QFETCH(QByteArray, text);
    char dest[12];
    // With no zero byte left in the buffer, the text compares equal below because FormatPort wrote
    // its own terminator.
    std::memset(dest, 'z', sizeof dest);
    QCOMPARE(FormatPort(number, dest), text.size());
    QCOMPARE(QByteArray(dest), text);
  }

  void readWithoutStoreGivesDefaultAndCreatesNothing() {
    QCOMPARE(ReadSetting("IpPort", -1), -1);
    QCOMPARE(ReadSetting("IpAddress", 77), 77);
    QVERIFY(!QFileInfo::exists(QString::fromStdString(SettingsLocation())));
  }

  void writeCreatesStoreAndFolders() {
    // Removes the folder as well as the file, so the write has to make both.
    QDir(QFileInfo(QString::fromStdString(SettingsLocation())).path()).removeRecursively();
    WriteSetting("IpPort", 5000);
    QVERIFY(QFileInfo::exists(QString::fromStdString(SettingsLocation())));
    QCOMPARE(ReadSetting("IpPort", -1), 5000);
    // The address is kept as the unsigned number an engineer can read back.
    WriteSetting("IpAddress", static_cast<int32_t>(0xC0A801CCu));
    QFile file(QString::fromStdString(SettingsLocation()));
    QVERIFY(file.open(QIODevice::ReadOnly));
    // As int32_t this value is -1062731316; the file holds the same 32 bits unsigned.
    QVERIFY(file.readAll().contains("IpAddress=3232235980"));
    QCOMPARE(static_cast<uint32_t>(ReadSetting("IpAddress", -1)), 0xC0A801CCu);
  }

  void storedValues_data() {
    QTest::addColumn<QByteArray>("contents");
    // 1234 is the default storedValues passes, so a row expecting it means the stored value was
    // not used.
    QTest::addColumn<int>("expected");
    QTest::newRow("number") << QByteArray("[General]\nIpPort=5000\n") << 5000;
    QTest::newRow("zero is a value") << QByteArray("[General]\nIpPort=0\n") << 0;
    QTest::newRow("all bits set reads as -1") << QByteArray("[General]\nIpPort=4294967295\n") << -1;
    QTest::newRow("signed -1") << QByteArray("[General]\nIpPort=-1\n") << -1;
    QTest::newRow("missing value") << QByteArray("[General]\nOther=1\n") << 1234;
    QTest::newRow("not a number") << QByteArray("[General]\nIpPort=abc\n") << 1234;
    // One past 4294967295, the largest value accepted above; the next row is one below the int32_t
    // minimum.
    QTest::newRow("more than 32 bits") << QByteArray("[General]\nIpPort=4294967296\n") << 1234;
    QTest::newRow("below 32 bits") << QByteArray("[General]\nIpPort=-2147483649\n") << 1234;
    QTest::newRow("corrupt file") << QByteArray("[General\n\x01\x02=\xff\nIpPort=5000\n[") << 1234;
  }
  void storedValues() {
    QFETCH(QByteArray, contents);
    QFETCH(int, expected);
    WriteStore(contents);
    QCOMPARE(ReadSetting("IpPort", 1234), expected);
  }
};

KORRIN_TEST_MAIN(SettingsTest)
#include "test_settings.moc"
