// test_model.cpp -- the steps of a test run and what became of them: the checks and the schema
// on each answer, the captures taken from a step's last answer, and the requests with captured
// values put in.
#include "exchange/test_model.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <system_error>

#include "platform/files.h"

namespace {

using Clock = std::chrono::steady_clock;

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

std::string NameOf(const StepPtr& step) { return step ? step->name : std::string("-"); }

}  // namespace

void TestModel::Compile() {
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
    for (const MeasureSpec& spec : step.measures) {
      Measure m{spec, XPathExpression()};
      m.value.Compile(spec.expression, &why);  // compiled once already when the options were read
      asks.measures.push_back(std::move(m));
    }
    asks_.push_back(std::move(asks));
  };
  compile(o_.first);
  for (const Step& step : o_.steps) compile(step);
}

const StepPtr& TestModel::Begin(const Step& step, const Asks& asks, long long round) {
  step_ = std::make_shared<StepState>();
  step_->name = o_.repeat > 1 && &step != &o_.first ? step.name + " #" + std::to_string(round) : step.name;
  step_->asks = &asks;
  step_->start = Clock::now();
  step_->result.name = step_->name;
  step_->retries = step.retryForMs > 0;
  step_->stepName = step.name;
  step_->round = round;
  lastAnswer_.reset();
  return step_;
}

void TestModel::BeginAttempt() {
  if (!step_) return;
  ++step_->attempt;
  step_->result.failures.clear();
  step_->result.failureType.clear();
  step_->result.properties.clear();
  step_->checks = step_->checksFailed = 0;
  step_->measuresTaken = step_->measuresFailed = step_->measuresMarginal = 0;
  step_->checkRows.clear();
  step_->measureRows.clear();
  step_->latencyMs = -1;
  step_->request.clear();
  step_->answer.reset();
  lastAnswer_.reset();
}

const char* StepOutcome(const StepState& step) {
  if (!step.result.error.empty()) return "error";
  if (!step.result.skipped.empty()) return "skipped";
  if (step.result.failures.empty()) return "passed";
  return step.result.failureType == "missing" ? "missing" : "failed";
}

StepRow StepRowOf(StepState& step) {
  StepRow row;
  row.step = step.stepName.empty() ? step.name : step.stepName;
  row.round = step.round;
  row.attempts = step.attempt;
  row.outcome = StepOutcome(step);
  row.seconds = step.result.seconds;
  if (step.latencyMs >= 0) row.latencyMs = step.latencyMs;
  row.checks = std::move(step.checkRows);
  row.measures = std::move(step.measureRows);
  row.failures = step.result.failures;
  if (!step.result.error.empty()) row.failures.push_back(step.result.error);
  if (row.outcome != std::string("passed")) {
    row.request = step.request;
    if (step.answer) row.answer = step.answer->Text();
  }
  return row;
}

std::vector<std::string> TestModel::Commit(StepState& step) {
  checks_ += step.checks;
  checksFailed_ += step.checksFailed;
  measureCounts_.taken += step.measuresTaken;
  measureCounts_.failed += step.measuresFailed;
  measureCounts_.marginal += step.measuresMarginal;
  step.checks = step.checksFailed = step.measuresTaken = step.measuresFailed = step.measuresMarginal = 0;
  std::vector<std::string> shown;
  if (!step.retries) return shown;
  const double seconds = std::chrono::duration<double>(Clock::now() - step.start).count();
  char after[64];
  std::snprintf(after, sizeof after, " after %d attempt%s in %.1f s", step.attempt, step.attempt == 1 ? "" : "s",
                seconds);
  for (std::string& failure : step.result.failures) {
    failure += after;
    shown.push_back(failure);
  }
  step.result.properties.emplace_back("attempts", std::to_string(step.attempt));
  return shown;
}

const StepPtr& TestModel::CurrentOrSetUp() {
  if (!step_) {
    step_ = std::make_shared<StepState>();
    step_->name = step_->result.name = "set-up";
    step_->start = Clock::now();
  }
  return step_;
}

// The case's seconds run from Begin to here (report.h says when each kind of step begins).
StepPtr TestModel::End(PendingPtr* pending) {
  pending->reset();
  if (!step_) return nullptr;
  StepPtr step = std::move(step_);
  step_.reset();
  step->result.seconds = std::chrono::duration<double>(Clock::now() - step->start).count();
  if (step->asks && !step->asks->captures.empty()) {
    *pending = std::make_shared<PendingCaptures>(PendingCaptures{step, std::move(lastAnswer_), false});
    pendingCaptures_.push_back(*pending);
  }
  lastAnswer_.reset();
  return step;
}

AnswerPtr TestModel::Received(std::string document, bool answer) {
  AnswerPtr received = std::make_shared<Answer>(std::move(document));
  if (answer) lastAnswer_ = received;
  return received;
}

AnswerVerdict TestModel::TestAnswer(const StepPtr& step, bool answer, uint64_t number, Answer& document) {
  AnswerVerdict verdict;
  const Asks* asks = answer && step ? step->asks : nullptr;
  const bool checks = asks && !asks->checks.empty();
  const bool measures = asks && !asks->measures.empty();
  if (!checks && !measures && !schema_.Loaded()) return verdict;
  const ParsedAnswer& parsed = document.Parsed();
  // "check failed: step "status" answer 3: DETAIL"; kind is check or schema.
  const bool holdBack = step && step->retries;  // a retried step shows its last attempt's lines
  auto fail = [&](const char* kind, const std::string& detail) {
    ++verdict.failed;
    const std::string failure = std::string(kind) + " failed: step \"" + NameOf(step) + "\" answer " +
                                std::to_string(number) + ": " + detail;
    Fail(step, kind, failure);
    if (!holdBack) verdict.failures.push_back(failure);
  };
  if (checks) {
    for (const XPathExpression& check : asks->checks) {
      ++verdict.evaluated;
      CheckOutcome outcome = check.Check(parsed);
      if (!outcome.passed) fail("check", check.Text() + Found(outcome));
      verdict.checks.emplace_back(check.Text(), std::move(outcome));
    }
  }
  if (measures) {
    for (const Measure& m : asks->measures) {
      MeasureResult r = TakeMeasure(m, parsed);
      ++verdict.measuresTaken;
      if (r.outcome == MeasureOutcome::Marginal) ++verdict.measuresMarginal;
      if (r.outcome == MeasureOutcome::Fail) {
        ++verdict.measuresFailed;
        const std::string failure = "measure failed: step \"" + NameOf(step) + "\" answer " + std::to_string(number) +
                                    ": " + DescribeFailure(m.spec, r);
        Fail(step, "measure", failure);
        if (!holdBack) verdict.failures.push_back(failure);
      }
      // The case keeps the step's last answer's value of each.
      if (step) {
        const std::string value = r.value ? FormatNumber(*r.value) : r.text;
        auto& properties = step->result.properties;
        auto it = std::find_if(properties.begin(), properties.end(), [&](const auto& p) { return p.first == m.spec.name; });
        if (it == properties.end()) properties.emplace_back(m.spec.name, value);
        else it->second = value;
      }
      verdict.measures.emplace_back(&m.spec, std::move(r));
    }
  }
  if (schema_.Loaded()) {
    ++verdict.evaluated;
    verdict.schemaTested = true;
    verdict.schemaPassed = schema_.Validate(parsed, &verdict.schemaMessage);
    if (!verdict.schemaPassed) fail("schema", verdict.schemaMessage);
  }
  // A step's counts join the run's when it is done (only its last attempt counts); a document
  // outside any step counts at once.
  StepState dummy;
  StepState& into = step ? *step : dummy;
  into.checks += verdict.evaluated;
  into.checksFailed += verdict.failed;
  into.measuresTaken += verdict.measuresTaken;
  into.measuresFailed += verdict.measuresFailed;
  into.measuresMarginal += verdict.measuresMarginal;
  if (!step) Commit(dummy);
  return verdict;
}

void TestModel::Keep(StepState& step, const AnswerVerdict& verdict, const AnswerPtr& answer, double latencyMs) {
  if (latencyMs >= 0) step.latencyMs = latencyMs;
  step.answer = answer;
  if (!o_.KeepsResults()) return;
  for (const auto& [expression, outcome] : verdict.checks) {
    CheckRow row;
    row.expression = expression;
    row.ok = outcome.passed;
    if (!outcome.shown.empty()) {
      row.path = outcome.shown;
      if (!outcome.absent) row.value = outcome.value;
    }
    step.checkRows.push_back(std::move(row));
  }
  if (!verdict.measures.empty()) {
    step.measureRows.clear();  // the last answer's count
    for (const auto& [spec, result] : verdict.measures) {
      MeasureRow row;
      row.name = spec->name;
      row.value = result.value;
      row.unit = spec->unit;
      row.low = spec->low;
      row.high = spec->high;
      row.marginalLow = spec->marginalLow;
      row.marginalHigh = spec->marginalHigh;
      row.outcome = MeasureOutcomeWord(result.outcome);
      step.measureRows.push_back(std::move(row));
    }
  }
}

void TestModel::Fail(const StepPtr& step, const char* type, const std::string& failure) {
  if (!step) return;
  if (step->result.failures.empty()) step->result.failureType = type;
  step->result.failures.push_back(failure);
}

std::string TestModel::MissingFailure(const StepPtr& step, long long count, long long expected,
                                      const std::string& after) const {
  const bool notSent = after.rfind("(not sent)", 0) == 0;
  return "missing: step \"" + NameOf(step) + "\": " + std::to_string(count) + " of " + std::to_string(expected) +
         (expected == 1 ? " answer" : " answers") +
         (notSent ? " never asked for: the request was not sent"
                  : " did not arrive within " + std::to_string(o_.timeoutMs) + " ms");
}

// Takes a step's captures from its last answer into the values that requests put in; *results
// gains what became of each, for the outputs (a capture taken says nothing but in the record).
void TestModel::Take(PendingCaptures& pending, std::vector<CaptureResult>* results) {
  if (pending.taken) return;
  pending.taken = true;
  const StepPtr& step = pending.step;
  for (const auto& [name, expression] : step->asks->captures) {
    CaptureResult r;
    r.step = step;
    r.name = name;
    r.at = std::chrono::system_clock::now();
    if (!pending.last) {
      r.kind = CaptureResult::Kind::NoAnswer;
      uncaptured_.insert(name);
    } else if (expression.StringValue(pending.last->Parsed(), &r.value, &r.why)) {
      r.kind = CaptureResult::Kind::Taken;
      captured_[name] = r.value;
      uncaptured_.erase(name);
    } else {
      r.kind = CaptureResult::Kind::Failed;
      r.expression = expression.Text();
    }
    results->push_back(std::move(r));
  }
  pending.last.reset();
}

// Every capture of the steps before, for a request that puts them in.
void TestModel::TakeAll(std::vector<CaptureResult>* results) {
  for (const auto& pending : pendingCaptures_) Take(*pending, results);
  pendingCaptures_.clear();
}

std::vector<CaptureResult> TestModel::TakeEnded(const PendingPtr& pending) {
  std::vector<CaptureResult> results;
  Take(*pending, &results);
  if (!pendingCaptures_.empty() && pendingCaptures_.front() == pending) pendingCaptures_.pop_front();
  return results;
}

int TestModel::PrepareRequest(size_t step, std::string* path, std::string* what, std::vector<CaptureResult>* taken) {
  const Step& s = o_.steps[step];
  *path = s.file;
  // Without captures or variables nothing can be put in, and a file read once without a
  // placeholder goes as it is from then on.
  const bool stable = !anyCaptures_ && o_.vars.empty();
  if (stable && plainRequests_.count(step)) return -1;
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
  if (!read) return -1;
  if (text.find("{{") == std::string::npos) {
    if (stable) plainRequests_.insert(step);
    return -1;
  }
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
    TakeAll(taken);
    const auto value = captured_.find(name);
    const auto variable = o_.vars.find(name);
    if (value == captured_.end() && variable == o_.vars.end()) {
      if (uncaptured_.count(name)) {
        *what = "{{" + name + "}} was not captured: the answer it comes from never came";
        return kSkipStep;
      }
      *what = "--send " + s.file + ": {{" + name + "}} has no value: no step has captured it";
      return kExitRefused;
    }
    out.append(text, at, open - at);
    out += EscapeForXml(value != captured_.end() ? value->second : variable->second);
    at = end + 2;
    replaced = true;
  }
  if (!replaced) {
    if (stable) plainRequests_.insert(step);
    return -1;
  }
  out.append(text, at, std::string::npos);
  std::error_code ec;
  if (requestFolder_.empty()) {
    const auto folder = std::filesystem::temp_directory_path(ec) / PathOf("korrin-exchange-" + UniqueToken());
    if (!ec) std::filesystem::create_directory(folder, ec);
    if (ec) {
      *what = "cannot make a folder for the requests with values put in (" + ec.message() + ")";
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
    *what = "cannot write the request with captured values to " + *path;
    return kExitSetup;
  }
  return -1;
}

void TestModel::RemoveRequestCopies() {
  if (requestFolder_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(requestFolder_, ignored);
}
