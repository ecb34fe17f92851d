// throughput.cpp -- 100,000 documents of 1 KiB back to back: the rate at which the console hands
// them to InterpretXML and shows the last, against the floor measured right before in the same
// run (the Mini-XML load and save that every document needs at least); the window thread's
// longest stall meanwhile; and the rate of a bare recv loop reading the same bytes.
#include <mxml.h>

#include <cstring>

#include <thread>

#include "bench_support.h"
#include "requests/response.h"

namespace {

constexpr long kDocuments = 100000;
constexpr size_t kSize = 1024;

std::string Stream() {
  std::string all;
  all.reserve(kDocuments * kSize);
  for (long i = 0; i < kDocuments; ++i) all += bench::Document(i, kSize);
  return all;
}

// Seconds a plain recv loop takes to read the stream over loopback.
double BareRecvSeconds(const std::string& stream) {
  uint16_t port = 0;
  int listener = loopback::Listen(&port);
  int reader = loopback::Connect(port);
  int writer = loopback::Accept(listener);
  auto start = bench::Clock::now();
  std::thread sender([&] { loopback::Send(writer, stream); });
  std::vector<char> buffer(65576);
  size_t total = 0;
  while (total < stream.size()) {
    ssize_t n = recv(reader, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    total += size_t(n);
  }
  double seconds = bench::Ms(bench::Clock::now() - start) / 1000.0;
  sender.join();
  close(reader);
  close(writer);
  close(listener);
  return seconds;
}

// Seconds the least work per document takes on one thread, the documents already in memory:
// Mini-XML's load of each text as the console parses a response, its save with the console's
// whitespace callback, and the release of both.
double FloorSeconds(const std::string& stream) {
  auto start = bench::Clock::now();
  size_t shownBytes = 0;  // keeps the work from being optimised away
  for (size_t at = 0; at < stream.size();) {
    const char* text = stream.data() + at;
    mxml_node_t* document = mxmlLoadString(nullptr, text, MXML_NO_CALLBACK);
    if (char* written = mxmlSaveAllocString(document, XmlWhitespaceCallback)) {
      shownBytes += std::strlen(written);
      std::free(written);
    }
    mxmlDelete(document);
    at += std::strlen(text) + 1;
  }
  const double seconds = bench::Ms(bench::Clock::now() - start) / 1000.0;
  if (shownBytes == 0) std::fprintf(stderr, "throughput: the floor wrote nothing\n");
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  bench::Init(argc, argv);
  const std::string stream = Stream();
  uint16_t port = 0;
  int listener = loopback::Listen(&port);
  const std::vector<long> before = bench::Threads();
  WindowHandle window = bench::OpenAndConnect(port);
  int device = loopback::Accept(listener);
  if (device < 0) {
    std::fprintf(stderr, "throughput: the console did not connect\n");
    return 1;
  }
  bench::Settle();
  const long worker = bench::NewWorkerThread(before);

  const double floorSeconds = FloorSeconds(stream);
  bench::StallMeter stalls;
  bench::Clock::time_point lastShown{};
  QObject::connect(bench::Pane(), &TextPane::textChanged, [&] {
    if (bench::ShownNumber(bench::Pane()->toPlainText()) == kDocuments - 1) lastShown = bench::Clock::now();
  });
  const bench::ThreadTime worker0 = bench::ThreadCpu(worker), window0 = bench::ThreadCpu(0);
  auto start = bench::Clock::now();
  std::thread sender([&] { loopback::Send(device, stream); });
  bench::WaitFor([&] { return lastShown != bench::Clock::time_point{}; }, std::chrono::seconds(60));
  const bench::ThreadTime worker1 = bench::ThreadCpu(worker), window1 = bench::ThreadCpu(0);
  sender.join();
  MainDlgProc(window, WM_COMMAND, IDC_STOP, 0);
  close(device);
  close(listener);
  if (lastShown == bench::Clock::time_point{}) {
    std::fprintf(stderr, "throughput: the last document was not shown within 60 s\n");
    return 1;
  }
  const double seconds = bench::Ms(lastShown - start) / 1000.0;
  const double bareSeconds = BareRecvSeconds(stream);
  const double mb = double(stream.size()) / 1e6;
  std::printf("throughput: %ld documents of 1 KiB in %.3f s: %.0f documents/s, %.1f MB/s; floor "
              "(Mini-XML load and save) %.3f s: %.0f documents/s; console/floor %.3f; longest "
              "window-thread stall %.1f ms; bare recv loop %.1f MB/s (targets: console/floor >= "
              "0.90, stall <= 16 ms)\n",
              kDocuments, seconds, double(kDocuments) / seconds, mb / seconds, floorSeconds,
              double(kDocuments) / floorSeconds, floorSeconds / seconds, stalls.LongestMs(),
              mb / bareSeconds);
  // Where the time went: the worker's processor time against the floor's, and the window
  // thread's (which paints), from the scheduler's account.
  std::printf("throughput: processor time of the worker %.3f s (%.2f of the floor), of the window "
              "thread %.3f s\n",
              (worker1.ns - worker0.ns) / 1e9, (worker1.ns - worker0.ns) / 1e9 / floorSeconds,
              (window1.ns - window0.ns) / 1e9);
  return 0;
}
