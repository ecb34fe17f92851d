// discovery.cpp -- 10,000 devices announce themselves from distinct loopback addresses, then
// all announce again: how soon the list holds them all, how many datagrams the console did not
// read, and the window thread's longest stall meanwhile.
#include <atomic>
#include <thread>

#include "bench_support.h"
#include "discovery/broadcast.h"

namespace {

constexpr int kDevices = 10000;

// The loopback address of device i: 127.1.x.y.
in_addr DeviceAddress(int i) {
  in_addr a{};
  a.s_addr = htonl((127u << 24) | (1u << 16) | (uint32_t(i / 250) << 8) | uint32_t(i % 250 + 1));
  return a;
}

void AnnounceAll(uint16_t port) {
  const std::string datagram = std::string("KF-3") + '\0' + "0042" + '\0' + "1.7" + '\0';
  const sockaddr_in to = loopback::Address(port);
  for (int i = 0; i < kDevices; ++i) {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr = DeviceAddress(i);
    bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from);
    sendto(s, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    close(s);
  }
}

}  // namespace

int main(int argc, char** argv) {
  bench::Init(argc, argv);
  std::atomic<long> read{0};
  SetTraceHook([&](std::string_view line, bool) {
    if (line.starts_with("recvfrom return")) ++read;
  });
  WindowHandle window = DialogCreate(kMainDialog, MainDlgProc);
  SetControlText(IDC_BC_PORT, "0");
  MainDlgProc(window, WM_COMMAND, IDC_BC_START, 0);
  const uint16_t port = loopback::PortOf(appState.bcastSocket);
  bench::Settle();

  bench::StallMeter stalls;
  std::atomic<bool> firstDone{false};
  bench::Clock::time_point lastSent{};
  std::thread sender([&] {
    AnnounceAll(port);
    lastSent = bench::Clock::now();
    firstDone = true;
  });
  bench::Clock::time_point allListed{};
  auto until = bench::Clock::now() + std::chrono::seconds(30);
  while (bench::Clock::now() < until) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    if (ListGetItemCount(IDC_DEVICE_LIST) == kDevices) {
      allListed = bench::Clock::now();
      break;
    }
  }
  sender.join();
  std::thread again([&] { AnnounceAll(port); });
  auto settle = bench::Clock::now() + std::chrono::seconds(3);
  while (bench::Clock::now() < settle) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  again.join();
  settle = bench::Clock::now() + std::chrono::milliseconds(500);
  while (bench::Clock::now() < settle) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);

  const int listed = ListGetItemCount(IDC_DEVICE_LIST);
  const double listedAfter = allListed == bench::Clock::time_point{} ? -1 : bench::Ms(allListed - lastSent);
  MainDlgProc(window, WM_COMMAND, IDC_BC_STOP, 0);
  DialogDestroy(window);
  std::printf("discovery: %d of %d devices listed %.1f ms after the last datagram; %ld of %d "
              "datagrams not read; longest window-thread stall %.1f ms (targets: within 1000 ms, "
              "stall <= 50 ms)\n",
              listed, kDevices, listedAfter, 2L * kDevices - read.load(), 2 * kDevices, stalls.LongestMs());
  return listed == kDevices ? 0 : 1;
}
