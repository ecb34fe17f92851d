// exchange.cpp -- korrin-exchange against korrin-device on loopback: the answer latency of 10,000
// request/answer pairs and the run's time against the same pairs through the window in this
// process, measured in the same run; and the resident memory of a run of 1,000,000 documents with
// --record against one of 10,000.
//
// Run by hand: bench_exchange [PAIRS [DOCUMENTS]]. The record of the memory runs goes to
// /dev/null unless KORRIN_BENCH_RECORD names a folder for it.
#include <signal.h>

#include <cstring>
#include <regex>

#include "bench_support.h"
#include "processes.h"

namespace {

using bench::Child;
using bench::ReadAll;
using bench::Spawn;
using bench::Wait;

Child StartDevice(uint16_t* port) { return bench::StartDevice(KORRIN_DEVICE, port); }

uint16_t FreePort() {
  uint16_t port = 0;
  int s = loopback::Listen(&port);
  close(s);
  return port;
}

// The same pairs through the window in this process: Send pressed, the answer waited for in the
// pane, the next Send. Returns the milliseconds the pairs took.
double WindowPairs(uint16_t port, const char* request, int pairs) {
  WindowHandle window = bench::OpenAndConnect(port);
  bench::Settle();
  long shown = 0;
  QObject::connect(bench::Pane(), &TextPane::textChanged, [&] { ++shown; });
  appState.requestPath[0] = strdup(request);
  ShowControl(IDC_SEND1, true);
  const auto start = bench::Clock::now();
  for (int i = 0; i < pairs; ++i) {
    const long before = shown;
    MainDlgProc(window, WM_COMMAND, IDC_SEND1, 0);
    const auto until = bench::Clock::now() + std::chrono::seconds(5);
    while (shown == before && bench::Clock::now() < until)
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    if (shown == before) {
      std::fprintf(stderr, "exchange: the window missed answer %d\n", i);
      return -1;
    }
  }
  const double ms = bench::Ms(bench::Clock::now() - start);
  MainDlgProc(window, WM_COMMAND, IDC_STOP, 0);
  MainDlgProc(window, WM_CLOSE, 0, 0);
  DialogDestroy(window);
  return ms;
}

// The peak resident memory of a run that takes documents from a device with --record.
long RecordRunRss(long documents) {
  const uint16_t port = FreePort();
  const char* folder = getenv("KORRIN_BENCH_RECORD");
  const std::string record = folder ? std::string(folder) + "/bench-" + std::to_string(documents) + ".jsonl" : "/dev/null";
  Child exchange = Spawn({KORRIN_EXCHANGE, "--listen", std::to_string(port), "--first", std::to_string(documents),
                          "--expect", "0", "--timeout", "10000", "--record", record, "--quiet"},
                         true);
  for (int attempt = 0; attempt < 100; ++attempt) {
    Child device = Spawn({KORRIN_DEVICE, "--connect", "127.0.0.1:" + std::to_string(port), "--burst",
                          std::to_string(documents), "--doc-size", "512", "--no-reply", "--quiet"},
                         false);
    if (Wait(device.pid) == 0) break;
    usleep(50000);
  }
  const std::string out = ReadAll(exchange.out);
  long rss = 0;
  const int status = Wait(exchange.pid, &rss);
  close(exchange.out);
  if (status != 0 || out.find("received " + std::to_string(documents) + " ") == std::string::npos) {
    std::fprintf(stderr, "exchange: the run of %ld documents ended with %d: %s", documents, status, out.c_str());
    return -1;
  }
  return rss;
}

}  // namespace

int main(int argc, char** argv) {
  const int pairs = argc > 1 ? std::atoi(argv[1]) : 10000;
  const long documents = argc > 2 ? std::atol(argv[2]) : 1000000;
  bench::Init(argc, argv);
  signal(SIGPIPE, SIG_IGN);
  char request[] = "/tmp/korrin-bench-exchange-XXXXXX";
  int fd = mkstemp(request);
  const std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<REQUEST>\n  <TD/>\n  <CMD>STATUS</CMD>\n</REQUEST>\n";
  if (fd < 0 || write(fd, text.data(), text.size()) != ssize_t(text.size())) return 1;
  close(fd);

  // The pairs through korrin-exchange, then through the window, each with a device of its own.
  uint16_t port = 0;
  Child device = StartDevice(&port);
  const auto start = bench::Clock::now();
  Child exchange = Spawn({KORRIN_EXCHANGE, "--connect", "127.0.0.1:" + std::to_string(port), "--send", request,
                          "--repeat", std::to_string(pairs), "--quiet"},
                         true);
  const std::string summary = ReadAll(exchange.out);
  const int status = Wait(exchange.pid);
  const double exchangeMs = bench::Ms(bench::Clock::now() - start);
  close(exchange.out);
  kill(device.pid, SIGTERM);
  Wait(device.pid);
  std::smatch m;
  if (status != 0 || !std::regex_search(summary, m, std::regex("p50 (\\S+) p95 (\\S+) p99 (\\S+) max (\\S+)"))) {
    std::fprintf(stderr, "exchange: the run ended with %d: %s", status, summary.c_str());
    return 1;
  }
  const double p50 = std::stod(m[1]), p99 = std::stod(m[3]);

  device = StartDevice(&port);
  const double windowMs = WindowPairs(port, request, pairs);
  kill(device.pid, SIGTERM);
  Wait(device.pid);
  unlink(request);
  if (windowMs <= 0) return 1;

  const long small = RecordRunRss(documents / 100);
  const long large = RecordRunRss(documents);
  if (small < 0 || large < 0) return 1;

  std::printf("exchange: %d pairs: answer latency p50 %.3f ms, p99 %.3f ms (targets <= 0.5, <= 1); "
              "run %.0f ms against %.0f ms through the window, ratio %.2f (target <= 1.25); "
              "peak RSS with --record %ld KiB for %ld documents, %ld KiB for %ld, difference %.1f MB (target <= 10)\n",
              pairs, p50, p99, exchangeMs, windowMs, exchangeMs / windowMs, small, documents / 100, large, documents,
              static_cast<double>(large - small) / 1024.0);
  return 0;
}
