// results.cpp -- the results model's own helpers, and the reading of a record into it: the run
// line first, the steps' answers and ends, the unit's outcome last.
#include "exchange/results.h"

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <random>

#include "exchange/exchange.h"

namespace {

using json = nlohmann::json;

// An absent key and a value of another kind both give an empty text, so callers can't tell them
// from a text that is really empty. On a j that is no object, find gives end(), so a stray array
// element reads as empty too.
std::string Text(const json& j, const char* key) {
  const auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Takes integers as well as fractions. None, rather than 0, marks a missing number, so that a
// measured 0 stays distinct from no value.
std::optional<double> Number(const json& j, const char* key) {
  const auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// A field of the given kind, or the default when it is absent or of another kind: a record
// edited by hand or cut short never stops the reading.
double Real(const json& j, const char* key, double otherwise) { return Number(j, key).value_or(otherwise); }
// Only a number written as an integer counts: 3 reads as 3, but 3.0 gives the default.
long long Whole(const json& j, const char* key, long long otherwise) {
  const auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<long long>() : otherwise;
}
bool Flag(const json& j, const char* key) {
  const auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

// A UUID in its text form from 16 bytes, marked as of the given version.
std::string UuidText(unsigned char bytes[16], int version) {
  // The version takes the high half of byte 6 and the low half stays: with version 4, 0xab becomes
  // 0x4b.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | (version << 4));
  // The two top bits become 10, the UUID variant, so 0xff turns into 0xbf and the fourth group
  // begins with 8, 9, a or b.
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  char text[40];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0],
                bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

// A run line, of a unit's record or a station's: the run it names.
void ReadRunLine(const json& j, RunRow* run) {
  // The line's own time is the run's start. ended and exitStatus are not touched here: they come
  // from later lines.
  run->id = Text(j, "run_id");
  run->station = Text(j, "station");
  run->scenario = Text(j, "scenario");
  run->scenarioSha256 = Text(j, "scenario_sha256");
  run->command = Text(j, "command");
  run->started = Text(j, "time");
}

// A step being read: what its last attempt's answers found, until its end event.
struct OpenStep {
  // Starts at 1, which is also what a line without an attempt number counts as, so such lines all
  // fall into one attempt.
  int attempt = 1;
  std::vector<CheckRow> checks;
  std::vector<MeasureRow> measures;
  std::optional<double> latencyMs;
  std::string request, answer;
};

// Called once for each "in" line of a step. Checks pile up over the attempt's answers, while
// measurements, latency and text are those of the latest answer that counts for them.
void ReadAnswer(const json& j, OpenStep* step) {
  const auto checks = j.find("checks");
  if (checks != j.end() && checks->is_array())
    for (const json& c : *checks) {
      CheckRow row;
      row.expression = Text(c, "expr");
      row.ok = Flag(c, "ok");
      // Three cases stay apart: no path (the check names no node), a path without a value (the
      // node was absent), and a path with a value, which may be an empty text.
      if (c.contains("path")) {
        row.path = Text(c, "path");
        if (c.contains("value") && c["value"].is_string()) row.value = c["value"].get<std::string>();
      }
      step->checks.push_back(std::move(row));
    }
  const auto measures = j.find("measurements");
  if (measures != j.end() && measures->is_array()) {
    // Cleared only when this answer has a measurements array, even an empty one; an answer without
    // the field leaves the earlier measurements standing.
    step->measures.clear();  // the last answer's count
    for (const json& m : *measures) {
      MeasureRow row;
      row.name = Text(m, "name");
      row.value = Number(m, "value");
      row.unit = Text(m, "unit");
      row.low = Number(m, "low");
      row.high = Number(m, "high");
      // The band is taken whole or not at all: unless it is an array of exactly two numbers, both
      // limits stay unset.
      const auto band = m.find("marginal");
      if (band != m.end() && band->is_array() && band->size() == 2 && (*band)[0].is_number() &&
          (*band)[1].is_number()) {
        row.marginalLow = (*band)[0].get<double>();
        row.marginalHigh = (*band)[1].get<double>();
      }
      row.outcome = Text(m, "outcome");
      step->measures.push_back(std::move(row));
    }
  }
  // An answer without a latency keeps the one before it, whereas the answer's text below is
  // replaced in any case.
  if (const auto latency = Number(j, "latency_ms")) step->latencyMs = latency;
  step->answer = Text(j, "document");
}

// Days from 1970-01-01 to a civil date (proleptic Gregorian).
long long DaysFromCivil(long long y, unsigned m, unsigned d) {
  // Years are counted from March, so that a leap day is the last day of its year; January and
  // February belong to the year before.
  y -= m <= 2;
  // Division rounds toward zero, so negative years are shifted first to round down: year -1 falls
  // in era -1, not 0.
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // The day within the year from 1 March, counting from 0: 1 April gives (153 * 1 + 2) / 5 + 0 =
  // 31, the length of March.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era is 400 years, or 146097 days. For 1970-01-01 the year is 1969, era 4, yoe 369, doy 306
  // and doe 135080; 4 * 146097 + 135080 is 719468, so the result is 0.
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

}  // namespace

// *seconds is written only on success. A time without an offset is read as UTC.
bool IsoSeconds(const std::string& iso, double* seconds) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, consumed = 0;
  double s = 0;
  // YYYY-MM-DDTHH:MM[:SS[.ffffff]] and an offset (Z, +HH:MM, +HHMM or +HH); a space for the T too.
  if (std::sscanf(iso.c_str(), "%4d-%2d-%2d%*1[T ]%2d:%2d%n", &y, &mo, &d, &h, &mi, &consumed) != 5) return false;
  const char* rest = iso.c_str() + consumed;
  if (*rest == ':') {
    int more = 0;
    // %lf by itself would also take leading blanks, a sign, "inf" or "nan"; the test for a digit
    // right after the colon rules these out.
    if (std::sscanf(rest + 1, "%lf%n", &s, &more) != 1 || !std::isdigit(static_cast<unsigned char>(rest[1]))) return false;
    rest += 1 + more;
  }
  // February has 29 here; the range check below refuses the 29th outside leap years.
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // The month is checked before it indexes kDays. Seconds may run up to just under 61 for a leap
  // second, and hour 24 is taken only as 24:00:00, the end of the day.
  if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] || (mo == 2 && d == 29 && !leap) || h > 24 || mi > 59 ||
      s < 0 || s >= 61 || (h == 24 && (mi > 0 || s > 0)))
    return false;
  int offset = 0;
  if (*rest == '+' || *rest == '-') {
    const int sign = *rest == '-' ? -1 : 1;
    int oh = 0, om = 0, n = 0;
    // The forms are tried from longest to shortest. For "+0530" the first stops at the missing
    // colon and the second reads 5 and 30; "+01" falls through to hours alone.
    if (std::sscanf(rest + 1, "%2d:%2d%n", &oh, &om, &n) == 2 || std::sscanf(rest + 1, "%2d%2d%n", &oh, &om, &n) == 2) {
      rest += 1 + n;
    } else if (std::sscanf(rest + 1, "%2d%n", &oh, &n) == 1) {
      rest += 1 + n;
    } else {
      return false;
    }
    if (oh > 23 || om > 59) return false;
    // Minutes east of UTC, taken off in the sum below: 05:50+01:00 becomes 04:50 UTC.
    offset = sign * (oh * 60 + om);
  } else if (*rest == 'Z') {
    ++rest;
  } else if (*rest != '\0') {
    return false;
  }
  // Anything left after the offset makes the whole text invalid.
  if (*rest != '\0') return false;
  *seconds = static_cast<double>(DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d))) * 86400.0 +
             h * 3600.0 + mi * 60.0 + s - offset * 60.0;
  return true;
}

// Offsets are allowed for, so 05:50:01+01:00 to 04:50:03Z is 2 seconds. A later time that lies
// before the earlier one also gives 0, never a negative duration.
double SecondsBetween(const std::string& from, const std::string& to) {
  double a = 0, b = 0;
  if (!IsoSeconds(from, &a) || !IsoSeconds(to, &b) || b < a) return 0;
  return b - a;
}

namespace {

// The length of the valid UTF-8 sequence at text[i], or 0 when the bytes there are not one.
size_t SequenceAt(const std::string& text, size_t i) {
  // char may be signed, and the comparisons below need values from 0 to 255.
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = byte(i);
  if (c < 0x80) return 1;
  // 0xc0 and 0xc1 could only begin overlong forms and 0xf5 upward only code points past the limit,
  // so they get 0, as does a continuation byte standing first.
  size_t n = c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3 : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
  // Must come before the reads below, which rely on all n bytes lying within the text.
  if (n == 0 || i + n > text.size()) return 0;
  for (size_t k = 1; k < n; ++k)
    if ((byte(i + k) & 0xc0) != 0x80) return 0;
  // Overlong forms, surrogates and code points past U+10FFFF are no UTF-8.
  if (c == 0xe0 && byte(i + 1) < 0xa0) return 0;
  if (c == 0xed && byte(i + 1) > 0x9f) return 0;
  if (c == 0xf0 && byte(i + 1) < 0x90) return 0;
  if (c == 0xf4 && byte(i + 1) > 0x8f) return 0;
  return n;
}

// A zero byte is replaced as well, though SequenceAt accepts it. Cleaning a text twice changes
// nothing more, since U+FFFD is itself valid.
void Clean(std::string* text) {
  size_t i = 0;
  while (i < text->size() && (*text)[i] != '\0' && SequenceAt(*text, i) > 0) i += SequenceAt(*text, i);
  if (i == text->size()) return;  // as it is, almost always
  std::string out = text->substr(0, i);
  while (i < text->size()) {
    const size_t n = (*text)[i] == '\0' ? 0 : SequenceAt(*text, i);
    if (n == 0) {
      out += "\xef\xbf\xbd";
      // Only one byte is passed over, so that a valid character right after a bad byte survives. A
      // three-byte sequence cut to two bytes thus yields two U+FFFD.
      ++i;
    } else {
      out.append(*text, i, n);
      i += n;
    }
  }
  *text = std::move(out);
}

// An absent text stays absent rather than becoming an empty one.
void Clean(std::optional<std::string>* text) {
  if (*text) Clean(&**text);
}

}  // namespace

// Changes the unit in place. The steps' failure lines, request and answer are not among the texts
// handled here.
void CleanTexts(UnitRow* unit) {
  for (std::string* t : {&unit->key, &unit->sn, &unit->fr, &unit->version, &unit->address, &unit->outcome,
                         &unit->started, &unit->reason})
    Clean(t);
  for (StepRow& s : unit->steps) {
    Clean(&s.step);
    Clean(&s.outcome);
    for (CheckRow& c : s.checks) {
      Clean(&c.expression);
      Clean(&c.path);
      Clean(&c.value);
    }
    for (MeasureRow& m : s.measures) {
      Clean(&m.name);
      Clean(&m.unit);
      Clean(&m.outcome);
    }
  }
}

// Every other status, an interrupted run's included, is an "error"; ReadRecordLines therefore
// tests for kExitInterrupted before it calls this.
const char* UnitOutcomeOfStatus(int status) {
  switch (status) {
    case kExitOk: return "passed";
    case kExitFailed: return "failed";
    case kExitMissing: return "missing";
    default: return "error";
  }
}

std::string NewRunId() {
  std::random_device device;
  unsigned char bytes[16];
  // Four 32-bit words fill the 16 bytes; 122 random bits remain once UuidText has set the version
  // and variant.
  for (int i = 0; i < 16; i += 4) {
    const uint32_t word = device();
    for (int k = 0; k < 4; ++k) bytes[i + k] = static_cast<unsigned char>(word >> (8 * k));
  }
  return UuidText(bytes, 4);
}

std::string ContentRunId(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  // UuidText uses and alters only the first 16 of the digest's 32 bytes. Version 8 is the UUID
  // kind for application-defined content.
  return UuidText(digest, 8);
}

std::string Sha256Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1) return std::string();
  std::string hex;
  char two[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(two, sizeof two, "%02x", digest[i]);
    hex += two;
  }
  return hex;
}

std::string FileSha256(const std::string& path) {
  // Binary, so that line ends are hashed as they stand in the file and the hash is the same on
  // every platform.
  std::ifstream in(PathOf(path), std::ios::binary);
  if (!in) return std::string();
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return Sha256Hex(text);
}

namespace {

// Goes through the file once: "out" and "in" lines gather in open under their step's name, and the
// step's end event moves them into a StepRow. What the run and unit lines did not supply is filled
// in after the loop.
bool ReadRecordLines(const std::string& path, RunRow* run, UnitRow* unit, std::string* why) {
  std::ifstream in(PathOf(path), std::ios::binary);
  if (!in) {
    *why = path + ": cannot be read";
    return false;
  }
  *run = RunRow();
  *unit = UnitRow();
  std::string line, firstLine;
  long number = 0;
  bool sawRun = false, sawUnit = false, sawSummary = false;
  int summaryExit = kExitSetup;
  std::string lastTime;
  std::map<std::string, OpenStep> open;  // by the step's name in the record ("status #3")
  std::string peer;
  while (std::getline(in, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    if (firstLine.empty()) firstLine = line;
    // With exceptions off, a bad line comes back as a discarded value, which lets the code below
    // tell a cut last line from a foreign file.
    json j = json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
      // A line cut short by a kill is the record's end; anything else is no record.
      if (in.peek() == std::char_traits<char>::eof()) break;
      *why = path + ":" + std::to_string(number) + ": not a JSON object";
      return false;
    }
    const std::string dir = Text(j, "dir");
    if (dir != "in" && dir != "out" && dir != "event") {
      *why = path + ":" + std::to_string(number) + ": not a line of a record";
      return false;
    }
    lastTime = Text(j, "time");
    // The first peer named is kept, as it may have to identify the unit when there is no run line.
    if (peer.empty()) peer = Text(j, "peer");
    const std::string stepName = Text(j, "step");
    const int attempt = static_cast<int>(Whole(j, "attempt", 1));
    // Null for a line that names no step; otherwise the step's entry, made on first use. A line of
    // attempt 2 after those of attempt 1 empties the entry first, so the earlier checks and
    // answers are gone.
    const auto stepOf = [&]() -> OpenStep* {
      if (stepName.empty()) return nullptr;
      OpenStep& s = open[stepName];
      if (attempt > s.attempt) s = OpenStep{attempt, {}, {}, {}, {}, {}};  // only the last attempt counts
      return &s;
    };
    if (dir == "out") {
      if (OpenStep* s = stepOf()) s->request = Text(j, "document");
      continue;
    }
    if (dir == "in") {
      if (OpenStep* s = stepOf()) ReadAnswer(j, s);
      continue;
    }
    const std::string event = Text(j, "event");
    if (event == "run") {
      sawRun = true;
      ReadRunLine(j, run);
      // A missing or malformed unit becomes an empty object, which leaves the unit's fields empty
      // instead of failing the file.
      const json u = j.contains("unit") && j["unit"].is_object() ? j["unit"] : json::object();
      unit->key = Text(u, "key");
      unit->sn = Text(u, "sn");
      unit->fr = Text(u, "fr");
      unit->version = Text(u, "version");
      unit->address = Text(u, "address");
      unit->started = run->started;
    } else if (event == "step") {
      StepRow row;
      row.step = Text(j, "name");
      row.round = Whole(j, "round", 1);
      row.attempts = static_cast<int>(Whole(j, "attempts", 1));
      row.outcome = Text(j, "outcome");
      row.seconds = Real(j, "seconds", 0.0);
      if (j.contains("failures") && j["failures"].is_array())
        for (const json& f : j["failures"])
          if (f.is_string()) row.failures.push_back(f.get<std::string>());
      // The row's name comes from "name", but the lookup uses "step", which carries the round. A
      // step that exchanged no documents has no entry, and its row keeps the defaults.
      const auto found = open.find(stepName);
      if (found != open.end()) {
        OpenStep& s = found->second;
        row.checks = std::move(s.checks);
        row.measures = std::move(s.measures);
        row.latencyMs = s.latencyMs;
        if (row.outcome != "passed") {
          row.request = std::move(s.request);
          row.answer = std::move(s.answer);
        }
        // Without this, a later step under the same name would inherit what is left of this one.
        open.erase(found);
      }
      unit->steps.push_back(std::move(row));
    } else if (event == "summary") {
      sawSummary = true;
      // A summary without a usable exit status counts as a set-up failure, and so as "error" if no
      // unit line follows.
      summaryExit = j.contains("exit") && j["exit"].is_number_integer() ? j["exit"].get<int>() : kExitSetup;
      if (j.contains("received") && j["received"].is_number_unsigned()) unit->answers = j["received"].get<uint64_t>();
    } else if (event == "unit") {
      // The last unit line counts: a station adds its own verdict after its unit's.
      sawUnit = true;
      unit->outcome = Text(j, "outcome");
      unit->seconds = Real(j, "seconds", 0.0);
      unit->reason = Text(j, "reason");
      run->ended = Text(j, "time");
      if (j.contains("exit") && j["exit"].is_number_integer()) run->exitStatus = j["exit"].get<int>();
    }
  }
  // The second test catches a file of blank lines only, where number is above 0 but nothing was
  // read.
  if (number == 0 || firstLine.empty()) {
    *why = path + ": empty: no record";
    return false;
  }
  // The id is made from the file's name without its folder, and its first line. Moving the record
  // keeps its id; renaming it gives another.
  if (!sawRun) {
    // A record from before records named their run: its first line (its time and first event)
    // names it, so that importing it again finds the same run.
    run->id = ContentRunId(path.substr(path.find_last_of("/\\") + 1) + "\n" + firstLine);
    // The first line may itself be the one cut short; it is then no object, and the start stays
    // empty.
    const json first = json::parse(firstLine, nullptr, false);
    run->started = first.is_object() ? Text(first, "time") : std::string();
    unit->started = run->started;
    // The last colon parts host from port, so a host with colons of its own stays whole:
    // "a:b:4000" gives "a:b".
    const size_t colon = peer.rfind(':');
    unit->address = colon == std::string::npos ? peer : peer.substr(0, colon);
    unit->key = peer.empty() ? "unit" : peer;
  }
  if (run->station.empty()) run->station = "-";
  if (run->scenario.empty()) run->scenario = "korrin-exchange";
  // Without a unit line the outcome comes from the summary's exit status, and without a summary
  // either the unit is in error. The last line read stands in for the run's end.
  if (!sawUnit) {
    run->ended = lastTime;
    if (sawSummary) {
      unit->outcome = summaryExit == kExitInterrupted ? "cut short" : UnitOutcomeOfStatus(summaryExit);
      run->exitStatus = summaryExit;
    } else {
      unit->outcome = "error";
      unit->reason = "the record ends before the run did (the program was ended)";
    }
    if (!unit->started.empty() && !lastTime.empty()) {
      // The seconds from the first line's time to the last's, when both read as ISO times.
      unit->seconds = SecondsBetween(unit->started, lastTime);
    }
  }
  return true;
}

}  // namespace

// After a false return, *run and *unit may be partly filled and are not to be used.
bool ReadRecordFile(const std::string& path, RunRow* run, UnitRow* unit, std::string* why) {
  // Whatever a record holds, reading it never ends the program.
  try {
    return ReadRecordLines(path, run, unit, why);
  } catch (const std::exception& e) {
    *why = path + ": not a record (" + e.what() + ")";
    return false;
  }
}

bool ReadStationFile(const std::string& path, RunRow* run, std::string* why) {
  std::ifstream in(PathOf(path), std::ios::binary);
  if (!in) {
    *why = path + ": cannot be read";
    return false;
  }
  std::string line;
  bool sawRun = false;
  while (std::getline(in, line)) {
    // Unlike in a unit's record, a line that does not parse is passed over wherever it stands, not
    // only at the end.
    const json j = json::parse(line, nullptr, false);
    if (!j.is_object()) continue;  // a line cut short by a kill
    const std::string event = Text(j, "event");
    if (event == "run") {
      // A folder used again holds the latest run: its own end only.
      *run = RunRow();
      sawRun = true;
      ReadRunLine(j, run);
    } else if (event == "end") {
      // Belongs to the run line before it, since a new run line resets the row. If the latest run
      // has no end line, ended stays empty and exitStatus none.
      run->ended = Text(j, "time");
      if (j.contains("exit") && j["exit"].is_number_integer()) run->exitStatus = j["exit"].get<int>();
    }
  }
  // An id is required here; none is made from the content, as is done for a unit's record.
  if (!sawRun || run->id.empty()) {
    *why = path + ": no run line: not a station's record";
    return false;
  }
  return true;
}
