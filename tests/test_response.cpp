// test_response.cpp -- received documents in the pane, their display conversion, and Save.
#include "platform/qt/text_pane.h"
#include <QTemporaryDir>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "app/app_state.h"
#include "app/main_window.h"
#include "app/startup.h"
#include "platform/qt/window_qt.h"
#include "requests/response.h"
#include "console_fixture.h"
#include "fault_fixture.h"

namespace {

QByteArray ReadAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// Hands a message to InterpretXML as the worker does, under the lock.
void Receive(const QByteArray& message) {
  std::lock_guard<std::mutex> hold(connLock);
  InterpretXML(message.constData());
}

}  // namespace

class ResponseTest : public QObject {
  Q_OBJECT

  WindowHandle window = nullptr;
  QTemporaryDir dir;

  // Presses Save with the dialog answered by the given path (empty: cancelled).
  void Save(const QString& path) {
    SetFileDialogHook([path](const FileDialogSpec& spec) -> FileDialogAnswer {
      if (!spec.save || std::string(spec.defaultExtension) != "xml")
        return {FileDialogOutcome::Failed, {}, 1};
      return path.isEmpty() ? FileDialogAnswer{FileDialogOutcome::Cancelled, {}, 0}
                            : FileDialogAnswer{FileDialogOutcome::Chosen, path.toStdString(), 0};
    });
    MainDlgProc(window, WM_COMMAND, IDC_SAVE, 0);
    SetFileDialogHook({});
  }

 private slots:
  void initTestCase() { StartupConsole(); }
  void cleanupTestCase() { ShutdownConsole(); }
  void init() {
    window = OpenConsole();
    QVERIFY(window);
  }
  void cleanup() { CloseConsole(window); }

  void documentIsShownReindented() {
    Receive("<?xml version=\"1.0\"?><R><A>one   two</A><B/></R>");
    // A line break before every opening tag and after every closing tag; words keep one blank.
    // An empty element has no closing tag of its own.
    QCOMPARE(PaneText(), std::string("<?xml version=\"1.0\"?>\n<R>\n<A>one two</A>\n\n<B /></R>\n"));
    char raw[256];
    GetControlText(IDC_RESPONSE, raw, sizeof raw);
    QVERIFY(std::string(raw).starts_with("<?xml version=\"1.0\"?>\r\n<R>"));
  }

  void messagesThatDoNotParse_data() {
    QTest::addColumn<QByteArray>("message");
    QTest::newRow("empty text") << QByteArray("");
    QTest::newRow("leading blank") << QByteArray(" <R/>");
    QTest::newRow("not XML") << QByteArray("hello");
    QTest::newRow("unclosed") << QByteArray("<R><A>");
    QTest::newRow("invalid UTF-8 would be cut") << QByteArray("<R>a\xFF" "b</R>");
    QTest::newRow("overlong UTF-8") << QByteArray("<R>\xC0\xAF</R>");
    // Mini-XML reports these and still returns a tree: the text would lose its content.
    QTest::newRow("control character") << QByteArray("<R>a\x01" "b</R>");
    // Mini-XML's own parse of these loses memory; the sanitizer build sees it.
    QTest::newRow("first element's attributes cut off") << QByteArray("<R a=\"1\" b");
    QTest::newRow("instruction after the root cut off") << QByteArray("<R/><?x");
    QTest::newRow("a second root") << QByteArray("<R/><S/>");
  }
  // A message that does not parse leaves the earlier document in the pane and for Save.
  void messagesThatDoNotParse() {
    QFETCH(QByteArray, message);
    Receive("<GOOD>1</GOOD>");
    TraceCapture trace;
    Receive(message);
    QVERIFY(trace.Has("InterpretXML mxmlLoadString fail\r\n"));
    QCOMPARE(PaneText(), std::string("<GOOD>1</GOOD>\n"));
    const QString path = dir.filePath("kept.xml");
    Save(path);
    QCOMPARE(ReadAll(path), QByteArray("<GOOD>1</GOOD>\r\n"));
  }

  // The text shown of a document is as long as the document, which comes from the wire: when no
  // memory can be had for it, it is traced and the pane shows no document (not the one before
  // it, which Save would not write); the document is kept for Save, and the next one shows.
  void documentThatFindsNoMemoryIsNotShown() {
    KORRIN_NEEDS_FAULTS();
    Receive("<GOOD>1</GOOD>");
    // Longer than any text shown so far, so that showing it takes more memory.
    const QByteArray large = "<LARGE>" + QByteArray(1 << 20, 'a') + "</LARGE>";
    TraceCapture trace;
    {
      FailPoint noMemory("buffer/document");
      Receive(large);
      QCOMPARE(FailPoint::Passes(), 1);
    }
    const std::string saved = large.toStdString() + "\r\n";
    char line[96];
    std::snprintf(line, sizeof line, "InterpretXML: no memory to show a document of %zu bytes\r\n", saved.size());
    QVERIFY(trace.Has(line));
    QCOMPARE(PaneText(), std::string());
    const QString path = dir.filePath("large.xml");
    Save(path);
    QCOMPARE(ReadAll(path).toStdString(), saved);
    Receive(large);
    QCOMPARE(PaneText(), large.toStdString() + "\n");
  }

  void byteOrderMarkIsFine() {
    Receive("\xEF\xBB\xBF<R/>");
    QCOMPARE(PaneText(), std::string("<R />\n"));
  }

  void saveBeforeAnyDocument() {
    BoxCapture boxes;
    Save(dir.filePath("none.xml"));
    QCOMPARE(boxes.boxes.size(), size_t(1));
    QCOMPARE(boxes.boxes[0].text, std::string("NO DATA TO SAVE"));
    QCOMPARE(boxes.boxes[0].caption, std::string("ERROR"));
    QVERIFY(!QFile::exists(dir.filePath("none.xml")));
  }

  // Clear empties the pane only; Save still writes the document, as UTF-8, whole.
  void clearThenSaveWritesTheDocument() {
    Receive("<R>Привет €</R>");
    MainDlgProc(window, WM_COMMAND, IDC_CLEAR, 0);
    QCOMPARE(PaneText(), std::string());
    const QString path = dir.filePath("answer");
    BoxCapture boxes;
    Save(path);
    QVERIFY(boxes.boxes.empty());
    QCOMPARE(ReadAll(path + ".xml"), QByteArray("<R>Привет €</R>\r\n"));
  }

  void cancelledSaveWritesNothing() {
    Receive("<R/>");
    BoxCapture boxes;
    Save(QString());
    QVERIFY(boxes.boxes.empty());
  }

  // Saving over a file replaces its contents: its permissions and links stay.
  void saveReplacesInPlace() {
    Receive("<NEW/>");
    const QString target = dir.filePath("target.xml"), link = dir.filePath("link.xml");
    QFile old(target);
    QVERIFY(old.open(QIODevice::WriteOnly));
    old.write(QByteArray(5000, 'o'));
    old.close();
    QVERIFY(::chmod(target.toUtf8().constData(), 0600) == 0);
    QVERIFY(QFile::link(target, link));
    Save(link);
    QCOMPARE(ReadAll(target), QByteArray("<NEW />\n"));  // Mini-XML ends the last line
    QVERIFY(QFileInfo(link).isSymLink());
    struct stat st {};
    QVERIFY(::stat(target.toUtf8().constData(), &st) == 0);
    QCOMPARE(st.st_mode & 0777, 0600u);
  }

  // A document larger than the room left on the disk: the old file stays byte for byte, no
  // temporary file is left beside it, and the box says the write failed. Runs on a tmpfs of
  // 64 KiB, which only root can mount.
  void saveOnAFullDiskKeepsTheOldFile() {
    if (::geteuid() != 0) QSKIP("mounting a small tmpfs needs root");
    const QString small = dir.filePath("small");
    QVERIFY(QDir().mkpath(small));
    ::unshare(CLONE_NEWNS);  // where allowed, the mount is seen by this process alone
    ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    if (::mount("tmpfs", small.toUtf8().constData(), "tmpfs", 0, "size=64k") != 0)
      QSKIP(qPrintable(QString("cannot mount a tmpfs: ") + std::strerror(errno)));
    struct Unmount {
      QString at;
      ~Unmount() { ::umount2(at.toUtf8().constData(), MNT_DETACH); }
    } unmount{small};

    const QString target = small + "/answer.xml";
    QByteArray old(20 * 1024, 'o');
    old.replace(0, 7, "<OLD/>\n");
    {
      QFile f(target);
      QVERIFY(f.open(QIODevice::WriteOnly));
      QCOMPARE(f.write(old), qint64(old.size()));
    }
    Receive("<R>" + QByteArray(60 * 1024, 'x') + "</R>");
    BoxCapture boxes;
    Save(target);
    QCOMPARE(boxes.boxes.size(), size_t(1));
    QCOMPARE(boxes.boxes[0].text, std::string("WRITE FILE FAIL"));
    QVERIFY(boxes.boxes[0].icon == BoxIcon::Warning);
    QCOMPARE(ReadAll(target), old);
    QCOMPARE(QDir(small).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{"answer.xml"});

    // With room enough, the same Save replaces it.
    Receive("<R>small</R>");
    boxes.boxes.clear();
    Save(target);
    QVERIFY(boxes.boxes.empty());
    QCOMPARE(ReadAll(target), QByteArray("<R>small</R>\r\n"));
  }

  // A file that may not be written, or a folder, is not replaced: the box says so and the file
  // stays as it was.
  void saveRefusesWhatItMayNotReplace() {
    Receive("<R/>");
    const QString folder = dir.filePath("a-folder.xml");
    QVERIFY(QDir().mkpath(folder));
    TraceCapture trace;
    BoxCapture boxes;
    Save(folder);
    QCOMPARE(boxes.boxes.size(), size_t(1));
    QCOMPARE(boxes.boxes[0].text, std::string("CAN'T OPEN FILE"));
    QVERIFY(trace.Has("CreateFile fail " + std::to_string(EISDIR) + "\r\n"));
    QVERIFY(QFileInfo(folder).isDir());
  }

  void saveWhereNoFileCanBeMade() {
    Receive("<R/>");
    TraceCapture trace;
    BoxCapture boxes;
    Save(dir.filePath("no-such-folder/answer.xml"));
    QCOMPARE(boxes.boxes.size(), size_t(1));
    QCOMPARE(boxes.boxes[0].text, std::string("CAN'T OPEN FILE"));
    QVERIFY(boxes.boxes[0].icon == BoxIcon::Error);
    QVERIFY(trace.Has("CreateFile fail 2\r\n"));
  }

  void display_data() {
    QTest::addColumn<QByteArray>("utf8");
    QTest::addColumn<QByteArray>("shown");
    QTest::newRow("ASCII") << QByteArray("<A>1</A>") << QByteArray("<A>1</A>");
    QTest::newRow("Cyrillic А..я") << QByteArray("Ая") << QByteArray("\xC0\xFF");
    QTest::newRow("Ё and ё through the table") << QByteArray("Ёё") << QByteArray("\xA8\xB8");
    QTest::newRow("Ђ and Ѓ") << QByteArray("ЂЃ") << QByteArray("\x80\x81");
    QTest::newRow("Latin-1 keeps its value") << QByteArray("À©") << QByteArray("\xC0\xA9");
    QTest::newRow("three-byte forms are left out") << QByteArray("a№b€c") << QByteArray("abc");
    QTest::newRow("four-byte form left out") << QByteArray("a\xF0\x9F\x98\x80" "b") << QByteArray("ab");
    QTest::newRow("unmapped two-byte shows ?") << QByteArray("aαb") << QByteArray("a?b");
    QTest::newRow("lead at the end stops") << QByteArray("a\xD0") << QByteArray("a");
    QTest::newRow("cut three-byte form stops") << QByteArray("a\xE2\x84") << QByteArray("a");
    QTest::newRow("stray continuation skips two") << QByteArray("a\xA0xb") << QByteArray("ab");
  }
  void display() {
    QFETCH(QByteArray, utf8);
    QFETCH(QByteArray, shown);
    std::vector<char> out(size_t(utf8.size()) + 1, 'z');
    Utf8ToCp1251(utf8.constData(), out.data());
    QCOMPARE(QByteArray(out.data()), shown);
    QVERIFY(std::strlen(out.data()) <= size_t(utf8.size()));
  }
};

KORRIN_TEST_MAIN(ResponseTest)
#include "test_response.moc"
