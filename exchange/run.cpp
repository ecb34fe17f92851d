// run.cpp -- a run of korrin-exchange: the course of an exchange run (the set-up, the documents
// the device sends first, then each step of each round: its request prepared, sent and
// answered) and of a discovery run. The session (session.h) works the console's window and
// counts what the tap saw; the test model (test_model.h) decides what became of each step; the
// outputs (outputs.h) write it down.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "exchange/exchange.h"
#include "exchange/html_report.h"
#include "exchange/outputs.h"
#include "exchange/results_command.h"
#include "exchange/session.h"
#include "exchange/test_model.h"
#include "platform/process.h"
#include "platform/window.h"
#include "resources/resource.h"

namespace {

using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using Wait = Session::Wait;

class Run {
 public:
  explicit Run(const Options& o) : o_(o), model_(o), outputs_(o), session_(o, model_, outputs_) {}

  int Exchange();
  int Discovery();

 private:
  bool Start();
  int Finish(int status, bool summary);
  bool SetUpTls();
  void BeginStep(const Step& step, const Asks& asks, long long round);
  void EndStep();
  void SetUpError(const std::string& what);
  // A failure of the set-up that ends the run: the outputs waiting are written, then its line,
  // then its case in the report.
  void Refused(const std::string& what);
  void Missing(long long count, long long expected, const std::string& after);
  // A step that cannot run (a capture it needs was never taken): its case says why.
  void Skipped(const std::string& why);
  void WriteCaptures(std::vector<CaptureResult> captures, bool now);
  int SendOne(int slot, const std::string& file);
  // The run and its unit, as the record's first line and the store name them.
  void NameRun();
  // The unit's result, into the record's last line and the store.
  void KeepUnit(int status);
  // The unit into the store (after the report, which shows it too).
  void StoreUnit();
  bool begun_ = false;  // the run started: its record names it

  const Options& o_;
  TestModel model_;
  Outputs outputs_;
  Session session_;
  // The HTML report of the run, written at its end (after an interrupt too).
  void WriteHtml(int* status);

  RunRow run_;
  UnitRow unit_;
  std::vector<AnswerPoint> answers_;  // of a load run with a report
  std::unique_ptr<RunStore> store_;
  SteadyTime started_ = Clock::now();
};

void Run::NameRun() {
  run_.id = o_.runId.empty() ? NewRunId() : o_.runId;
  run_.station = o_.station.empty() ? HostName() : o_.station;
  run_.scenario = o_.suiteName;
  // A station gives its units the scenario's hash.
  run_.scenarioSha256 = !o_.scenarioSha256.empty() ? o_.scenarioSha256
                        : o_.scenarioFile.empty()   ? std::string()
                                                    : FileSha256(o_.scenarioFile);
  run_.command = o_.commandLine;
  run_.started = IsoTime(std::chrono::system_clock::now());
  const auto var = [this](const char* name) {
    const auto it = o_.vars.find(name);
    return it == o_.vars.end() ? std::string() : it->second;
  };
  unit_.sn = var("SN");
  unit_.fr = var("FR");
  unit_.version = var("VERSION");
  unit_.address = var("ADDRESS");
  if (unit_.address.empty() && !o_.server) unit_.address = FormatAddress(o_.address);
  const std::string where = o_.server ? "listen:" + std::to_string(o_.port) : unit_.address + ":" + std::to_string(o_.port);
  unit_.key = !o_.unitKey.empty() ? o_.unitKey : !unit_.sn.empty() ? unit_.sn : where;
  unit_.started = run_.started;
}

void Run::WriteHtml(int* status) {
  if (o_.htmlFile.empty()) return;
  RunReport report;
  report.run = run_;
  if (!run_.exitStatus) {
    report.run.exitStatus = *status;
    report.run.ended = IsoTime(std::chrono::system_clock::now());
  }
  report.target = o_.server ? "listen " + std::to_string(o_.port) : FormatAddress(o_.address) + ":" + std::to_string(o_.port);
  report.load = o_.repeat > 1;
  if (unit_.outcome.empty()) {
    unit_.outcome = UnitOutcomeOfStatus(*status);
    unit_.reason = FirstErrorLine();
  }
  // The store takes the unit after the report: a copy only when both want it.
  if (store_) report.units.push_back(unit_);
  else report.units.push_back(std::move(unit_));
  report.answersCount = session_.counts().received;
  report.answers = std::move(answers_);
  std::string why;
  if (!WriteRunReport(o_.htmlFile, report, &why)) {
    PrintError("korrin-exchange: --html " + o_.htmlFile + ": " + why);
    if (*status != kExitInterrupted) *status = kExitSetup;
  }
}

void Run::KeepUnit(int status) {
  if (!o_.KeepsResults()) return;
  unit_.seconds = std::chrono::duration<double>(Clock::now() - started_).count();
  unit_.outcome = status == kExitInterrupted ? "cut short" : UnitOutcomeOfStatus(status);
  unit_.reason = status == kExitOk ? std::string() : FirstErrorLine();
  if (unit_.reason.empty() && status != kExitOk)
    unit_.reason = status == kExitMissing ? "an answer did not arrive in time"
                                          : "korrin-exchange ended with status " + std::to_string(status);
  unit_.answers = session_.counts().received;
  // One time for the unit's line and the run's end, so that an import of the record stores the
  // same end.
  run_.ended = IsoTime(std::chrono::system_clock::now());
  run_.exitStatus = status;
  outputs_.UnitEnded(unit_, status, run_.ended);
}

void Run::StoreUnit() {
  if (!store_ || !run_.exitStatus || *run_.exitStatus == kExitInterrupted) return;  // a unit cut short has no result
  store_->PutUnit(run_, std::move(unit_));
  store_->PutRun(run_);
}

// A step begins: its name goes into the lines and the record, and what it finds into its case.
void Run::BeginStep(const Step& step, const Asks& asks, long long round) {
  const StepPtr& begun = model_.Begin(step, asks, round);
  if (model_.Tests() && !o_.quiet)
    outputs_.Later([this, name = begun->name, at = std::chrono::system_clock::now()] { outputs_.StepBegun(name, at); });
}

// The step ends: its case joins the report with the outputs; its captures wait until a request
// needs them or the outputs get to them.
void Run::EndStep() {
  PendingPtr pending;
  const StepPtr step = model_.End(&pending);
  if (!step) return;
  if (pending) outputs_.Later([this, pending] { WriteCaptures(model_.TakeEnded(pending), true); });
  // After the step's answers, which the outputs test before this.
  outputs_.Later([this, step] {
    for (const std::string& failure : model_.Commit(*step)) PrintError(failure);
    if (outputs_.JUnitOpen() && !TestModel::Passed(*step)) {
      step->result.request = step->request;
      if (step->answer) step->result.answer = step->answer->Text();
    }
    outputs_.AddCase(step->result);
    if (o_.KeepsResults()) {
      StepRow row = StepRowOf(*step);
      outputs_.StepEnded(step, row);
      // The report needs no check of a step that passed; the store keeps them all. Only the
      // report shows a failed step's request and answer.
      if (o_.results.empty() && !o_.keepResults && row.outcome == "passed") std::vector<CheckRow>().swap(row.checks);
      if (o_.htmlFile.empty()) {
        std::string().swap(row.request);
        std::string().swap(row.answer);
      }
      unit_.steps.push_back(std::move(row));
    }
  });
}

// What became of captures goes to the record and standard error now (from the outputs) or with
// the outputs.
void Run::WriteCaptures(std::vector<CaptureResult> captures, bool now) {
  for (CaptureResult& capture : captures) {
    if (!outputs_.WritesCapture(capture))
      continue;
    else if (now)
      outputs_.Capture(capture);
    else
      outputs_.Later([this, capture = std::move(capture)] { outputs_.Capture(capture); });
  }
}

// A failure of the set-up goes into the report as an error: of the step it ended, or of a case
// of its own.
void Run::SetUpError(const std::string& what) {
  if (!outputs_.JUnitOpen()) return;
  model_.CurrentOrSetUp()->result.error = what;
  EndStep();
}

void Run::Refused(const std::string& what) {
  outputs_.Flush();
  PrintError("korrin-exchange: " + what);
  SetUpError(what);
}

void Run::Skipped(const std::string& why) {
  const StepPtr& step = model_.Current();
  if (!step) return;
  step->result.skipped = why;
  outputs_.Later([this, step, iso = IsoTime(std::chrono::system_clock::now())] {
    outputs_.Error(step, "skipped: " + step->result.skipped, iso);
  });
}

void Run::Missing(long long count, long long expected, const std::string& after) {
  session_.AddMissing(count);
  outputs_.Later([this, count, expected, after, step = model_.Current(), now = std::chrono::system_clock::now()] {
    std::string failure;
    if (model_.Tests()) {
      failure = model_.MissingFailure(step, count, expected, after);
      model_.Fail(step, "missing", failure);
    }
    // A step sent again shows its failure with its last attempt.
    outputs_.Missing(step, count, after, now, step && step->retries ? std::string() : failure);
  });
}

bool Run::Start() {
  // Only a run that keeps its results names its run and its unit.
  if (o_.KeepsResults()) NameRun();
  if (!o_.results.empty()) {
    store_ = std::make_unique<RunStore>(o_.results);
    // A store this program must not write is refused before anything is written.
    if (!store_->Open()) {
      store_.reset();
      return false;
    }
  }
  if (!outputs_.OpenJUnit()) return false;
  std::string what;
  if (!outputs_.OpenRecord(&what) || !outputs_.MakeSaveFolder(&what)) {
    SetUpError(what);
    return false;
  }
  // A run that keeps its results names the run and the unit in its record, and ends each step
  // and the unit with a line of its own, so that the record can be stored later as it is now.
  if (outputs_.RecordOpen() && o_.KeepsResults()) outputs_.RunLine(run_, unit_);
  if (!o_.htmlFile.empty() && o_.repeat > 1) session_.KeepAnswers(&answers_, started_);
  if (!session_.Start({!o_.quiet, outputs_.RecordOpen(), !o_.saveDir.empty(), model_.Tests(),
                       o_.KeepsResults() || outputs_.JUnitOpen()})) {
    SetUpError("the console's window layer cannot start");
    return false;
  }
  begun_ = true;
  return true;
}

int Run::Finish(int status, bool summary) {
  session_.Close();
  // A step cut short by an interrupt is not reported: the report holds the steps done.
  model_.Drop();
  outputs_.Flush();
  // A run that got every document but failed a check says so (the checks are done by now).
  if (status == kExitOk && (model_.ChecksFailed() > 0 || model_.Measures().failed > 0)) status = kExitFailed;
  if (session_.Interrupted()) status = kExitInterrupted;
  else if (outputs_.Failed()) status = kExitSetup;
  if (!outputs_.FinishJUnit() && status != kExitInterrupted) status = kExitSetup;
  model_.RemoveRequestCopies();
  if (summary)
    outputs_.Summary(session_.counts(), model_.Tests(), model_.Checks(), model_.ChecksFailed(),
                     model_.AnyMeasures() ? &model_.Measures() : nullptr, status);
  // Every run that started ends its record with its unit, a failed set-up too.
  if (begun_) KeepUnit(status);
  outputs_.CloseRecord();
  // A record that lost its last line (the summary, say) is an output that could not be written.
  if (outputs_.Failed() && status != kExitInterrupted) status = kExitSetup;
  WriteHtml(&status);
  StoreUnit();
  if (store_) {
    if (!store_->Finish(o_.recordFile)) {
      if (status != kExitInterrupted) status = kExitSetup;
    } else if (o_.recordTemporary) {
      std::error_code ignored;
      std::filesystem::remove(PathOf(o_.recordFile), ignored);
    }
  }
  session_.End();
  return status;
}

// Sends one request file through the slot; returns -1 when it went out, else the exit status
// that ends the run, or 0 to go on without it.
int Run::SendOne(int slot, const std::string& file) {
  const Session::SendOutcome sent = session_.Send(slot);
  if (sent.sent) return -1;
  if (sent.refusal) {
    Refused("--send " + file + ": refused (" + sent.refusal + ")");
    return kExitRefused;
  }
  if (session_.Boxes().empty())
    outputs_.Later([this, step = model_.Current(), iso = IsoTime(std::chrono::system_clock::now())] {
      outputs_.Error(step, "the request was not sent: no connection", iso);
    });
  const long long expect = session_.Expected();
  if (expect > 0) Missing(expect, expect, "(not sent) " + file);
  return 0;
}

// The protocol and the credentials of a TLS run, chosen as the user chooses them. False, printed
// and reported, when the window refuses one.
bool Run::SetUpTls() {
  const std::pair<const std::string*, int> credentials[] = {
      {&o_.key, IDC_SELECT_KEY}, {&o_.cert, IDC_SELECT_CERT}, {&o_.ca, IDC_SELECT_CA}};
  for (const auto& [path, button] : credentials) {
    if (path->empty() || session_.SelectFile(button, *path)) continue;
    const std::string what = std::string(button == IDC_SELECT_KEY ? "--key " : button == IDC_SELECT_CERT ? "--cert " : "--ca ") +
                             *path + ": refused";
    PrintError("korrin-exchange: " + what);
    SetUpError(what);
    return false;
  }
  return true;
}

int Run::Exchange() {
  model_.Compile();
  outputs_.NameSteps(model_.Tests());
  if (!Start()) return Finish(kExitSetup, false);
  if (!o_.schemaFile.empty()) {
    std::string why;
    if (!model_.LoadSchema(&why)) {
      PrintError("korrin-exchange: --schema " + o_.schemaFile + ": " + why);
      SetUpError("--schema " + o_.schemaFile + ": " + why);
      return Finish(kExitSetup, false);
    }
  }

  // The window's controls, as the user sets them.
  if (!o_.server) SetIpAddress(IDC_IP_ADDRESS, o_.address);
  SetControlText(IDC_PORT, std::to_string(o_.port).c_str());
  SetCheckState(IDC_SERVER, o_.server ? 1 : 0);
  SetCheckState(IDC_USE_SSL, o_.tls ? 1 : 0);
  if (o_.tls) {
    if (!session_.SelectProtocol()) {
      PrintError("korrin-exchange: --protocol " + o_.protocol + ": not in the window's list");
      return Finish(kExitUsage, false);
    }
    if (!SetUpTls()) return Finish(kExitSetup, false);
  }

  // The request files go into the slots; with more files than slots, a slot is chosen again
  // before its send. A request with captured values put in goes from a copy, chosen likewise.
  std::vector<std::string> files;
  for (const Step& step : o_.steps)
    if (std::find(files.begin(), files.end(), step.file) == files.end()) files.push_back(step.file);
  const bool reselect = files.size() > static_cast<size_t>(kRequestSlots);
  std::vector<int> slotOf(o_.steps.size());
  for (size_t i = 0; i < o_.steps.size(); ++i) {
    const auto index = static_cast<size_t>(std::find(files.begin(), files.end(), o_.steps[i].file) - files.begin());
    slotOf[i] = static_cast<int>(index % static_cast<size_t>(kRequestSlots));
  }
  std::vector<std::string> inSlot(static_cast<size_t>(kRequestSlots));
  auto choose = [&](size_t i, const std::string& path) {
    const int slot = slotOf[i];
    if (inSlot[static_cast<size_t>(slot)] == path) return true;
    if (!session_.SelectFile(IDC_SELECT_FILE1 + slot, path)) {
      Refused("--send " + o_.steps[i].file + ": refused");
      return false;
    }
    inSlot[static_cast<size_t>(slot)] = path;
    return true;
  };
  if (!reselect)
    for (size_t i = 0; i < o_.steps.size(); ++i)
      if (!choose(i, o_.steps[i].file)) return Finish(kExitRefused, false);

  // The documents the device sends first are a step of their own, begun before the connection,
  // since they may come with it.
  const bool firstStep = o_.first.expect > 0 || !o_.first.checks.empty() || !o_.first.captures.empty();
  if (firstStep) BeginStep(o_.first, model_.FirstAsks(), 1);
  session_.AwaitFirst(o_.first.expect);

  // Start, and wait for the connection or a failed set-up.
  session_.ClearBoxes();
  session_.Click(IDC_START);
  Wait w = session_.WaitFor([this] { return session_.IsConnected() || !session_.Boxes().empty(); });
  if (w == Wait::Stopped) return Finish(kExitInterrupted, true);
  if (!session_.IsConnected()) {
    // Stop waits for the worker's end, after which everything it showed is in the queue.
    session_.Click(IDC_STOP);
    session_.PrintVerifyLog();
    model_.Drop();  // not the first documents' failure, the connection's
    SetUpError(BoxesText(session_.Boxes()));
    return Finish(kExitSetup, true);
  }
  session_.PrintVerifyLog();

  // What the device sends first (it may have come with the connection already), each within
  // the time-out.
  while (session_.Answers() < o_.first.expect) {
    const long long before = session_.Answers();
    w = session_.WaitFor([&] { return session_.Answers() > before; }, Clock::now() + milliseconds(o_.timeoutMs));
    if (w == Wait::Stopped) return Finish(kExitInterrupted, true);
    if (w == Wait::TimedOut) {
      Missing(o_.first.expect - session_.Answers(), o_.first.expect, "(first)");
      break;
    }
  }
  session_.EndFirst();
  EndStep();

  bool firstSend = true;
  for (long long round = 0; round < o_.repeat; ++round) {
    for (size_t i = 0; i < o_.steps.size(); ++i) {
      const Step& step = o_.steps[i];
      if (!firstSend && o_.intervalMs > 0 &&
          session_.WaitFor([] { return false; }, Clock::now() + milliseconds(o_.intervalMs)) == Wait::Stopped)
        return Finish(kExitInterrupted, true);
      firstSend = false;
      if (model_.Tests()) BeginStep(step, model_.AsksOf(i), round + 1);
      const long long expect = step.expect >= 0 ? step.expect : o_.expect;
      const auto retryUntil = Clock::now() + milliseconds(step.retryForMs);
      // Each attempt: the request refilled and stamped afresh, sent, and its answers awaited. A
      // step that may be sent again goes again, on the same connection, until it passes or its
      // time is up; only its last attempt counts.
      for (int attempt = 1;; ++attempt) {
        if (attempt > 1) model_.BeginAttempt();
        session_.Expect(expect);
        std::string path, what;
        std::vector<CaptureResult> taken;
        const int prepared = model_.PrepareRequest(i, &path, &what, &taken);
        WriteCaptures(std::move(taken), false);
        if (prepared == TestModel::kSkipStep) {
          Skipped(what);
          break;
        }
        if (prepared >= 0) {
          Refused(what);
          return Finish(prepared, true);
        }
        if (!choose(i, path)) return Finish(kExitRefused, true);
        const uint64_t missingBefore = session_.counts().missing;
        const int sendStatus = SendOne(slotOf[i], step.file);
        if (sendStatus > 0) return Finish(sendStatus, true);
        if (sendStatus < 0) {
          // The answers, each within the time-out after the one before (the first after the send).
          for (;;) {
            session_.Drain();  // the answer may be here already
            if (session_.Answers() >= expect) break;
            const long long before = session_.Answers();
            w = session_.WaitFor([&] { return session_.Answers() > before; },
                                 session_.LastArrival() + milliseconds(o_.timeoutMs));
            if (w == Wait::Stopped) return Finish(kExitInterrupted, true);
            if (w == Wait::TimedOut) {
              Missing(expect - session_.Answers(), expect, "after " + session_.LastRoot() + " (" + step.file + ")");
              break;
            }
          }
        }
        session_.EndAwait();
        if (step.retryForMs <= 0 || !model_.Current()) break;
        // The attempt's answers are tested now, to know whether it passed.
        outputs_.Flush();
        if (TestModel::Passed(*model_.Current())) break;
        if (Clock::now() + milliseconds(step.retryEveryMs) > retryUntil) break;
        // Another attempt: what this one missed does not count.
        session_.ForgetMissing(session_.counts().missing - missingBefore);
        if (session_.WaitFor([] { return false; }, Clock::now() + milliseconds(step.retryEveryMs)) == Wait::Stopped)
          return Finish(kExitInterrupted, true);
      }
      EndStep();
    }
  }
  return Finish(session_.counts().missing > 0 ? kExitMissing : kExitOk, true);
}

int Run::Discovery() {
  if (!Start()) return Finish(kExitSetup, false);
  SetControlText(IDC_BC_PORT, std::to_string(o_.discoverPort).c_str());
  session_.ClearBoxes();
  session_.Click(IDC_BC_START);
  if (!session_.Boxes().empty() || !IsControlShown(IDC_BC_STOP)) return Finish(kExitSetup, false);
  session_.WaitFor([] { return false; }, Clock::now() + milliseconds(o_.forMs));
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

int RunExchange(const Options& options) { return Run(options).Exchange(); }

int RunDiscovery(const Options& options) { return Run(options).Discovery(); }
