// test_model.h -- the test model of a run: its steps, what each asks of its answers (checks,
// captures, the schema), and what became of each step in each round. Here a step's outcome is
// decided; the outputs (outputs.h) only write down what it says. Main thread only.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "exchange/checks.h"
#include "exchange/exchange.h"
#include "exchange/measure.h"
#include "exchange/report.h"
#include "exchange/results.h"

// A step's checks and captures, compiled once for the run.
struct Asks {
  std::vector<XPathExpression> checks;
  std::vector<std::pair<std::string, XPathExpression>> captures;
  std::vector<Measure> measures;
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
  const std::string& Text() const { return document_; }

 private:
  std::string document_;
  std::unique_ptr<ParsedAnswer> parsed_;
};
using AnswerPtr = std::shared_ptr<Answer>;

// A step in one round while it runs, and what it found. The outputs that are still to be
// written hold it, so that each names the step it belongs to.
struct StepState {
  std::string name;  // "status", or "status #3" in a run of several rounds
  const Asks* asks = nullptr;
  SteadyTime start{};
  CaseResult result;
  // A step that is sent again until it passes: its attempt (from 1), and its failure lines
  // wait for the last attempt, which alone counts.
  bool retries = false;
  int attempt = 1;
  // What this attempt's answers found, added to the run's counts when the step is done.
  uint64_t checks = 0, checksFailed = 0;
  uint64_t measuresTaken = 0, measuresFailed = 0, measuresMarginal = 0;
  // What the results keep of the step (its name without the round, and the round), and of its
  // last attempt: its answers' checks, its last answer's measurements and latency, the last
  // request sent and the last answer's text.
  std::string stepName;
  long long round = 1;
  std::vector<CheckRow> checkRows;
  std::vector<MeasureRow> measureRows;
  double latencyMs = -1;
  std::string request;
  AnswerPtr answer;
};

// The step's outcome in the results' words: "passed", "failed", "missing", "error", "skipped".
const char* StepOutcome(const StepState& step);
// The step as the results keep it (its checks and measurements are moved out of it); the
// request and answer only of a step that did not pass.
StepRow StepRowOf(StepState& step);
using StepPtr = std::shared_ptr<StepState>;

// The captures of a step that ended, taken from its last answer when a request needs them or
// when the outputs get to them, whichever comes first.
struct PendingCaptures {
  StepPtr step;
  AnswerPtr last;  // null when the step got no answer
  bool taken = false;
};
using PendingPtr = std::shared_ptr<PendingCaptures>;

// What the tests of one document found.
struct AnswerVerdict {
  // Each check of the step, in order, with what it found; empty when the step has none.
  std::vector<std::pair<std::string, CheckOutcome>> checks;  // the expression's text, its outcome
  bool schemaTested = false;
  bool schemaPassed = false;
  std::string schemaMessage;  // the validator's first message, when it failed
  uint64_t evaluated = 0, failed = 0;  // the checks and the schema
  // Each measurement of the step, in order, with what this answer gave.
  std::vector<std::pair<const MeasureSpec*, MeasureResult>> measures;
  uint64_t measuresTaken = 0, measuresFailed = 0, measuresMarginal = 0;
  // The failure lines, in order, as standard error shows them; each is in the step's case too.
  std::vector<std::string> failures;
};

// A capture taken (or not) from a step's last answer.
struct CaptureResult {
  enum class Kind { Taken, NoAnswer, Failed };
  StepPtr step;
  Kind kind = Kind::Taken;
  std::string name;
  std::string value;       // Taken
  std::string expression;  // Failed: the expression's text, and why
  std::string why;
  WallTime at{};           // when it was taken
};

class TestModel {
 public:
  explicit TestModel(const Options& o) : o_(o) {}
  TestModel(const TestModel&) = delete;
  TestModel& operator=(const TestModel&) = delete;

  // The checks and captures of a test run, compiled before anything connects.
  void Compile();
  // A test run: something is checked, captured, validated or reported; the steps are named.
  bool Tests() const { return tests_; }
  // Loads the --schema file. False with *why.
  bool LoadSchema(std::string* why) { return schema_.Load(o_.schemaFile, why); }

  // What the documents the device sends first are asked (o_.first), and step i.
  const Asks& FirstAsks() const { return asks_.empty() ? noAsks_ : asks_[0]; }
  const Asks& AsksOf(size_t step) const { return asks_[step + 1]; }

  // A step begins in a round (from 1); it is the current step until End.
  const StepPtr& Begin(const Step& step, const Asks& asks, long long round);
  // The current step is sent again: what the attempt before found is forgotten.
  void BeginAttempt();
  // True when the step's attempt so far has no failure.
  static bool Passed(const StepState& step) { return step.result.failures.empty() && step.result.error.empty(); }
  // The step is done and written down: its last attempt's counts join the run's, and a step
  // that was sent again gets its attempts in its failure lines and its case. Returns the failure
  // lines still to be shown (a retried step's, held back until now).
  std::vector<std::string> Commit(StepState& step);
  // The current step, or null.
  const StepPtr& Current() const { return step_; }
  // The current step, or a case of its own for a failure of the set-up when there is none.
  const StepPtr& CurrentOrSetUp();
  // The current step ends without a case: a step cut short is not reported.
  void Drop() { step_.reset(); }
  // The current step ends: its time is taken. Returns it (null when there was none), and in
  // *pending its captures, queued until they are taken (null when it has none).
  StepPtr End(PendingPtr* pending);

  // A document received in a test run. answer: one of what the current step waits for; its
  // last such answer is what the step's captures are taken from.
  AnswerPtr Received(std::string document, bool answer);
  // Runs the step's checks and the schema on a document (a document that came on its own, not
  // as an answer, meets only the schema). number: the document's number in the run. Each
  // failure goes into the step's case.
  AnswerVerdict TestAnswer(const StepPtr& step, bool answer, uint64_t number, Answer& document);
  // What the results keep of an answer the step awaited: its checks, measurements, latency and
  // text (latencyMs below 0: none).
  void Keep(StepState& step, const AnswerVerdict& verdict, const AnswerPtr& answer, double latencyMs);
  // A failure of a step of the given type ("check", "schema", "missing"), into its case.
  void Fail(const StepPtr& step, const char* type, const std::string& failure);
  // The failure line of answers that did not come: "missing: step ...".
  std::string MissingFailure(const StepPtr& step, long long count, long long expected, const std::string& after) const;

  // The captures of a step that ended, taken now if no request took them first; the step then
  // leaves the queue.
  std::vector<CaptureResult> TakeEnded(const PendingPtr& pending);

  // The request file of step i as it goes out: with every {{NAME}} replaced by its captured
  // value, escaped for XML, in a copy of its own (the file itself is never changed). Returns -1
  // with *path, or the exit status that ends the run with *what. *taken gains the captures that
  // had to be taken for it, for the outputs.
  int PrepareRequest(size_t step, std::string* path, std::string* what, std::vector<CaptureResult>* taken);
  // PrepareRequest's answer for a request that needs a capture which the run could not take
  // (the answer it comes from never came): the step is skipped, *what says why.
  static constexpr int kSkipStep = -2;
  // Removes the copies of the requests, at the run's end.
  void RemoveRequestCopies();

  uint64_t Checks() const { return checks_; }
  uint64_t ChecksFailed() const { return checksFailed_; }
  // The measurements taken, failed and marginal, over the run.
  struct MeasureCounts {
    uint64_t taken = 0, failed = 0, marginal = 0;
  };
  const MeasureCounts& Measures() const { return measureCounts_; }
  bool AnyMeasures() const { return o_.AnyMeasures(); }

 private:
  void Take(PendingCaptures& pending, std::vector<CaptureResult>* results);
  void TakeAll(std::vector<CaptureResult>* results);

  const Options& o_;
  bool tests_ = false;
  std::vector<Asks> asks_;  // [0] the first documents, [i + 1] step i
  const Asks noAsks_;       // of a run that checks nothing
  StepPtr step_;            // the current step, or null
  AnswerPtr lastAnswer_;    // the step's last answer, for its captures
  std::deque<PendingPtr> pendingCaptures_;  // in the order of their steps
  std::map<size_t, std::string> requestCopies_;  // what each step's copy holds now
  std::set<size_t> plainRequests_;  // steps whose file has nothing to put in, in a run without values
  Schema schema_;
  std::map<std::string, std::string> captured_;
  std::set<std::string> uncaptured_;  // captures whose step got no answer to take them from
  bool anyCaptures_ = false;
  std::filesystem::path requestFolder_;  // the requests with captured values put in, when any
  uint64_t checks_ = 0, checksFailed_ = 0;
  MeasureCounts measureCounts_;
};
