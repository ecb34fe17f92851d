// test_requests.cpp -- request and credential slots, and the stamped request a device receives.
#include <QPushButton>
#include <QTemporaryDir>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <set>

#include "app/app_state.h"
#include "app/main_window.h"
#include "app/startup.h"
#include "connection/worker.h"
#include "loopback.h"
#include "platform/qt/window_qt.h"
#include "requests/dispatch.h"
#include "console_fixture.h"

namespace {

// Turns a moment into the stamp text expected for it, in local time. struct tm counts months from
// 0 and years from 1900, while FormatStamp takes calendar values, so February 2023 goes from 1 and
// 123 to 2 and 2023.
std::string Stamp(time_t when) {
  struct tm local {};
  localtime_r(&when, &local);
  char stamp[32];
  FormatStamp(unsigned(local.tm_hour), unsigned(local.tm_min), unsigned(local.tm_mday),
              unsigned(local.tm_mon + 1), unsigned(local.tm_year + 1900), stamp, sizeof stamp);
  return stamp;
}

// Compares received bytes with an expected text whose '@' marks stand for a stamp of one of
// the given moments.
bool MatchesWithStamps(const std::string& got, const std::string& expected,
                       const std::set<std::string>& stamps, std::string* why) {
  // g walks the received bytes and e the expected text; they drift apart because one '@' stands
  // for 11 received bytes. g never passes the end of got, so substr cannot throw: it moves by 11
  // only after a full stamp matched, and by 1 only after the bounds check.
  size_t g = 0;
  for (size_t e = 0; e < expected.size(); ++e) {
    if (expected[e] == '@') {
      // A stamp such as "0905 070223" is 11 characters long. Near the end of got the piece comes
      // out shorter, is not in the set, and fails here.
      if (!stamps.count(got.substr(g, 11))) {
        *why = "no stamp at " + std::to_string(g) + ": " + got.substr(g, 11);
        return false;
      }
      g += 11;
    } else if (g >= got.size() || got[g++] != expected[e]) {
      *why = "differs at " + std::to_string(g - 1) + ": got [" + got + "]";
      return false;
    }
  }
  // The expected text may run out first. Whatever was received beyond it is a mismatch too, so a
  // longer message does not pass as a prefix match.
  if (g != got.size()) *why = "extra bytes: [" + got.substr(g) + "]";
  return g == got.size();
}

// Removes a folder tree deeper than one path may name, as QTemporaryDir cannot.
void RemoveTree(int parent, const std::string& name) {
  // Each level is opened relative to its parent's descriptor, so a call below the top passes a
  // single name, however deep it is. O_DIRECTORY makes the open fail for a plain file, which is
  // then unlinked instead.
  int folder = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY);
  if (folder < 0) {
    unlinkat(parent, name.c_str(), 0);
    return;
  }
  DIR* entries = fdopendir(folder);
  // The names are collected before anything is deleted, so the folder does not change while
  // readdir is still walking it.
  std::vector<std::string> names;
  while (dirent* e = readdir(entries))
    if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) names.push_back(e->d_name);
  for (const auto& n : names) RemoveTree(folder, n);
  // The stream took over the descriptor in fdopendir, so closedir closes both. It has to come
  // after the recursion, which uses folder as the parent, and AT_REMOVEDIR works only once the
  // folder is empty.
  closedir(entries);
  unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

// The id must belong to a push button that exists in the open console, since the cast result is
// used without a null check.
QString CaptionOf(int id) { return qobject_cast<QPushButton*>(ControlWidget(id))->text(); }

}  // namespace

// Drives the console window in process, pressing buttons through its dialog procedure and checking
// the results in appState, the controls, the captured boxes and traces, and the bytes at a
// loopback device. A typical test writes a file, selects it into a slot with Choose, opens a
// connection with Connect, and presses Send. QtTest runs init and cleanup around each test and
// each data row, so every row gets its own window and an empty dialog list. The temporary folder
// is shared by all of them, so files left by one row are still there for the next.
class RequestsTest : public QObject {
  Q_OBJECT

  WindowHandle window = nullptr;
  QTemporaryDir dir;
  // The dialogs requested since init, in order; the hook set by Choose adds to it.
  std::vector<FileDialogSpec> dialogs;

  void Command(int id) { MainDlgProc(window, WM_COMMAND, uintptr_t(id), 0); }

  // Returns the full path, or an empty string if the file cannot be opened. Truncate lets a test
  // rewrite a file under the same name, and the QFile is closed on return, so the bytes are in
  // place before the caller presses anything.
  QString Write(const QString& name, const QByteArray& bytes) {
    const QString path = dir.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return {};
    file.write(bytes);
    return path;
  }

  // Presses a Select button with the open dialog answered by path (empty: cancelled).
  void Choose(int button, const std::string& path) {
    // The hook is in place for this one press and is removed right after it, so a dialog opened by
    // any other step is not answered from here. The lambda keeps its own copy of the path.
    SetFileDialogHook([this, path](const FileDialogSpec& spec) {
      dialogs.push_back(spec);
      return path.empty() ? FileDialogAnswer{FileDialogOutcome::Cancelled, {}, 0}
                          : FileDialogAnswer{FileDialogOutcome::Chosen, path, 0};
    });
    Command(button);
    SetFileDialogHook({});
  }

  // A client run to a loopback device; returns the device's end of the connection.
  int Connect(int* listener) {
    // Listening comes first: it yields the port that is typed into the console, and it lets the
    // client's connection be accepted. The caller must close both the listener and the returned
    // device socket.
    uint16_t port = 0;
    *listener = loopback::Listen(&port);
    SetIpAddress(IDC_IP_ADDRESS, 0x7F000001);
    SetControlText(IDC_PORT, std::to_string(port).c_str());
    Command(IDC_START);
    int device = loopback::Accept(*listener);
    // On failure QTRY_VERIFY executes a bare return, which would not compile in a function
    // returning int, so it sits in a lambda called at once. A failure is still recorded, but
    // Connect carries on and returns the device. The wait also keeps the event loop running until
    // the Stop button appears.
    [&] { QTRY_VERIFY(IsControlShown(IDC_STOP)); }();
    return device;
  }

 private slots:
  void initTestCase() { StartupConsole(); }
  void cleanupTestCase() { ShutdownConsole(); }
  void init() {
    dialogs.clear();
    window = OpenConsole();
    QVERIFY(window);
  }
  void cleanup() { CloseConsole(window); }

  // Each request shape as the device receives it: '@' marks a stamp of the press's moment.
  void requestShapes_data() {
    // file is what lies on disk, sent is the message without its closing zero byte. Empty elements
    // are expected back as "<TD />", and the text ends with one line feed whether or not the file
    // had one.
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QByteArray>("sent");
    QTest::newRow("REQUEST begins with text: its TD children are stamped")
        << QByteArray("<?xml version=\"1.0\"?>\n<REQUEST>\n  <TD/>\n  <NAME>x</NAME>\n  <TD></TD>\n</REQUEST>\n")
        << QByteArray("<?xml version=\"1.0\"?>\n<REQUEST>\n  <TD>@</TD>\n  <NAME>x</NAME>\n  <TD>@</TD>\n</REQUEST>\n");
    QTest::newRow("a TD with text gets the stamp behind it")
        << QByteArray("<?xml version=\"1.0\"?>\n<REQUEST>\n<TD>AB</TD>\n</REQUEST>")
        << QByteArray("<?xml version=\"1.0\"?>\n<REQUEST>\n<TD>AB@</TD>\n</REQUEST>\n");
    // Differs from the first row in having no line break after <REQUEST>, so the first child is a
    // TD and not text; that alone leaves both TDs without a stamp.
    QTest::newRow("one line, no text before the first TD: unstamped")
        << QByteArray("<?xml version=\"1.0\"?><REQUEST><TD/><TD/></REQUEST>")
        << QByteArray("<?xml version=\"1.0\"?><REQUEST><TD /><TD /></REQUEST>\n");
    QTest::newRow("an empty REQUEST")
        << QByteArray("<?xml version=\"1.0\"?>\n<REQUEST></REQUEST>\n")
        << QByteArray("<?xml version=\"1.0\"?>\n<REQUEST />\n");
    QTest::newRow("no declaration: unstamped")
        << QByteArray("<REQUEST>\n<TD/>\n</REQUEST>") << QByteArray("<REQUEST>\n<TD />\n</REQUEST>\n");
    QTest::newRow("no REQUEST below the top")
        << QByteArray("<?xml version=\"1.0\"?>\n<OTHER>\n<TD/>\n</OTHER>")
        << QByteArray("<?xml version=\"1.0\"?>\n<OTHER>\n<TD />\n</OTHER>\n");
    QTest::newRow("only direct TD children are stamped")
        << QByteArray("<?xml version=\"1.0\"?>\n<REQUEST>\n<G><TD/></G>\n<TD/>\n</REQUEST>")
        << QByteArray("<?xml version=\"1.0\"?>\n<REQUEST>\n<G><TD /></G>\n<TD>@</TD>\n</REQUEST>\n");
    // The mark is accepted on reading but is not part of what is sent.
    QTest::newRow("a byte-order mark is fine")
        << QByteArray("\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<REQUEST>\n<TD/>\n</REQUEST>")
        << QByteArray("<?xml version=\"1.0\"?>\n<REQUEST>\n<TD>@</TD>\n</REQUEST>\n");
    QTest::newRow("UTF-8 text and entities pass through")
        << QByteArray("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<REQUEST>\n\t<TD/>\n\t<NAME>Привет &amp; пока</NAME>\n</REQUEST>\n")
        << QByteArray("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<REQUEST>\n\t<TD>@</TD>\n\t<NAME>Привет &amp; пока</NAME>\n</REQUEST>\n");
    // The explicit length is needed because a QByteArray built from a plain literal would stop at
    // the zero byte. The XML takes 48 bytes, so 52 covers it, the zero byte and "<JU", which must
    // not show up in the message.
    QTest::newRow("parsed only up to a zero byte")
        << QByteArray("<?xml version=\"1.0\"?>\n<REQUEST>\n<TD/>\n</REQUEST>\0<JUNK>", 52)
        << QByteArray("<?xml version=\"1.0\"?>\n<REQUEST>\n<TD>@</TD>\n</REQUEST>\n");
  }
  void requestShapes() {
    QFETCH(QByteArray, file);
    QFETCH(QByteArray, sent);
    Choose(IDC_SELECT_FILE1 + 2, Write("request.xml", file).toStdString());
    int listener = -1;
    int device = Connect(&listener);
    QVERIFY(device >= 0);
    BoxCapture boxes;
    // The minute may turn during the press, so the moments on both sides of it are taken and
    // either stamp is accepted. Usually the two are equal and the set holds one entry.
    const time_t before = time(nullptr);
    Command(IDC_SEND1 + 2);
    const time_t after = time(nullptr);
    // The last argument is the exact length of the message: the expected text, one zero byte, and
    // for each '@' 11 bytes in place of 1. With two marks that is sent.size() + 21.
    const std::string got = loopback::Receive(device, 500, size_t(sent.size()) + 1 + 11 * size_t(sent.count('@')) - size_t(sent.count('@')));
    QVERIFY(boxes.boxes.empty());
    QVERIFY2(!got.empty() && got.back() == '\0', "the message ends with its zero byte");
    // The 1L matches the signed type that std::count returns, as QCOMPARE needs both sides to have
    // the same type.
    QCOMPARE(std::count(got.begin(), got.end(), '\0'), 1L);
    std::string why;
    QVERIFY2(MatchesWithStamps(got.substr(0, got.size() - 1), sent.toStdString(),
                               {Stamp(before), Stamp(after)}, &why),
             why.c_str());
    close(device);
    close(listener);
  }

  // Two presses send two messages; an edit between them shows in the second.
  void everyPressReadsTheFileAfresh() {
    const QString path = Write("twice.xml", "<?xml version=\"1.0\"?>\n<REQUEST>\n<TD/>\n</REQUEST>");
    Choose(IDC_SELECT_FILE1, path.toStdString());
    int listener = -1;
    int device = Connect(&listener);
    Command(IDC_SEND1);
    // The file is rewritten under the same path and not selected again, so the second message can
    // hold the new element only if the press itself reads the file.
    Write("twice.xml", "<?xml version=\"1.0\"?>\n<REQUEST>\n<TD/>\n<N>2</N>\n</REQUEST>");
    Command(IDC_SEND1);
    const std::string got = loopback::Receive(device, 500);
    QCOMPARE(std::count(got.begin(), got.end(), '\0'), 2L);
    QVERIFY(got.find("<N>2</N>") > got.find('\0'));
    close(device);
    close(listener);
  }

  void stamps_data() {
    QTest::addColumn<uint>("year");
    QTest::addColumn<QByteArray>("stamp");
    QTest::newRow("09:05 on 7 February 2023") << 2023u << QByteArray("0905 070223");
    QTest::newRow("the year 2100 gives 00") << 2100u << QByteArray("0905 070200");
  }
  void stamps() {
    QFETCH(uint, year);
    QFETCH(QByteArray, stamp);
    char out[32];
    // The arguments run hour, minute, day, month, year, and the text keeps that order: 9, 5, 7, 2
    // gives "0905 0702", followed by the last two digits of the year.
    FormatStamp(9, 5, 7, 2, year, out, sizeof out);
    QCOMPARE(QByteArray(out), stamp);
  }

  void sendFailures_data() {
    QTest::addColumn<QByteArray>("contents");
    QTest::addColumn<QString>("box");
    QTest::addColumn<bool>("warning");
    QTest::addColumn<QString>("trace");
    const QString notXml = "CONTENT IS NOT XML", parse = "mxmlLoadString fail\r\n";
    // This array is empty but not null. The difference matters here, because a null array, as in
    // the last row, tells sendFailures to delete the file.
    QTest::newRow("an empty file") << QByteArray("") << notXml << true << parse;
    QTest::newRow("a leading blank") << QByteArray(" <REQUEST/>") << notXml << true << parse;
    QTest::newRow("not XML") << QByteArray("hello") << notXml << true << parse;
    // The literal is split after \xFF because the following b is a hex digit and would otherwise
    // be read as part of the escape.
    QTest::newRow("invalid UTF-8 inside REQUEST")
        << QByteArray("<?xml version=\"1.0\"?>\n<REQUEST>\n<TD/>a\xFF" "b\n</REQUEST>") << notXml << true << parse;
    QTest::newRow("an unclosed root without declaration") << QByteArray("<REQUEST>\n<TD/>\n") << notXml << true << parse;
    QTest::newRow("an unclosed root after a declaration")
        << QByteArray("<?xml version=\"1.0\"?>\n<REQUEST>\n<TD/>") << notXml << true << parse;
    QTest::newRow("a mismatched tag") << QByteArray("<A></B>") << notXml << true << parse;
    QTest::newRow("a file deleted after it was chosen") << QByteArray() << "CAN'T OPEN FILE" << false
                                                        << "CreateFile fail 2\r\n";
  }
  // A failing request sends nothing and shows its box, icon and trace.
  void sendFailures() {
    QFETCH(QByteArray, contents);
    QFETCH(QString, box);
    QFETCH(bool, warning);
    QFETCH(QString, trace);
    const QString path = Write("failing.xml", contents.isNull() ? QByteArray("<R/>") : contents);
    Choose(IDC_SELECT_FILE1 + 5, path.toStdString());
    // The file is deleted only after Choose, since a path that does not exist would already be
    // refused when selected and the slot would stay empty.
    if (contents.isNull()) QVERIFY(QFile::remove(path));
    int listener = -1;
    int device = Connect(&listener);
    // The captures start after the connection is up, so the box counted below can only come from
    // the Send press.
    TraceCapture traces;
    BoxCapture boxes;
    Command(IDC_SEND1 + 5);
    QCOMPARE(boxes.boxes.size(), size_t(1));
    QCOMPARE(QString::fromStdString(boxes.boxes[0].text), box);
    QCOMPARE(boxes.boxes[0].caption, std::string("ERROR"));
    QVERIFY(boxes.boxes[0].icon == (warning ? BoxIcon::Warning : BoxIcon::Error));
    QVERIFY(traces.Has(trace.toStdString()));
    QCOMPARE(loopback::Receive(device, 200), std::string());
    close(device);
    close(listener);
  }

  // Files that are not regular files are refused, in a slot as when sent, without waiting.
  void onlyRegularFiles_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("trace");
    QTest::newRow("a FIFO") << "fifo" << "CreateFile fail 22\r\n";
    QTest::newRow("a folder") << "folder" << "CreateFile fail 21\r\n";
    QTest::newRow("a device") << "device" << "CreateFile fail 22\r\n";
    QTest::newRow("no such file") << "missing" << "CreateFile fail 2\r\n";
  }
  void onlyRegularFiles() {
    QFETCH(QString, kind);
    QFETCH(QString, trace);
    std::string path = dir.filePath("special-" + kind).toStdString();
    // Nothing opens the FIFO for writing, so an ordinary blocking open for reading would hang the
    // test here. EEXIST is accepted because the folder outlives a single row.
    if (kind == "fifo") QVERIFY(mkfifo(path.c_str(), 0600) == 0 || errno == EEXIST);
    if (kind == "folder") QVERIFY(QDir().mkpath(QString::fromStdString(path)));
    if (kind == "device") path = "/dev/zero";
    TraceCapture traces;
    BoxCapture boxes;
    Choose(IDC_SELECT_FILE1, path);
    QCOMPARE(boxes.boxes.size(), size_t(1));
    QCOMPARE(boxes.boxes[0].text, std::string("CAN'T OPEN FILE"));
    QVERIFY(traces.Has(trace.toStdString()));
    // A refused first choice leaves the slot as it was at the start: no path, no Send button, and
    // the original caption.
    QVERIFY(!appState.requestPath[0]);
    QVERIFY(!IsControlShown(IDC_SEND1));
    QCOMPARE(CaptionOf(IDC_SELECT_FILE1), QString("Select File"));
  }

  // A file chosen and then replaced by a FIFO is refused when sent.
  void fifoInPlaceOfASentFile() {
    const QString path = Write("becomes-fifo.xml", "<R/>");
    Choose(IDC_SELECT_FILE1, path.toStdString());
    // mkfifo fails on a name that is already taken, so the regular file has to go first. The slot
    // still holds the path, which now leads to the FIFO.
    QVERIFY(QFile::remove(path));
    QVERIFY(mkfifo(path.toUtf8().constData(), 0600) == 0);
    TraceCapture traces;
    BoxCapture boxes;
    Command(IDC_SEND1);
    QCOMPARE(boxes.boxes.size(), size_t(1));
    QCOMPARE(boxes.boxes[0].text, std::string("CAN'T OPEN FILE"));
    QVERIFY(traces.Has("CreateFile fail 22\r\n"));
  }

  // size is a switch and not a byte count: nonzero makes a file of 1 << 32 bytes, zero one of
  // 0xFFFFFFFF. The traces fit the low and high 32-bit halves printed as signed numbers: 4 GiB is
  // low 0, high 1, and 4294967295 is low -1, high 0.
  void sizeLimits_data() {
    QTest::addColumn<qint64>("size");
    QTest::addColumn<QString>("trace");
    QTest::newRow("4 GiB") << qint64(1) << "Bad size 0 1\r\n";
    QTest::newRow("4294967295 bytes") << qint64(0) << "Bad size -1 0\r\n";
  }
  // Files of 4 GiB and more are refused; the slot keeps its earlier file.
  void sizeLimits() {
    QFETCH(qint64, size);
    QFETCH(QString, trace);
    const QString good = Write("good.xml", "<R/>");
    Choose(IDC_SELECT_FILE1, good.toStdString());
    const QString big = dir.filePath("big.xml");
    {
      QFile file(big);
      QVERIFY(file.open(QIODevice::WriteOnly));
      // Growing a file by resize writes no data, so on a file system with sparse files it takes
      // next to no disk space. The block closes the file before it is chosen.
      QVERIFY(file.resize(size ? qint64(1) << 32 : qint64(0xFFFFFFFF)));  // sparse
    }
    TraceCapture traces;
    BoxCapture boxes;
    Choose(IDC_SELECT_FILE1, big.toStdString());
    QFile::remove(big);
    QCOMPARE(boxes.boxes.size(), size_t(1));
    QCOMPARE(boxes.boxes[0].text, std::string("BAD FILE SIZE"));
    QVERIFY(boxes.boxes[0].icon == BoxIcon::Error);
    QVERIFY(traces.Has(trace.toStdString()));
    QCOMPARE(QString(appState.requestPath[0]), good);
    QCOMPARE(CaptionOf(IDC_SELECT_FILE1), QString("good.xml"));
  }

  void unreadableFile() {
    // With root's rights the file would open despite mode 0, and the expected failure would not
    // occur.
    if (geteuid() == 0) QSKIP("root reads every file whatever its permissions");
    const QString path = Write("secret.xml", "<R/>");
    QVERIFY(::chmod(path.toUtf8().constData(), 0) == 0);
    TraceCapture traces;
    BoxCapture boxes;
    Choose(IDC_SELECT_FILE1, path.toStdString());
    QCOMPARE(boxes.boxes.size(), size_t(1));
    QCOMPARE(boxes.boxes[0].text, std::string("CAN'T OPEN FILE"));
    QVERIFY(traces.Has("CreateFile fail 13\r\n"));
  }

  // Cancel writes only its trace; a choice labels the slot and shows Send; a second choice
  // replaces the first; the same file may fill two slots.
  void requestSlots() {
    TraceCapture traces;
    BoxCapture boxes;
    // An empty path makes the hook answer Cancelled with error code 0, which is the 0 in the
    // trace.
    Choose(IDC_SELECT_FILE1 + 3, "");
    QVERIFY(traces.Has("GetOpenFileName fail: 0\r\n"));
    QVERIFY(!appState.requestPath[3]);
    QVERIFY(!IsControlShown(IDC_SEND1 + 3));

    const QString first = Write("Заявка & ответ.xml", "<R/>");
    Choose(IDC_SELECT_FILE1 + 3, first.toStdString());
    QCOMPARE(QString::fromUtf8(appState.requestPath[3]), first);
    // In a Qt button text a single & marks the shortcut key, so a literal one has to be doubled.
    // The test folds the pair back before comparing with the file name.
    QCOMPARE(CaptionOf(IDC_SELECT_FILE1 + 3).replace("&&", "&"), QString("Заявка & ответ.xml"));
    QVERIFY(IsControlShown(IDC_SEND1 + 3));
    QCOMPARE(dialogs.back().filters.size(), size_t(2));
    QCOMPARE(std::string(dialogs.back().filters[0].pattern), std::string("*.xml"));
    QCOMPARE(std::string(dialogs.back().filters[1].pattern), std::string("*.*"));
    QCOMPARE(std::string(dialogs.back().defaultExtension), std::string("xml"));
    QVERIFY(!dialogs.back().save);

    const QString second = Write("second.xml", "<R/>");
    Choose(IDC_SELECT_FILE1 + 3, second.toStdString());
    QCOMPARE(QString(appState.requestPath[3]), second);
    QCOMPARE(CaptionOf(IDC_SELECT_FILE1 + 3), QString("second.xml"));
    QVERIFY(IsControlShown(IDC_SEND1 + 3));

    // A failed choice leaves everything as it was.
    Choose(IDC_SELECT_FILE1 + 3, dir.filePath("missing.xml").toStdString());
    QCOMPARE(QString(appState.requestPath[3]), second);
    QCOMPARE(CaptionOf(IDC_SELECT_FILE1 + 3), QString("second.xml"));
    QVERIFY(IsControlShown(IDC_SEND1 + 3));

    Choose(IDC_SELECT_FILE1 + 7, second.toStdString());
    QCOMPARE(QString(appState.requestPath[7]), second);
    // These are char pointers, so this compares addresses: both slots name the same file, but each
    // must have a string of its own.
    QVERIFY(appState.requestPath[7] != appState.requestPath[3]);
    // The capture spans the whole test, so this also proves that the cancelled dialog and the
    // successful choices showed no box.
    QVERIFY(boxes.boxes.size() == 1);  // only the missing file's
  }

  void credentialSlots_data() {
    QTest::addColumn<int>("button");
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<QString>("description");
    QTest::addColumn<QString>("extension");
    QTest::newRow("private key") << IDC_SELECT_KEY << "*.pem" << "PEM files" << "pem";
    QTest::newRow("own certificate") << IDC_SELECT_CERT << "*.crt" << "CRT files" << "crt";
    QTest::newRow("CA certificate") << IDC_SELECT_CA << "*.crt" << "CRT files" << "crt";
  }
  void credentialSlots() {
    QFETCH(int, button);
    QFETCH(QString, pattern);
    QFETCH(QString, description);
    QFETCH(QString, extension);
    // The content is just an opening marker and no usable key or certificate, so the test expects
    // the choice to be stored without the content being judged.
    const QString path = Write("credential." + extension, "-----BEGIN-----");
    Choose(button, path.toStdString());
    QCOMPARE(dialogs.size(), size_t(1));
    QCOMPARE(QString(dialogs[0].filters[0].pattern), pattern);
    QCOMPARE(QString(dialogs[0].filters[0].description), description);
    QCOMPARE(QString(dialogs[0].filters[1].description), QString("All files"));
    QCOMPARE(QString(dialogs[0].defaultExtension), extension);
    // Picks the appState field that belongs to the pressed button, so a path stored under the
    // wrong credential fails the comparison.
    char* stored = button == IDC_SELECT_KEY ? appState.keyPath
                   : button == IDC_SELECT_CERT ? appState.certPath : appState.caPath;
    QCOMPARE(QString(stored), path);
    QCOMPARE(CaptionOf(button), "credential." + extension);
  }

  // Paths up to 16383 bytes work, in a slot and when sent; one byte more is the dialog's failure.
  void longPaths() {
    // Linux refuses a single path argument of more than 4096 bytes, so the tree is built one level
    // at a time, relative to a descriptor of the folder above. O_PATH is enough for that, as the
    // folders are not read.
    std::string path = dir.path().toStdString();
    int folder = open(path.c_str(), O_PATH | O_DIRECTORY);
    const std::string part(200, 'd');
    // The 20 reserves room for a file name. The loop stops with the path between 16162 and 16362
    // bytes long, which leaves a final name of 220 down to 20 bytes, within the usual limit of
    // 255.
    while (path.size() + part.size() + 1 + 20 < 16383) {
      QVERIFY(mkdirat(folder, part.c_str(), 0700) == 0);
      int next = openat(folder, part.c_str(), O_PATH | O_DIRECTORY);
      close(folder);
      folder = next;
      path += "/" + part;
    }
    // Subtracting 1 for the slash and 4 for ".xml" makes the full path exactly 16383 bytes.
    const std::string name = std::string(16383 - path.size() - 1 - 4, 'n') + ".xml";
    int fd = openat(folder, name.c_str(), O_WRONLY | O_CREAT, 0600);
    QVERIFY(fd >= 0);
    const std::string request = "<?xml version=\"1.0\"?>\n<REQUEST>\n<TD/>\n</REQUEST>";
    QVERIFY(write(fd, request.data(), request.size()) == ssize_t(request.size()));
    close(fd);
    close(folder);
    path += "/" + name;
    QCOMPARE(path.size(), size_t(16383));
    BoxCapture boxes;
    Choose(IDC_SELECT_FILE1, path);
    QVERIFY(boxes.boxes.empty());
    QCOMPARE(std::string(appState.requestPath[0]), path);
    int listener = -1;
    int device = Connect(&listener);
    Command(IDC_SEND1);
    QVERIFY(loopback::Receive(device, 500).find("<TD>") != std::string::npos);
    close(device);
    close(listener);

    TraceCapture traces;
    // The path is now 16384 bytes. No such file exists, but the expected trace is that of the
    // dialog and not of opening a file, so the length must be caught first.
    Choose(IDC_SELECT_FILE1 + 1, path + "x");
    QVERIFY(traces.Has("GetOpenFileName fail: 12291\r\n"));
    // Only the top folder is named here, with a path short enough for one call; RemoveTree
    // descends from there.
    RemoveTree(AT_FDCWD, (dir.path() + "/" + QString::fromStdString(part)).toStdString());
  }

  // Without a worker the request is still built and "Connection not open!" is the only box;
  // with a server still waiting nothing is sent or shown.
  void sendingWithoutConnection() {
    Choose(IDC_SELECT_FILE1, Write("alone.xml", "<?xml version=\"1.0\"?>\n<REQUEST>\n<TD/>\n</REQUEST>").toStdString());
    {
      // The inner block ends this capture before the server case starts, so the later check for no
      // boxes begins from an empty list.
      BoxCapture boxes;
      Command(IDC_SEND1);
      QCOMPARE(boxes.boxes.size(), size_t(1));
      QCOMPARE(boxes.boxes[0].text, std::string("Connection not open!"));
    }
    SetControlText(IDC_PORT, std::to_string(loopback::FreePort()).c_str());
    SetCheckState(IDC_SERVER, 1);
    Command(IDC_START);
    // Stop appears although nobody has connected to the port, which gives the state wanted here: a
    // server that is running but has no device yet.
    QTRY_VERIFY(IsControlShown(IDC_STOP));
    BoxCapture boxes;
    TraceCapture traces;
    Command(IDC_SEND1);
    QVERIFY(boxes.boxes.empty());
    QVERIFY(traces.Lines().empty());
    SetCheckState(IDC_SERVER, 0);
  }
};

KORRIN_TEST_MAIN(RequestsTest)
#include "test_requests.moc"
