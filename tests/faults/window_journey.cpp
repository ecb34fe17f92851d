// window_journey.cpp -- the window's journey for the fault sweep, on the offscreen platform:
// Start, a request and its answer, Save over an existing file, Stop; Start again, a request,
// close; then, in a new window, rounds of Start, a request and Stop until one has run wholly
// after the point's failure was made. Each step either works or shows what failed; Stop and
// close take at most a second; the saved file is the old one or the whole new one.
//
//   window_journey PORT REQUEST SAVE [SAVED]
//
// PORT: a korrin-device listening on 127.0.0.1 that answers every request with a document whose
// root is ANSWER; REQUEST: the request file; SAVE: an existing file that Save replaces; SAVED:
// what Save writes of the answer, as a clean run left it in SAVE (without it, any new text
// counts as whole). Prints one line per step ("step NAME ok" or "step NAME reported: what was
// shown"), and "violation: KIND what" for every broken invariant; exits 1 when there is one.
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "app/startup.h"
#include "console_fixture.h"

// Set by the points' control in a build with KORRIN_FAULTS; absent elsewhere.
extern "C" int korrin_fault_fired(void) __attribute__((weak));

namespace {

constexpr int kStepMs = 3000;      // the longest a step that works may take
constexpr int kStopLimitMs = 1000;  // Stop and close

bool FaultFired() { return korrin_fault_fired && korrin_fault_fired() != 0; }

std::string ReadFile(const std::string& path, bool* present = nullptr) {
  std::ifstream in(path, std::ios::binary);
  if (present) *present = bool(in);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int violations = 0;

void Violation(const char* kind, const std::string& what) {
  ++violations;
  std::printf("violation: %s %s\n", kind, what.c_str());
  std::fflush(stdout);
}

// Waits, turning the event loop, until done holds or the time runs out.
bool WaitUntil(const std::function<bool()>& done, int ms = kStepMs) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

// What was shown or traced since a step began: a failure must leave one or the other.
class Witness {
 public:
  Witness() : boxes_(0), lines_(0) {}
  void Begin(BoxCapture& boxes, TraceCapture& trace) {
    boxes_ = boxes.boxes.size();
    lines_ = trace.Lines().size();
  }
  // The boxes and the trace lines that tell of a failure, since Begin.
  std::string Told(BoxCapture& boxes, TraceCapture& trace) const {
    std::string told;
    for (size_t i = boxes_; i < boxes.boxes.size(); ++i)
      told += "box \"" + boxes.boxes[i].caption + ": " + boxes.boxes[i].text + "\" ";
    const auto lines = trace.Lines();
    for (size_t i = lines_; i < lines.size(); ++i) {
      const std::string& l = lines[i];
      if (l.find("fail") != std::string::npos || l.find("err") != std::string::npos ||
          l.find("ERR") != std::string::npos || l.find("no memory") != std::string::npos ||
          l.find("dropped") != std::string::npos)
        told += "trace \"" + l.substr(0, l.find_last_not_of("\r\n") + 1) + "\" ";
    }
    return told;
  }

 private:
  size_t boxes_, lines_;
};

class Journey {
 public:
  Journey(uint16_t port, std::string request, std::string save, const char* saved)
      : port_(port), request_(std::move(request)), save_(std::move(save)) {
    if (saved) saved_ = ReadFile(saved, &knowSaved_);
  }

  void Run() {
    window_ = OpenConsole();
    if (!window_) {
      Violation("broken", "the window cannot open");
      return;
    }
    SelectRequest();
    // A: the first run, with Save over the old file.
    if (Start("start")) {
      Request("request");
      Save();
      Stop("stop");
    }
    // B: Start again, a request, and close while it runs.
    if (Start("start-again")) Request("request-again");
    Close("close");
    // C: in a new window, rounds that must work once the failure is behind them.
    for (int round = 0; round < 2; ++round) {
      const bool after = FaultFired();
      const int before = violations;
      Round(after);
      if (after || violations != before) break;
    }
  }

 private:
  // Ends a step: ok, reported (it failed and said so), or silent.
  bool Step(const char* name, bool worked, const Witness& witness, bool strict = false) {
    const std::string told = witness.Told(boxes_, trace_);
    if (worked) {
      std::printf("step %s ok\n", name);
    } else if (strict) {
      Violation("unusable", std::string(name) + " failed after the failure" + (told.empty() ? "" : ": " + told));
    } else if (!FaultFired()) {
      Violation("broken", std::string(name) + " failed with no failure made" + (told.empty() ? "" : ": " + told));
    } else if (told.empty()) {
      Violation("silent", std::string(name) + " failed and nothing was shown or traced");
    } else {
      std::printf("step %s reported: %s\n", name, told.c_str());
    }
    std::fflush(stdout);
    return worked;
  }

  void SelectRequest() {
    const std::string path = request_;
    SetFileDialogHook([path](const FileDialogSpec&) -> FileDialogAnswer {
      return {FileDialogOutcome::Chosen, path, 0};
    });
    Witness w;
    w.Begin(boxes_, trace_);
    MainDlgProc(window_, WM_COMMAND, IDC_SELECT_FILE1, 0);
    SetFileDialogHook({});
    haveRequest_ = Step("select", IsControlShown(IDC_SEND1), w);
  }

  bool Start(const char* name, bool strict = false) {
    Witness w;
    w.Begin(boxes_, trace_);
    const size_t boxesBefore = boxes_.boxes.size();
    PressStart(window_, port_, false);
    // Running, or a failure shown: Start back and no worker left running.
    WaitUntil([&] {
      return IsRunning() || boxes_.boxes.size() != boxesBefore ||
             (appState.hConnectThread == kNoThread || ThreadWait(appState.hConnectThread, 0) == kWaitObject0);
    });
    bool running = WaitUntil([] { return IsRunning(); }, 300);
    if (running) {
      // The device's side: the connection stands once Stop shows.
      running = appState.hConnectThread != kNoThread;
    }
    return Step(name, running, w, strict);
  }

  bool Request(const char* name, bool strict = false) {
    if (!haveRequest_) {
      std::printf("step %s skipped: no request file\n", name);
      return false;
    }
    Witness w;
    w.Begin(boxes_, trace_);
    const size_t boxesBefore = boxes_.boxes.size();
    SetControlText(IDC_RESPONSE, "");
    MainDlgProc(window_, WM_COMMAND, IDC_SEND1, 0);
    // What the pane shows of the answer: its root element is enough to know it. A box ends the
    // wait: the request failed, and said so.
    WaitUntil([&] {
      return PaneText().find("<ANSWER>") != std::string::npos || boxes_.boxes.size() != boxesBefore;
    });
    return Step(name, PaneText().find("<ANSWER>") != std::string::npos, w, strict);
  }

  void Save() {
    const std::string old = ReadFile(save_);
    Witness w;
    w.Begin(boxes_, trace_);
    const size_t boxesBefore = boxes_.boxes.size();
    const std::string path = save_;
    SetFileDialogHook([path](const FileDialogSpec&) -> FileDialogAnswer {
      return {FileDialogOutcome::Chosen, path, 0};
    });
    MainDlgProc(window_, WM_COMMAND, IDC_SAVE, 0);
    SetFileDialogHook({});
    bool present = false;
    const std::string now = ReadFile(save_, &present);
    const bool boxed = boxes_.boxes.size() != boxesBefore;
    const bool whole = now != old && !now.empty() && (!knowSaved_ || now == saved_);
    if (!present) Violation("damaged", "Save left no file where the old one was");
    else if (now != old && !whole)
      Violation("damaged", "the saved file is neither the old one nor the whole new one (" + std::to_string(now.size()) + " bytes)");
    else if (whole && boxed)
      Violation("silent", "Save wrote the file and yet showed a failure: " + w.Told(boxes_, trace_));
    const QDir folder = QFileInfo(QString::fromStdString(save_)).dir();
    const QStringList left = folder.entryList({".korrin-save-*"}, QDir::Files | QDir::Hidden);
    if (!left.isEmpty()) Violation("damaged", "Save left its temporary file " + left.first().toStdString());
    Step("save", whole, w);
  }

  void Stop(const char* name) {
    Witness w;
    w.Begin(boxes_, trace_);
    QElapsedTimer timer;
    timer.start();
    MainDlgProc(window_, WM_COMMAND, IDC_STOP, 0);
    const qint64 ms = timer.elapsed();
    if (ms > kStopLimitMs) Violation("hang", std::string(name) + " took " + std::to_string(ms) + " ms");
    Step(name, appState.hConnectThread == kNoThread && WaitUntil([] { return !IsRunning(); }), w);
  }

  void Close(const char* name) {
    QElapsedTimer timer;
    timer.start();
    MainDlgProc(window_, WM_CLOSE, 0, 0);
    const qint64 ms = timer.elapsed();
    if (ms > kStopLimitMs) Violation("hang", std::string(name) + " took " + std::to_string(ms) + " ms");
    const bool stopped = appState.hConnectThread == kNoThread;
    std::printf("step %s %s\n", name, stopped ? "ok" : "left its worker");
    std::fflush(stdout);
    if (!stopped) Violation("hang", std::string(name) + " returned with the worker still there");
    Release();
  }

  // What CloseConsole does after the close, keeping this journey's captures of boxes and trace.
  void Release() {
    DialogDestroy(window_);
    window_ = nullptr;
    std::lock_guard<std::mutex> hold(connLock);
    if (appState.lastResponse) mxmlDelete(appState.lastResponse);
    appState.lastResponse = nullptr;
    ReleaseSslSession();
    for (char*& path : appState.requestPath) {
      std::free(path);
      path = nullptr;
    }
  }

  // Start, a request and Stop in a fresh window. strict: each must work.
  bool Round(bool strict) {
    window_ = OpenConsole();
    SelectRequest();
    bool worked = Start("round-start", strict);
    if (worked) worked = Request("round-request", strict);
    if (appState.hConnectThread != kNoThread) Stop("round-stop");
    Close("round-close");
    return worked;
  }

  uint16_t port_;
  std::string request_, save_, saved_;
  bool knowSaved_ = false;
  bool haveRequest_ = false;  // the slot holds the request file
  WindowHandle window_ = nullptr;
  BoxCapture boxes_;
  TraceCapture trace_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: window_journey PORT REQUEST SAVE [SAVED]\n");
    return 64;
  }
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QTemporaryDir config;
  ::setenv("XDG_CONFIG_HOME", config.path().toLocal8Bit().constData(), 1);
  QApplication app(argc, argv);
  PlatformStartup();
  StartupConsole();
  {
    Journey journey(static_cast<uint16_t>(std::atoi(argv[1])), argv[2], argv[3], argc == 5 ? argv[4] : nullptr);
    journey.Run();
  }
  ShutdownConsole();
  std::printf("journey %s\n", violations ? "broke an invariant" : "kept every invariant");
  std::fflush(stdout);
  return violations ? 1 : 0;
}
