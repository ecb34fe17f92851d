// request.cpp -- time to read, check, parse, stamp, serialise and hand to SendData a 1 MiB
// request file, with a loopback device draining the connection.
#include <atomic>
#include <fstream>
#include <thread>

#include "bench_support.h"
#include "requests/dispatch.h"

int main(int argc, char** argv) {
  bench::Init(argc, argv);
  // A request of 1 MiB: a declaration, REQUEST with 1,000 TD elements among filler elements.
  std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<REQUEST>\n";
  for (int i = 0; text.size() < (1u << 20) - 64; ++i)
    text += (i % 10 == 0 ? "  <TD/>\n" : "  <ITEM n=\"" + std::to_string(i) + "\">" + std::string(80, 'v') + "</ITEM>\n");
  text += "</REQUEST>\n";
  text.resize(std::max<size_t>(text.size(), 1u << 20), '\n');
  char path[] = "/tmp/korrin-bench-request-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0 || write(fd, text.data(), text.size()) != ssize_t(text.size())) return 1;
  close(fd);

  uint16_t port = 0;
  int listener = loopback::Listen(&port);
  WindowHandle window = bench::OpenAndConnect(port);
  int device = loopback::Accept(listener);
  std::atomic<bool> done{false};
  std::thread drain([&] {
    char buffer[65536];
    while (!done) {
      if (loopback::Readable(device, 50)) {
        if (recv(device, buffer, sizeof buffer, 0) <= 0) break;
      }
    }
  });
  bench::Settle();
  appState.requestPath[0] = strdup(path);
  std::vector<double> times;
  for (int i = 0; i < 20; ++i) {
    auto start = bench::Clock::now();
    SendRequest(0);
    times.push_back(bench::Ms(bench::Clock::now() - start));
  }
  done = true;
  drain.join();
  MainDlgProc(window, WM_COMMAND, IDC_STOP, 0);
  close(device);
  close(listener);
  unlink(path);
  std::printf("request: 1 MiB file with %zu bytes read, stamped, serialised and sent: median %.1f ms, "
              "max %.1f ms over %zu presses (target <= 100 ms)\n",
              text.size(), bench::Percentile(times, 50), bench::Percentile(times, 100), times.size());
  return 0;
}
