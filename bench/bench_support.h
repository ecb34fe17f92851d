// bench_support.h -- what the benchmarks share: the console in this process without a display,
// a device on 127.0.0.1, and the numbered documents it sends.
#pragma once

#include <QApplication>
#include <QDir>
#include "platform/qt/text_pane.h"
#include <QTimer>

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "app/main_window.h"
#include "app/startup.h"
#include "platform/trace.h"
#include "platform/qt/window_qt.h"
#include "../tests/loopback.h"

namespace bench {

using Clock = std::chrono::steady_clock;

inline double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Starts the window system offscreen with settings in a temporary folder, removed at exit, and
// silences traces.
inline void Init(int& argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  static char config[] = "/tmp/korrin-bench-XXXXXX";
  if (mkdtemp(config)) {
    setenv("XDG_CONFIG_HOME", config, 1);
    std::atexit([] { QDir(QString::fromLocal8Bit(config)).removeRecursively(); });
  }
  new QApplication(argc, argv);
  StartupConsole();
  if (!getenv("KORRIN_BENCH_TRACE")) SetTraceHook([](std::string_view, bool) {});
}

// Runs the window thread's event loop until done() holds or the limit passes, and says whether
// it held. The loop sleeps while nothing happens, as the console's own does (the two-argument
// processEvents of Qt 6 never sleeps: it would spin a core); a coarse timer wakes it to look at
// the clock and the condition again.
template <class Done>
inline bool WaitFor(Done done, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  QTimer wake;
  wake.setInterval(10);
  wake.start();
  while (!done()) {
    if (Clock::now() >= until) return false;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
  return true;
}

// Runs the event loop for a while, sleeping while nothing happens.
inline void RunFor(std::chrono::milliseconds span) {
  WaitFor([] { return false; }, span);
}

// Opens the main window and starts a client run to 127.0.0.1:port; with a CA file, over TLS.
inline WindowHandle OpenAndConnect(uint16_t port, const char* caFile = nullptr) {
  WindowHandle window = DialogCreate(kMainDialog, MainDlgProc);
  SetIpAddress(IDC_IP_ADDRESS, 0x7F000001);
  SetCheckState(IDC_USE_SSL, caFile ? 1 : 0);
  free(appState.caPath);
  appState.caPath = caFile ? strdup(caFile) : nullptr;
  for (int i = 0; i < ComboGetCount(IDC_SSL_METHOD); ++i)
    if (ComboGetItemData(IDC_SSL_METHOD, i) == 4) ComboSetCurSel(IDC_SSL_METHOD, i);  // TLS12
  SetControlText(IDC_PORT, std::to_string(port).c_str());
  MainDlgProc(window, WM_COMMAND, IDC_START, 0);
  return window;
}

// Lets the window show itself and the run settle before anything is measured.
inline void Settle() { RunFor(std::chrono::milliseconds(300)); }

// A document of exactly size bytes, zero byte included, that carries its number.
inline std::string Document(long number, size_t size) {
  std::string head = "<?xml version=\"1.0\"?><DOC><SEQ>" + std::to_string(number) + "</SEQ><DATA>";
  std::string tail = "</DATA></DOC>";
  std::string doc = head + std::string(size - 1 - head.size() - tail.size(), 'x') + tail;
  doc.push_back('\0');
  return doc;
}

// The number of the document the response pane shows, or -1.
inline long ShownNumber(const QString& pane) {
  int at = pane.indexOf(QStringLiteral("<SEQ>"));
  return at < 0 ? -1 : pane.mid(at + 5, pane.indexOf(QLatin1Char('<'), at + 5) - at - 5).toLong();
}

inline TextPane* Pane() { return qobject_cast<TextPane*>(ControlWidget(IDC_RESPONSE)); }

// Measures the longest gap between turns of the window thread's event loop.
class StallMeter {
 public:
  StallMeter() {
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setInterval(1);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      auto now = Clock::now();
      if (last_ != Clock::time_point{}) longest_ = std::max(longest_, now - last_);
      last_ = now;
    });
    timer_.start();
  }
  double LongestMs() const { return Ms(longest_); }

 private:
  QTimer timer_;
  Clock::time_point last_{};
  Clock::duration longest_{};
};

// The processor time a thread of this process has used, in nanoseconds, and the number of times
// it was put on a processor (each wake-up of a thread that sleeps between passes is one), from
// the scheduler's own account. tid 0 is the calling process's main thread.
struct ThreadTime {
  double ns = 0;
  long slices = 0;
};
inline ThreadTime ThreadCpu(long tid) {
  ThreadTime t;
  const std::string path = tid == 0 ? "/proc/self/schedstat"
                                    : "/proc/self/task/" + std::to_string(tid) + "/schedstat";
  std::ifstream in(path);
  unsigned long long run = 0, wait = 0;
  in >> run >> wait >> t.slices;
  t.ns = double(run);
  return t;
}

// The ids of this process's threads.
inline std::vector<long> Threads() {
  std::vector<long> ids;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ids.push_back(std::atol(e->d_name));
    closedir(d);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The console's worker: the thread that a Start press made since `before` was taken. The window
// system starts helpers of its own (a pool for images, named so), which are not it. 0 if none.
inline long NewWorkerThread(const std::vector<long>& before) {
  std::ifstream own("/proc/self/comm");
  std::string ownName;
  std::getline(own, ownName);
  for (long id : Threads()) {
    if (std::find(before.begin(), before.end(), id) != before.end()) continue;
    std::ifstream comm("/proc/self/task/" + std::to_string(id) + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name == ownName) return id;
  }
  return 0;
}

inline double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = std::min(v.size() - 1, static_cast<size_t>(p / 100.0 * static_cast<double>(v.size())));
  return v[i];
}

}  // namespace bench
