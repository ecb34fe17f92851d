// long_send.cpp -- a 16 MiB request to a device that reads about 2 MB a second, over loopback:
// the bytes a second that go through, and the longest the window's event loop went without a
// turn while the send was going out, beside the same figure for an idle window.
#include <atomic>
#include <cstring>
#include <thread>

#include "bench_support.h"
#include "connection/send.h"

int main(int argc, char** argv) {
  bench::Init(argc, argv);
  constexpr size_t kSize = 16u << 20;
  constexpr double kRate = 2'000'000;  // bytes a second the device reads
  uint16_t port = 0;
  int listener = loopback::Listen(&port);
  WindowHandle window = bench::OpenAndConnect(port);
  int device = loopback::Accept(listener);
  if (device < 0) {
    std::fprintf(stderr, "long_send: the console did not connect\n");
    return 1;
  }
  bench::Settle();
  const std::string message = bench::Document(1, kSize);

  // The idle window first, for as long as the send will take.
  double idle = 0;
  {
    bench::StallMeter meter;
    auto until = bench::Clock::now() + std::chrono::milliseconds(static_cast<int>(kSize / kRate * 1000));
    while (bench::Clock::now() < until) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    idle = meter.LongestMs();
  }

  std::atomic<bool> started{false}, whole{false};
  std::atomic<size_t> got{0};
  bench::Clock::time_point first, last;
  std::thread reader([&] {
    std::vector<char> buffer(65536);
    while (!whole) {
      if (!loopback::Readable(device, 50)) continue;
      size_t want = buffer.size();
      if (started) {
        const double allowed = bench::Ms(bench::Clock::now() - first) / 1000 * kRate - double(got);
        if (allowed < 1) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
          continue;
        }
        want = std::min(want, static_cast<size_t>(allowed));
      }
      const ssize_t n = recv(device, buffer.data(), want, 0);
      if (n <= 0) break;
      if (!started) first = bench::Clock::now(), started = true;
      got += static_cast<size_t>(n);
      if (buffer[static_cast<size_t>(n) - 1] == '\0' && got == kSize) last = bench::Clock::now(), whole = true;
    }
  });

  double busy = 0;
  // As a slot's Send hands over its serialised text: taken over, not copied.
  char* taken = static_cast<char*>(std::malloc(message.size()));
  std::memcpy(taken, message.data(), message.size());
  const auto clicked = bench::Clock::now();
  SendDataTaking(taken, message.size());
  const double inSendData = bench::Ms(bench::Clock::now() - clicked);
  {
    bench::StallMeter meter;
    auto until = bench::Clock::now() + std::chrono::seconds(60);
    while (!whole && bench::Clock::now() < until) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    busy = meter.LongestMs();
  }
  whole = true;
  reader.join();
  MainDlgProc(window, WM_COMMAND, IDC_STOP, 0);
  close(device);
  close(listener);
  const double seconds = bench::Ms(last - first) / 1000;
  std::printf("long_send: %zu of %zu bytes through a %.0f B/s reader in %.1f s, %.0f bytes a second; "
              "SendData returned after %.1f ms; longest turn of the window's loop during the send "
              "%.1f ms, idle %.1f ms (target: <= 100 ms)\n",
              got.load(), kSize, kRate, seconds, double(got) / seconds, inSendData, busy, idle);
  return got == kSize ? 0 : 1;
}
