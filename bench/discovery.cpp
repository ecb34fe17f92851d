// discovery.cpp -- devices announce themselves from distinct loopback addresses as fast as
// loopback takes the datagrams, then all announce again: how soon the list holds them all, how
// many datagrams the console did not read and how many of them the kernel dropped, and the
// window thread's longest stall meanwhile. The number of devices is the first argument (1000,
// 10000, 30000 or 100000; 10000 when none is given).
#include <linux/sock_diag.h>

#include <atomic>
#include <thread>

#include "bench_support.h"
#include "discovery/broadcast.h"

namespace {

// The loopback address of device i, counted up from 127.1.0.1: distinct for up to 16 million.
in_addr DeviceAddress(int i) {
  in_addr a{};
  a.s_addr = htonl(((127u << 24) | (1u << 16)) + 1u + static_cast<uint32_t>(i));
  return a;
}

void AnnounceAll(uint16_t port, int devices) {
  const std::string datagram = std::string("KF-3") + '\0' + "0042" + '\0' + "1.7" + '\0';
  const sockaddr_in to = loopback::Address(port);
  for (int i = 0; i < devices; ++i) {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr = DeviceAddress(i);
    bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from);
    sendto(s, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    close(s);
  }
}

// The datagrams the kernel dropped on the socket because its receive buffer was full.
long KernelDrops(int socket) {
  uint32_t info[SK_MEMINFO_VARS] = {};
  socklen_t length = sizeof info;
  if (getsockopt(socket, SOL_SOCKET, SO_MEMINFO, info, &length) != 0 ||
      length < (SK_MEMINFO_DROPS + 1) * sizeof(uint32_t))
    return -1;
  return static_cast<long>(info[SK_MEMINFO_DROPS]);
}

}  // namespace

int main(int argc, char** argv) {
  const int devices = argc > 1 ? std::atoi(argv[1]) : 10000;
  if (devices < 1 || devices > 1000000) {
    std::fprintf(stderr, "usage: bench_discovery [devices]\n");
    return 2;
  }
  bench::Init(argc, argv);
  std::atomic<long> read{0};
  SetTraceHook([&](std::string_view line, bool) {
    if (line.starts_with("recvfrom return")) ++read;
  });
  WindowHandle window = DialogCreate(kMainDialog, MainDlgProc);
  SetControlText(IDC_BC_PORT, "0");
  MainDlgProc(window, WM_COMMAND, IDC_BC_START, 0);
  const int socket = static_cast<int>(appState.bcastSocket);
  const uint16_t port = loopback::PortOf(socket);
  bench::Settle();

  bench::StallMeter stalls;
  std::atomic<bool> firstDone{false};
  bench::Clock::time_point lastSent{};
  std::thread sender([&] {
    AnnounceAll(port, devices);
    lastSent = bench::Clock::now();
    firstDone = true;
  });
  bench::Clock::time_point allListed{};
  bench::WaitFor([&] {
    if (ListGetItemCount(IDC_DEVICE_LIST) != devices) return false;
    allListed = bench::Clock::now();
    return true;
  }, std::chrono::seconds(30));
  sender.join();
  std::atomic<bool> againDone{false};
  std::thread again([&] {
    AnnounceAll(port, devices);
    againDone = true;
  });
  bench::WaitFor([&] { return againDone && read >= 2L * devices; }, std::chrono::seconds(30));
  again.join();
  bench::RunFor(std::chrono::milliseconds(500));

  const int listed = ListGetItemCount(IDC_DEVICE_LIST);
  // Listed before the sender's clock was read counts as at once.
  const double listedAfter = allListed == bench::Clock::time_point{}
                                 ? -1
                                 : std::max(0.0, bench::Ms(allListed - lastSent));
  const long drops = KernelDrops(socket);
  MainDlgProc(window, WM_COMMAND, IDC_BC_STOP, 0);
  DialogDestroy(window);
  std::printf("discovery: %d of %d devices listed %.1f ms after the last datagram; %ld of %ld "
              "datagrams not read, %ld dropped by the kernel; longest window-thread stall %.1f ms "
              "(targets: none lost, within 1000 ms, stall <= 16 ms)\n",
              listed, devices, listedAfter, 2L * devices - read.load(), 2L * devices, drops,
              stalls.LongestMs());
  return listed == devices ? 0 : 1;
}
