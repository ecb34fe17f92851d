// session.cpp -- the console's main window without a display, the tap that hands what the
// connection exchanged from the sending or receiving thread to the main thread, the sends and
// the main thread's waits.
#include "exchange/session.h"

#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

#include "app/main_window.h"
#include "app/startup.h"
#include "connection/send.h"
#include "connection/tap.h"
#include "platform/headless/headless.h"
#include "platform/interrupt.h"
#include "platform/socket.h"
#include "platform/thread.h"
#include "platform/trace.h"
#include "requests/response.h"
#include "requests/root_element.h"
#include "resources/resource.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The texts of the boxes that refuse a request file (the slot's checks and the Send's reading).
const char* const kRefusals[] = {"CAN'T OPEN FILE", "BAD FILE SIZE", "READ FILE FAIL", "CONTENT IS NOT XML",
                                 "MEMORY FAIL"};
// The longest the main thread sleeps in one turn while it waits without a deadline.
constexpr int kLongestTurnMs = 1000;
// Room for the verification log as the window holds it.
constexpr int kVerifyLogSize = 8192;

// --- What the tap saw, handed from the sending or receiving thread to the main thread -------------

TapWork tapWork;

std::mutex seenLock;
std::deque<Seen> seenQueue;
// What the tap handed over and the outputs have not yet written, in bytes. Past the bound the
// worker waits before it reads again, so that a device that sends without pause is held back by
// TCP instead of filling the memory.
constexpr size_t kMostBehind = 4 * 1024 * 1024;
std::atomic<size_t> behind{0};
std::atomic<uint64_t> sentCount{0};
std::atomic<bool> interrupted{false};

std::string NameText(X509_NAME* name) {
  std::string text;
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio) return text;
  X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  if (n > 0) text.assign(data, static_cast<size_t>(n));
  BIO_free(bio);
  return text;
}

// The tap: prepares what the outputs need (the times, the root, the document as JSON and as Save
// writes it), so that the main thread only writes it out and keeps pace with a device that
// sends without pause; then hands it over and wakes the main thread when it was idle. Runs
// with connLock held; never waits for anything but the short lock of the queue.
void OnTap(const TapEvent& e) {
  Seen s;
  s.kind = e.kind;
  const WallTime wall = std::chrono::system_clock::now();
  s.steady = Clock::now();
  if (tapWork.lines) s.clock = LocalClock(wall);
  s.iso = IsoTime(wall);
  if (e.kind == TapKind::Connected) {
    s.peer = FormatAddress(e.peer.address) + ":" + std::to_string(e.peer.port);
    if (e.ssl) {
      s.tls = true;
      s.version = SSL_get_version(e.ssl);
      const char* cipher = SSL_get_cipher_name(e.ssl);
      s.cipher = cipher ? cipher : "";
      s.verifyCode = SSL_get_verify_result(e.ssl);
      s.verify = s.verifyCode == X509_V_OK ? "ok" : X509_verify_cert_error_string(s.verifyCode);
      if (X509* cert = SSL_get1_peer_certificate(e.ssl)) {
        s.peerCertificate = true;
        s.subject = NameText(X509_get_subject_name(cert));
        s.issuer = NameText(X509_get_issuer_name(cert));
        X509_free(cert);
      }
    }
  } else {
    size_t length = e.length;
    if (e.kind == TapKind::Sent && length > 0 && e.data[length - 1] == '\0') --length;
    const std::string data(e.data, length);
    s.size = length;
    s.root = RootElement(data);
    if (tapWork.record) s.documentJson = RecordString(data);
    if (e.kind == TapKind::Received && tapWork.save)
      s.keep = DocumentForSave(data.c_str(), &s.written, &s.noMemory);
    if (e.kind == TapKind::Received && tapWork.checks) s.document = data;
    // A request as it went out, stamped, for the results of a step that fails.
    if (e.kind == TapKind::Sent && tapWork.requests) s.document = data;
    if (e.kind == TapKind::Sent) sentCount.fetch_add(1, std::memory_order_relaxed);
  }
  s.cost = sizeof s + s.clock.size() + s.iso.size() + s.root.size() + s.documentJson.size() + s.written.size() +
           s.document.size();
  behind.fetch_add(s.cost, std::memory_order_relaxed);
  bool idle;
  {
    std::lock_guard<std::mutex> hold(seenLock);
    idle = seenQueue.empty();
    seenQueue.push_back(std::move(s));
  }
  // A queue that was not empty is drained anyway before the main thread waits again.
  if (idle) HeadlessWake();
}

// The room wait: the worker, between its receive passes, waits while the outputs are too far
// behind. It looks again every millisecond, and Stop ends the wait at once.
void WaitForRoom(EventHandle stop) {
  while (behind.load(std::memory_order_relaxed) > kMostBehind)
    if (EventWait(stop, 1) == kWaitObject0) return;
}

// What a seen event held, written out.
void Written(size_t cost) { behind.fetch_sub(cost, std::memory_order_relaxed); }

void OnInterrupt() {
  interrupted.store(true);
  HeadlessWake();
}

}  // namespace

// --- The window ------------------------------------------------------------------------------

bool Session::Start(const TapWork& work) {
  // The console's trace is for its developers: kept off standard error unless asked for.
  if (!o_.trace) SetTraceHook([](std::string_view, bool) {});
  WatchInterrupts(OnInterrupt);
  StartupConsole();
  HeadlessSetBoxSink([this](const MessageBoxRecord& box) { OnBox(box); });
  tapWork = work;
  SetMessageTap(OnTap);
  SetTapRoomWait(WaitForRoom);
  window_ = DialogCreate(kMainDialog, MainDlgProc);
  if (!window_) {
    PrintError("korrin-exchange: the console's window layer cannot start");
    return false;
  }
  return true;
}

void Session::Close() {
  if (!window_) return;
  RequestClose(window_);
  HeadlessPump(0);
  Drain();
}

void Session::End() {
  SetMessageTap(nullptr);
  SetTapRoomWait(nullptr);
  HeadlessSetBoxSink({});
  if (window_) {
    DialogDestroy(window_);
    window_ = nullptr;
    ShutdownConsole();
  }
}

void Session::Click(int id) { MainDlgProc(window_, WM_COMMAND, static_cast<uintptr_t>(id), 0); }

bool Session::SelectFile(int button, const std::string& path) {
  boxes_.clear();
  HeadlessQueueFileAnswer(path);
  Click(button);
  return boxes_.empty() && HeadlessLastFileDialog() == FileDialogOutcome::Chosen;
}

bool Session::SelectProtocol() {
  for (int i = 0; i < ComboGetCount(IDC_SSL_METHOD); ++i) {
    char text[16];
    ComboGetItemText(IDC_SSL_METHOD, i, text, sizeof text);
    if (o_.protocol == text) {
      ComboSetCurSel(IDC_SSL_METHOD, i);
      return true;
    }
  }
  return false;
}

void Session::PrintVerifyLog() {
  if (!o_.verifyLog) return;
  HeadlessPump(0);  // the log's text may still wait in the window's queue
  Drain();
  outputs_.Flush();
  char text[kVerifyLogSize];
  GetControlText(IDC_VERIFY_INFO, text, sizeof text);
  const std::string log = text;
  if (log.empty()) {
    PrintLine("verify: (no problems logged)");
    return;
  }
  size_t at = 0;
  while (at < log.size()) {
    size_t end = log.find("\r\n", at);
    if (end == std::string::npos) end = log.size();
    if (end > at) PrintLine("verify: " + log.substr(at, end - at));
    at = end + 2;
  }
}

// A box is taken at once (a send or a file dialog looks for it); its line and record event
// follow with the outputs.
void Session::OnBox(const MessageBoxRecord& box) {
  boxes_.push_back(box);
  outputs_.Later([this, box, step = model_.Current(), iso = IsoTime(std::chrono::system_clock::now())] {
    outputs_.Box(box, step, iso);
  });
}

// --- Sends and waits --------------------------------------------------------------------------

Session::SendOutcome Session::Send(int slot) {
  SendOutcome outcome;
  boxes_.clear();
  const uint64_t before = sentCount.load();
  awaiting_ = true;
  answers_ = 0;
  Click(IDC_SEND1 + slot);
  // A request the socket cannot take at once goes out from the loop as the device reads it: it
  // counts as sent when its last byte has gone, and a stall ends it with a box.
  if (sentCount.load() == before && SendInProgress())
    WaitFor([&] { return sentCount.load() != before || !SendInProgress() || !boxes_.empty(); });
  if (sentCount.load() != before) {
    outcome.sent = true;
    return outcome;
  }
  awaiting_ = false;
  for (const MessageBoxRecord& box : boxes_)
    for (const char* refusal : kRefusals)
      if (box.text == refusal) {
        outcome.refusal = refusal;
        return outcome;
      }
  return outcome;
}

void Session::AwaitFirst(long long expect) {
  inFirst_ = true;
  expect_ = expect;
  answers_ = 0;
}

// What the tap saw: the run's counts and times at once, its outputs in turn.
void Session::Handle(Seen& s) {
  switch (s.kind) {
    case TapKind::Connected: {
      connected_ = true;
      outputs_.Later([this, s = std::move(s), step = model_.Current()] {
        outputs_.Connected(s, step);
        Written(s.cost);
      });
      break;
    }
    case TapKind::Sent: {
      ++counts_.sent;
      sentAt_ = lastArrival_ = s.steady;
      lastRoot_ = s.root;
      outputs_.Later([this, s = std::move(s), step = model_.Current()] {
        outputs_.Sent(s, step);
        Written(s.cost);
      });
      break;
    }
    case TapKind::Received: {
      ++counts_.received;
      lastArrival_ = s.steady;
      bool answer = false;
      double latencyMs = -1;
      if (awaiting_ && answers_ < expect_) {
        const auto elapsed = s.steady - sentAt_;
        counts_.latencies.Add(elapsed);
        ++answers_;
        answer = true;
        latencyMs = std::chrono::duration<double, std::milli>(elapsed).count();
        if (answers_kept_)
          answers_kept_->push_back({static_cast<float>(std::chrono::duration<double>(s.steady - keptFrom_).count()),
                                    static_cast<float>(latencyMs)});
      } else if (inFirst_ && answers_ < expect_) {
        ++answers_;  // one of the documents the device sends first
        answer = true;
      }
      AnswerPtr document;
      if (model_.Tests()) document = model_.Received(std::move(s.document), answer);
      // The checks run with the outputs, so that they overlap the next exchange.
      outputs_.Later([this, s = std::move(s), step = model_.Current(), answer, number = counts_.received, latencyMs,
                      document] {
        if (document) {
          const AnswerVerdict verdict = model_.TestAnswer(step, answer, number, *document);
          if (answer && step) model_.Keep(*step, verdict, document, latencyMs);
          outputs_.Received(s, step, number, latencyMs, &verdict);
        } else {
          outputs_.Received(s, step, number, latencyMs, nullptr);
        }
        Written(s.cost);
      });
      break;
    }
  }
}

void Session::Drain() {
  std::deque<Seen> taken;
  {
    std::lock_guard<std::mutex> hold(seenLock);
    taken.swap(seenQueue);
  }
  for (Seen& s : taken) Handle(s);
}

bool Session::Interrupted() const { return interrupted.load(); }

Session::Wait Session::WaitFor(const std::function<bool()>& done, SteadyTime deadline) {
  for (;;) {
    Drain();
    if (outputs_.Failed()) return Wait::Stopped;
    // What was awaited and came counts even when an interrupt came with it: the step it ends is
    // done and reported.
    if (done()) {
      if (outputs_.Overfull()) outputs_.Flush();
      return Wait::Done;
    }
    if (interrupted.load()) return Wait::Stopped;
    // The outputs are written while the device works.
    outputs_.Flush();
    if (outputs_.Failed()) return Wait::Stopped;
    const auto now = Clock::now();
    if (now >= deadline) return Wait::TimedOut;
    long long left = kLongestTurnMs;
    if (deadline != SteadyTime::max())
      left = std::min<long long>(left, std::chrono::duration_cast<milliseconds>(deadline - now).count() + 1);
    HeadlessPump(static_cast<int>(left));
  }
}
