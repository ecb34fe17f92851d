// report.h -- the results of a test run, one per step and round, and the JUnit report that CI
// systems' test views read, made from them.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/files.h"

// What became of one step in one round.
struct CaseResult {
  std::string name;                   // "status", or "status #3" in a run of several rounds
  // From the step's beginning to its end: for a request, from before its file is prepared and
  // chosen (after any --interval pause) to its last answer or time-out; for the documents the
  // device sends first, from before Start, so that the connection's set-up counts too.
  double seconds = 0;
  std::vector<std::string> failures;  // each as its standard-error line says it
  std::string failureType;            // of the first failure: "check", "schema" or "missing"
  std::string error;                  // a set-up failure that ended the step, or empty
  std::string skipped;                // why the step was not run, or empty
  // The step's measurements as its last answer gave them: NAME and value ("4.61", or what the
  // device said when it was not a number; empty when absent).
  std::vector<std::pair<std::string, std::string>> properties;
  // Of a step that failed: its last request as it went out, and its last answer's text.
  std::string request, answer;
};

// The JUnit XML report: one suite for the run, one test case per result. The cases go to a
// spool file as they come, so that a run of any length holds none of them in memory; Finish
// writes the report whole under a temporary name and then gives it the report's name, so that
// a reader never sees half of it.
class JUnitReport {
 public:
  JUnitReport() = default;
  ~JUnitReport();
  JUnitReport(const JUnitReport&) = delete;
  JUnitReport& operator=(const JUnitReport&) = delete;

  // Starts the report for path, with the suite's name. False with *why when its folder cannot
  // take the files.
  bool Open(const std::string& path, const std::string& suite, std::string* why);
  bool IsOpen() const { return writer_ != nullptr; }
  // Adds a case. False when the spool could not be written (the report then fails at Finish).
  bool Add(const CaseResult& result);
  // Writes the report. False with *why when it could not be written whole; an older report at
  // the path then stays as it was.
  bool Finish(std::string* why);

 private:
  void RemoveSpool();

  std::string path_, suite_, spool_;
  FileHandle spoolFile_ = kNoFile;
  void* writer_ = nullptr;  // xmlTextWriter on the spool
  bool failed_ = false;
  uint64_t tests_ = 0, failures_ = 0, errors_ = 0, skipped_ = 0;
  double seconds_ = 0;
  std::string started_;  // the run's start, local time, as JUnit's timestamp has it
};
