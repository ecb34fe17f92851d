// results.h -- what a run found, as the results store, the reports and --import see it: the run,
// and each unit's result with its steps, checks and measurements. The record is where it comes
// from: a run's record holds all of it (its first line names the run and the unit, each step's
// end is an event of its own, and its last line is the unit's outcome), so that storing a run
// live and importing its record later store the same rows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// One check of one answer.
struct CheckRow {
  std::string expression;
  bool ok = false;
  std::optional<std::string> path;   // the node the check compared, when it names one
  std::optional<std::string> value;  // what that node held; none when absent
};

// One measurement, as the step's last answer gave it.
struct MeasureRow {
  std::string name;
  std::optional<double> value;  // none when absent or not a number
  std::string unit;
  std::optional<double> low, high, marginalLow, marginalHigh;
  std::string outcome;          // "pass", "marginal", "fail"
};

// One step in one round; its last attempt counts.
struct StepRow {
  std::string step;               // the step's name, without its round
  long long round = 1;
  int attempts = 1;
  std::string outcome;            // "passed", "failed", "missing", "error", "skipped"
  double seconds = 0;
  std::optional<double> latencyMs;  // of the step's last answer
  std::vector<CheckRow> checks;     // of every answer of the last attempt
  std::vector<MeasureRow> measures;  // of the last answer of the last attempt
  std::vector<std::string> failures;  // the failure lines, as standard error showed them
  std::string request;            // the last request sent, as it went out (empty: none)
  std::string answer;             // the last answer's text (empty: none)
};

// One unit's result in a run.
struct UnitRow {
  std::string key;                // the unit within its run: SN, or ADDRESS:PORT ("-2" on for a second SN)
  std::string sn, fr, version, address;
  std::string outcome;            // "passed", "failed", "missing", "error"
  std::string started;            // ISO 8601 with its offset
  double seconds = 0;
  std::string reason;             // why it did not pass; empty when it did
  std::vector<StepRow> steps;
  uint64_t answers = 0;           // documents received (for a report; not stored)
};

// A run: single, repeated or a station's.
struct RunRow {
  std::string id;                 // a UUID
  std::string station;            // the host's name, or --station NAME
  std::string scenario;           // the scenario's name (the JUnit suite's)
  std::string scenarioSha256;     // of the scenario file; empty without one
  std::string command;            // the command line, without secrets
  std::string started, ended;     // ISO 8601 with offsets; ended empty while it runs
  std::optional<int> exitStatus;  // none while it runs
};

// Every text of the unit that a store keeps, as valid UTF-8: a byte that is not is replaced by
// U+FFFD, as the record writes it, so that a unit stored live and one imported from its record
// store the same text.
void CleanTexts(UnitRow* unit);

// "passed", "failed", "missing", "error" from a run's exit status.
const char* UnitOutcomeOfStatus(int status);

// A new random (version 4) UUID, in its usual text form.
std::string NewRunId();
// A UUID made from a text (its SHA-256), the same for the same text.
std::string ContentRunId(const std::string& text);
// The SHA-256 of a text, in hexadecimal; empty when it cannot be made.
std::string Sha256Hex(const std::string& text);
// The SHA-256 of a file's content, in hexadecimal; empty when it cannot be read.
std::string FileSha256(const std::string& path);
// An ISO 8601 time with its offset ("2026-12-14T05:50:01.123456+01:00") as seconds since 1970.
// False when it does not read as one.
bool IsoSeconds(const std::string& iso, double* seconds);
// The seconds from one such time to a later one; 0 when either does not read.
double SecondsBetween(const std::string& from, const std::string& to);

// Reads a record written by --record: the run, and the unit it tested. A record without its
// first line (written before records named their run) gets a run id made from its content, so
// that importing it twice still stores it once. A record that ends before its run did (the
// program was killed) is a unit in error. False with *why when it cannot be read or is not a
// record.
bool ReadRecordFile(const std::string& path, RunRow* run, UnitRow* unit, std::string* why);
// Reads a station's own record (station.jsonl): its run line and its end.
bool ReadStationFile(const std::string& path, RunRow* run, std::string* why);
