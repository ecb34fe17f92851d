// test_process.cpp -- child processes: their exit statuses, their output files, a wait for any
// of several, a bounded wait, Ctrl+C passed on, and the end by kill.
#include <QTemporaryDir>
#include <QtTest>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process.h"

namespace {

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

ProcessHandle Shell(const std::string& script, const ProcessOptions& options = {}) {
  std::string error;
  ProcessHandle p = ProcessStart("/bin/sh", {"-c", script}, options, &error);
  if (p == kNoProcess) qWarning("cannot start /bin/sh: %s", error.c_str());
  return p;
}

// Waits for the one process, within a bound far beyond what it needs.
int StatusOf(ProcessHandle p) {
  int status = -1;
  return ProcessWaitAny({p}, 20000, &status) == 0 ? status : -1;
}

}  // namespace

class ProcessTest : public QObject {
  Q_OBJECT

 private slots:
  void exitStatuses_data() {
    QTest::addColumn<QString>("script");
    QTest::addColumn<int>("status");
    QTest::newRow("success") << "exit 0" << 0;
    QTest::newRow("failure") << "exit 4" << 4;
    QTest::newRow("ended by a signal") << "kill -TERM $$" << 128 + 15;
  }
  void exitStatuses() {
    QFETCH(QString, script);
    QFETCH(int, status);
    ProcessHandle p = Shell(script.toStdString());
    QVERIFY(p != kNoProcess);
    QCOMPARE(StatusOf(p), status);
    ProcessClose(p);
  }

  // Standard output and error go to their own files; standard input is empty.
  void outputFiles() {
    QTemporaryDir dir;
    ProcessOptions options;
    options.stdoutPath = dir.filePath("out.txt").toStdString();
    options.stderrPath = dir.filePath("err.txt").toStdString();
    ProcessHandle p = Shell("echo out; echo err >&2; cat; echo \"[$1]\"", options);
    QVERIFY(p != kNoProcess);
    QCOMPARE(StatusOf(p), 0);
    ProcessClose(p);
    QCOMPARE(Slurp(options.stdoutPath), std::string("out\n[]\n"));
    QCOMPARE(Slurp(options.stderrPath), std::string("err\n"));
  }

  // Arguments arrive as given, blanks and quotes included.
  void arguments() {
    QTemporaryDir dir;
    ProcessOptions options;
    options.stdoutPath = dir.filePath("out.txt").toStdString();
    std::string error;
    ProcessHandle p = ProcessStart("/bin/sh", {"-c", "printf '<%s>' \"$@\"", "sh", "a b", "\"q\"", ""}, options, &error);
    QVERIFY(p != kNoProcess);
    QCOMPARE(StatusOf(p), 0);
    ProcessClose(p);
    QCOMPARE(Slurp(options.stdoutPath), std::string("<a b><\"q\"><>"));
  }

  void programThatDoesNotExist() {
    std::string error;
    QCOMPARE(ProcessStart("/nonexistent/program", {}, {}, &error), kNoProcess);
    QVERIFY(!error.empty());
  }

  // The wait names the one that ended, each once; a wait on those still running runs out.
  void waitForAny() {
    ProcessHandle slow = Shell("exec sleep 60");
    ProcessHandle quick = Shell("exit 7");
    QVERIFY(slow != kNoProcess && quick != kNoProcess);
    std::vector<ProcessHandle> both{slow, quick};
    int status = -1;
    QCOMPARE(ProcessWaitAny(both, 20000, &status), 1);
    QCOMPARE(status, 7);
    QCOMPARE(ProcessWaitAny(both, 100, &status), -1);
    ProcessKill(slow);
    QCOMPARE(ProcessWaitAny(both, 20000, &status), 0);
    QCOMPARE(status, 128 + 9);
    ProcessClose(slow);
    ProcessClose(quick);
  }

  // Ctrl+C reaches the child, which may end as it likes.
  void interrupt() {
    QTemporaryDir dir;
    ProcessOptions options;
    options.stdoutPath = dir.filePath("out.txt").toStdString();
    ProcessHandle p = Shell("trap 'echo interrupted; exit 130' INT; echo ready; while :; do sleep 0.05; done", options);
    QVERIFY(p != kNoProcess);
    QTRY_COMPARE_WITH_TIMEOUT(Slurp(options.stdoutPath), std::string("ready\n"), 20000);
    ProcessInterrupt(p);
    QCOMPARE(StatusOf(p), 130);
    ProcessClose(p);
    QCOMPARE(Slurp(options.stdoutPath), std::string("ready\ninterrupted\n"));
  }

  // Closing a process that still runs ends it first.
  void closeEndsARunningProcess() {
    ProcessHandle p = Shell("exec sleep 60");
    QVERIFY(p != kNoProcess);
    const auto start = std::chrono::steady_clock::now();
    ProcessClose(p);
    QVERIFY(std::chrono::steady_clock::now() - start < std::chrono::seconds(10));
  }

  void thisProgram() { QVERIFY(QString::fromStdString(ThisProgramPath()).endsWith("/test_process")); }
};

QTEST_GUILESS_MAIN(ProcessTest)
#include "test_process.moc"
