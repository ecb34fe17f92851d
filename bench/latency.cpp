// latency.cpp -- time from the device's write of a document to the response pane showing it.
// The device sends a 1 KiB document every 10 ms over loopback: 200 of them, or as many as the
// first argument says. The slowest documents are named, so a tail can be told from a cold start.
#include <algorithm>
#include <cstdlib>
#include <thread>

#include "bench_support.h"

int main(int argc, char** argv) {
  const int kDocuments = std::max(1, argc > 1 ? std::atoi(argv[1]) : 200);
  bench::Init(argc, argv);
  constexpr size_t kSize = 1024;
  uint16_t port = 0;
  int listener = loopback::Listen(&port);
  WindowHandle window = bench::OpenAndConnect(port);
  int device = loopback::Accept(listener);
  if (device < 0) {
    std::fprintf(stderr, "latency: the console did not connect\n");
    return 1;
  }
  bench::Settle();
  std::vector<bench::Clock::time_point> written(kDocuments), shown(kDocuments);
  QObject::connect(bench::Pane(), &TextPane::textChanged, [&] {
    long n = bench::ShownNumber(bench::Pane()->toPlainText());
    if (n >= 0 && n < kDocuments && shown[size_t(n)] == bench::Clock::time_point{})
      shown[size_t(n)] = bench::Clock::now();
  });
  std::thread sender([&] {
    auto next = bench::Clock::now();
    for (int i = 0; i < kDocuments; ++i) {
      std::this_thread::sleep_until(next);
      std::string doc = bench::Document(i, kSize);
      written[size_t(i)] = bench::Clock::now();
      loopback::Send(device, doc);
      next += std::chrono::milliseconds(10);
    }
  });
  bench::WaitFor([&] { return shown[kDocuments - 1] != bench::Clock::time_point{}; },
                 std::chrono::milliseconds(10 * kDocuments + 3000));
  sender.join();
  // A document is not shown when the next one reached the pane first; the run also ends 3 s
  // after the last document was due.
  std::vector<double> latencies;
  std::vector<std::pair<double, int>> slowest;
  int missing = 0, firstMissing = -1, lastMissing = -1;
  for (int i = 0; i < kDocuments; ++i) {
    if (shown[size_t(i)] != bench::Clock::time_point{}) {
      latencies.push_back(bench::Ms(shown[size_t(i)] - written[size_t(i)]));
      slowest.push_back({latencies.back(), i});
      continue;
    }
    ++missing;
    if (firstMissing < 0) firstMissing = i;
    lastMissing = i;
  }
  std::sort(slowest.rbegin(), slowest.rend());
  MainDlgProc(window, WM_COMMAND, IDC_STOP, 0);
  close(device);
  close(listener);
  std::printf("latency: %zu of %d documents of 1 KiB shown; p50 %.3f ms, p99 %.3f ms, max %.3f ms "
              "(targets: p50 <= 0.3 ms, p99 <= 1 ms)\n",
              latencies.size(), kDocuments, bench::Percentile(latencies, 50),
              bench::Percentile(latencies, 99), bench::Percentile(latencies, 100));
  if (missing > 0)
    std::printf("latency: %d not shown, the first #%d, the last #%d\n", missing, firstMissing,
                lastMissing);
  std::printf("latency: slowest");
  for (size_t k = 0; k < std::min<size_t>(5, slowest.size()); ++k)
    std::printf(" #%d %.3f ms", slowest[k].second, slowest[k].first);
  std::printf("\n");
  return latencies.size() == static_cast<size_t>(kDocuments) ? 0 : 1;
}
