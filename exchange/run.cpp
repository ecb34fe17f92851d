// run.cpp -- a run of korrin-exchange: the console's main window without a display, driven the
// way its user drives it (controls set, buttons clicked, file dialogs answered), with every
// message it exchanges taken from the connection's tap and written out as lines and a record.
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "app/main_window.h"
#include "app/startup.h"
#include "connection/send.h"
#include "connection/tap.h"
#include "exchange/exchange.h"
#include "platform/cp1251.h"
#include "platform/headless/headless.h"
#include "platform/interrupt.h"
#include "platform/socket.h"
#include "platform/thread.h"
#include "platform/trace.h"
#include "requests/response.h"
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
};
TapWork tapWork;

std::mutex seenLock;
std::deque<Seen> seenQueue;
std::atomic<uint64_t> sentCount{0};
std::atomic<bool> interrupted{false};

// The name of the document's root element, found without parsing it: the first tag that is not
// a declaration, a comment or a processing instruction. "-" when there is none.
std::string RootOf(const std::string& text) {
  size_t i = 0;
  while ((i = text.find('<', i)) != std::string::npos) {
    if (i + 1 < text.size() && (text[i + 1] == '?' || text[i + 1] == '!')) {
      const bool comment = text.compare(i, 4, "<!--") == 0;
      const size_t end = comment ? text.find("-->", i + 4) : text.find('>', i);
      if (end == std::string::npos) break;
      i = end + (comment ? 3 : 1);
      continue;
    }
    const size_t end = text.find_first_of(" \t\r\n/>", i + 1);
    std::string name = text.substr(i + 1, (end == std::string::npos ? text.size() : end) - i - 1);
    return name.empty() ? "-" : name;
  }
  return "-";
}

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

// The tap: copies what it is told and wakes the main thread. Runs with connLock held; never
// waits for anything but the short lock of the queue.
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
    s.root = RootOf(data);
    if (tapWork.record) s.documentJson = Dump(json(data));
    if (e.kind == TapKind::Received && tapWork.save) s.keep = DocumentForSave(data.c_str(), &s.written, &s.noMemory);
    if (e.kind == TapKind::Sent) sentCount.fetch_add(1, std::memory_order_relaxed);
  }
  bool idle;
  {
    std::lock_guard<std::mutex> hold(seenLock);
    idle = seenQueue.empty();
    seenQueue.push_back(std::move(s));
  }
  // A queue that was not empty is drained anyway before the main thread waits again.
  if (idle) HeadlessWake();
}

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

std::filesystem::path PathOf(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string Utf8Of(const std::filesystem::path& path) {
  const std::u8string s = path.u8string();
  return std::string(s.begin(), s.end());
}

std::string Ms(double ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", ms);
  return text;
}

// --- The front end --------------------------------------------------------------------------------

class Frontend {
 public:
  explicit Frontend(const Options& o) : o_(o) {}

  int RunExchange();
  int RunDiscovery();

 private:
  enum class Wait { Done, TimedOut, Stopped };

  bool Start();
  int Finish(int status, bool summary);
  void Click(int id) { MainDlgProc(window_, WM_COMMAND, static_cast<uintptr_t>(id), 0); }
  void OnBox(const MessageBoxRecord& box);
  bool SelectFile(int button, const std::string& path);
  bool SelectProtocol();
  void DrainSeen();
  void Handle(Seen& s);
  Wait WaitFor(const std::function<bool()>& done, SteadyTime deadline);
  Wait WaitFor(const std::function<bool()>& done) { return WaitFor(done, SteadyTime::max()); }
  void PrintVerifyLog();
  void Event(const std::string& what, json fields, const std::string& iso = std::string());
  void WriteRecordLine(const std::string& line);
  void Missing(long long count, const std::string& after);
  int SendOne(const std::string& file, int slot);

  const Options& o_;
  WindowHandle window_ = nullptr;
  Record record_;
  Latencies latencies_;
  std::vector<MessageBoxRecord> boxes_;  // boxes since the last MarkBoxes
  std::string peer_;
  bool connected_ = false;
  bool outputFailed_ = false;
  uint64_t sent_ = 0, received_ = 0, missing_ = 0;
  // The request being answered.
  bool awaiting_ = false;
  SteadyTime sentAt_{};
  SteadyTime lastArrival_{};
  long long answers_ = 0;
  std::string lastRoot_;
};

void Frontend::WriteRecordLine(const std::string& line) {
  if (!record_.IsOpen() || outputFailed_) return;
  if (!record_.Write(line)) {
    outputFailed_ = true;
    PrintError("korrin-exchange: --record " + o_.recordFile + ": cannot write (the disk may be full); "
               "the record ends with its last whole line");
  }
}

void Frontend::Event(const std::string& what, json fields, const std::string& iso) {
  if (!record_.IsOpen()) return;
  json j;
  j["time"] = iso.empty() ? IsoTime(std::chrono::system_clock::now()) : iso;
  j["dir"] = "event";
  if (!peer_.empty()) j["peer"] = peer_;
  j["event"] = what;
  for (auto& [key, value] : fields.items()) j[key] = value;
  WriteRecordLine(Dump(j));
}

void Frontend::OnBox(const MessageBoxRecord& box) {
  const std::string caption = Cp1251ToUtf8(box.caption), text = Cp1251ToUtf8(OneLine(box.text));
  PrintError(caption + ": " + text);
  Event("error", {{"caption", caption}, {"text", text}});
  boxes_.push_back(box);
}

void Frontend::Handle(Seen& s) {
  switch (s.kind) {
    case TapKind::Connected: {
      connected_ = true;
      peer_ = s.peer;
      if (!o_.quiet) PrintLine(s.clock + " event connected " + peer_);
      Event("connected", json::object(), s.iso);
      if (s.tls) {
        if (!o_.quiet)
          PrintLine(s.clock + " event tls " + s.version + " " + s.cipher + " verify " + s.verify +
                    (s.peerCertificate ? " subject " + s.subject + " issuer " + s.issuer : ""));
        json tls{{"version", s.version}, {"cipher", s.cipher}, {"verify", s.verify}, {"verify_code", s.verifyCode}};
        tls["subject"] = s.peerCertificate ? json(s.subject) : json(nullptr);
        tls["issuer"] = s.peerCertificate ? json(s.issuer) : json(nullptr);
        Event("tls", tls, s.iso);
      }
      break;
    }
    case TapKind::Sent: {
      ++sent_;
      sentAt_ = lastArrival_ = s.steady;
      lastRoot_ = s.root;
      if (!o_.quiet) PrintLine(s.clock + " out " + std::to_string(s.size) + " " + s.root);
      if (record_.IsOpen())
        WriteRecordLine("{\"time\":\"" + s.iso + "\",\"dir\":\"out\",\"peer\":" + Dump(json(peer_)) +
                        ",\"size\":" + std::to_string(s.size) + ",\"root\":" + Dump(json(s.root)) +
                        ",\"document\":" + s.documentJson + "}");
      break;
    }
    case TapKind::Received: {
      ++received_;
      std::string line = s.clock + " in " + std::to_string(s.size) + " " + s.root;
      std::string latencyField;
      lastArrival_ = s.steady;
      if (awaiting_ && answers_ < o_.expect) {
        const auto latency = s.steady - sentAt_;
        latencies_.Add(latency);
        ++answers_;
        const double ms = std::chrono::duration<double, std::milli>(latency).count();
        line += " " + Ms(ms) + " ms";
        char field[48];
        std::snprintf(field, sizeof field, ",\"latency_ms\":%.6f", ms);
        latencyField = field;
      }
      if (!o_.quiet) PrintLine(line);
      if (record_.IsOpen())
        WriteRecordLine("{\"time\":\"" + s.iso + "\",\"dir\":\"in\",\"peer\":" + Dump(json(peer_)) +
                        ",\"size\":" + std::to_string(s.size) + ",\"root\":" + Dump(json(s.root)) + latencyField +
                        ",\"document\":" + s.documentJson + "}");
      if (!o_.saveDir.empty() && !outputFailed_) {
        if (s.keep) {
          char name[32];
          std::snprintf(name, sizeof name, "%04llu.xml", static_cast<unsigned long long>(received_));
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
          PrintError("korrin-exchange: --save: no memory for document " + std::to_string(received_));
        } else {
          Event("error", {{"text", "not a well-formed document: not saved"}}, s.iso);
        }
      }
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
    if (interrupted.load() || outputFailed_) return Wait::Stopped;
    if (done()) return Wait::Done;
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

void Frontend::Missing(long long count, const std::string& after) {
  missing_ += static_cast<uint64_t>(count);
  if (!o_.quiet)
    PrintLine(LocalClock(std::chrono::system_clock::now()) + " event missing " + std::to_string(count) + " " + after);
  Event("missing", {{"count", count}, {"after", after}, {"timeout_ms", o_.timeoutMs}});
}

bool Frontend::Start() {
  if (!o_.recordFile.empty()) {
    int error = 0;
    if (!record_.Open(o_.recordFile, &error)) {
      PrintError("korrin-exchange: --record " + o_.recordFile + ": cannot create it (error " + std::to_string(error) + ")");
      return false;
    }
  }
  if (!o_.saveDir.empty()) {
    std::error_code error;
    std::filesystem::create_directories(PathOf(o_.saveDir), error);
    if (error || !std::filesystem::is_directory(PathOf(o_.saveDir))) {
      PrintError("korrin-exchange: --save " + o_.saveDir + ": cannot make the folder" +
                 (error ? " (" + error.message() + ")" : std::string()));
      return false;
    }
  }
  // The console's trace is for its developers: kept off standard error unless asked for.
  if (!o_.trace) SetTraceHook([](std::string_view, bool) {});
  WatchInterrupts(OnInterrupt);
  StartupConsole();
  HeadlessSetBoxSink([this](const MessageBoxRecord& box) { OnBox(box); });
  tapWork = {!o_.quiet, record_.IsOpen(), !o_.saveDir.empty()};
  SetMessageTap(OnTap);
  window_ = DialogCreate(kMainDialog, MainDlgProc);
  if (!window_) {
    PrintError("korrin-exchange: the console's window layer cannot start");
    return false;
  }
  return true;
}

int Frontend::Finish(int status, bool summary) {
  if (window_) {
    // What the window's close box does: the connection and the listener are stopped.
    RequestClose(window_);
    HeadlessPump(0);
    DrainSeen();
  }
  if (interrupted.load()) status = kExitInterrupted;
  else if (outputFailed_) status = kExitSetup;
  if (summary) {
    const double p50 = latencies_.PercentileMs(0.50), p95 = latencies_.PercentileMs(0.95),
                 p99 = latencies_.PercentileMs(0.99), max = latencies_.MaxMs();
    PrintLine("summary sent " + std::to_string(sent_) + " received " + std::to_string(received_) + " missing " +
              std::to_string(missing_) + " latency ms p50 " + Ms(p50) + " p95 " + Ms(p95) + " p99 " + Ms(p99) +
              " max " + Ms(max));
    Event("summary", {{"sent", sent_}, {"received", received_}, {"missing", missing_},
                      {"latency_ms", {{"p50", p50}, {"p95", p95}, {"p99", p99}, {"max", max}}},
                      {"exit", interrupted.load() ? kExitInterrupted : outputFailed_ ? kExitSetup : status}});
  }
  if (!record_.Close()) {
    outputFailed_ = true;
    PrintError("korrin-exchange: --record " + o_.recordFile + ": cannot write (closing it failed)");
  }
  SetMessageTap(nullptr);
  HeadlessSetBoxSink({});
  if (window_) {
    DialogDestroy(window_);
    window_ = nullptr;
    ShutdownConsole();
  }
  return interrupted.load() ? kExitInterrupted : outputFailed_ ? kExitSetup : status;
}

// Sends one request file through the slot; returns -1 when it went out, else the exit status
// that ends the run, or 0 to go on without it.
int Frontend::SendOne(const std::string& file, int slot) {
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
        PrintError("korrin-exchange: --send " + file + ": refused (" + refusal + ")");
        return kExitRefused;
      }
  if (boxes_.empty()) Event("error", {{"text", "the request was not sent: no connection"}});
  if (o_.expect > 0) Missing(o_.expect, "(not sent) " + file);
  return 0;
}

int Frontend::RunExchange() {
  if (!Start()) return Finish(kExitSetup, false);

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
      PrintError("korrin-exchange: " + std::string(button == IDC_SELECT_KEY ? "--key " : button == IDC_SELECT_CERT ? "--cert " : "--ca ") +
                 *path + ": refused");
      return Finish(kExitSetup, false);
    }
  }

  // The request files go into the slots; with more files than slots, a slot is chosen again
  // before its send.
  std::vector<std::string> files;
  for (const std::string& f : o_.sends)
    if (std::find(files.begin(), files.end(), f) == files.end()) files.push_back(f);
  const bool reselect = files.size() > static_cast<size_t>(kRequestSlots);
  std::vector<int> slotOf(o_.sends.size());
  for (size_t i = 0; i < o_.sends.size(); ++i) {
    const auto index = static_cast<size_t>(std::find(files.begin(), files.end(), o_.sends[i]) - files.begin());
    slotOf[i] = static_cast<int>(index % static_cast<size_t>(kRequestSlots));
  }
  std::vector<std::string> inSlot(static_cast<size_t>(kRequestSlots));
  auto choose = [&](size_t i) {
    const int slot = slotOf[i];
    if (inSlot[static_cast<size_t>(slot)] == o_.sends[i]) return true;
    if (!SelectFile(IDC_SELECT_FILE1 + slot, o_.sends[i])) {
      PrintError("korrin-exchange: --send " + o_.sends[i] + ": refused");
      return false;
    }
    inSlot[static_cast<size_t>(slot)] = o_.sends[i];
    return true;
  };
  if (!reselect)
    for (size_t i = 0; i < o_.sends.size(); ++i)
      if (!choose(i)) return Finish(kExitRefused, false);

  // Start, and wait for the connection or a failed set-up.
  boxes_.clear();
  Click(IDC_START);
  Wait w = WaitFor([this] { return connected_ || !boxes_.empty(); });
  if (w == Wait::Stopped) return Finish(kExitInterrupted, true);
  if (!connected_) {
    // Stop waits for the worker's end, after which everything it showed is in the queue.
    Click(IDC_STOP);
    PrintVerifyLog();
    return Finish(kExitSetup, true);
  }
  PrintVerifyLog();

  // What the device sends first (it may have come with the connection already), each within
  // the time-out.
  while (static_cast<long long>(received_) < o_.first) {
    const uint64_t before = received_;
    w = WaitFor([&] { return received_ > before; }, Clock::now() + milliseconds(o_.timeoutMs));
    if (w == Wait::Stopped) return Finish(kExitInterrupted, true);
    if (w == Wait::TimedOut) {
      Missing(o_.first - static_cast<long long>(received_), "(first)");
      break;
    }
  }

  bool firstSend = true;
  for (long long round = 0; round < o_.repeat; ++round) {
    for (size_t i = 0; i < o_.sends.size(); ++i) {
      if (!firstSend && o_.intervalMs > 0 &&
          WaitFor([] { return false; }, Clock::now() + milliseconds(o_.intervalMs)) == Wait::Stopped)
        return Finish(kExitInterrupted, true);
      firstSend = false;
      if (reselect && !choose(i)) return Finish(kExitRefused, true);
      const int sendStatus = SendOne(o_.sends[i], slotOf[i]);
      if (sendStatus > 0) return Finish(sendStatus, true);
      if (sendStatus == 0) continue;
      // The answers, each within the time-out after the one before (the first after the send).
      for (;;) {
        DrainSeen();  // the answer may be here already
        if (answers_ >= o_.expect) break;
        const long long before = answers_;
        w = WaitFor([&] { return answers_ > before; }, lastArrival_ + milliseconds(o_.timeoutMs));
        if (w == Wait::Stopped) return Finish(kExitInterrupted, true);
        if (w == Wait::TimedOut) {
          Missing(o_.expect - answers_, "after " + lastRoot_ + " (" + o_.sends[i] + ")");
          break;
        }
      }
      awaiting_ = false;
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
