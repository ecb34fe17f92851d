// outputs.cpp -- korrin-exchange's outputs: the times it prints, its lines, the JSON Lines record
// and the table of answer latencies (exchange.h); and what a run writes out of each event, the
// saved documents, the JUnit report and the summary (outputs.h).
#include "exchange/outputs.h"

#include <nlohmann/json.hpp>

#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <system_error>

#include "exchange/exchange.h"
#include "platform/clock.h"
#include "platform/cp1251.h"
#include "requests/response.h"

// --- Times, paths and whole lines --------------------------------------------------------------

namespace {

using namespace std::chrono;

// Days since 1970-01-01 of a civil date.
long long DaysOf(int year, unsigned month, unsigned day) {
  return sys_days(std::chrono::year(year) / std::chrono::month(month) / std::chrono::day(day)).time_since_epoch().count();
}

// Holds one wall time split into local calendar fields. Unless LocalOf finds an offset,
// offsetMinutes stays 0, which IsoTime prints as +00:00.
struct Local {
  struct tm tm {};
  long long micros = 0;     // within the second
  int offsetMinutes = 0;    // local time minus UTC
};

Local LocalOf(WallTime t) {
  Local l;
  const auto us = duration_cast<microseconds>(t.time_since_epoch()).count();
  long long seconds = us / 1000000;
  l.micros = us % 1000000;
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder. Borrowing a
  // second keeps micros within 0 to 999999: -1 microsecond becomes second -1 with micros 999999.
  if (l.micros < 0) {
    l.micros += 1000000;
    --seconds;
  }
  const time_t moment = static_cast<time_t>(seconds);
  if (!LocalTimeOf(moment, &l.tm)) return l;
  // The offset from the local and the universal reading of the same second.
  const long long local = DaysOf(l.tm.tm_year + 1900, static_cast<unsigned>(l.tm.tm_mon + 1),
                                 static_cast<unsigned>(l.tm.tm_mday)) * 86400 +
                          l.tm.tm_hour * 3600 + l.tm.tm_min * 60 + l.tm.tm_sec;
  // Local fields counted as if they were UTC, minus the true seconds, give the offset with
  // daylight saving included. At second 0 in a zone three hours ahead, local is 10800 and the
  // result 180.
  l.offsetMinutes = static_cast<int>((local - seconds) / 60);
  return l;
}

}  // namespace

// Milliseconds are cut, not rounded, so 999999 microseconds print as .999 and never carry into the
// next second.
std::string LocalClock(WallTime t) {
  const Local l = LocalOf(t);
  char text[64];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03lld", l.tm.tm_hour, l.tm.tm_min, l.tm.tm_sec, l.micros / 1000);
  return text;
}

std::string IsoTime(WallTime t) {
  const Local l = LocalOf(t);
  // Sign and size are printed separately, because dividing a negative offset would put a minus on
  // both parts. An offset of -210 gives '-', 210 / 60 = 3 and 210 % 60 = 30, printed as -03:30.
  const int offset = l.offsetMinutes < 0 ? -l.offsetMinutes : l.offsetMinutes;
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06lld%c%02d:%02d", l.tm.tm_year + 1900,
                l.tm.tm_mon + 1, l.tm.tm_mday, l.tm.tm_hour, l.tm.tm_min, l.tm.tm_sec, l.micros,
                l.offsetMinutes < 0 ? '-' : '+', offset / 60, offset % 60);
  return text;
}

std::string IsoTimeOfMicros(long long micros) {
  return IsoTime(WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::microseconds(micros))));
}

// Going through u8string makes the path read the bytes as UTF-8. A plain std::string would be
// taken in the platform's narrow encoding, which on Windows is usually a code page.
std::filesystem::path PathOf(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string Utf8Of(const std::filesystem::path& path) {
  const std::u8string s = path.u8string();
  return std::string(s.begin(), s.end());
}

// The generator is seeded once, on the first call, from both the random device and the steady
// clock. Later calls only advance it. The token always has 16 hex digits, padded with zeros.
std::string UniqueToken() {
  static std::mt19937_64 generator{std::random_device{}() ^
                                   static_cast<uint64_t>(steady_clock::now().time_since_epoch().count())};
  char text[24];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(generator()));
  return text;
}

void PrintLine(const std::string& line) {
  // The newline joins the text before a single fwrite, so lines printed by several threads don't
  // mix in the middle. The flush lets a reader on a pipe see each line at once.
  std::string whole = line + '\n';
  std::fwrite(whole.data(), 1, whole.size(), stdout);
  std::fflush(stdout);
}

namespace {
// Guards firstError, which PrintError sets and FirstErrorLine copies out, so the two may run on
// different threads.
std::mutex firstErrorLock;
std::string firstError;
}  // namespace

std::string FirstErrorLine() {
  std::lock_guard<std::mutex> hold(firstErrorLock);
  return firstError;
}

void PrintError(const std::string& line) {
  {
    std::lock_guard<std::mutex> hold(firstErrorLock);
    // Only the first non-empty line is kept, and later errors don't replace it. The program's own
    // prefix is dropped when it stands at the very start: "korrin-exchange: --save: cannot write
    // x" is kept as "--save: cannot write x". What goes to stderr below still has the prefix.
    if (firstError.empty()) {
      const std::string prefix = "korrin-exchange: ";
      firstError = line.rfind(prefix, 0) == 0 ? line.substr(prefix.size()) : line;
    }
  }
  std::string whole = line + '\n';
  std::fwrite(whole.data(), 1, whole.size(), stderr);
  std::fflush(stderr);
}

// --- The record file ---------------------------------------------------------------------------

bool Record::Open(const std::string& path, int* error) {
  // Resetting size_ and failed_ along with the handle lets the same object start a new file after
  // an earlier one failed.
  file_ = OpenForWriting(path, error);
  size_ = 0;
  failed_ = false;
  return file_ != kNoFile;
}

// size_ counts the bytes of whole lines only, and is therefore the length to cut back to when a
// write fails partway. After one failure each further call returns false until Open is called
// again, so nothing follows the cut.
bool Record::Write(const std::string& json) {
  if (file_ == kNoFile || failed_) return false;
  const std::string line = json + '\n';
  if (FileWriteAll(file_, line.data(), line.size())) {
    size_ += line.size();
    return true;
  }
  // Part of the line may be in the file: cut it off, so that every line parses.
  failed_ = true;
  FileTruncate(file_, size_);
  return false;
}

// Closing with no file open counts as success. The handle is forgotten even when the close fails,
// so a second call doesn't touch it again.
bool Record::Close() {
  const bool closed = file_ == kNoFile || FileClose(file_);
  file_ = kNoFile;
  return closed;
}

// --- Latencies ---------------------------------------------------------------------------------

// Below 128 ns each nanosecond has its bucket; above, each power of two has 64.
int Latencies::Bucket(uint64_t ns) {
  if (ns < 128) return static_cast<int>(ns);
  // The top seven bits choose the bucket. For 1000 ns the highest set bit is 9, shift is 3 and top
  // is 1000 >> 3 = 125, giving 128 + 2 * 64 + 61 = 317. The ranges join without a gap: 127 goes to
  // bucket 127, and 128 to bucket 128.
  const int msb = 63 - std::countl_zero(ns);
  const int shift = msb - 6;
  const int top = static_cast<int>(ns >> shift);  // 64 to 127
  return 128 + (shift - 1) * 64 + (top - 64);
}

// Reverses Bucket up to the width of a bucket. Bucket 317 gives shift 3 and top 125, so it spans
// 1000 to 1007 and returns 1004. The two functions must change together. The middle is off by at
// most about 1/128 of the value.
uint64_t Latencies::BucketValue(int bucket) {
  if (bucket < 128) return static_cast<uint64_t>(bucket);
  const int shift = (bucket - 128) / 64 + 1;
  const uint64_t top = static_cast<uint64_t>((bucket - 128) % 64 + 64);
  // The middle of the bucket.
  return (top << shift) + (uint64_t{1} << shift) / 2;
}

void Latencies::Add(std::chrono::nanoseconds latency) {
  // A negative latency is counted as zero, since converting it to unsigned would yield an enormous
  // value and an index far past the buckets.
  const uint64_t ns = latency.count() < 0 ? 0 : static_cast<uint64_t>(latency.count());
  ++counts_[Bucket(ns)];
  ++count_;
  if (ns > max_) max_ = ns;
}

double Latencies::PercentileMs(double p) const {
  if (count_ == 0) return 0;
  // Rounds the rank up, while 0.999999 in place of 1 keeps a whole product where it is. With 10
  // answers p95 gives 9.5, so rank 10; with 4 answers p50 gives exactly 2, so rank 2. The raise to
  // 1 below serves a p of 0.
  uint64_t rank = static_cast<uint64_t>(p * static_cast<double>(count_) + 0.999999);
  if (rank < 1) rank = 1;
  uint64_t seen = 0;
  for (int b = 0; b < kBuckets; ++b) {
    seen += counts_[b];
    if (seen >= rank) {
      const uint64_t v = BucketValue(b);
      // The middle of a bucket can lie above every latency seen, so the largest one caps it. A
      // single answer of 1000 ns falls in bucket 317 with middle 1004, yet is reported as 0.001
      // ms.
      return static_cast<double>(v < max_ ? v : max_) / 1e6;
    }
  }
  return MaxMs();
}

// --- What a run writes out ---------------------------------------------------------------------

namespace {

using json = nlohmann::ordered_json;

// The most writes that may wait in the outbox when what the main thread awaited has come at
// once: past it they are written before the run goes on, so that a run that never has to wait
// still keeps its outputs and their memory in step.
constexpr size_t kLongestOutbox = 256;

// Indent -1 keeps the value on one line, as JSON Lines needs. Non-ASCII text is written as it is,
// and invalid UTF-8 is replaced with U+FFFD where the library's default would throw.
std::string Dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// A box's text on one line: its line breaks become "; ".
std::string OneLine(const std::string& text) {
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find("\r\n", at);
    if (end == std::string::npos) end = text.size();
    // Empty lines are dropped, so "a\r\n\r\nb" becomes "a; b" and a trailing break adds nothing. A
    // lone \r or \n is left in place.
    if (end > at) {
      if (!out.empty()) out += "; ";
      out += text.substr(at, end - at);
    }
    at = end + 2;
  }
  return out;
}

std::string Ms(double ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", ms);
  return text;
}

}  // namespace

// Returns the text as a JSON literal, with its quotes and escapes, ready to be placed in a
// hand-built record line.
std::string RecordString(const std::string& text) { return Dump(json(text)); }

std::string Cp1251ToUtf8(const std::string& text) {
  std::string out;
  // The unsigned loop variable matters: as a signed char, Cyrillic bytes would be negative.
  for (unsigned char byte : text) {
    const char32_t c = Cp1251ToUnicode(byte);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      // Two bytes carry 5 and 6 bits. U+0410 becomes D0 90: 0x410 >> 6 is 0x10, and the low six
      // bits are 0x10 too.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      // Three bytes carry 4, 6 and 6 bits, which is enough because Windows-1251 has no character
      // above U+FFFF. The euro sign, U+20AC, becomes E2 82 AC.
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Each box gives "caption: text". Boxes are joined with the same "; " that OneLine puts between
// the lines of one box.
std::string BoxesText(const std::vector<MessageBoxRecord>& boxes) {
  std::string text;
  for (const MessageBoxRecord& box : boxes)
    text += (text.empty() ? "" : "; ") + Cp1251ToUtf8(box.caption) + ": " + Cp1251ToUtf8(OneLine(box.text));
  return text;
}

bool Outputs::OpenJUnit() {
  // With no report asked for, this succeeds without opening anything; AddCase and FinishJUnit then
  // do nothing, because they test junit_.IsOpen().
  if (o_.junitFile.empty()) return true;
  std::string why;
  if (junit_.Open(o_.junitFile, o_.suiteName, &why)) return true;
  PrintError("korrin-exchange: --junit " + o_.junitFile + ": " + why);
  return false;
}

// On failure the reason goes to stderr with the program's prefix and to the caller, through what,
// without it. On success what is left untouched.
bool Outputs::OpenRecord(std::string* what) {
  if (o_.recordFile.empty()) return true;
  int error = 0;
  if (record_.Open(o_.recordFile, &error)) return true;
  *what = "--record " + o_.recordFile + ": cannot create it (error " + std::to_string(error) + ")";
  PrintError("korrin-exchange: " + *what);
  return false;
}

bool Outputs::MakeSaveFolder(std::string* what) {
  if (o_.saveDir.empty()) return true;
  std::error_code error;
  std::filesystem::create_directories(PathOf(o_.saveDir), error);
  // The return value of create_directories isn't used, because it is false for a folder that
  // already exists. The error code and the check that the path is a folder decide instead.
  if (!error && std::filesystem::is_directory(PathOf(o_.saveDir))) return true;
  *what = "--save " + o_.saveDir + ": cannot make the folder" + (error ? " (" + error.message() + ")" : std::string());
  PrintError("korrin-exchange: " + *what);
  return false;
}

bool Outputs::FinishJUnit() {
  if (!junit_.IsOpen()) return true;
  std::string why;
  if (junit_.Finish(&why)) return true;
  PrintError("korrin-exchange: --junit " + o_.junitFile + ": " + why);
  return false;
}

// A close can report a write that failed late, so it marks the outputs as failed even if each line
// seemed to be written.
void Outputs::CloseRecord() {
  if (record_.Close()) return;
  failed_ = true;
  PrintError("korrin-exchange: --record " + o_.recordFile + ": cannot write (closing it failed)");
}

void Outputs::Flush() {
  while (!outbox_.empty()) {
    // The write is moved out and popped before it runs, so it may itself add to the outbox; the
    // loop goes on until nothing is left.
    const std::function<void()> write = std::move(outbox_.front());
    outbox_.pop_front();
    write();
  }
}

// Exactly 256 waiting writes are still accepted; the 257th makes this true.
bool Outputs::Overfull() const { return outbox_.size() > kLongestOutbox; }

void Outputs::WriteRecordLine(const std::string& line) {
  // failed_ is shared with the saved documents, so a save that fails also stops the record. It
  // also means that the message below is printed once, not for each later line.
  if (!record_.IsOpen() || failed_) return;
  if (!record_.Write(line)) {
    failed_ = true;
    PrintError("korrin-exchange: --record " + o_.recordFile + ": cannot write (the disk may be full); "
               "the record ends with its last whole line");
  }
}

// Gives a fragment with its leading comma for the lines Sent and Received build by hand, such as
// ,"step":"login","attempt":2. Its rules must match those in Event: no step outside tests, null
// when there is no step, and an attempt only for a step that retries.
std::string Outputs::StepField(const StepPtr& step) const {
  if (!tests_) return std::string();
  return ",\"step\":" + (step ? Dump(json(step->name)) : std::string("null")) +
         (step && step->retries ? ",\"attempt\":" + std::to_string(step->attempt) : std::string());
}

void Outputs::Event(const StepPtr& step, const std::string& what, const json& fields, const std::string& iso) {
  if (!record_.IsOpen()) return;
  json j;
  j["time"] = iso.empty() ? IsoTime(std::chrono::system_clock::now()) : iso;
  j["dir"] = "event";
  if (tests_) j["step"] = step ? json(step->name) : json(nullptr);
  if (tests_ && step && step->retries) j["attempt"] = step->attempt;
  if (!peer_.empty()) j["peer"] = peer_;
  j["event"] = what;
  // The caller's fields come last, in their own order, since ordered_json keeps insertion order. A
  // field named like one set above, such as "time" or "peer", would replace its value.
  for (auto& [key, value] : fields.items()) j[key] = value;
  WriteRecordLine(Dump(j));
}

void Outputs::Connected(const Seen& s, const StepPtr& step) {
  // Must be set before the first Event, which reads peer_; later record lines carry it as well.
  peer_ = s.peer;
  if (!o_.quiet) PrintLine(s.clock + " event connected " + peer_);
  Event(step, "connected", json::object(), s.iso);
  if (s.tls) {
    if (!o_.quiet)
      PrintLine(s.clock + " event tls " + s.version + " " + s.cipher + " verify " + s.verify +
                (s.peerCertificate ? " subject " + s.subject + " issuer " + s.issuer : ""));
    json tls{{"version", s.version}, {"cipher", s.cipher}, {"verify", s.verify}, {"verify_code", s.verifyCode}};
    // A peer that showed no certificate is recorded as null, which a reader can tell from an empty
    // subject.
    tls["subject"] = s.peerCertificate ? json(s.subject) : json(nullptr);
    tls["issuer"] = s.peerCertificate ? json(s.issuer) : json(nullptr);
    Event(step, "tls", tls, s.iso);
  }
}

void Outputs::RunLine(const RunRow& run, const UnitRow& unit) {
  json u{{"key", unit.key}, {"sn", unit.sn}, {"fr", unit.fr}, {"version", unit.version}, {"address", unit.address}};
  // Passes no step because the line concerns the whole run, and uses the run's own start time, not
  // the moment of writing.
  Event(nullptr, "run",
        {{"run_id", run.id}, {"station", run.station}, {"scenario", run.scenario},
         {"scenario_sha256", run.scenarioSha256.empty() ? json(nullptr) : json(run.scenarioSha256)},
         {"command", run.command}, {"unit", u}},
        run.started);
}

// A step without a latency is recorded with null, while "failures" is left out altogether when
// there are none. The time is that of writing, as no iso is passed.
void Outputs::StepEnded(const StepPtr& step, const StepRow& row) {
  json fields{{"name", row.step},         {"round", row.round},     {"attempts", row.attempts},
              {"outcome", row.outcome},   {"seconds", row.seconds},
              {"latency_ms", row.latencyMs ? json(*row.latencyMs) : json(nullptr)}};
  if (!row.failures.empty()) fields["failures"] = row.failures;
  Event(step, "step", fields);
}

void Outputs::UnitEnded(const UnitRow& unit, int status, const std::string& iso) {
  Event(nullptr, "unit",
        {{"key", unit.key}, {"outcome", unit.outcome}, {"seconds", unit.seconds}, {"reason", unit.reason},
         {"exit", status}},
        iso);
}

void Outputs::Sent(const Seen& s, const StepPtr& step) {
  // The request text is kept on the step only when something will use it later, the kept results
  // or the JUnit report; otherwise each step would hold a copy of its document for nothing.
  if (step && (o_.KeepsResults() || junit_.IsOpen())) step->request = s.document;
  if (!o_.quiet) PrintLine(s.clock + " out " + std::to_string(s.size) + " " + s.root);
  // The line is put together as text because documentJson is already JSON, and going through a
  // json object would mean parsing the whole document again. The names and the peer still pass
  // through Dump to be escaped.
  if (record_.IsOpen())
    WriteRecordLine("{\"time\":\"" + s.iso + "\",\"dir\":\"out\"" + StepField(step) + ",\"peer\":" +
                    Dump(json(peer_)) + ",\"size\":" + std::to_string(s.size) + ",\"root\":" + Dump(json(s.root)) +
                    ",\"document\":" + s.documentJson + "}");
}

void Outputs::Received(const Seen& s, const StepPtr& step, uint64_t number, double latencyMs,
                       const AnswerVerdict* verdict) {
  std::string line = s.clock + " in " + std::to_string(s.size) + " " + s.root;
  std::string latencyField, checkFields;
  // A negative latency means there is none to report: both the printed figure and the record's
  // latency_ms are left out.
  if (latencyMs >= 0) {
    line += " " + Ms(latencyMs) + " ms";
    char field[48];
    std::snprintf(field, sizeof field, ",\"latency_ms\":%.6f", latencyMs);
    latencyField = field;
  }
  if (verdict) {
    // Failures go to stderr even in quiet mode, and before the answer's own line is printed.
    for (const std::string& failure : verdict->failures) PrintError(failure);
    if (!verdict->checks.empty() && record_.IsOpen()) {
      json results = json::array();
      for (const auto& [expression, outcome] : verdict->checks) {
        json r{{"expr", expression}, {"ok", outcome.passed}};
        if (!outcome.error.empty()) r["error"] = outcome.error;
        // An expression with no path to show gets neither field. With a path, null marks a value
        // that was absent, so it differs from one found empty.
        if (!outcome.shown.empty()) {
          r["path"] = outcome.shown;
          r["value"] = outcome.absent ? json(nullptr) : json(outcome.value);
        }
        results.push_back(std::move(r));
      }
      checkFields += ",\"checks\":" + Dump(results);
    }
    if (verdict->schemaTested) {
      if (verdict->schemaPassed)
        checkFields += ",\"schema\":{\"ok\":true}";
      else
        checkFields += ",\"schema\":" + Dump(json{{"ok", false}, {"message", verdict->schemaMessage}});
    }
    if (!verdict->measures.empty() && record_.IsOpen()) {
      json results = json::array();
      for (const auto& [spec, result] : verdict->measures) results.push_back(MeasureJson(*spec, result));
      checkFields += ",\"measurements\":" + Dump(results);
    }
    // Failed checks and failed measurements are added separately, so one line can end with "FAIL 1
    // of 3 checks FAIL 2 of 5 measurements".
    if (verdict->failed > 0)
      line += " FAIL " + std::to_string(verdict->failed) + " of " + std::to_string(verdict->evaluated) + " checks";
    if (verdict->measuresFailed > 0)
      line += " FAIL " + std::to_string(verdict->measuresFailed) + " of " + std::to_string(verdict->measures.size()) +
              " measurements";
  }
  if (!o_.quiet) PrintLine(line);
  if (record_.IsOpen())
    WriteRecordLine("{\"time\":\"" + s.iso + "\",\"dir\":\"in\"" + StepField(step) + ",\"peer\":" + Dump(json(peer_)) +
                    ",\"size\":" + std::to_string(s.size) + ",\"root\":" + Dump(json(s.root)) + latencyField +
                    checkFields + ",\"document\":" + s.documentJson + "}");
  // After any failed output no further document is saved, though answers are still printed.
  if (!o_.saveDir.empty() && !failed_) {
    if (s.keep) {
      char name[32];
      // Numbers are padded to four digits so that names sort in order: 7 gives 0007.xml. From
      // 10000 on the name simply grows longer.
      std::snprintf(name, sizeof name, "%04llu.xml", static_cast<unsigned long long>(number));
      const std::string path = Utf8Of(PathOf(o_.saveDir) / name);
      int error = 0;
      if (WriteSavedFile(path, s.written.data(), s.written.size(), &error) != SaveOutcome::Written) {
        // A file cut short by a full disk is no saved document: it goes.
        std::error_code ignored;
        std::filesystem::remove(PathOf(path), ignored);
        failed_ = true;
        PrintError("korrin-exchange: --save: cannot write " + path);
      }
    } else if (s.noMemory) {
      failed_ = true;
      PrintError("korrin-exchange: --save: no memory for document " + std::to_string(number));
    } else {
      // A malformed answer is only noted in the record. Unlike a failed write or lack of memory,
      // it doesn't set failed_, so later documents are still saved.
      Event(step, "error", {{"text", "not a well-formed document: not saved"}}, s.iso);
    }
  }
}

void Outputs::Box(const MessageBoxRecord& box, const StepPtr& step, const std::string& iso) {
  const std::string caption = Cp1251ToUtf8(box.caption), text = Cp1251ToUtf8(OneLine(box.text));
  // Printed even in quiet mode, and if it is the run's first error, FirstErrorLine returns it.
  PrintError(caption + ": " + text);
  Event(step, "error", {{"caption", caption}, {"text", text}}, iso);
}

void Outputs::Error(const StepPtr& step, const std::string& text, const std::string& iso) {
  Event(step, "error", {{"text", text}}, iso);
}

void Outputs::StepBegun(const std::string& name, WallTime at) {
  if (!o_.quiet) PrintLine(LocalClock(at) + " event step " + name);
}

void Outputs::Missing(const StepPtr& step, long long count, const std::string& after, WallTime now,
                      const std::string& failure) {
  if (!o_.quiet) PrintLine(LocalClock(now) + " event missing " + std::to_string(count) + " " + after);
  // Uses the same now as the printed line, so the record and the console agree on when the wait
  // ended.
  Event(step, "missing", {{"count", count}, {"after", after}, {"timeout_ms", o_.timeoutMs}}, IsoTime(now));
  if (!failure.empty()) PrintError(failure);
}

// Tells whether Capture would write anything: a capture that was taken goes only to the record,
// while the other kinds are printed as errors whether or not a record is open.
bool Outputs::WritesCapture(const CaptureResult& capture) const {
  return capture.kind != CaptureResult::Kind::Taken || record_.IsOpen();
}

// For NoAnswer and Failed the step must be set, since its name is read. For Taken, Event accepts a
// null step.
void Outputs::Capture(const CaptureResult& c) {
  switch (c.kind) {
    case CaptureResult::Kind::NoAnswer:
      PrintError("capture " + c.name + ": step \"" + c.step->name + "\" has no answer to take it from");
      break;
    case CaptureResult::Kind::Taken:
      Event(c.step, "capture", {{"name", c.name}, {"value", c.value}}, IsoTime(c.at));
      break;
    case CaptureResult::Kind::Failed:
      PrintError("capture " + c.name + ": step \"" + c.step->name + "\": " + c.expression + " (" + c.why + ")");
      break;
  }
}

void Outputs::AddCase(const CaseResult& result) {
  if (junit_.IsOpen()) junit_.Add(result);
}

// The line is printed even in quiet mode. Call this before CloseRecord, because Event silently
// does nothing once the record is closed. A null measures leaves the measurements out of both
// outputs.
void Outputs::Summary(const Counts& counts, bool tests, uint64_t checks, uint64_t checksFailed,
                      const TestModel::MeasureCounts* measures, int status) {
  const Latencies& l = counts.latencies;
  // Computed once for both outputs: the printed line rounds them to three decimals, while the
  // record keeps the full values. With no answers the percentiles are 0.
  const double p50 = l.PercentileMs(0.50), p95 = l.PercentileMs(0.95), p99 = l.PercentileMs(0.99), max = l.MaxMs();
  PrintLine("summary sent " + std::to_string(counts.sent) + " received " + std::to_string(counts.received) +
            " missing " + std::to_string(counts.missing) +
            (tests ? " checks " + std::to_string(checks) + " failed " + std::to_string(checksFailed) : "") +
            (measures ? " measurements " + std::to_string(measures->taken) + " failed " +
                            std::to_string(measures->failed) + " marginal " + std::to_string(measures->marginal)
                      : "") +
            " latency ms p50 " + Ms(p50) + " p95 " + Ms(p95) + " p99 " + Ms(p99) + " max " + Ms(max));
  json fields{{"sent", counts.sent}, {"received", counts.received}, {"missing", counts.missing}};
  if (tests) {
    fields["checks"] = checks;
    fields["failed"] = checksFailed;
  }
  if (measures)
    fields["measurements"] = {{"taken", measures->taken}, {"failed", measures->failed}, {"marginal", measures->marginal}};
  fields["latency_ms"] = {{"p50", p50}, {"p95", p95}, {"p99", p99}, {"max", max}};
  fields["exit"] = status;
  Event(nullptr, "summary", fields);
}
