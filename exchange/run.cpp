// run.cpp -- a run of korrin-exchange: the console's main window without a display, driven the
// way its user drives it (controls set, buttons clicked, file dialogs answered), with every
// message it exchanges taken from the connection's tap and written out as lines and a record.
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "app/main_window.h"
#include "app/startup.h"
#include "connection/send.h"
#include "connection/tap.h"
#include "exchange/checks.h"
#include "exchange/exchange.h"
#include "exchange/report.h"
#include "platform/cp1251.h"
#include "platform/headless/headless.h"
#include "platform/interrupt.h"
#include "platform/socket.h"
#include "platform/thread.h"
#include "platform/trace.h"
#include "requests/response.h"
#include "requests/root_element.h"
#include "resources/resource.h"

namespace {

using json = nlohmann::ordered_json;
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

struct Seen {
  TapKind kind = TapKind::Received;
  SteadyTime steady;
  std::string clock;  // the local time for a line, unless --quiet
  std::string iso;    // the time for the record, with one
  // Sent, Received:
  size_t size = 0;          // the document's bytes, without its zero byte
  std::string root;         // its root element
  std::string documentJson; // the document as a JSON string, with a record
  bool keep = false;        // Received with --save: written holds the document as Save writes it
  bool noMemory = false;    // Received with --save: no memory for written
  std::string written;
  std::string document;     // Received in a test run: the document as received, for its checks
  size_t cost = 0;          // the memory it holds while it waits to be written out
  // Connected:
  std::string peer;
  bool tls = false;
  std::string version, cipher, subject, issuer, verify;
  long verifyCode = 0;
  bool peerCertificate = false;
};

// What the tap prepares for the outputs, set before the tap.
struct TapWork {
  bool lines = true;
  bool record = false;
  bool save = false;
  bool checks = false;
};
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

std::string Dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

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
    if (tapWork.record) s.documentJson = Dump(json(data));
    if (e.kind == TapKind::Received && tapWork.save)
      s.keep = DocumentForSave(data.c_str(), &s.written, &s.noMemory);
    if (e.kind == TapKind::Received && tapWork.checks) s.document = data;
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

// A box's text on one line: its line breaks become "; ".
std::string OneLine(const std::string& text) {
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find("\r\n", at);
    if (end == std::string::npos) end = text.size();
    if (end > at) {
      if (!out.empty()) out += "; ";
      out += text.substr(at, end - at);
    }
    at = end + 2;
  }
  return out;
}

// An 8-bit window text (Windows-1251) as UTF-8.
std::string Cp1251ToUtf8(const std::string& text) {
  std::string out;
  for (unsigned char byte : text) {
    const char32_t c = Cp1251ToUnicode(byte);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::string Ms(double ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", ms);
  return text;
}

// A value the device gave, on one line and of a readable length, for a failure line.
std::string ShortValue(const std::string& value) {
  constexpr size_t kLongest = 200;
  std::string out;
  for (char c : value.substr(0, kLongest)) {
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else out += c;
  }
  if (value.size() > kLongest) out += "...";
  return out;
}

// What a failed check found, as its failure line shows it: "(/RESPONSE/STATUS is "7")".
std::string Found(const CheckOutcome& outcome) {
  if (!outcome.error.empty()) return " (" + outcome.error + ")";
  if (outcome.shown.empty()) return std::string();
  if (outcome.absent) return " (" + outcome.shown + " is absent)";
  const std::string value = ShortValue(outcome.value);
  return " (" + outcome.shown + " is " + (outcome.quoted ? "\"" + value + "\"" : value) + ")";
}

// --- The front end --------------------------------------------------------------------------------

// A step's checks and captures, compiled once for the run.
struct Asks {
  std::vector<XPathExpression> checks;
  std::vector<std::pair<std::string, XPathExpression>> captures;
};

// A document received in a test run, parsed by whoever needs it first: the captures, before a
// request that uses them, or the checks, with the outputs.
class Answer {
 public:
  explicit Answer(std::string document) : document_(std::move(document)) {}
  const ParsedAnswer& Parsed() {
    if (!parsed_) parsed_ = std::make_unique<ParsedAnswer>(document_);
    return *parsed_;
  }

 private:
  std::string document_;
  std::unique_ptr<ParsedAnswer> parsed_;
};
using AnswerPtr = std::shared_ptr<Answer>;

// A step in one round while it runs, and what it found.
struct StepState {
  std::string name;           // "status", or "status #3" in a run of several rounds
  const Asks* asks = nullptr;
  SteadyTime start{};
  CaseResult result;
};

// The captures of a step that ended, taken from its last answer when a request needs them or
// when the outputs get to them, whichever comes first.
struct PendingCaptures {
  std::shared_ptr<StepState> step;
  AnswerPtr last;  // null when the step got no answer
  bool taken = false;
};

// The most writes that may wait in the outbox when what the main thread awaited has come at
// once: past it they are written before the run goes on, so that a run that never has to wait
// still keeps its outputs and their memory in step.
constexpr size_t kLongestOutbox = 256;

class Frontend {
 public:
  explicit Frontend(const Options& o) : o_(o) {}

  int RunExchange();
  int RunDiscovery();

 private:
  enum class Wait { Done, TimedOut, Stopped };
  using StepPtr = std::shared_ptr<StepState>;

  bool Start();
  void StartTests();
  int Finish(int status, bool summary);
  void Click(int id) { MainDlgProc(window_, WM_COMMAND, static_cast<uintptr_t>(id), 0); }
  void OnBox(const MessageBoxRecord& box);
  bool SelectFile(int button, const std::string& path);
  bool SelectProtocol();
  void DrainSeen();
  void Handle(Seen& s);
  void WriteReceived(const Seen& s, const StepPtr& step, bool answer, uint64_t number, double latencyMs,
                     const AnswerPtr& parsed);
  void CheckAnswer(const StepPtr& step, bool answer, uint64_t number, const AnswerPtr& document,
                   std::string* line, std::string* fields);
  void TakeCaptures(PendingCaptures& pending, bool writeNow);
  void TakeAllCaptures();
  Wait WaitFor(const std::function<bool()>& done, SteadyTime deadline);
  Wait WaitFor(const std::function<bool()>& done) { return WaitFor(done, SteadyTime::max()); }
  void Later(std::function<void()> write) { outbox_.push_back(std::move(write)); }
  void Flush();
  void PrintVerifyLog();
  void Event(const StepPtr& step, const std::string& what, json fields, const std::string& iso = std::string());
  void WriteRecordLine(const std::string& line);
  void Fail(const StepPtr& step, const char* type, const std::string& failure);
  void Missing(long long count, long long expected, const std::string& after);
  int SendOne(int slot, const std::string& file);
  void BeginStep(const Step& step, const Asks& asks, long long round);
  void EndStep();
  void SetUpError(const std::string& what);
  int PrepareRequest(size_t step, std::string* path);
  std::string StepJson(const StepPtr& step) const {
    return !tests_ ? std::string() : ",\"step\":" + (step ? Dump(json(step->name)) : std::string("null"));
  }

  const Options& o_;
  WindowHandle window_ = nullptr;
  Record record_;
  Latencies latencies_;
  std::vector<MessageBoxRecord> boxes_;  // the boxes shown since the caller last cleared them
  std::string peer_;
  bool connected_ = false;
  bool outputFailed_ = false;
  uint64_t sent_ = 0, received_ = 0, missing_ = 0;
  // The request being answered.
  bool awaiting_ = false;
  long long expect_ = 0;  // answers it waits for
  SteadyTime sentAt_{};
  SteadyTime lastArrival_{};
  long long answers_ = 0;
  std::string lastRoot_;
  // What is yet to be written out, in order. The run's course is decided at once from what the
  // tap saw; its lines, record, saved files, checks and report follow when the main thread would
  // otherwise wait, so that checking an answer overlaps the next exchange instead of delaying it.
  std::deque<std::function<void()>> outbox_;

  // Tests of the answers.
  bool tests_ = false;                // a test run: steps are named in the lines
  bool inFirst_ = false;              // the documents the device sends first are awaited
  std::vector<Asks> asks_;            // [0] the first documents, [i + 1] step i
  const Asks noAsks_;                 // of a run that checks nothing
  StepPtr step_;                      // the current step, or null
  AnswerPtr lastAnswer_;              // the step's last answer, for its captures
  std::deque<std::shared_ptr<PendingCaptures>> pendingCaptures_;  // in the order of their steps
  std::map<size_t, std::string> requestCopies_;  // what each step's copy holds now
  Schema schema_;
  JUnitReport junit_;
  std::map<std::string, std::string> captured_;
  bool anyCaptures_ = false;
  std::filesystem::path requestFolder_;  // the requests with captured values put in, when any
  uint64_t checks_ = 0, checksFailed_ = 0;
};

void Frontend::Flush() {
  while (!outbox_.empty()) {
    const std::function<void()> write = std::move(outbox_.front());
    outbox_.pop_front();
    write();
  }
}

void Frontend::WriteRecordLine(const std::string& line) {
  if (!record_.IsOpen() || outputFailed_) return;
  if (!record_.Write(line)) {
    outputFailed_ = true;
    PrintError("korrin-exchange: --record " + o_.recordFile + ": cannot write (the disk may be full); "
               "the record ends with its last whole line");
  }
}

void Frontend::Event(const StepPtr& step, const std::string& what, json fields, const std::string& iso) {
  if (!record_.IsOpen()) return;
  json j;
  j["time"] = iso.empty() ? IsoTime(std::chrono::system_clock::now()) : iso;
  j["dir"] = "event";
  if (tests_) j["step"] = step ? json(step->name) : json(nullptr);
  if (!peer_.empty()) j["peer"] = peer_;
  j["event"] = what;
  for (auto& [key, value] : fields.items()) j[key] = value;
  WriteRecordLine(Dump(j));
}

void Frontend::OnBox(const MessageBoxRecord& box) {
  boxes_.push_back(box);
  Later([this, box, step = step_, iso = IsoTime(std::chrono::system_clock::now())] {
    const std::string caption = Cp1251ToUtf8(box.caption), text = Cp1251ToUtf8(OneLine(box.text));
    PrintError(caption + ": " + text);
    Event(step, "error", {{"caption", caption}, {"text", text}}, iso);
  });
}

// A failure of a step: its line on standard error, and the step's case in the report.
void Frontend::Fail(const StepPtr& step, const char* type, const std::string& failure) {
  PrintError(failure);
  if (!step) return;
  if (step->result.failures.empty()) step->result.failureType = type;
  step->result.failures.push_back(failure);
}

// Runs the checks and the schema on a document: *line gains what the event line says of it,
// *fields what the record says. answer: it is one of the step's answers (not a document that came
// on its own). Main thread.
void Frontend::CheckAnswer(const StepPtr& step, bool answer, uint64_t number, const AnswerPtr& document,
                           std::string* line, std::string* fields) {
  const Asks* asks = answer && step ? step->asks : nullptr;
  const bool checks = asks && !asks->checks.empty();
  if (!checks && !schema_.Loaded()) return;
  const ParsedAnswer* parsed = &document->Parsed();
  uint64_t evaluated = 0, failed = 0;
  // "check failed: step "status" answer 3: DETAIL"; kind is check or schema.
  auto fail = [&](const char* kind, const std::string& detail) {
    ++failed;
    Fail(step, kind, std::string(kind) + " failed: step \"" + (step ? step->name : std::string("-")) + "\" answer " +
                         std::to_string(number) + ": " + detail);
  };
  if (checks) {
    const bool record = record_.IsOpen();
    json results = json::array();
    for (const XPathExpression& check : asks->checks) {
      ++evaluated;
      const CheckOutcome outcome = check.Check(*parsed);
      if (!outcome.passed) fail("check", check.Text() + Found(outcome));
      if (!record) continue;
      json r{{"expr", check.Text()}, {"ok", outcome.passed}};
      if (!outcome.error.empty()) r["error"] = outcome.error;
      if (!outcome.shown.empty()) {
        r["path"] = outcome.shown;
        r["value"] = outcome.absent ? json(nullptr) : json(outcome.value);
      }
      results.push_back(std::move(r));
    }
    if (record) *fields += ",\"checks\":" + Dump(results);
  }
  if (schema_.Loaded()) {
    ++evaluated;
    std::string message;
    if (schema_.Validate(*parsed, &message)) {
      *fields += ",\"schema\":{\"ok\":true}";
    } else {
      *fields += ",\"schema\":" + Dump(json{{"ok", false}, {"message", message}});
      fail("schema", message);
    }
  }
  checks_ += evaluated;
  checksFailed_ += failed;
  if (failed > 0) *line += " FAIL " + std::to_string(failed) + " of " + std::to_string(evaluated) + " checks";
}

// The outputs of a document received: its line, its checks, its record line, its saved file.
// latencyMs: of an answer, or below 0.
void Frontend::WriteReceived(const Seen& s, const StepPtr& step, bool answer, uint64_t number, double latencyMs,
                             const AnswerPtr& document) {
  std::string line = s.clock + " in " + std::to_string(s.size) + " " + s.root;
  std::string latencyField, checkFields;
  if (latencyMs >= 0) {
    line += " " + Ms(latencyMs) + " ms";
    char field[48];
    std::snprintf(field, sizeof field, ",\"latency_ms\":%.6f", latencyMs);
    latencyField = field;
  }
  if (tests_) CheckAnswer(step, answer, number, document, &line, &checkFields);
  if (!o_.quiet) PrintLine(line);
  if (record_.IsOpen())
    WriteRecordLine("{\"time\":\"" + s.iso + "\",\"dir\":\"in\"" + StepJson(step) + ",\"peer\":" + Dump(json(peer_)) +
                    ",\"size\":" + std::to_string(s.size) + ",\"root\":" + Dump(json(s.root)) + latencyField +
                    checkFields + ",\"document\":" + s.documentJson + "}");
  if (!o_.saveDir.empty() && !outputFailed_) {
    if (s.keep) {
      char name[32];
      std::snprintf(name, sizeof name, "%04llu.xml", static_cast<unsigned long long>(number));
      const std::string path = Utf8Of(PathOf(o_.saveDir) / name);
      int error = 0;
      if (WriteSavedFile(path, s.written.data(), s.written.size(), &error) != SaveOutcome::Written) {
        // A file cut short by a full disk is no saved document: it goes.
        std::error_code ignored;
        std::filesystem::remove(PathOf(path), ignored);
        outputFailed_ = true;
        PrintError("korrin-exchange: --save: cannot write " + path);
      }
    } else if (s.noMemory) {
      outputFailed_ = true;
      PrintError("korrin-exchange: --save: no memory for document " + std::to_string(number));
    } else {
      Event(step, "error", {{"text", "not a well-formed document: not saved"}}, s.iso);
    }
  }
}

// What the tap saw: the run's counts and times at once, its outputs in turn.
void Frontend::Handle(Seen& s) {
  switch (s.kind) {
    case TapKind::Connected: {
      connected_ = true;
      Later([this, s = std::move(s), step = step_] {
        peer_ = s.peer;
        if (!o_.quiet) PrintLine(s.clock + " event connected " + peer_);
        Event(step, "connected", json::object(), s.iso);
        if (s.tls) {
          if (!o_.quiet)
            PrintLine(s.clock + " event tls " + s.version + " " + s.cipher + " verify " + s.verify +
                      (s.peerCertificate ? " subject " + s.subject + " issuer " + s.issuer : ""));
          json tls{{"version", s.version}, {"cipher", s.cipher}, {"verify", s.verify}, {"verify_code", s.verifyCode}};
          tls["subject"] = s.peerCertificate ? json(s.subject) : json(nullptr);
          tls["issuer"] = s.peerCertificate ? json(s.issuer) : json(nullptr);
          Event(step, "tls", tls, s.iso);
        }
        Written(s.cost);
      });
      break;
    }
    case TapKind::Sent: {
      ++sent_;
      sentAt_ = lastArrival_ = s.steady;
      lastRoot_ = s.root;
      Later([this, s = std::move(s), step = step_] {
        if (!o_.quiet) PrintLine(s.clock + " out " + std::to_string(s.size) + " " + s.root);
        if (record_.IsOpen())
          WriteRecordLine("{\"time\":\"" + s.iso + "\",\"dir\":\"out\"" + StepJson(step) + ",\"peer\":" +
                          Dump(json(peer_)) + ",\"size\":" + std::to_string(s.size) + ",\"root\":" +
                          Dump(json(s.root)) + ",\"document\":" + s.documentJson + "}");
        Written(s.cost);
      });
      break;
    }
    case TapKind::Received: {
      ++received_;
      lastArrival_ = s.steady;
      bool answer = false;
      double latencyMs = -1;
      if (awaiting_ && answers_ < expect_) {
        const auto elapsed = s.steady - sentAt_;
        latencies_.Add(elapsed);
        ++answers_;
        answer = true;
        latencyMs = std::chrono::duration<double, std::milli>(elapsed).count();
      } else if (inFirst_ && answers_ < expect_) {
        ++answers_;  // one of the documents the device sends first
        answer = true;
      }
      AnswerPtr document;
      if (tests_) {
        document = std::make_shared<Answer>(std::move(s.document));
        if (answer) lastAnswer_ = document;
      }
      Later([this, s = std::move(s), step = step_, answer, number = received_, latencyMs, document] {
        WriteReceived(s, step, answer, number, latencyMs, document);
        Written(s.cost);
      });
      break;
    }
  }
}

void Frontend::DrainSeen() {
  std::deque<Seen> taken;
  {
    std::lock_guard<std::mutex> hold(seenLock);
    taken.swap(seenQueue);
  }
  for (Seen& s : taken) Handle(s);
}

Frontend::Wait Frontend::WaitFor(const std::function<bool()>& done, SteadyTime deadline) {
  for (;;) {
    DrainSeen();
    if (outputFailed_) return Wait::Stopped;
    // What was awaited and came counts even when an interrupt came with it: the step it ends is
    // done and reported.
    if (done()) {
      if (outbox_.size() > kLongestOutbox) Flush();
      return Wait::Done;
    }
    if (interrupted.load()) return Wait::Stopped;
    // The outputs are written while the device works.
    Flush();
    if (outputFailed_) return Wait::Stopped;
    const auto now = Clock::now();
    if (now >= deadline) return Wait::TimedOut;
    long long left = kLongestTurnMs;
    if (deadline != SteadyTime::max())
      left = std::min<long long>(left, std::chrono::duration_cast<milliseconds>(deadline - now).count() + 1);
    HeadlessPump(static_cast<int>(left));
  }
}

bool Frontend::SelectFile(int button, const std::string& path) {
  boxes_.clear();
  HeadlessQueueFileAnswer(path);
  Click(button);
  return boxes_.empty() && HeadlessLastFileDialog() == FileDialogOutcome::Chosen;
}

bool Frontend::SelectProtocol() {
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

void Frontend::PrintVerifyLog() {
  if (!o_.verifyLog) return;
  HeadlessPump(0);  // the log's text may still wait in the window's queue
  DrainSeen();
  Flush();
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

void Frontend::Missing(long long count, long long expected, const std::string& after) {
  missing_ += static_cast<uint64_t>(count);
  const WallTime now = std::chrono::system_clock::now();
  Later([this, count, expected, after, step = step_, now] {
    if (!o_.quiet) PrintLine(LocalClock(now) + " event missing " + std::to_string(count) + " " + after);
    Event(step, "missing", {{"count", count}, {"after", after}, {"timeout_ms", o_.timeoutMs}}, IsoTime(now));
    if (!tests_) return;
    const bool notSent = after.rfind("(not sent)", 0) == 0;
    Fail(step, "missing",
         "missing: step \"" + (step ? step->name : std::string("-")) + "\": " + std::to_string(count) + " of " +
             std::to_string(expected) + (expected == 1 ? " answer" : " answers") +
             (notSent ? " never asked for: the request was not sent"
                      : " did not arrive within " + std::to_string(o_.timeoutMs) + " ms"));
  });
}

// A step begins: its name goes into the lines and the record, and what it finds into its case.
void Frontend::BeginStep(const Step& step, const Asks& asks, long long round) {
  step_ = std::make_shared<StepState>();
  step_->name = o_.repeat > 1 && &step != &o_.first ? step.name + " #" + std::to_string(round) : step.name;
  step_->asks = &asks;
  step_->start = Clock::now();
  step_->result.name = step_->name;
  lastAnswer_.reset();
  if (tests_ && !o_.quiet)
    Later([line = LocalClock(std::chrono::system_clock::now()) + " event step " + step_->name] { PrintLine(line); });
}

// The step ends: its case joins the report with the outputs; its captures wait until a request
// needs them or the outputs get to them.
void Frontend::EndStep() {
  if (!step_) return;
  const StepPtr step = std::move(step_);
  step_.reset();
  step->result.seconds = std::chrono::duration<double>(Clock::now() - step->start).count();
  if (step->asks && !step->asks->captures.empty()) {
    auto pending = std::make_shared<PendingCaptures>(PendingCaptures{step, std::move(lastAnswer_), false});
    pendingCaptures_.push_back(pending);
    Later([this, pending] {
      TakeCaptures(*pending, true);
      if (!pendingCaptures_.empty() && pendingCaptures_.front() == pending) pendingCaptures_.pop_front();
    });
  }
  lastAnswer_.reset();
  Later([this, step] {
    if (junit_.IsOpen()) junit_.Add(step->result);
  });
}

// Takes a step's captures from its last answer into the values that requests put in; what they
// say goes to the record and standard error now (from the outputs) or with the outputs.
void Frontend::TakeCaptures(PendingCaptures& pending, bool writeNow) {
  if (pending.taken) return;
  pending.taken = true;
  const StepPtr& step = pending.step;
  for (const auto& [name, expression] : step->asks->captures) {
    std::string value, why;
    std::function<void()> write;
    if (!pending.last) {
      write = [name = name, step] {
        PrintError("capture " + name + ": step \"" + step->name + "\" has no answer to take it from");
      };
    } else if (expression.StringValue(pending.last->Parsed(), &value, &why)) {
      captured_[name] = value;
      if (record_.IsOpen())
        write = [this, name = name, value, step, iso = IsoTime(std::chrono::system_clock::now())] {
          Event(step, "capture", {{"name", name}, {"value", value}}, iso);
        };
    } else {
      write = [name = name, text = expression.Text(), why, step] {
        PrintError("capture " + name + ": step \"" + step->name + "\": " + text + " (" + why + ")");
      };
    }
    if (!write)
      continue;
    else if (writeNow)
      write();
    else
      Later(std::move(write));
  }
  pending.last.reset();
}

// Every capture of the steps before, for a request that puts them in.
void Frontend::TakeAllCaptures() {
  for (const auto& pending : pendingCaptures_) TakeCaptures(*pending, false);
  pendingCaptures_.clear();
}

// A failure of the set-up goes into the report as an error: of the step it ended, or of a case
// of its own.
void Frontend::SetUpError(const std::string& what) {
  if (!junit_.IsOpen()) return;
  if (!step_) {
    step_ = std::make_shared<StepState>();
    step_->name = step_->result.name = "set-up";
    step_->start = Clock::now();
  }
  step_->result.error = what;
  EndStep();
}

bool Frontend::Start() {
  if (!o_.junitFile.empty()) {
    std::string why;
    if (!junit_.Open(o_.junitFile, o_.suiteName, &why)) {
      PrintError("korrin-exchange: --junit " + o_.junitFile + ": " + why);
      return false;
    }
  }
  if (!o_.recordFile.empty()) {
    int error = 0;
    if (!record_.Open(o_.recordFile, &error)) {
      const std::string what = "--record " + o_.recordFile + ": cannot create it (error " + std::to_string(error) + ")";
      PrintError("korrin-exchange: " + what);
      SetUpError(what);
      return false;
    }
  }
  if (!o_.saveDir.empty()) {
    std::error_code error;
    std::filesystem::create_directories(PathOf(o_.saveDir), error);
    if (error || !std::filesystem::is_directory(PathOf(o_.saveDir))) {
      const std::string what = "--save " + o_.saveDir + ": cannot make the folder" +
                               (error ? " (" + error.message() + ")" : std::string());
      PrintError("korrin-exchange: " + what);
      SetUpError(what);
      return false;
    }
  }
  // The console's trace is for its developers: kept off standard error unless asked for.
  if (!o_.trace) SetTraceHook([](std::string_view, bool) {});
  WatchInterrupts(OnInterrupt);
  StartupConsole();
  HeadlessSetBoxSink([this](const MessageBoxRecord& box) { OnBox(box); });
  tapWork = {!o_.quiet, record_.IsOpen(), !o_.saveDir.empty(), tests_};
  SetMessageTap(OnTap);
  SetTapRoomWait(WaitForRoom);
  window_ = DialogCreate(kMainDialog, MainDlgProc);
  if (!window_) {
    PrintError("korrin-exchange: the console's window layer cannot start");
    SetUpError("the console's window layer cannot start");
    return false;
  }
  return true;
}

// The checks, captures and schema of a test run, compiled before anything connects.
void Frontend::StartTests() {
  tests_ = o_.TestRun();
  if (!tests_) return;
  ChecksStartup();
  auto compile = [this](const Step& step) {
    Asks asks;
    std::string why;
    for (const std::string& check : step.checks) {
      asks.checks.emplace_back();
      asks.checks.back().Compile(check, &why);  // each compiled once already when the options were read
    }
    for (const auto& [name, expression] : step.captures) {
      XPathExpression e;
      e.Compile(expression, &why);
      asks.captures.emplace_back(name, std::move(e));
      anyCaptures_ = true;
    }
    asks_.push_back(std::move(asks));
  };
  compile(o_.first);
  for (const Step& step : o_.steps) compile(step);
}

int Frontend::Finish(int status, bool summary) {
  if (window_) {
    // What the window's close box does: the connection and the listener are stopped.
    RequestClose(window_);
    HeadlessPump(0);
    DrainSeen();
  }
  // A step cut short by an interrupt is not reported: the report holds the steps done.
  step_.reset();
  Flush();
  // A run that got every document but failed a check says so (the checks are done by now).
  if (status == kExitOk && checksFailed_ > 0) status = kExitFailed;
  if (interrupted.load()) status = kExitInterrupted;
  else if (outputFailed_) status = kExitSetup;
  if (junit_.IsOpen()) {
    std::string why;
    if (!junit_.Finish(&why)) {
      PrintError("korrin-exchange: --junit " + o_.junitFile + ": " + why);
      if (status != kExitInterrupted) status = kExitSetup;
    }
  }
  if (!requestFolder_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(requestFolder_, ignored);
  }
  if (summary) {
    const double p50 = latencies_.PercentileMs(0.50), p95 = latencies_.PercentileMs(0.95),
                 p99 = latencies_.PercentileMs(0.99), max = latencies_.MaxMs();
    PrintLine("summary sent " + std::to_string(sent_) + " received " + std::to_string(received_) + " missing " +
              std::to_string(missing_) +
              (tests_ ? " checks " + std::to_string(checks_) + " failed " + std::to_string(checksFailed_) : "") +
              " latency ms p50 " + Ms(p50) + " p95 " + Ms(p95) + " p99 " + Ms(p99) + " max " + Ms(max));
    json fields{{"sent", sent_}, {"received", received_}, {"missing", missing_}};
    if (tests_) {
      fields["checks"] = checks_;
      fields["failed"] = checksFailed_;
    }
    fields["latency_ms"] = {{"p50", p50}, {"p95", p95}, {"p99", p99}, {"max", max}};
    fields["exit"] = status;
    Event(nullptr, "summary", fields);
  }
  if (!record_.Close()) {
    outputFailed_ = true;
    PrintError("korrin-exchange: --record " + o_.recordFile + ": cannot write (closing it failed)");
  }
  // A record that lost its last line (the summary, say) is an output that could not be written.
  if (outputFailed_ && status != kExitInterrupted) status = kExitSetup;
  SetMessageTap(nullptr);
  SetTapRoomWait(nullptr);
  HeadlessSetBoxSink({});
  if (window_) {
    DialogDestroy(window_);
    window_ = nullptr;
    ShutdownConsole();
  }
  return status;
}

// The request file of a step as it goes out: with every {{NAME}} replaced by its captured value,
// escaped for XML, in a copy of its own (the file itself is never changed). Returns -1 with
// *path, or the exit status that ends the run.
int Frontend::PrepareRequest(size_t step, std::string* path) {
  const Step& s = o_.steps[step];
  *path = s.file;
  if (!anyCaptures_) return -1;
  // A file that cannot be read, or is larger than a request with values to fill in would be, goes
  // as it is: the slot's own checks refuse it or send it.
  constexpr uint64_t kLargestTemplate = 64 * 1024 * 1024;
  int error = 0;
  const FileHandle file = OpenRegularForReading(s.file, &error);
  if (file == kNoFile) return -1;
  uint64_t size = 0;
  std::string text;
  bool read = FileSize(file, &size) && size <= kLargestTemplate;
  if (read) {
    text.resize(static_cast<size_t>(size));
    read = FileReadExactly(file, text.data(), text.size(), &error);
  }
  FileClose(file);
  if (!read || text.find("{{") == std::string::npos) return -1;
  std::string out;
  size_t at = 0;
  bool replaced = false;
  for (size_t open; (open = text.find("{{", at)) != std::string::npos;) {
    size_t end = open + 2;
    while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '_')) ++end;
    if (end == open + 2 || text.compare(end, 2, "}}") != 0) {
      out.append(text, at, open + 2 - at);  // no placeholder: taken as it stands
      at = open + 2;
      continue;
    }
    const std::string name = text.substr(open + 2, end - open - 2);
    TakeAllCaptures();
    const auto value = captured_.find(name);
    if (value == captured_.end()) {
      const std::string what = "--send " + s.file + ": {{" + name + "}} has no value: no step has captured it";
      Flush();
      PrintError("korrin-exchange: " + what);
      SetUpError(what);
      return kExitRefused;
    }
    out.append(text, at, open - at);
    out += EscapeForXml(value->second);
    at = end + 2;
    replaced = true;
  }
  if (!replaced) return -1;
  out.append(text, at, std::string::npos);
  std::error_code ec;
  if (requestFolder_.empty()) {
    const auto folder = std::filesystem::temp_directory_path(ec) / PathOf("korrin-exchange-" + UniqueToken());
    if (!ec) std::filesystem::create_directory(folder, ec);
    if (ec) {
      const std::string what = "cannot make a folder for the requests with captured values (" + ec.message() + ")";
      Flush();
      PrintError("korrin-exchange: " + what);
      SetUpError(what);
      return kExitSetup;
    }
    requestFolder_ = folder;
  }
  *path = Utf8Of(requestFolder_ / PathOf(std::to_string(step + 1) + "-" + PathFileName(s.file.c_str())));
  // A copy that holds these bytes already stays as it is.
  std::string& copied = requestCopies_[step];
  if (copied == out) return -1;
  // The same file each time, written over and cut to length: emptied first, it would be put on
  // the disk at once by some file systems, holding every request up by milliseconds.
  const FileHandle copy = OpenForRewriting(*path, &error);
  bool written = copy != kNoFile && FileWriteAll(copy, out.data(), out.size()) && FileTruncate(copy, out.size());
  if (copy != kNoFile) written = FileClose(copy) && written;
  copied = written ? std::move(out) : std::string();
  if (!written) {
    const std::string what = "cannot write the request with captured values to " + *path;
    Flush();
    PrintError("korrin-exchange: " + what);
    SetUpError(what);
    return kExitSetup;
  }
  return -1;
}

// Sends one request file through the slot; returns -1 when it went out, else the exit status
// that ends the run, or 0 to go on without it.
int Frontend::SendOne(int slot, const std::string& file) {
  boxes_.clear();
  const uint64_t before = sentCount.load();
  awaiting_ = true;
  answers_ = 0;
  Click(IDC_SEND1 + slot);
  // A request the socket cannot take at once goes out from the loop as the device reads it: it
  // counts as sent when its last byte has gone, and a stall ends it with a box.
  if (sentCount.load() == before && SendInProgress())
    WaitFor([&] { return sentCount.load() != before || !SendInProgress() || !boxes_.empty(); });
  if (sentCount.load() != before) return -1;
  awaiting_ = false;
  for (const MessageBoxRecord& box : boxes_)
    for (const char* refusal : kRefusals)
      if (box.text == refusal) {
        Flush();
        PrintError("korrin-exchange: --send " + file + ": refused (" + refusal + ")");
        SetUpError("--send " + file + ": refused (" + refusal + ")");
        return kExitRefused;
      }
  if (boxes_.empty())
    Later([this, step = step_, iso = IsoTime(std::chrono::system_clock::now())] {
      Event(step, "error", {{"text", "the request was not sent: no connection"}}, iso);
    });
  if (expect_ > 0) Missing(expect_, expect_, "(not sent) " + file);
  return 0;
}

// The boxes shown so far, as their lines on standard error read.
std::string BoxesText(const std::vector<MessageBoxRecord>& boxes) {
  std::string text;
  for (const MessageBoxRecord& box : boxes)
    text += (text.empty() ? "" : "; ") + Cp1251ToUtf8(box.caption) + ": " + Cp1251ToUtf8(OneLine(box.text));
  return text;
}

int Frontend::RunExchange() {
  StartTests();
  if (!Start()) return Finish(kExitSetup, false);
  if (!o_.schemaFile.empty()) {
    std::string why;
    if (!schema_.Load(o_.schemaFile, &why)) {
      PrintError("korrin-exchange: --schema " + o_.schemaFile + ": " + why);
      SetUpError("--schema " + o_.schemaFile + ": " + why);
      return Finish(kExitSetup, false);
    }
  }

  // The window's controls, as the user sets them.
  if (!o_.server) SetIpAddress(IDC_IP_ADDRESS, o_.address);
  SetControlText(IDC_PORT, std::to_string(o_.port).c_str());
  SetCheckState(IDC_SERVER, o_.server ? 1 : 0);
  SetCheckState(IDC_USE_SSL, o_.tls ? 1 : 0);
  if (o_.tls) {
    if (!SelectProtocol()) {
      PrintError("korrin-exchange: --protocol " + o_.protocol + ": not in the window's list");
      return Finish(kExitUsage, false);
    }
    const std::pair<const std::string*, int> credentials[] = {
        {&o_.key, IDC_SELECT_KEY}, {&o_.cert, IDC_SELECT_CERT}, {&o_.ca, IDC_SELECT_CA}};
    for (const auto& [path, button] : credentials) {
      if (path->empty() || SelectFile(button, *path)) continue;
      const std::string what = std::string(button == IDC_SELECT_KEY ? "--key " : button == IDC_SELECT_CERT ? "--cert " : "--ca ") +
                               *path + ": refused";
      PrintError("korrin-exchange: " + what);
      SetUpError(what);
      return Finish(kExitSetup, false);
    }
  }

  // The request files go into the slots; with more files than slots, a slot is chosen again
  // before its send. A request with captured values put in goes from a copy, chosen likewise.
  std::vector<std::string> files;
  for (const Step& step : o_.steps)
    if (std::find(files.begin(), files.end(), step.file) == files.end()) files.push_back(step.file);
  const bool reselect = files.size() > static_cast<size_t>(kRequestSlots);
  std::vector<int> slotOf(o_.steps.size());
  for (size_t i = 0; i < o_.steps.size(); ++i) {
    const auto index = static_cast<size_t>(std::find(files.begin(), files.end(), o_.steps[i].file) - files.begin());
    slotOf[i] = static_cast<int>(index % static_cast<size_t>(kRequestSlots));
  }
  std::vector<std::string> inSlot(static_cast<size_t>(kRequestSlots));
  auto choose = [&](size_t i, const std::string& path) {
    const int slot = slotOf[i];
    if (inSlot[static_cast<size_t>(slot)] == path) return true;
    if (!SelectFile(IDC_SELECT_FILE1 + slot, path)) {
      Flush();
      PrintError("korrin-exchange: --send " + o_.steps[i].file + ": refused");
      SetUpError("--send " + o_.steps[i].file + ": refused");
      return false;
    }
    inSlot[static_cast<size_t>(slot)] = path;
    return true;
  };
  if (!reselect)
    for (size_t i = 0; i < o_.steps.size(); ++i)
      if (!choose(i, o_.steps[i].file)) return Finish(kExitRefused, false);

  // The documents the device sends first are a step of their own, begun before the connection,
  // since they may come with it.
  const bool firstStep = o_.first.expect > 0 || !o_.first.checks.empty() || !o_.first.captures.empty();
  if (firstStep) BeginStep(o_.first, asks_.empty() ? noAsks_ : asks_[0], 1);
  inFirst_ = true;
  expect_ = o_.first.expect;
  answers_ = 0;

  // Start, and wait for the connection or a failed set-up.
  boxes_.clear();
  Click(IDC_START);
  Wait w = WaitFor([this] { return connected_ || !boxes_.empty(); });
  if (w == Wait::Stopped) return Finish(kExitInterrupted, true);
  if (!connected_) {
    // Stop waits for the worker's end, after which everything it showed is in the queue.
    Click(IDC_STOP);
    PrintVerifyLog();
    step_.reset();  // not the first documents' failure, the connection's
    SetUpError(BoxesText(boxes_));
    return Finish(kExitSetup, true);
  }
  PrintVerifyLog();

  // What the device sends first (it may have come with the connection already), each within
  // the time-out.
  while (answers_ < o_.first.expect) {
    const long long before = answers_;
    w = WaitFor([&] { return answers_ > before; }, Clock::now() + milliseconds(o_.timeoutMs));
    if (w == Wait::Stopped) return Finish(kExitInterrupted, true);
    if (w == Wait::TimedOut) {
      Missing(o_.first.expect - answers_, o_.first.expect, "(first)");
      break;
    }
  }
  inFirst_ = false;
  EndStep();

  bool firstSend = true;
  for (long long round = 0; round < o_.repeat; ++round) {
    for (size_t i = 0; i < o_.steps.size(); ++i) {
      const Step& step = o_.steps[i];
      if (!firstSend && o_.intervalMs > 0 &&
          WaitFor([] { return false; }, Clock::now() + milliseconds(o_.intervalMs)) == Wait::Stopped)
        return Finish(kExitInterrupted, true);
      firstSend = false;
      if (tests_) BeginStep(step, asks_[i + 1], round + 1);
      expect_ = step.expect >= 0 ? step.expect : o_.expect;
      std::string path;
      const int prepared = PrepareRequest(i, &path);
      if (prepared >= 0) return Finish(prepared, true);
      if (!choose(i, path)) return Finish(kExitRefused, true);
      const int sendStatus = SendOne(slotOf[i], step.file);
      if (sendStatus > 0) return Finish(sendStatus, true);
      if (sendStatus < 0) {
        // The answers, each within the time-out after the one before (the first after the send).
        for (;;) {
          DrainSeen();  // the answer may be here already
          if (answers_ >= expect_) break;
          const long long before = answers_;
          w = WaitFor([&] { return answers_ > before; }, lastArrival_ + milliseconds(o_.timeoutMs));
          if (w == Wait::Stopped) return Finish(kExitInterrupted, true);
          if (w == Wait::TimedOut) {
            Missing(expect_ - answers_, expect_, "after " + lastRoot_ + " (" + step.file + ")");
            break;
          }
        }
      }
      awaiting_ = false;
      EndStep();
    }
  }
  return Finish(missing_ > 0 ? kExitMissing : kExitOk, true);
}

int Frontend::RunDiscovery() {
  if (!Start()) return Finish(kExitSetup, false);
  SetControlText(IDC_BC_PORT, std::to_string(o_.discoverPort).c_str());
  boxes_.clear();
  Click(IDC_BC_START);
  if (!boxes_.empty() || !IsControlShown(IDC_BC_STOP)) return Finish(kExitSetup, false);
  WaitFor([] { return false; }, Clock::now() + milliseconds(o_.forMs));
  json devices = json::array();
  const int rows = ListGetItemCount(IDC_DEVICE_LIST);
  for (int row = 0; row < rows; ++row) {  // the newest first, as the list shows them
    std::string cells[4];
    for (int column = 0; column < 4; ++column) {
      char text[128];
      ListGetItemText(IDC_DEVICE_LIST, row, column, text, sizeof text);
      cells[column] = Cp1251ToUtf8(text);
    }
    if (o_.json)
      devices.push_back({{"ip", cells[0]}, {"fr", cells[1]}, {"sn", cells[2]}, {"version", cells[3]}});
    else
      PrintLine(cells[0] + "\t" + cells[1] + "\t" + cells[2] + "\t" + cells[3]);
  }
  if (o_.json) PrintLine(devices.dump(2, ' ', false, json::error_handler_t::replace));
  return Finish(kExitOk, false);
}

}  // namespace

int RunExchange(const Options& options) { return Frontend(options).RunExchange(); }

int RunDiscovery(const Options& options) { return Frontend(options).RunDiscovery(); }
