// outputs.h -- what a run of korrin-exchange writes out, and when: the event lines on standard
// output, the failure lines on standard error, the record (JSON Lines), the saved documents
// (--save), the JUnit report and the summary. The run decides its course at once; what it
// writes waits in the outbox and is written while the main thread would otherwise wait. The
// primitives under them (times, paths, whole lines, the record file, the latency table) are in
// exchange.h. Main thread only, but for what the tap prepares (Seen, RecordString).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "connection/tap.h"
#include "exchange/exchange.h"
#include "exchange/report.h"
#include "exchange/test_model.h"
#include "platform/window.h"

// An event the tap saw, with what the outputs need of it prepared on the tap's thread (the
// sending or receiving one), so that the main thread only writes it out.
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
  bool lines = true;    // the clock of a line
  bool record = false;  // the document as JSON
  bool save = false;    // a received document as Save writes it
  bool checks = false;  // a received document as it came, for the test model
  bool requests = false;  // a sent document as it went, for the results
};

// A text as a JSON string, as the record writes it (bytes that are not UTF-8 replaced). Any
// thread.
std::string RecordString(const std::string& text);

// An 8-bit window text (Windows-1251) as UTF-8.
std::string Cp1251ToUtf8(const std::string& text);
// The boxes shown, as their lines on standard error read: "CAPTION: TEXT; CAPTION: TEXT".
std::string BoxesText(const std::vector<MessageBoxRecord>& boxes);

// What the summary counts.
struct Counts {
  uint64_t sent = 0, received = 0, missing = 0;
  Latencies latencies;
};

class Outputs {
 public:
  explicit Outputs(const Options& o) : o_(o) {}
  Outputs(const Outputs&) = delete;
  Outputs& operator=(const Outputs&) = delete;

  // --- Set-up and end: each prints its failure on standard error; *what (where given) is the
  // set-up failure for the report.
  bool OpenJUnit();
  bool OpenRecord(std::string* what);
  bool MakeSaveFolder(std::string* what);
  // In a test run each record line names its step.
  void NameSteps(bool tests) { tests_ = tests; }
  // Writes the JUnit report. False when it could not be written (the report is then left out).
  bool FinishJUnit();
  // Closes the record; a failure to keep its data counts as a failed output.
  void CloseRecord();

  bool RecordOpen() const { return record_.IsOpen(); }
  bool JUnitOpen() const { return junit_.IsOpen(); }
  // An output could not be written: the run stops, and ends with kExitSetup.
  bool Failed() const { return failed_; }

  // --- The outbox: writes in order, done by Flush.
  void Later(std::function<void()> write) { outbox_.push_back(std::move(write)); }
  void Flush();
  // More writes wait than a run that never has to wait may leave waiting.
  bool Overfull() const;

  // --- The writes themselves, each done at once (from the outbox, mostly). step: the step the
  // event belongs to, or null.
  void Connected(const Seen& s, const StepPtr& step);
  void Sent(const Seen& s, const StepPtr& step);
  // A document received: its failure lines (verdict: of a test run), its line, its record line
  // and its saved file. number: the document's in the run; latencyMs: of an answer, or below 0.
  void Received(const Seen& s, const StepPtr& step, uint64_t number, double latencyMs, const AnswerVerdict* verdict);
  // A box the window showed, at iso.
  void Box(const MessageBoxRecord& box, const StepPtr& step, const std::string& iso);
  // An error event in the record only.
  void Error(const StepPtr& step, const std::string& text, const std::string& iso);
  void StepBegun(const std::string& name, WallTime at);
  // Answers that did not come, at now: their line and record event; failure, in a test run, is
  // its line on standard error.
  void Missing(const StepPtr& step, long long count, const std::string& after, WallTime now,
               const std::string& failure);
  // What became of a capture: an event in the record, or a line on standard error. Whether it
  // writes anything at all: a capture taken shows only in the record.
  void Capture(const CaptureResult& capture);
  bool WritesCapture(const CaptureResult& capture) const;
  // A step's case, into the report.
  void AddCase(const CaseResult& result);
  // The record's first line: the run and the unit it tests.
  void RunLine(const RunRow& run, const UnitRow& unit);
  // A step's end, with what the results keep of it.
  void StepEnded(const StepPtr& step, const StepRow& row);
  // The record's last line: what became of the unit.
  void UnitEnded(const UnitRow& unit, int status, const std::string& iso);
  // The summary line and its record event.
  // measures: the run's measurements, or null in a run that measures nothing.
  void Summary(const Counts& counts, bool tests, uint64_t checks, uint64_t checksFailed,
               const TestModel::MeasureCounts* measures, int status);

 private:
  // An event in the record; iso empty: now.
  void Event(const StepPtr& step, const std::string& what, const nlohmann::ordered_json& fields,
             const std::string& iso = std::string());
  void WriteRecordLine(const std::string& line);
  std::string StepField(const StepPtr& step) const;

  const Options& o_;
  bool tests_ = false;
  Record record_;
  JUnitReport junit_;
  std::string peer_;  // of the latest connection, as the lines and the record name it
  bool failed_ = false;
  // What is yet to be written out, in order. The run's course is decided at once from what the
  // tap saw; its lines, record, saved files, checks and report follow when the main thread would
  // otherwise wait, so that checking an answer overlaps the next exchange instead of delaying it.
  std::deque<std::function<void()>> outbox_;
};
