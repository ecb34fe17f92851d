// exchange.h -- what the files of korrin-exchange share: its options, its exit statuses, and its
// outputs (the event lines, the record, the latency figures).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/files.h"

// Exit statuses, as --help and the README give them.
constexpr int kExitOk = 0;           // every expected document arrived
constexpr int kExitMissing = 1;      // one or more documents missing at their time-out
constexpr int kExitSetup = 2;        // the set-up failed, or an output could not be written
constexpr int kExitRefused = 3;      // a request file was refused
constexpr int kExitFailed = 4;       // every document arrived, but a check or the schema failed
constexpr int kExitUsage = 64;       // wrong usage
constexpr int kExitInterrupted = 130;

// A measurement of a step: a number taken from each answer and held against its limits.
struct MeasureSpec {
  std::string name;
  std::string expression;               // XPath, taken as a number
  std::string unit;
  std::optional<double> low, high;      // inclusive
  std::optional<double> marginalLow, marginalHigh;  // a band inside the limits, both or none
};

// A request of the run and what is asked of its answers. The documents a device sends before
// the first request are a step of their own, without a file.
struct Step {
  std::string name;                    // the scenario's name, else the request file's name
  std::string file;                    // the request file
  long long expect = -1;               // answers to wait for; -1: the run's --expect
  std::vector<std::string> checks;     // XPath expressions, each true of every answer
  std::vector<std::pair<std::string, std::string>> captures;  // NAME, XPath expression
  std::vector<MeasureSpec> measures;
  // A step that fails (a false check, a failed measurement, a missing answer) is sent again
  // every retryEveryMs until it passes or retryForMs have gone by; 0: never again.
  long long retryEveryMs = 0, retryForMs = 0;
};

struct Options {
  // Connection: a client of address:port, or a server on port.
  bool server = false;
  uint32_t address = 0;  // host byte order
  uint16_t port = 0;
  bool tls = false;
  std::string protocol = "TLS1";
  std::string key, cert, ca;
  bool verifyLog = false;

  // Requests and answers.
  std::vector<Step> steps;
  Step first{"first", "", 0, {}, {}, {}};  // the documents before the first request
  long long expect = 1;
  long long timeoutMs = 5000;
  long long repeat = 1;
  long long intervalMs = 0;
  std::string saveDir;
  std::string recordFile;
  bool quiet = false;
  bool trace = false;

  // Tests of the answers.
  std::string schemaFile;
  std::string junitFile;
  std::string scenarioFile;
  std::string suiteName = "korrin-exchange";  // the JUnit suite: the scenario's name, else this

  // {{NAME}} values: --var, then the scenario's vars: for the names the command line left.
  std::map<std::string, std::string> vars;

  // A test run: something is checked, captured, measured, validated or reported. Its lines
  // name the steps.
  bool TestRun() const;
  bool AnyMeasures() const;
  // The run keeps its results: for the store or the HTML report.
  bool KeepsResults() const { return !results.empty() || !htmlFile.empty() || keepResults; }
  bool keepResults = false;  // a unit's run in a station that keeps them

  // Discovery.
  bool discover = false;
  uint16_t discoverPort = 0;
  long long forMs = 0;
  bool json = false;

  // A station run (--units): the run above against every unit, each in a process of its own.
  std::string units;               // "discover:PORT" or a units table; empty: no station
  bool watch = false;
  bool forGiven = false;
  int jobs = 8;
  long long unitTimeoutMs = 0;     // 0: the longest the run can take, and 10 s
  bool stationReading = false;     // the station's own reading: a unit's names are not known yet
  std::vector<std::string> childArguments;  // a unit's run: the command line less the station's

  // The results store (--results TARGET: a file for SQLite, or a postgresql:// URI) and the
  // commands on it.
  std::string results;
  std::string station;             // the station's name in the store: the host's name unless given
  std::vector<std::string> imports;  // --import: records or station folders to store
  std::string history;             // --history SN
  bool historyGiven = false;
  // A unit's run in a station: the station's run id and the unit's name in it (kept from users).
  std::string runId, unitKey, scenarioSha256;
  // The command line as the record and the store keep it: every secret left out.
  std::string commandLine;
  // The record is the run's own, for the store only: removed once the unit is stored.
  bool recordTemporary = false;
  // The HTML report of the run (--html), and the store's (--report, over --since/--until).
  std::string htmlFile, reportFile, since, until, reportScenario;
};

// The longest a run can take by its time-outs, pauses and repeats, in ms.
long long LongestRunMs(const Options& options);

// The names every unit of a station run gives its run.
extern const char* const kUnitVariables[5];  // ADDRESS, PORT, FR, SN, VERSION

// Fills the run's variables into a connect value or an expression. False with *missing, the
// first {{NAME}} that has no value. While a station reads its options, a name it does not know
// (a unit's own, or a units table's column, not read yet) stays as it stands.
bool FillVariables(const Options& options, const std::string& text, std::string* out, std::string* missing);
// True when a filled text still holds a unit's {{NAME}}: only each unit's own run can read it.
bool LeftToUnits(const Options& options, const std::string& filled);

// Parses the command line. Returns -1 with *options filled for a run, else the exit status after
// printing help (0) or one line and the usage (kExitUsage).
int ParseOptions(int argc, char** argv, Options* options);

// Parses "a.b.c.d" strictly: four decimal fields of 0 to 255. False when it does not parse.
bool ParseIPv4(const std::string& text, uint32_t* address);

// Prints "korrin-exchange: WHAT" and the usage on standard error; returns kExitUsage.
int UsageError(const std::string& what);

// Checks a capture's name: letters, digits and '_'.
bool ValidCaptureName(const std::string& name);

// Reads a scenario file into the options: every top-level key that the command line did not
// give (given tells, by the option's name: "--timeout"). The connection goes to *connect or
// *listen as the command line writes it. Paths in it are taken from its own folder. Returns -1,
// or kExitUsage after printing one line with the file, the line and what is wrong.
int LoadScenario(const std::string& path, Options* options, std::string* connect, std::string* listen,
                 const std::function<bool(const char* option)>& given);

// --- Outputs -----------------------------------------------------------------------------------
// The primitives under every output, defined in outputs.cpp; what a run writes of each event
// is declared in outputs.h.

using WallTime = std::chrono::system_clock::time_point;
using SteadyTime = std::chrono::steady_clock::time_point;

// "HH:MM:SS.mmm", local time.
std::string LocalClock(WallTime t);
// ISO 8601 local time with microseconds and the offset: "2026-12-14T05:50:01.123456+01:00".
std::string IsoTime(WallTime t);
// The same of a time given as microseconds since 1970.
std::string IsoTimeOfMicros(long long micros);

// Paths between UTF-8 and the file system's own form.
std::filesystem::path PathOf(const std::string& utf8);
std::string Utf8Of(const std::filesystem::path& path);
// Sixteen random hexadecimal digits, for names of temporary files.
std::string UniqueToken();

// Writes one line to standard output, whole and flushed.
void PrintLine(const std::string& line);
// Writes one line to standard error, whole.
void PrintError(const std::string& line);
// The first line written to standard error, without "korrin-exchange: "; empty before any.
std::string FirstErrorLine();

// The record: JSON Lines, each line written whole with one write and nothing buffered, so that a
// run that is killed leaves only whole lines. A write that fails (a full disk) is cut back to the
// last whole line.
class Record {
 public:
  // Creates or truncates the file. False with *error (the system's code) when it cannot.
  bool Open(const std::string& path, int* error);
  bool IsOpen() const { return file_ != kNoFile; }
  // Writes one object as a line. False when it could not be written whole; the file then ends
  // with the previous line, and every later write fails too.
  bool Write(const std::string& json);
  // Closes the file. False when the system reports that written data could not be kept.
  bool Close();

 private:
  FileHandle file_ = kNoFile;
  uint64_t size_ = 0;
  bool failed_ = false;
};

// Answer latencies in a fixed table (about 1.6 % resolution), so that a run of any length keeps
// the same memory.
class Latencies {
 public:
  void Add(std::chrono::nanoseconds latency);
  uint64_t Count() const { return count_; }
  // The latency below which the fraction p of the samples lie, in milliseconds; 0 with none.
  double PercentileMs(double p) const;
  double MaxMs() const { return static_cast<double>(max_) / 1e6; }

 private:
  static constexpr int kBuckets = 128 + 57 * 64;
  static int Bucket(uint64_t ns);
  static uint64_t BucketValue(int bucket);
  uint64_t counts_[kBuckets] = {};
  uint64_t count_ = 0;
  uint64_t max_ = 0;
};

// --- The runs ---------------------------------------------------------------------------------

// A client or server run: the exchanges, the summary; returns the exit status.
int RunExchange(const Options& options);
// --discover: lists the devices that announce themselves; returns the exit status.
int RunDiscovery(const Options& options);
