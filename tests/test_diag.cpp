// test_diag.cpp -- trace lines and the TLS error report.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <fcntl.h>
#include <unistd.h>

#include <QTemporaryFile>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "app/diag.h"
#include "platform/trace_queue.h"
#include "test_support.h"

namespace {

// Queues an error on this thread's TLS error queue and returns its code.
unsigned long QueueSslError(int reason) {
  ERR_raise(ERR_LIB_SSL, reason);
  return ERR_peek_last_error();
}

std::string ErrorLine(unsigned long code) {
  char line[256];
  ERR_error_string_n(code, line, sizeof line);
  return line;
}

}  // namespace

class DiagTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() { OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS, nullptr); }
  void init() { ERR_clear_error(); }

  void traceIsCutAt1023() {
    TraceCapture trace;
    std::string longText(2000, 'a');
    DebugTrace("%s: %s\r\n", "Op", longText.c_str());
    auto lines = trace.Lines();
    QCOMPARE(lines.size(), size_t(1));
    QCOMPARE(lines[0].size(), size_t(1023));
    QVERIFY(lines[0].starts_with("Op: aaa"));
  }

  void traceFormatsLikePrintf() {
    TraceCapture trace;
    DebugTrace("%s: WaitForSingleObject %i\r\n", "OpenConnect", 258);
    DebugTrace("Bad size %i %i\r\n", static_cast<int>(0xFFFFFFFFu), 0);
    QVERIFY(trace.Has("OpenConnect: WaitForSingleObject 258\r\n"));
    QVERIFY(trace.Has("Bad size -1 0\r\n"));
  }

  // Lines written by several threads at once reach standard error whole, one after another.
  void linesFromThreadsNeverMix() {
    QTemporaryFile file;
    QVERIFY(file.open());
    int saved = ::dup(STDERR_FILENO);
    QVERIFY(::dup2(file.handle(), STDERR_FILENO) >= 0);
    std::vector<std::thread> writers;
    for (char c = 'a'; c < 'e'; ++c)
      writers.emplace_back([c] {
        std::string body(1000, c);
        for (int i = 0; i < 200; ++i) DebugTrace("%c%s\r\n", c, body.c_str());
      });
    for (auto& t : writers) t.join();
    QVERIFY(TraceFlush(5000));
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    file.seek(0);
    const QList<QByteArray> lines = file.readAll().split('\n');
    int count = 0;
    for (const QByteArray& line : lines) {
      if (line.isEmpty()) continue;
      ++count;
      QCOMPARE(line.size(), 1002);  // 1001 letters and the '\r'
      QCOMPARE(line.count(line[0]), 1001);
    }
    QCOMPARE(count, 800);
  }

  // Standard error on a pipe that nobody reads: tracing goes on without waiting, the lines that
  // find no room are dropped and counted, and once the pipe is read the lines come whole, in
  // order, with "trace: N lines dropped" exactly where N lines are missing.
  void traceNeverWaitsForItsReader() {
    int pipeEnds[2];
    QVERIFY(::pipe(pipeEnds) == 0);
    ::fcntl(pipeEnds[1], F_SETPIPE_SZ, 4096);  // full after a few lines
    int saved = ::dup(STDERR_FILENO);
    QVERIFY(::dup2(pipeEnds[1], STDERR_FILENO) >= 0);
    ::close(pipeEnds[1]);

    // 2.4 MB of lines: more than the pipe and the trace's queue together.
    constexpr int kLines = 20000;
    const std::string padding(100, 'p');
    std::atomic<bool> flooded{false};
    std::thread tracer([&] {
      for (int i = 0; i < kLines; ++i) DebugTrace("line %06d %s\r\n", i, padding.c_str());
      flooded = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!flooded && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const bool tracedWithoutWaiting = flooded;

    // Now the reader comes.
    std::string read;
    std::thread reader([&] {
      char chunk[65536];
      for (ssize_t n; (n = ::read(pipeEnds[0], chunk, sizeof chunk)) != 0;)
        if (n > 0) read.append(chunk, static_cast<size_t>(n));
        else if (errno != EINTR) break;
    });
    tracer.join();
    const bool flushed = TraceFlush(5000);
    ::dup2(saved, STDERR_FILENO);  // the pipe's last writer goes: the reader sees its end
    ::close(saved);
    reader.join();
    ::close(pipeEnds[0]);
    QVERIFY2(tracedWithoutWaiting, "tracing waited for the pipe's reader");
    QVERIFY(flushed);

    int expected = 0, written = 0;
    long long dropped = 0;
    size_t at = 0;
    while (at < read.size()) {
      const size_t end = read.find("\r\n", at);
      QVERIFY2(end != std::string::npos, "the last line is whole");
      const std::string line = read.substr(at, end - at);
      at = end + 2;
      int index = -1;
      long long missing = 0;
      char pad[128];
      if (std::sscanf(line.c_str(), "trace: %lld lines dropped", &missing) == 1 &&
          line == "trace: " + std::to_string(missing) + " lines dropped") {
        QVERIFY(missing > 0);
        expected += static_cast<int>(missing);  // the lines it stands for are the next indices
        dropped += missing;
        continue;
      }
      QVERIFY2(std::sscanf(line.c_str(), "line %d %127s", &index, pad) == 2 && pad == padding,
               line.c_str());
      QCOMPARE(index, expected);  // in order, and nothing lost without a word
      ++expected;
      ++written;
    }
    QCOMPARE(expected, kLines);
    QVERIFY(dropped > 0);
    QVERIFY(written > 1000);  // the queue's megabyte reached the reader
  }

  // A text larger than the whole queue never fits: it is counted at once, and the sink hears of
  // it even when nothing follows; the next text that fits comes after the count.
  void textLargerThanTheQueueIsCounted() {
    std::mutex lock;
    std::vector<std::string> written;
    {
      TraceQueue queue(64, [&](std::string_view text) {
        std::lock_guard<std::mutex> hold(lock);
        written.emplace_back(text);
      });
      queue.Push(std::string(65, 'x'));
      QVERIFY(queue.Flush(5000));
      queue.Push("after\r\n");
      QVERIFY(queue.Flush(5000));
    }
    QCOMPARE(written, (std::vector<std::string>{"trace: 1 lines dropped\r\n", "after\r\n"}));
  }

  void rawTextIsWholeAndUncut() {
    TraceCapture trace;
    std::string pem(5000, 'P');
    TraceRaw(pem.data(), pem.size());
    QVERIFY(trace.Lines().empty());
  }

  void sslReport_data() {
    QTest::addColumn<int>("codes");
    QTest::newRow("no code queued") << 0;
    QTest::newRow("two codes, oldest first") << 2;
  }
  void sslReport() {
    QFETCH(int, codes);
    std::vector<unsigned long> queued;
    for (int i = 0; i < codes; ++i)
      queued.push_back(QueueSslError(i == 0 ? SSL_R_NO_PROTOCOLS_AVAILABLE : SSL_R_BAD_LENGTH));
    TraceCapture trace;
    BoxCapture boxes;
    ShowSslError("SSL ERROR", "SSL_new error");
    std::string expected = "SSL_new error\r\n";
    for (unsigned long code : queued) expected += ErrorLine(code) + "\r\n";
    QCOMPARE(boxes.boxes.size(), size_t(1));
    QCOMPARE(boxes.boxes[0].caption, std::string("SSL ERROR"));
    QCOMPARE(boxes.boxes[0].text, expected);
    QVERIFY(boxes.boxes[0].icon == BoxIcon::Error);
    QVERIFY(trace.Has(expected));
    QCOMPARE(ERR_peek_error(), 0ul);
  }

  // Lines that would pass 4096 bytes are dropped, yet every code leaves the queue; the trace is
  // cut at 1023 characters while the box shows the whole report.
  void sslReportDropsWhatDoesNotFit() {
    std::string text(4000, 't');
    unsigned long first = QueueSslError(SSL_R_BAD_LENGTH);
    for (int i = 0; i < 9; ++i) QueueSslError(SSL_R_NO_PROTOCOLS_AVAILABLE);
    TraceCapture trace;
    BoxCapture boxes;
    ShowSslError("SSL ERROR", text.c_str());
    QCOMPARE(boxes.boxes.size(), size_t(1));
    const std::string& shown = boxes.boxes[0].text;
    QVERIFY(shown.size() < 4096);
    QVERIFY(shown.starts_with(text + "\r\n" + ErrorLine(first) + "\r\n"));
    QVERIFY(shown.ends_with("\r\n"));
    size_t lines = 0;
    for (size_t p = shown.find("\r\n"); p != std::string::npos; p = shown.find("\r\n", p + 2)) ++lines;
    QVERIFY(lines >= 2 && lines < 11);  // some of the ten code lines were dropped
    QCOMPARE(ERR_peek_error(), 0ul);
    QCOMPARE(trace.Lines().size(), size_t(1));
    QCOMPARE(trace.Lines()[0].size(), size_t(1023));
  }

  // Raised by another thread, the report comes from that thread's queue and its box is shown
  // by the window thread without the raising thread waiting.
  void sslReportFromAnotherThread() {
    TraceCapture trace;
    BoxCapture boxes;
    QueueSslError(SSL_R_BAD_LENGTH);  // the window thread's queue: must stay untouched
    std::string expected;
    std::thread worker([&] {
      unsigned long code = QueueSslError(SSL_R_NO_PROTOCOLS_AVAILABLE);
      expected = "SSL_accept error\r\n" + ErrorLine(code) + "\r\n";
      ShowSslError("SSL ERROR", "SSL_accept error");
    });
    worker.join();
    QVERIFY(boxes.boxes.empty());
    QTRY_COMPARE(boxes.boxes.size(), size_t(1));
    QCOMPARE(boxes.boxes[0].text, expected);
    QVERIFY(boxes.boxes[0].fromOtherThread);
    QVERIFY(ERR_peek_error() != 0);
  }
};

KORRIN_TEST_MAIN(DiagTest)
#include "test_diag.moc"
