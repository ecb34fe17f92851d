// trickle.cpp -- a device that trickles: documents of 16 and 64 KiB written one byte per write
// over loopback. Prints the console's processor time per document (worker and window thread),
// from the scheduler's account of each thread, and the worker's per receive pass.
#include <dlfcn.h>
#include <netinet/tcp.h>

#include <atomic>
#include <set>
#include <thread>

#include "bench_support.h"

namespace {

std::atomic<long> countedThread{0};  // the worker, once known
std::atomic<long> workerReads{0};

}  // namespace

// Each receive pass of a plain connection reads the socket once, so the worker's reads count its
// passes: every recv of this process passes through here on its way to the C library.
extern "C" ssize_t recv(int socket, void* buffer, size_t length, int flags) {
  using Recv = ssize_t (*)(int, void*, size_t, int);
  static const Recv real = reinterpret_cast<Recv>(dlsym(RTLD_NEXT, "recv"));
  thread_local const long self = gettid();
  if (self == countedThread.load(std::memory_order_relaxed))
    workerReads.fetch_add(1, std::memory_order_relaxed);
  return real(socket, buffer, length, flags);
}

namespace {

constexpr int kRounds = 3;  // documents of each size

void Trickle(int device, const std::string& document) {
  for (char byte : document) {
    while (send(device, &byte, 1, MSG_NOSIGNAL) != 1) {
      if (errno != EINTR && errno != EAGAIN) return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  bench::Init(argc, argv);
  const std::vector<long> before = bench::Threads();
  uint16_t port = 0;
  int listener = loopback::Listen(&port);
  WindowHandle window = bench::OpenAndConnect(port);
  int device = loopback::Accept(listener);
  if (device < 0) {
    std::fprintf(stderr, "trickle: the console did not connect\n");
    return 1;
  }
  int one = 1;
  setsockopt(device, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  bench::Settle();
  const long worker = bench::NewWorkerThread(before);
  if (worker == 0) {
    std::fprintf(stderr, "trickle: the worker thread was not found\n");
    return 1;
  }
  countedThread = worker;

  long number = 0;
  long shown = -1;
  QObject::connect(bench::Pane(), &TextPane::textChanged,
                   [&] { shown = bench::ShownNumber(bench::Pane()->toPlainText()); });
  int status = 0;
  for (size_t size : {size_t(16384), size_t(65536)}) {
    std::vector<double> perDocument, perByte, perPass, bytesPerPass;
    for (int round = 0; round < kRounds; ++round) {
      const std::string document = bench::Document(number, size);
      const bench::ThreadTime w0 = bench::ThreadCpu(worker), m0 = bench::ThreadCpu(0);
      const long reads0 = workerReads;
      std::thread writer([&] { Trickle(device, document); });
      const bool ok = bench::WaitFor([&] { return shown == number; }, std::chrono::seconds(60));
      writer.join();
      const bench::ThreadTime w1 = bench::ThreadCpu(worker), m1 = bench::ThreadCpu(0);
      const long reads = workerReads - reads0;
      ++number;
      if (!ok) {
        std::fprintf(stderr, "trickle: a document of %zu bytes was not shown\n", size);
        status = 1;
        continue;
      }
      const double passes = double(std::max(1L, reads));
      perDocument.push_back((w1.ns - w0.ns + m1.ns - m0.ns) / 1e6);
      perByte.push_back((w1.ns - w0.ns + m1.ns - m0.ns) / 1e3 / double(size));
      perPass.push_back((w1.ns - w0.ns) / passes / 1e3);
      bytesPerPass.push_back(double(size) / passes);
    }
    std::printf("trickle: %zu-byte documents one byte per write, %zu rounds: console processor "
                "time per document min %.1f / median %.1f / max %.1f ms, per byte median %.2f us; "
                "worker per receive pass min %.2f / median %.2f / max %.2f us at %.1f bytes a "
                "pass (target: <= 4 us a pass for 64 KiB)\n",
                size, perDocument.size(), bench::Percentile(perDocument, 0),
                bench::Percentile(perDocument, 50), bench::Percentile(perDocument, 100),
                bench::Percentile(perByte, 50), bench::Percentile(perPass, 0),
                bench::Percentile(perPass, 50), bench::Percentile(perPass, 100),
                bench::Percentile(bytesPerPass, 50));
  }
  MainDlgProc(window, WM_COMMAND, IDC_STOP, 0);
  DialogDestroy(window);
  close(device);
  close(listener);
  return status;
}
