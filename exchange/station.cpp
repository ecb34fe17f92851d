// station.cpp -- the station run: units from a table or from their announcements, each tested by
// a korrin-exchange process of its own (so that one unit's crash, hang or flood touches no
// other), some at a time; their lines, the summary, and one JUnit suite per serial number.
#include "exchange/station.h"

#include <csv.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "discovery/broadcast.h"
#include "exchange/exchange.h"
#include "exchange/html_report.h"
#include "exchange/results_command.h"
#include "platform/interrupt.h"
#include "platform/process.h"
#include "platform/socket.h"

namespace {

using Clock = std::chrono::steady_clock;

// Set once by the interrupt callback and not cleared again. Run polls it on each turn: once it is
// set, no further unit starts and the running ones are told to stop.
std::atomic<bool> interrupted{false};
void OnInterrupt() { interrupted.store(true); }

// --- The units table -----------------------------------------------------------------------------

struct TableReader {
  // What the CSV callbacks collect. The fields of the row being read gather in row, and OnRow
  // moves them into rows. An entry is added to lines together with each one in rows, so index r
  // means the same row in both.
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::vector<long> lines;  // the line each row starts on
  long line = 1;
  long rowStart = 1;
};

// Called by libcsv for each finished field. A null pointer becomes an empty field, so the cell
// still holds its place in the row and later columns do not shift.
void OnField(void* data, size_t length, void* reader) {
  auto* r = static_cast<TableReader*>(reader);
  r->row.emplace_back(data ? static_cast<const char*>(data) : "", data ? length : 0);
}

// Called by libcsv at the end of each row. The reader itself is the only link between this
// callback and OnField, so row must be left empty here for the next row's first field.
void OnRow(int, void* reader) {
  auto* r = static_cast<TableReader*>(reader);
  // A blank line is no unit.
  if (!(r->row.size() == 1 && r->row[0].empty())) {
    r->rows.push_back(std::move(r->row));
    r->lines.push_back(r->rowStart);
  }
  // Needed after the move too: a moved-from vector has no promised content, and ReadUnitsTable
  // takes an empty row as the sign that a new row begins.
  r->row.clear();
}

// Cuts spaces and tabs at both ends, and a carriage return at the end only. Text of nothing but
// spaces and tabs gives an empty string.
std::string Trimmed(const std::string& text) {
  size_t from = text.find_first_not_of(" \t");
  if (from == std::string::npos) return std::string();
  size_t to = text.find_last_not_of(" \t\r");
  return text.substr(from, to - from + 1);
}

// The lambda takes an unsigned char because tolower is undefined for the negative values a plain
// char can have, such as the bytes of UTF-8 text.
std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

}  // namespace

// Reads the whole file, parses it into rows, checks the header, then checks and appends one unit
// per row. The first mistake ends it with false and a message in why; units may by then hold the
// rows before the bad one, so a caller should use them only after true.
bool ReadUnitsTable(const std::string& path, std::vector<Unit>* units, std::string* why) {
  std::ifstream in(PathOf(path), std::ios::binary);
  if (!in) {
    *why = path + ": cannot be read";
    return false;
  }
  std::stringstream whole;
  whole << in.rdbuf();
  const std::string text = whole.str();
  csv_parser parser;
  // CSV_STRICT makes a misplaced quote an error instead of data, and CSV_STRICT_FINI does the same
  // for a quoted field still open at the end of the file.
  if (csv_init(&parser, CSV_STRICT | CSV_STRICT_FINI | CSV_APPEND_NULL) != 0) {
    *why = path + ": no memory to read it";
    return false;
  }
  TableReader reader;
  // Line by line, so that a mistake names its line.
  size_t at = 0;
  bool failed = false;
  while (at < text.size() && !failed) {
    size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    if (reader.row.empty()) reader.rowStart = reader.line;
    // csv_parse returns how many bytes it took, so anything short of the whole line means it
    // stopped at an error. The line counter then stays on that line for the message.
    if (csv_parse(&parser, text.data() + at, end - at, OnField, OnRow, &reader) != end - at) failed = true;
    at = end;
    if (!failed) ++reader.line;
  }
  // Hands over a last row that has no line end after it; without this call the last unit of such a
  // file would be lost.
  if (!failed && csv_fini(&parser, OnField, OnRow, &reader) != 0) failed = true;
  const std::string error = failed ? csv_strerror(csv_error(&parser)) : "";
  csv_free(&parser);
  if (failed) {
    *why = path + ":" + std::to_string(std::min(reader.line, reader.rowStart)) + ": " + error;
    return false;
  }
  if (reader.rows.empty()) {
    *why = path + ":1: no header line (address,port,sn,fr,version)";
    return false;
  }
  std::vector<std::string> header;
  for (const std::string& h : reader.rows[0]) header.push_back(Trimmed(h));
  // The index of the first header cell that matches without regard to case, or -1. The names
  // passed in must be lower case, since only the header's side is lowered.
  const auto column = [&](const char* name) {
    for (size_t i = 0; i < header.size(); ++i)
      if (Lower(header[i]) == name) return static_cast<long>(i);
    return -1L;
  };
  // Only the address column is required. The others may be -1, which the cell lambda below turns
  // into empty text.
  const long address = column("address"), port = column("port"), sn = column("sn"), fr = column("fr"),
             version = column("version");
  if (address < 0) {
    *why = path + ":1: the header has no address column";
    return false;
  }
  for (size_t i = 0; i < header.size(); ++i) {
    if (static_cast<long>(i) == address || static_cast<long>(i) == port || static_cast<long>(i) == sn ||
        static_cast<long>(i) == fr || static_cast<long>(i) == version)
      continue;
    // Every other column becomes a variable of the unit's process, passed as --var NAME=value, so
    // its heading has to be usable as a variable name.
    if (!IsVariableName(header[i])) {
      *why = path + ":1: column \"" + header[i] + "\" is not a name for a variable (letters, digits, '_')";
      return false;
    }
  }
  for (size_t r = 1; r < reader.rows.size(); ++r) {
    const auto& cells = reader.rows[r];
    const std::string where = path + ":" + std::to_string(reader.lines[r]) + ": ";
    // More fields than headings is an error, as the surplus would have no name. Fewer is allowed:
    // the cells that are not there read as empty.
    if (cells.size() > header.size()) {
      *why = where + std::to_string(cells.size()) + " fields, the header has " + std::to_string(header.size());
      return false;
    }
    const auto cell = [&](long i) { return i >= 0 && static_cast<size_t>(i) < cells.size() ? Trimmed(cells[i]) : ""; };
    Unit u;
    u.address = cell(address);
    // The parsed number is not used. The call only checks the text, and the unit keeps the address
    // as it was written.
    uint32_t ignored = 0;
    if (!ParseIPv4(u.address, &ignored)) {
      *why = where + "\"" + u.address + "\" is not an IPv4 address";
      return false;
    }
    u.port = cell(port);
    // An empty port is accepted and passed on empty. Otherwise the whole text must be a number:
    // "80x" stops strtol at the x and is refused, and so are 0 and 65536. A number too large for
    // long comes back as its limit and fails the range test.
    if (!u.port.empty()) {
      char* end = nullptr;
      const long p = std::strtol(u.port.c_str(), &end, 10);
      if (*end || p < 1 || p > 65535) {
        *why = where + "port \"" + u.port + "\" is not 1 to 65535";
        return false;
      }
    }
    u.sn = cell(sn);
    u.fr = cell(fr);
    u.version = cell(version);
    for (size_t i = 0; i < header.size(); ++i) {
      const long k = static_cast<long>(i);
      // The key is the heading as written, not lowered, so a variable keeps the case the table
      // gives it.
      if (k != address && k != port && k != sn && k != fr && k != version) u.extra[header[i]] = cell(k);
    }
    units->push_back(std::move(u));
  }
  return true;
}

namespace {

// --- Announcements --------------------------------------------------------------------------------

// The UDP listener of discover:PORT: each sender once, with its first announcement.
class Listener {
 public:
  // Binds to the port on all local addresses. The socket must not block, because Take reads until
  // nothing is left and would otherwise hang on the read after the last datagram. When a step
  // fails, the destructor closes what was opened.
  bool Open(uint16_t port, std::string* why) {
    socket_ = SocketOpenUdp();
    if (socket_ == kNoSocket || SocketBind(socket_, {0, port}) != 0 || SocketSetNonBlocking(socket_) != 0) {
      *why = "--units discover:" + std::to_string(port) + ": cannot listen (" + std::to_string(SocketLastError()) + ")";
      return false;
    }
    return true;
  }
  ~Listener() {
    if (socket_ != kNoSocket) SocketClose(socket_);
  }
  // Waits up to ms for announcements; the units that announced for the first time.
  std::vector<Unit> Take(int ms) {
    std::vector<Unit> found;
    SocketWaitItem item;
    item.socket = socket_;
    item.read = true;
    // A timeout and a failed wait look the same to the caller: no units this time.
    if (SocketWait(&item, 1, kNoEvent, ms) <= 0) return found;
    char buffer[2048];
    // The bound makes Take return even when datagrams arrive as fast as they are read, so that Run
    // gets back to its units and to the interrupt. What is left waits for the next call.
    for (int i = 0; i < 4096; ++i) {
      Endpoint sender;
      // One byte is held back for the terminating zero written below, so at most 2047 bytes of a
      // datagram are used.
      const long n = SocketReceiveFrom(socket_, buffer, sizeof buffer - 1, &sender);
      if (n < 0) break;
      const size_t length = std::min<size_t>(static_cast<size_t>(n), sizeof buffer - 1);
      buffer[length] = '\0';
      const std::string address = FormatAddress(sender.address);
      // A sender is known by its address alone, without the port. Its later announcements are
      // dropped for the listener's whole life, so a unit that keeps announcing itself is tested
      // once.
      if (!seen_.insert(address).second) continue;
      const Announcement a = SplitAnnouncement(buffer, length);
      Unit u;
      u.address = address;
      u.fr = a.fr;
      u.sn = a.sn;
      u.version = a.version;
      found.push_back(std::move(u));
    }
    return found;
  }

 private:
  Socket socket_ = kNoSocket;
  std::set<std::string> seen_;
};

// --- The units' runs -------------------------------------------------------------------------------

enum class Outcome { Passed, Failed, Missing, Error, CutShort };

// CutShort leaves the switch for the last return, which also gives the function a result for a
// value outside the enum.
const char* OutcomeWord(Outcome o) {
  switch (o) {
    case Outcome::Passed: return "passed";
    case Outcome::Failed: return "failed";
    case Outcome::Missing: return "missing";
    case Outcome::Error: return "error";
    case Outcome::CutShort: break;
  }
  return "cut short";
}

// One unit from its start to its verdict. The outcome begins as Error, so a run that never gets a
// verdict does not pass for a good one. Run closes the process handle when the process has ended.
struct UnitRun {
  Unit unit;
  ProcessHandle process = kNoProcess;
  Clock::time_point started;
  bool timedOut = false;
  bool interruptSent = false;
  Outcome outcome = Outcome::Error;
  std::string reason;
  double seconds = 0;
  std::string startedIso;
  std::string junitPath, outPath, errPath, recordPath;
};

// The first line with more than blanks in it, used as the reason a unit failed. The program's own
// prefix is cut, since the text goes into a line the station words itself. A file that cannot be
// opened gives an empty string.
std::string FirstLine(const std::string& path) {
  std::ifstream in(PathOf(path), std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    const std::string prefix = "korrin-exchange: ";
    if (line.rfind(prefix, 0) == 0) line.erase(0, prefix.size());
    return line;
  }
  return std::string();
}

std::string Seconds(double s) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", s);
  return text;
}

// A unit moves from pending_ to running_ to done_, or straight to done_ when its process cannot
// start. Run drives this alone: StartUnit and EndUnit fill in the UnitRun they are given, and Run
// moves it between the containers.
class Station {
 public:
  explicit Station(const StationOptions& o) : o_(o) {}
  int Run();

 private:
  bool Name(Unit& u);
  bool StartUnit(UnitRun& run);
  void EndUnit(UnitRun& run, int status);
  void Progress(bool final);
  void ClearProgress();
  bool WriteJUnit(std::string* why);
  // The run's results: each unit's record, its verdict added, read into the store and the report.
  bool OpenResults();
  void KeepUnit(const UnitRun& run, int status);
  void StationLine(const nlohmann::ordered_json& line);
  int EndResults(int status);

  // A reference, so the options must outlive the station.
  const StationOptions& o_;
  RunRow runRow_;
  std::unique_ptr<RunStore> store_;
  std::string records_;           // the units' records: --record's folder, or one of the station's own
  bool ownRecords_ = false;
  bool keeps_ = false;            // the run keeps its results: for the store or the report
  std::vector<UnitRow> kept_;     // for the report
  std::filesystem::path work_;
  std::deque<Unit> pending_;
  std::vector<UnitRun> running_;
  std::vector<UnitRun> done_;
  std::map<std::string, int> names_;     // each name given, and how often
  std::map<std::string, std::string> firstOf_;  // a serial number's first unit's address
  Clock::time_point start_;
  size_t total_ = 0;                     // known units (discovery before the runs, or a table)
  bool totalKnown_ = true;
  // Indexed by Outcome, whose order therefore matters: 0 to 3 are the finished units, which the
  // summary and the progress line add up, and 4 is CutShort, which they leave out.
  size_t counts_[5] = {};
  bool progressShown_ = false;
  size_t progressWidth_ = 0;
  bool progress_ = false;
  std::string program_;
};

// Gives the unit its name for people and records, and a form of it that can name files. Serial
// number A/1 gives the name A/1 and the file name A_1; a second unit with that number gets A/1-2
// and A_1-2. It must run before StartUnit, which uses both.
bool Station::Name(Unit& u) {
  std::string base = !u.sn.empty() ? u.sn : u.address + ":" + (u.port.empty() ? "-" : u.port);
  std::string file = !u.sn.empty() ? u.sn : u.address + "_" + (u.port.empty() ? "-" : u.port);
  // A serial number names files: anything but letters, digits, '-', '_' and '.' becomes '_'.
  for (char& c : file)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.')) c = '_';
  // An empty name, "." and ".." would not name a file of the unit's own but the folder itself or
  // the one above it.
  if (file.empty() || file == "." || file == "..") file = "unit";
  const int n = ++names_[base];
  if (n > 1) {
    const std::string suffix = "-" + std::to_string(n);
    // Only a repeated serial number is worth a warning. A unit without one that repeats an address
    // and port just gets the suffix.
    if (!u.sn.empty()) {
      ClearProgress();
      PrintError("korrin-exchange: duplicate serial number " + u.sn + ": " + u.address + " after " + firstOf_[base] +
                 "; its results are named " + base + suffix);
    }
    base += suffix;
    file += suffix;
  } else {
    firstOf_[base] = u.address;
  }
  u.name = base;
  u.fileName = file;
  return true;
}

// Builds the unit's command line on top of the arguments common to all units and starts its
// process. On false the reason is set and nothing else is settled: Run must count the unit, keep
// it and move it to done_ itself.
bool Station::StartUnit(UnitRun& run) {
  const Unit& u = run.unit;
  std::vector<std::string> args = o_.childArguments;
  const auto var = [&](const std::string& name, const std::string& value) {
    args.push_back("--var");
    args.push_back(name + "=" + value);
  };
  for (const auto& [name, value] : u.extra) var(name, value);
  // These five are passed even when empty, as in "PORT=", so that a scenario can name them for any
  // unit.
  var("ADDRESS", u.address);
  var("PORT", u.port);
  var("FR", u.fr);
  var("SN", u.sn);
  var("VERSION", u.version);
  if (!records_.empty()) {
    run.recordPath = Utf8Of(PathOf(records_) / PathOf(u.fileName + ".jsonl"));
    args.push_back("--record");
    args.push_back(run.recordPath);
  }
  // The unit's record names the station's run and the unit in it.
  if (keeps_) {
    args.push_back("--keep-results");
    if (!runRow_.scenarioSha256.empty()) {
      args.push_back("--scenario-sha256");
      args.push_back(runRow_.scenarioSha256);
    }
  }
  args.push_back("--run-id");
  args.push_back(runRow_.id);
  args.push_back("--unit-key");
  args.push_back(u.name);
  args.push_back("--station");
  args.push_back(runRow_.station);
  if (!o_.saveDir.empty()) {
    args.push_back("--save");
    args.push_back(Utf8Of(PathOf(o_.saveDir) / PathOf(u.fileName)));
  }
  // The number makes the stem unique. Each unit tried adds one to the sum of the two sizes, and
  // moving it from running_ to done_ leaves the sum as it was. With 3 done and 2 running the next
  // stem begins with 5.
  const std::string stem = std::to_string(done_.size() + running_.size()) + "-" + u.fileName;
  if (!o_.junitFile.empty()) {
    run.junitPath = Utf8Of(work_ / PathOf(stem + ".xml"));
    args.push_back("--junit");
    args.push_back(run.junitPath);
  }
  run.outPath = Utf8Of(work_ / PathOf(stem + ".out"));
  run.errPath = Utf8Of(work_ / PathOf(stem + ".err"));
  ProcessOptions po;
  po.stdoutPath = run.outPath;
  po.stderrPath = run.errPath;
  std::string error;
  // Taken before the process starts, so the time it needs to start counts towards --unit-timeout.
  run.started = Clock::now();
  run.startedIso = IsoTime(std::chrono::system_clock::now());
  run.process = ProcessStart(program_, args, po, &error);
  if (run.process == kNoProcess) {
    run.reason = "cannot start korrin-exchange: " + error;
    return false;
  }
  return true;
}

// Turns the way a process ended into the unit's outcome, then counts, keeps and prints it. The
// timeout is looked at before the status, because a killed process's status says nothing about the
// unit.
void Station::EndUnit(UnitRun& run, int status) {
  run.seconds = std::chrono::duration<double>(Clock::now() - run.started).count();
  const std::string told = FirstLine(run.errPath);
  if (run.timedOut && interrupted.load() && run.interruptSent) {
    // Ended for its time while the interrupt was ending it: cut short, as the interrupt would.
    run.outcome = Outcome::CutShort;
  } else if (run.timedOut) {
    run.outcome = Outcome::Error;
    run.reason = "ended after " + std::to_string(o_.unitTimeoutMs) + " ms (--unit-timeout)";
  } else if (status == kExitInterrupted && interrupted.load()) {
    // The interrupted status counts as cut short only when the station was interrupted too. If the
    // unit's process alone reports it, the switch below makes it an Error.
    run.outcome = Outcome::CutShort;
  } else {
    switch (status) {
      case kExitOk: run.outcome = Outcome::Passed; break;
      case kExitFailed: run.outcome = Outcome::Failed; break;
      case kExitMissing: run.outcome = Outcome::Missing; break;
      // Any other status, such as a setup error or a crash, is an Error.
      default: run.outcome = Outcome::Error; break;
    }
    if (run.outcome != Outcome::Passed) {
      run.reason = told;
      if (run.reason.empty())
        run.reason = run.outcome == Outcome::Missing ? "an answer did not arrive in time"
                                                     : "korrin-exchange ended with status " + std::to_string(status);
    }
  }
  ++counts_[static_cast<int>(run.outcome)];
  // A unit cut short is counted but gets no verdict in the store, no entry in the HTML report and
  // no line.
  if (run.outcome == Outcome::CutShort) return;
  KeepUnit(run, status);
  if (!o_.quiet) {
    ClearProgress();
    PrintLine(LocalClock(std::chrono::system_clock::now()) + " unit " + run.unit.name + " " + run.unit.address + " " +
              OutcomeWord(run.outcome) + " " + Seconds(run.seconds) + " s" +
              (run.reason.empty() ? "" : ": " + run.reason));
  }
}

// Overwrites the progress line with blanks and returns to the first column. It has to come before
// any other line is printed, or that line would run into the progress text on a terminal.
void Station::ClearProgress() {
  if (!progressShown_) return;
  std::fprintf(stderr, "\r%*s\r", static_cast<int>(progressWidth_), "");
  std::fflush(stderr);
  progressShown_ = false;
}

void Station::Progress(bool final) {
  if (!progress_) return;
  // The line's "failed" adds up failed, missing and error. The time is minutes and seconds: 125
  // seconds print as 2:05.
  const size_t finished = counts_[0] + counts_[1] + counts_[2] + counts_[3];
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start_).count();
  char line[160];
  const std::string units = totalKnown_ ? std::to_string(finished) + "/" + std::to_string(total_) : std::to_string(finished);
  std::snprintf(line, sizeof line, "units %s  passed %zu  failed %zu  running %zu  %lld:%02lld", units.c_str(),
                counts_[0], counts_[1] + counts_[2] + counts_[3], running_.size(),
                static_cast<long long>(elapsed / 60), static_cast<long long>(elapsed % 60));
  const size_t width = strlen(line);
  // Pads to the widest line so far, so that a shorter line leaves no tail of a longer one.
  std::fprintf(stderr, "\r%s%*s", line, static_cast<int>(progressWidth_ > width ? progressWidth_ - width : 0), "");
  if (final) std::fputc('\n', stderr);
  std::fflush(stderr);
  progressWidth_ = std::max(progressWidth_, width);
  // The final line ends with a line feed and stays on the screen, so ClearProgress must no longer
  // touch it.
  progressShown_ = !final;
}

// The value goes in as an attribute set through libxml2, which escapes it on writing, so a value
// with & or < needs no care here.
xmlNodePtr Property(xmlNodePtr properties, const char* name, const std::string& value) {
  xmlNodePtr p = xmlNewChild(properties, nullptr, BAD_CAST "property", nullptr);
  xmlNewProp(p, BAD_CAST "name", BAD_CAST name);
  xmlNewProp(p, BAD_CAST "value", BAD_CAST value.c_str());
  return p;
}

// An attribute that is not there counts as 0. xmlGetProp returns a copy, which the caller has to
// free.
long Count(xmlNodePtr suite, const char* attribute) {
  xmlChar* v = xmlGetProp(suite, BAD_CAST attribute);
  const long n = v ? std::strtol(reinterpret_cast<const char*>(v), nullptr, 10) : 0;
  xmlFree(v);
  return n;
}

// A unit's suite: its own report's, renamed and given the unit's properties, or one case that
// says why there is none. Null only without memory.
xmlNodePtr UnitSuite(const UnitRun& run, xmlDocPtr doc) {
  xmlNodePtr suite = nullptr;
  xmlDocPtr child = run.junitPath.empty() ? nullptr
                                          : xmlReadFile(run.junitPath.c_str(), nullptr, XML_PARSE_NONET | XML_PARSE_NOBLANKS);
  if (child) {
    // Follows first children down from the root, so it finds a testsuite that is the root or the
    // first child of testsuites. This relies on XML_PARSE_NOBLANKS, without which white space
    // could stand as the first child. The copy belongs to doc, so the unit's own document can be
    // freed at once.
    for (xmlNodePtr n = xmlDocGetRootElement(child); n && !suite; n = n->children)
      if (xmlStrEqual(n->name, BAD_CAST "testsuite")) suite = xmlDocCopyNode(n, doc, 1);
    xmlFreeDoc(child);
  }
  if (!suite) {
    // No report of the unit's own (it could not start, or was ended): one case says why.
    suite = xmlNewDocNode(doc, nullptr, BAD_CAST "testsuite", nullptr);
    // The counts must match the one case below, because WriteJUnit adds them into the totals of
    // the root.
    xmlNewProp(suite, BAD_CAST "tests", BAD_CAST "1");
    xmlNewProp(suite, BAD_CAST "failures", BAD_CAST "0");
    xmlNewProp(suite, BAD_CAST "errors", BAD_CAST "1");
    xmlNewProp(suite, BAD_CAST "time", BAD_CAST Seconds(run.seconds).c_str());
    xmlNodePtr c = xmlNewChild(suite, nullptr, BAD_CAST "testcase", nullptr);
    xmlNewProp(c, BAD_CAST "name", BAD_CAST "unit");
    xmlNewProp(c, BAD_CAST "classname", BAD_CAST run.unit.name.c_str());
    xmlNewProp(c, BAD_CAST "time", BAD_CAST Seconds(run.seconds).c_str());
    xmlNodePtr e = xmlNewChild(c, nullptr, BAD_CAST "error", nullptr);
    xmlNewProp(e, BAD_CAST "message", BAD_CAST run.reason.c_str());
  }
  xmlSetProp(suite, BAD_CAST "name", BAD_CAST run.unit.name.c_str());
  xmlNodePtr properties = xmlNewDocNode(doc, nullptr, BAD_CAST "properties", nullptr);
  Property(properties, "FR", run.unit.fr);
  Property(properties, "SN", run.unit.sn);
  Property(properties, "VERSION", run.unit.version);
  Property(properties, "ADDRESS", run.unit.address);
  Property(properties, "PORT", run.unit.port);
  // The properties go before the test cases, where the JUnit format has them.
  if (suite->children) xmlAddPrevSibling(suite->children, properties);
  else xmlAddChild(suite, properties);
  return suite;
}

// The report, one unit's suite at a time, so that a line of any length keeps the memory of one:
// the counts of the root first (a pass over the units' own reports), then each suite.
bool Station::WriteJUnit(std::string* why) {
  long tests = 0, failures = 0, errors = 0;
  double seconds = 0;
  for (const UnitRun& run : done_) {
    if (run.outcome == Outcome::CutShort) continue;
    xmlDocPtr doc = xmlNewDoc(BAD_CAST "1.0");
    xmlNodePtr suite = UnitSuite(run, doc);
    tests += Count(suite, "tests");
    failures += Count(suite, "failures");
    errors += Count(suite, "errors");
    seconds += run.seconds;
    // In this pass the suite was never linked into doc, so freeing doc would not free it. In the
    // writing pass it becomes the root and goes with its document.
    xmlFreeNode(suite);
    xmlFreeDoc(doc);
  }
  // Builds and writes one suite after another, and gives up with false at the first write that
  // fails. It skips the same units as the counting pass, so the totals in the head fit the suites
  // that follow.
  const auto write = [&](FileHandle file) {
    const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites name=\"station\" tests=\"" +
                             std::to_string(tests) + "\" failures=\"" + std::to_string(failures) + "\" errors=\"" +
                             std::to_string(errors) + "\" time=\"" + Seconds(seconds) + "\">\n";
    if (!FileWriteAll(file, head.data(), head.size())) return false;
    for (const UnitRun& run : done_) {
      if (run.outcome == Outcome::CutShort) continue;
      xmlDocPtr doc = xmlNewDoc(BAD_CAST "1.0");
      xmlNodePtr suite = UnitSuite(run, doc);
      xmlDocSetRootElement(doc, suite);
      xmlBufferPtr buffer = xmlBufferCreate();
      const bool dumped = buffer && xmlNodeDump(buffer, doc, suite, 1, 1) >= 0;
      bool ok = dumped && FileWriteAll(file, "  ", 2) &&
                FileWriteAll(file, reinterpret_cast<const char*>(xmlBufferContent(buffer)),
                             static_cast<size_t>(xmlBufferLength(buffer))) &&
                FileWriteAll(file, "\n", 1);
      if (buffer) xmlBufferFree(buffer);
      xmlFreeDoc(doc);
      if (!ok) return false;
    }
    static const char kTail[] = "</testsuites>\n";
    return FileWriteAll(file, kTail, sizeof kTail - 1);
  };
  int error = 0;
  if (FileReplaceWith(o_.junitFile, write, &error) != ReplaceOutcome::Replaced) {
    *why = "cannot write it (" + std::to_string(error) + ")";
    return false;
  }
  return true;
}

// Appends one event to station.jsonl in the record folder, or does nothing when the run keeps no
// results. The folder must exist by then, as opening the stream does not make it. Bytes that are
// not valid UTF-8 are replaced, where dump would otherwise throw.
void Station::StationLine(const nlohmann::ordered_json& line) {
  if (records_.empty() || !keeps_) return;
  const std::string text = line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
  std::ofstream out(PathOf(records_) / PathOf("station.jsonl"), std::ios::binary | std::ios::app);
  out << text;
}

// Fills in the run's row and decides where records go. It must come before the first StartUnit,
// which passes the run's id, station and scenario hash to the unit.
bool Station::OpenResults() {
  runRow_.id = NewRunId();
  runRow_.station = o_.stationName.empty() ? HostName() : o_.stationName;
  runRow_.scenario = o_.scenario;
  runRow_.command = o_.commandLine;
  runRow_.started = IsoTime(std::chrono::system_clock::now());
  keeps_ = !o_.results.empty() || !o_.htmlFile.empty();
  if (keeps_ && !o_.scenarioFile.empty()) runRow_.scenarioSha256 = FileSha256(o_.scenarioFile);
  records_ = o_.recordDir;
  // With no --record folder, the store and the report still need the units' records, so a
  // temporary folder is chosen. Only its path is set here; Run creates it afterwards.
  if (records_.empty() && (!o_.results.empty() || !o_.htmlFile.empty())) {
    std::error_code ec;
    records_ = Utf8Of(std::filesystem::temp_directory_path(ec) / PathOf("korrin-station-records-" + UniqueToken()));
    ownRecords_ = true;
  }
  if (keeps_ && !records_.empty()) {
    // A record folder used before: its station record starts again with this run.
    std::error_code ignored;
    std::filesystem::remove(PathOf(records_) / PathOf("station.jsonl"), ignored);
  }
  if (!o_.results.empty()) {
    store_ = std::make_unique<RunStore>(o_.results);
    if (!store_->Open()) return false;
    // The row is put in once now, without an end, and again by EndResults with the end time and
    // the exit status.
    store_->PutRun(runRow_);
  }
  return true;
}

// The unit's verdict goes into its record as its last line, so that an import later stores what
// the station decided (a unit ended for its time, say); then the record is read into the store.
void Station::KeepUnit(const UnitRun& run, int status) {
  if (!keeps_) return;
  if (!run.recordPath.empty()) {
    nlohmann::ordered_json line{{"time", IsoTime(std::chrono::system_clock::now())}, {"dir", "event"},
                                {"event", "unit"},  {"key", run.unit.name},
                                {"outcome", OutcomeWord(run.outcome)}, {"seconds", run.seconds},
                                {"reason", run.reason}, {"exit", status}};
    std::error_code ec;
    // Opening for append would create the file, so a unit that left no record would get one
    // holding nothing but its verdict.
    if (std::filesystem::exists(PathOf(run.recordPath), ec)) {
      std::ofstream out(PathOf(run.recordPath), std::ios::binary | std::ios::app);
      out << line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << "\n";
    }
  }
  if (!store_ && o_.htmlFile.empty()) return;
  RunRow read;
  UnitRow unit;
  std::string why;
  // A record that is absent or cannot be read leaves an empty row, also when the reading got part
  // of the way. The unit is still kept, with what the station knows of it.
  if (run.recordPath.empty() || !ReadRecordFile(run.recordPath, &read, &unit, &why)) unit = UnitRow();
  if (!store_) {
    // The report needs no check of a step that passed.
    for (StepRow& s : unit.steps)
      if (s.outcome == "passed") std::vector<CheckRow>().swap(s.checks);
  }
  // The station's own values replace those read from the record: the unit's process cannot know
  // that it was ended for its time or given a suffixed name.
  unit.key = run.unit.name;
  unit.sn = run.unit.sn;
  unit.fr = run.unit.fr;
  unit.version = run.unit.version;
  unit.address = run.unit.address;
  unit.outcome = OutcomeWord(run.outcome);
  unit.reason = run.reason;
  unit.seconds = run.seconds;
  if (unit.started.empty()) unit.started = run.startedIso.empty() ? IsoTime(std::chrono::system_clock::now()) : run.startedIso;
  if (store_) store_->PutUnit(runRow_, unit);
  // The row is moved away here, so the store has to take it first.
  if (!o_.htmlFile.empty()) kept_.push_back(std::move(unit));
}

// Closes the run in the store, the station's record and the HTML report, and returns the status to
// exit with. A store or report that fails turns it into kExitSetup, except after an interrupt,
// whose status stands.
int Station::EndResults(int status) {
  runRow_.ended = IsoTime(std::chrono::system_clock::now());
  runRow_.exitStatus = status;
  bool stored = true;
  if (store_) {
    store_->PutRun(runRow_);
    stored = store_->Finish(records_);
    if (!stored && status != kExitInterrupted) status = kExitSetup;
  }
  // The run's end as it ended: an import brings the store's row up to it.
  StationLine({{"time", runRow_.ended}, {"dir", "event"}, {"event", "end"}, {"exit", status}});
  if (!o_.htmlFile.empty()) {
    RunReport report;
    report.run = runRow_;
    report.target = o_.units;
    report.station = true;
    // Added up before the next line moves the units away.
    for (const UnitRow& u : kept_) report.answersCount += u.answers;
    report.units = std::move(kept_);
    std::string why;
    if (!WriteRunReport(o_.htmlFile, report, &why)) {
      PrintError("korrin-exchange: --html " + o_.htmlFile + ": " + why);
      if (status != kExitInterrupted) status = kExitSetup;
    }
  }
  // The station's own records go once every unit is stored; else they are what an import
  // catches the store up from.
  if (ownRecords_ && stored) {
    std::error_code ec;
    std::filesystem::remove_all(PathOf(records_), ec);
  }
  return status;
}

int Station::Run() {
  start_ = Clock::now();
  program_ = ThisProgramPath();
  if (program_.empty()) {
    PrintError("korrin-exchange: --units: cannot find korrin-exchange's own program file");
    return kExitSetup;
  }
  progress_ = StandardErrorIsTerminal();
  WatchInterrupts(OnInterrupt);
  SocketStartup();

  std::unique_ptr<Listener> listener;
  uint16_t discoverPort = 0;
  // The 9 below is the length of "discover:", so "discover:5000" listens on port 5000. Any other
  // text is taken as the path of a table.
  if (o_.units.rfind("discover:", 0) == 0) {
    discoverPort = static_cast<uint16_t>(std::strtol(o_.units.c_str() + 9, nullptr, 10));
    listener = std::make_unique<Listener>();
    std::string why;
    if (!listener->Open(discoverPort, &why)) {
      PrintError("korrin-exchange: " + why);
      return kExitSetup;
    }
  } else {
    std::vector<Unit> units;
    std::string why;
    if (!ReadUnitsTable(o_.units, &units, &why)) {
      PrintError("korrin-exchange: --units " + why);
      return kExitSetup;
    }
    for (Unit& u : units) pending_.push_back(std::move(u));
    total_ = pending_.size();
  }

  std::error_code ec;
  work_ = std::filesystem::temp_directory_path(ec) / PathOf("korrin-station-" + UniqueToken());
  // Each step runs only while ec is clear, so the first failure skips the rest and is the one the
  // message below reports.
  if (!ec) std::filesystem::create_directories(work_, ec);
  if (!ec && !o_.recordDir.empty()) std::filesystem::create_directories(PathOf(o_.recordDir), ec);
  if (!ec && !o_.saveDir.empty()) std::filesystem::create_directories(PathOf(o_.saveDir), ec);
  if (!ec && !OpenResults()) {
    std::filesystem::remove_all(work_, ec);
    return kExitSetup;
  }
  // Made only after OpenResults, which may have chosen the folder, and before the first
  // StationLine writes into it.
  if (!ec && !records_.empty()) std::filesystem::create_directories(PathOf(records_), ec);
  if (ec) {
    PrintError("korrin-exchange: --units: cannot make the station's folders (" + ec.message() + ")");
    return kExitSetup;
  }
  StationLine({{"time", runRow_.started}, {"dir", "event"}, {"event", "run"}, {"run_id", runRow_.id},
               {"station", runRow_.station}, {"scenario", runRow_.scenario},
               {"scenario_sha256", runRow_.scenarioSha256.empty() ? nlohmann::ordered_json(nullptr)
                                                                  : nlohmann::ordered_json(runRow_.scenarioSha256)},
               {"command", runRow_.command}});

  // Discovery first (the units found in the time), or all along in watch mode.
  const auto listenUntil = start_ + std::chrono::milliseconds(o_.forMs);
  bool listening = listener != nullptr;
  // Without watch mode, units are gathered until the time is up and only then tested, so the total
  // is known from the start. Waiting in slices of at most 100 ms lets an interrupt end it early.
  if (listener && !o_.watch) {
    while (!interrupted.load()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(listenUntil - Clock::now()).count();
      if (left <= 0) break;
      for (Unit& u : listener->Take(static_cast<int>(std::min<long long>(left, 100)))) pending_.push_back(std::move(u));
    }
    listening = false;
    total_ = pending_.size();
    if (pending_.empty() && !interrupted.load()) {
      std::filesystem::remove_all(work_, ec);
      PrintError("no units announced on port " + std::to_string(discoverPort) + " in " + std::to_string(o_.forMs) + " ms");
      return kExitMissing;
    }
  }
  totalKnown_ = !o_.watch;

  auto lastProgress = Clock::now();
  Progress(false);
  for (;;) {
    if (listening) {
      // In watch mode the listening ends at an interrupt, or after the given time if one was
      // given. Otherwise it goes on, and so does the loop.
      if (interrupted.load() || (o_.forGiven && Clock::now() >= listenUntil)) listening = false;
      else
        for (Unit& u : listener->Take(0)) pending_.push_back(std::move(u));
    }
    // Fills the free places up to the number of jobs. A unit that cannot start takes no place, so
    // the next one is tried at once.
    while (!interrupted.load() && running_.size() < static_cast<size_t>(o_.jobs) && !pending_.empty()) {
      UnitRun run;
      run.unit = std::move(pending_.front());
      pending_.pop_front();
      Name(run.unit);
      if (!StartUnit(run)) {
        // EndUnit is not called for a unit that never ran, so its counting, keeping and printing
        // are done here.
        run.seconds = 0;
        run.outcome = Outcome::Error;
        ++counts_[static_cast<int>(Outcome::Error)];
        KeepUnit(run, kExitSetup);
        ClearProgress();
        if (!o_.quiet)
          PrintLine(LocalClock(std::chrono::system_clock::now()) + " unit " + run.unit.name + " " + run.unit.address +
                    " error 0.0 s: " + run.reason);
        done_.push_back(std::move(run));
        continue;
      }
      running_.push_back(std::move(run));
    }
    // Done when nothing runs, nothing more will be started and no announcement is awaited. After
    // an interrupt the units still pending are left untested.
    if (running_.empty() && (pending_.empty() || interrupted.load()) && !listening) break;

    if (interrupted.load())
      for (UnitRun& r : running_)
        if (!r.interruptSent) {
          // Sent once to each unit. The loop then goes on until they have ended by themselves or
          // run out of time.
          ProcessInterrupt(r.process);
          r.interruptSent = true;
        }
    // The nearest time a unit runs out, and at most 100 ms, so that announcements, Ctrl+C
    // and the progress line are seen.
    int wait = 100;
    const auto now = Clock::now();
    for (const UnitRun& r : running_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            r.started + std::chrono::milliseconds(o_.unitTimeoutMs) - now)
                            .count();
      // With a limit of 60000 ms, a unit started 59970 ms ago shortens the wait to 30 ms. One
      // already past its limit makes it 0, never negative.
      wait = static_cast<int>(std::max<long long>(0, std::min<long long>(wait, left)));
    }
    std::vector<ProcessHandle> handles;
    // In the order of running_, which does not change before the wait returns, so the index it
    // gives fits both.
    for (const UnitRun& r : running_) handles.push_back(r.process);
    int status = 0;
    int ended = -1;
    if (!handles.empty()) {
      ended = ProcessWaitAny(handles, wait, &status);
    } else if (listening) {
      // Nothing runs: the wait is for the next announcement.
      for (Unit& u : listener->Take(wait)) pending_.push_back(std::move(u));
    }
    if (ended >= 0) {
      // Moved out before the erase, which shifts the later units down over its place.
      UnitRun run = std::move(running_[static_cast<size_t>(ended)]);
      running_.erase(running_.begin() + ended);
      ProcessClose(run.process);
      EndUnit(run, status);
      done_.push_back(std::move(run));
    }
    // Units past their time are ended; their end is taken by the next wait.
    for (UnitRun& r : running_)
      if (!r.timedOut && Clock::now() >= r.started + std::chrono::milliseconds(o_.unitTimeoutMs)) {
        // The mark keeps the unit from being killed twice and tells EndUnit why it ended.
        r.timedOut = true;
        ProcessKill(r.process);
      }
    // Redrawn when a unit ends, and otherwise once a second to keep the clock moving.
    if (progress_ && (ended >= 0 || Clock::now() - lastProgress >= std::chrono::seconds(1))) {
      Progress(false);
      lastProgress = Clock::now();
    }
  }
  if (progress_) Progress(true);
  if (listener && o_.watch && done_.empty() && !interrupted.load()) {
    std::filesystem::remove_all(work_, ec);
    PrintError("no units announced on port " + std::to_string(discoverPort) + " in " + std::to_string(o_.forMs) + " ms");
    return kExitMissing;
  }

  int status = kExitOk;
  // The gravest outcome decides: error, then missing, then failed. Eight units passed, one failed
  // and one missing give kExitMissing.
  if (counts_[static_cast<int>(Outcome::Error)] > 0) status = kExitSetup;
  else if (counts_[static_cast<int>(Outcome::Missing)] > 0) status = kExitMissing;
  else if (counts_[static_cast<int>(Outcome::Failed)] > 0) status = kExitFailed;
  if (!o_.junitFile.empty()) {
    std::string why;
    // Has to run while the work folder exists, since the units' own JUnit files are in it. It is
    // removed further down.
    if (!WriteJUnit(&why)) {
      PrintError("korrin-exchange: --junit " + o_.junitFile + ": " + why);
      status = kExitSetup;
    }
  }
  const size_t cut = counts_[static_cast<int>(Outcome::CutShort)];
  if (cut > 0)
    PrintError("korrin-exchange: " + std::to_string(cut) + (cut == 1 ? " unit" : " units") +
               " cut short by the interrupt: left out of the summary and the report");
  const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
  const size_t units = counts_[0] + counts_[1] + counts_[2] + counts_[3];
  PrintLine("station units " + std::to_string(units) + " passed " + std::to_string(counts_[0]) + " failed " +
            std::to_string(counts_[1]) + " missing " + std::to_string(counts_[2]) + " error " +
            std::to_string(counts_[3]) + " in " + Seconds(seconds) + " s");
  std::filesystem::remove_all(work_, ec);
  // An interrupt outranks every other status, even when all the units that finished had passed.
  return EndResults(interrupted.load() ? kExitInterrupted : status);
}

}  // namespace

// The temporary Station lives until Run returns, well within the life of the options it refers to.
int RunStation(const StationOptions& options) { return Station(options).Run(); }
