// test_long_send.cpp -- sends that take long: slow readers, devices that talk while they listen,
// stalls, Stop in the middle, messages queued behind each other, and messages too large to send.
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>

#include <fcntl.h>

#include <atomic>
#include <thread>

#include "app/app_state.h"
#include "app/main_window.h"
#include "app/startup.h"
#include "connection/send.h"
#include "connection/worker.h"
#include "console_fixture.h"
#include "loopback.h"
#include "requests/dispatch.h"

namespace {

constexpr size_t kLongMessage = 16u << 20;  // 16 MiB, zero byte included

// A bound on the window's longest turn that proves it never waited for the socket, which takes
// seconds in these cases; the figure itself is measured by bench_long_send.
constexpr qint64 kNeverWaited = kSendTimeLimitMs / 2;

std::string Msg(const std::string& text) { return text + std::string(1, '\0'); }

// A message of the given length whose bytes tell their place, so that a lost, doubled or
// reordered piece shows.
std::string Numbered(size_t length, char tag) {
  std::string m(length, ' ');
  m[0] = '<';
  m[1] = tag;
  for (size_t i = 2; i + 1 < length; ++i) m[i] = static_cast<char>('a' + (i * 7 + tag) % 26);
  m[length - 2] = '>';
  m[length - 1] = '\0';
  return m;
}

// A copy taken with malloc, for SendDataTaking, which frees it.
char* MallocCopy(const std::string& bytes) {
  char* copy = static_cast<char*>(std::malloc(bytes.size()));
  std::memcpy(copy, bytes.data(), bytes.size());
  return copy;
}

// A device on a loopback connection, run by a thread of its own: it reads what the console sends
// at a set rate, answers every whole message it got, and in talking mode writes a status
// document before every read, blocking in its own write as simple firmware does.
class Device {
 public:
  struct Options {
    size_t bytesPerSecond = 0;  // 0: as fast as the socket gives
    size_t messages = 1;        // whole messages to take before it stops reading
    bool answer = true;         // "<ANSWER n/>" after each whole message
    bool talk = false;          // a status document before every read
    bool reads = true;          // false: never reads at all
  };

  Device(int socket, Options options) : socket_(socket), options_(options) {
    if (options_.talk) {
      // A small send buffer: the device's own write blocks as soon as the console stops reading.
      int size = 16384;
      setsockopt(socket_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    }
    thread_ = std::thread([this] { Run(); });
  }
  ~Device() { Join(); }
  void Join() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  std::atomic<bool> done{false};    // took all its messages
  std::atomic<size_t> got{0};       // bytes read so far
  std::atomic<int> statusSent{0};   // status documents written
  std::string received;             // read after done (or Join)
  double secondsToRead = 0;         // from the first byte to the last message's zero byte

 private:
  void Run() {
    if (!options_.reads) {
      while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return;
    }
    std::chrono::steady_clock::time_point first;
    size_t whole = 0;
    std::vector<char> buffer(65536);
    while (!stop_ && whole < options_.messages) {
      if (options_.talk) {
        const std::string status = Msg("<STATUS n=\"" + std::to_string(statusSent.load()) + "\">" +
                                       std::string(4000, 's') + "</STATUS>");
        if (!loopback::Send(socket_, status)) break;
        ++statusSent;
      }
      if (!loopback::Readable(socket_, 50)) continue;
      size_t want = buffer.size();
      if (options_.bytesPerSecond) {
        // Keep to the rate: read only what the time since the start allows.
        // Counted from the first byte: time spent before the send gives no credit.
        const double elapsed =
            got ? std::chrono::duration<double>(std::chrono::steady_clock::now() - first).count() : 0.05;
        const double allowed = elapsed * static_cast<double>(options_.bytesPerSecond) - static_cast<double>(got);
        if (allowed < 1) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
          continue;
        }
        want = std::min(want, static_cast<size_t>(allowed));
      }
      const ssize_t n = recv(socket_, buffer.data(), want, 0);
      if (n <= 0) break;
      if (got == 0) first = std::chrono::steady_clock::now();
      received.append(buffer.data(), static_cast<size_t>(n));
      got += static_cast<size_t>(n);
      for (ssize_t i = 0; i < n; ++i) {
        if (buffer[static_cast<size_t>(i)] != '\0') continue;
        ++whole;
        if (options_.answer) loopback::Send(socket_, Msg("<ANSWER n=\"" + std::to_string(whole) + "\"/>"));
      }
    }
    secondsToRead = std::chrono::duration<double>(std::chrono::steady_clock::now() - first).count();
    done = whole >= options_.messages;
  }

  int socket_;
  Options options_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The longest time the window thread's event loop went without a turn, while it lives.
class LoopGaps {
 public:
  LoopGaps() {
    clock_.start();
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      const qint64 now = clock_.elapsed();
      longest = std::max(longest, now - last_);
      last_ = now;
    });
    timer_.start(5);
  }
  qint64 longest = 0;

 private:
  QElapsedTimer clock_;
  QTimer timer_;
  qint64 last_ = 0;
};

bool NoPartialShutdownTraced(TraceCapture& trace) {
  return !trace.Has("SendData: connection shut down after a partial send\r\n");
}

}  // namespace

class LongSendTest : public QObject {
  Q_OBJECT

  WindowHandle window = nullptr;
  int listener = -1;
  int device = -1;

  // A client run connected to a fresh loopback device socket.
  void Connect() {
    uint16_t port = 0;
    listener = loopback::Listen(&port);
    PressStart(window, port, false);
    device = loopback::Accept(listener);
    QVERIFY(device >= 0);
    QTRY_VERIFY(IsRunning());
  }

 private slots:
  void initTestCase() { StartupConsole(); }
  void cleanupTestCase() { ShutdownConsole(); }
  void init() {
    window = OpenConsole();
    QVERIFY(window);
  }
  void cleanup() {
    CloseConsole(window);
    for (int* s : {&device, &listener})
      if (*s >= 0) close(*s), *s = -1;
  }

  // A device that reads about 2 MB a second takes 16 MiB in about eight seconds: the send keeps
  // moving, so it goes on past the time limit, arrives whole, and the answer reaches the pane;
  // the window's event loop keeps turning all along.
  void slowReaderGetsALongMessageWhole() {
    Connect();
    TraceCapture trace;
    BoxCapture boxes;
    Device reader(device, {2'000'000, 1, true, false, true});
    const std::string message = Numbered(kLongMessage, 'L');
    char* taken = MallocCopy(message);
    LoopGaps gaps;
    QCOMPARE(SendDataTaking(taken, message.size()), 0);
    QVERIFY(SendInProgress());
    QTRY_VERIFY_WITH_TIMEOUT(reader.done.load(), 30000);
    QTRY_COMPARE(PaneText(), std::string("<ANSWER n=\"1\" />\n"));
    reader.Join();
    QVERIFY(reader.received == message);
    QVERIFY(reader.secondsToRead > kSendTimeLimitMs / 1000.0);  // longer than the limit
    QVERIFY(boxes.boxes.empty());
    QVERIFY(!SendInProgress());
    QVERIFY(NoPartialShutdownTraced(trace));
    QVERIFY2(gaps.longest < kNeverWaited, qPrintable(QString::number(gaps.longest)));
    qInfo("16 MiB through a 2 MB/s reader in %.1f s (%.0f bytes a second); longest turn of the "
          "window's loop %lld ms", reader.secondsToRead, double(message.size()) / reader.secondsToRead,
          static_cast<long long>(gaps.longest));
  }

  // A device that writes its status and reads in one loop: the worker keeps reading while the
  // request goes out, so neither side blocks the other; the status documents reach the pane.
  void deviceThatTalksWhileItListens() {
    Connect();
    BoxCapture boxes;
    Device talker(device, {0, 1, false, true, true});
    const std::string message = Numbered(kLongMessage, 'T');
    QCOMPARE(SendData(message.data(), message.size()), 0);
    QTRY_VERIFY_WITH_TIMEOUT(talker.done.load(), 30000);
    talker.Join();
    QVERIFY(talker.received == message);
    QVERIFY(talker.statusSent.load() > 10);
    const std::string last = "<STATUS n=\"" + std::to_string(talker.statusSent.load() - 1) + "\">";
    QTRY_VERIFY(PaneText().starts_with(last));
    QVERIFY(boxes.boxes.empty());
  }

  // Two Sends back to back, the first still going out when the second is pressed: two whole
  // messages in order, each answered.
  void sendsQueueBehindEachOther() {
    Connect();
    BoxCapture boxes;
    Device reader(device, {8'000'000, 2, true, false, true});
    const std::string first = Numbered(kLongMessage, 'A'), second = Numbered(1u << 20, 'B');
    QCOMPARE(SendData(first.data(), first.size()), 0);
    QVERIFY(SendInProgress());
    QCOMPARE(SendData(second.data(), second.size()), 0);
    QTRY_VERIFY_WITH_TIMEOUT(reader.done.load(), 30000);
    reader.Join();
    QVERIFY(reader.received == first + second);
    QTRY_COMPARE(PaneText(), std::string("<ANSWER n=\"2\" />\n"));
    QVERIFY(boxes.boxes.empty());
  }

  // A device that stops reading for good: after the time limit without a byte taken, the stall
  // box with the time-out code, and the half-written connection is shut down.
  void stalledSendEndsInTheTimeOutBox() {
    Connect();
    TraceCapture trace;
    BoxCapture boxes;
    Device mute(device, {0, 1, false, false, false});
    const std::string message = Numbered(64u << 20, 'S');
    char* taken = MallocCopy(message);
    LoopGaps gaps;
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(SendDataTaking(taken, message.size()), 0);
    // The system may go on taking a little now and then while it packs the device's full
    // buffers: the limit counts from the last byte taken.
    QTRY_VERIFY_WITH_TIMEOUT(!boxes.boxes.empty(), kSendTimeLimitMs + 20000);
    QVERIFY2(clock.elapsed() >= kSendTimeLimitMs - 100, qPrintable(QString::number(clock.elapsed())));
    qInfo("the stall box after %lld ms", static_cast<long long>(clock.elapsed()));
    QCOMPARE(boxes.boxes.size(), size_t(1));
    QCOMPARE(boxes.boxes[0].text, std::string("Send error 110!"));
    QCOMPARE(boxes.boxes[0].caption, std::string("ERROR"));
    QVERIFY(trace.Has("send error 110\r\n"));
    QVERIFY(!NoPartialShutdownTraced(trace));
    QVERIFY(!SendInProgress());
    QVERIFY(loopback::SeesEnd(device, 5000));
    QVERIFY2(gaps.longest < kNeverWaited, qPrintable(QString::number(gaps.longest)));
    // The end that follows is the console's own, and the run stays until Stop.
    QTest::qWait(400);
    QVERIFY(!trace.Has("ConnectThreadProc: the device closed the connection\r\n"));
    QVERIFY(IsRunning());
  }

  void endedInTheMiddle_data() {
    QTest::addColumn<QString>("how");
    QTest::newRow("Stop") << "stop";
    QTest::newRow("closing the window") << "close";
  }
  // Stop or closing the window in the middle of a long send ends it within a second: the rest
  // and the message queued behind it are dropped, traced with how much went out, and the cut
  // connection is shut down.
  void endedInTheMiddle() {
    QFETCH(QString, how);
    Connect();
    TraceCapture trace;
    BoxCapture boxes;
    Device reader(device, {1'000'000, 2, false, false, true});
    const std::string message = Numbered(kLongMessage, 'M'), behind = Numbered(1000, 'N');
    QCOMPARE(SendData(message.data(), message.size()), 0);
    QCOMPARE(SendData(behind.data(), behind.size()), 0);
    QTRY_VERIFY(reader.got.load() > (1u << 20));
    QElapsedTimer clock;
    clock.start();
    if (how == "stop")
      MainDlgProc(window, WM_COMMAND, IDC_STOP, 0);
    else
      RequestClose(window);
    QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(appState.hConnectThread, kNoThread);
    QVERIFY(!SendInProgress());
    QVERIFY(!NoPartialShutdownTraced(trace));
    const std::string dropped = " of " + std::to_string(message.size()) + " bytes sent, the rest dropped\r\n";
    bool tracedCut = false;
    for (const auto& line : trace.Lines())
      tracedCut = tracedCut || (line.starts_with("SendData: ") && line.ends_with(dropped) &&
                                !line.starts_with("SendData: 0 of "));
    QVERIFY(tracedCut);
    QVERIFY(trace.Has("SendData: 0 of 1000 bytes sent, the rest dropped\r\n"));
    QVERIFY(boxes.boxes.empty());
    reader.Join();
    QVERIFY(reader.received.size() < message.size());
    QVERIFY(message.starts_with(reader.received));
    QVERIFY(loopback::SeesEnd(device, 2000));
  }

  // In the server role a new device replaces the one a send was going to: the send ends there,
  // and the next message goes whole to the new device.
  void newDeviceEndsTheSend() {
    const uint16_t port = loopback::FreePort();
    TraceCapture trace;
    BoxCapture boxes;
    PressStart(window, port, true);
    QTRY_VERIFY(IsRunning() && ServerListens());
    device = loopback::Connect(port);
    QVERIFY(device >= 0);
    QTRY_VERIFY(appState.connSocket != kNoSocket);
    Device slow(device, {500'000, 1, false, false, true});
    const std::string message = Numbered(kLongMessage, 'R');
    QCOMPARE(SendData(message.data(), message.size()), 0);
    QTRY_VERIFY(slow.got.load() > 0);
    int second = loopback::Connect(port);
    QVERIFY(second >= 0);
    QTRY_VERIFY_WITH_TIMEOUT(!SendInProgress(), 3000);
    bool traced = false;
    for (const auto& line : trace.Lines())
      traced = traced || line.ends_with(" of " + std::to_string(message.size()) + " bytes sent, the rest dropped\r\n");
    QVERIFY(traced);
    const std::string next = Msg("<NEXT/>");
    QCOMPARE(SendData(next.data(), next.size()), 0);
    QCOMPARE(loopback::Receive(second, 2000, next.size()), next);
    QVERIFY(boxes.boxes.empty());
    slow.Join();
    close(second);
  }

  // A message longer than the console sends is refused before anything goes out: at SendData,
  // and for a request file, before the file is read (a sparse file of 2 GiB stands for one).
  void tooLargeIsRefusedBeforeAnythingGoesOut() {
    Connect();
    TraceCapture trace;
    {
      BoxCapture boxes;
      const char byte = 'x';
      // The length alone is refused: no byte behind the first is ever read.
      QCOMPARE(SendData(&byte, kMaxMessageSize + 1), -1);
      QCOMPARE(boxes.boxes.size(), size_t(1));
      QCOMPARE(boxes.boxes[0].text, std::string("Message too large to send!"));
      QVERIFY(boxes.boxes[0].icon == BoxIcon::Error);
      QVERIFY(!SendInProgress());
    }
    QTemporaryDir dir;
    const std::string path = dir.filePath("huge.xml").toStdString();
    int file = open(path.c_str(), O_CREAT | O_WRONLY, 0600);
    QVERIFY(file >= 0);
    QCOMPARE(ftruncate(file, off_t(2) << 30), 0);  // 2 GiB, no block written
    close(file);
    appState.requestPath[0] = strdup(path.c_str());
    {
      BoxCapture boxes;
      MainDlgProc(window, WM_COMMAND, IDC_SEND1, 0);
      QCOMPARE(boxes.boxes.size(), size_t(1));
      QCOMPARE(boxes.boxes[0].text, std::string("Message too large to send!"));
    }
    QVERIFY(trace.Has("SendData: a message of 2147483649 bytes is too large, at most 2147483647 go\r\n"));
    QCOMPARE(loopback::Receive(device, 200), std::string());
  }
};

KORRIN_TEST_MAIN(LongSendTest)
#include "test_long_send.moc"
