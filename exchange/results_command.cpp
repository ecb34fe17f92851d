// results_command.cpp -- the commands of the results store: --import (records into the store,
// as if stored live) and --history (a unit's results, newest first).
#include "exchange/results_command.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "exchange/exchange.h"
#include "exchange/html_report.h"
#include "exchange/store.h"

namespace {

using json = nlohmann::ordered_json;

// Opens the store for a command, or prints why not.
std::unique_ptr<Store> OpenForCommand(const std::string& target) {
  // Commands treat a store made by a newer version like any other that does not open, so newer is
  // filled in here but not looked at; RunStore::Open does tell the two apart.
  std::string why;
  bool newer = false;
  std::unique_ptr<Store> store = Store::Open(target, &why, &newer);
  if (!store) PrintError("korrin-exchange: --results " + Store::Shown(target) + ": " + why);
  return store;
}

std::string SecondsText(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", seconds);
  return text;
}

}  // namespace

// Imports go on after a failure: each one is printed and counted, and the next record or folder is
// taken. A single failure is still enough to make the exit status kExitSetup, while units cut
// short leave it alone.
int RunImport(const std::string& target, const std::vector<std::string>& sources) {
  std::unique_ptr<Store> store = OpenForCommand(target);
  if (!store) return kExitSetup;
  size_t stored = 0, already = 0, cut = 0, failed = 0;
  const auto importRecord = [&](const std::string& path, const RunRow* stationRun) {
    RunRow run;
    UnitRow unit;
    std::string why;
    if (!ReadRecordFile(path, &run, &unit, &why)) {
      PrintError("korrin-exchange: --import " + why);
      ++failed;
      return;
    }
    if (unit.outcome == "cut short") {
      ++cut;  // a unit an interrupt cut short has no result
      return;
    }
    // A record whose run id matches the folder's station record takes that row as its run; one
    // with another id keeps the run read from its own file.
    if (stationRun && stationRun->id == run.id) run = *stationRun;
    CleanTexts(&unit);
    bool added = false;
    if (!store->PutUnit(run, unit, &added, &why)) {
      PrintError("korrin-exchange: --import " + path + ": not stored (" + why + ")");
      ++failed;
      return;
    }
    ++(added ? stored : already);
    // The unit has been counted by now, so a record whose run row fails here appears twice in the
    // last line: "import units 1 stored 1 already 0 failed 1".
    if (!stationRun && !store->PutRun(run, &why)) {
      PrintError("korrin-exchange: --import " + path + ": its run not brought up to date (" + why + ")");
      ++failed;
    }
  };
  for (const std::string& source : sources) {
    std::error_code ec;
    const std::filesystem::path path = PathOf(source);
    // With an error code passed in, a path that does not exist gives false instead of throwing, so
    // it goes to importRecord as a file and its failed read is reported there.
    if (!std::filesystem::is_directory(path, ec)) {
      importRecord(source, nullptr);
      continue;
    }
    // A station's folder: its own record names the run; each unit's record is a unit.
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(path, ec))
      if (entry.is_regular_file(ec) && entry.path().extension() == ".jsonl" && entry.path().filename() != "station.jsonl")
        files.push_back(Utf8Of(entry.path()));
    // Directory iteration has no specified order; sorting makes repeated imports of a folder go
    // through its records alike.
    std::sort(files.begin(), files.end());
    RunRow stationRun;
    std::string why;
    const std::string stationFile = Utf8Of(path / "station.jsonl");
    const bool station = std::filesystem::exists(PathOf(stationFile), ec);
    if (station) {
      // The row must be read before it can be stored, which the short-circuit ensures. If either
      // fails, the whole folder is passed over and counts as one failure, however many unit
      // records it holds.
      if (!ReadStationFile(stationFile, &stationRun, &why) || !store->PutRun(stationRun, &why)) {
        PrintError("korrin-exchange: --import " + why);
        ++failed;
        continue;
      }
    }
    for (const std::string& file : files) importRecord(file, station ? &stationRun : nullptr);
    if (station && !store->PutRun(stationRun, &why)) {
      PrintError("korrin-exchange: --import " + stationFile + ": " + why);
      ++failed;
    }
  }
  // Units cut short are left out of the total: three new, two already there and one cut short
  // print "import units 5 stored 3 already 2 cut short 1".
  PrintLine("import units " + std::to_string(stored + already) + " stored " + std::to_string(stored) +
            " already " + std::to_string(already) + (cut ? " cut short " + std::to_string(cut) : "") +
            (failed ? " failed " + std::to_string(failed) : ""));
  return failed ? kExitSetup : kExitOk;
}

int RunStoreReport(const std::string& target, const std::string& file, const std::string& since,
                   const std::string& until, const std::string& scenario) {
  // Both bounds are checked before the store is opened, so a mistyped date costs no connection. An
  // empty bound passes as not given; a filled one that SpanBound turns into an empty string is a
  // usage error.
  for (const auto& [name, value] : {std::pair<const char*, const std::string*>{"--since", &since}, {"--until", &until}})
    if (!value->empty() && SpanBound(*value, false).empty())
      return UsageError(std::string(name) + ": a date (YYYY-MM-DD) or an ISO 8601 time, not '" + *value + "'");
  std::unique_ptr<Store> store = OpenForCommand(target);
  if (!store) return kExitSetup;
  StoreReport report;
  report.target = Store::Shown(target);
  report.since = since;
  report.until = until;
  report.scenario = scenario;
  std::string why;
  if (!store->Load({since, until, scenario}, &report.runs, &report.units, &report.unitRunIds, &why)) {
    PrintError("korrin-exchange: --report: " + why);
    return kExitSetup;
  }
  if (!WriteStoreReport(file, report, &why)) {
    PrintError("korrin-exchange: --report " + file + ": " + why);
    return kExitSetup;
  }
  PrintLine("report units " + std::to_string(report.units.size()) + " runs " + std::to_string(report.runs.size()) +
            " written to " + file);
  return kExitOk;
}

int RunHistory(const std::string& target, const std::string& sn, bool asJson) {
  std::unique_ptr<Store> store = OpenForCommand(target);
  if (!store) return kExitSetup;
  std::vector<HistoryRow> rows;
  std::string why;
  if (!store->History(sn, &rows, &why)) {
    PrintError("korrin-exchange: --history " + sn + ": " + why);
    return kExitSetup;
  }
  // The two forms differ for a unit without results: JSON prints an empty array and returns
  // kExitOk, while the lines end with an error and kExitMissing.
  if (asJson) {
    json all = json::array();
    for (const HistoryRow& r : rows)
      all.push_back({{"run_id", r.runId}, {"station", r.station}, {"scenario", r.scenario}, {"started", r.started},
                     {"sn", r.sn}, {"fr", r.fr}, {"version", r.version}, {"address", r.address},
                     {"outcome", r.outcome}, {"seconds", r.seconds}, {"reason", r.reason}});
    // The replace handler puts U+FFFD in place of invalid UTF-8; the default handler would throw
    // on such text.
    PrintLine(all.dump(2, ' ', false, json::error_handler_t::replace));
    return kExitOk;
  }
  for (const HistoryRow& r : rows)
    PrintLine(r.started + " " + r.station + " " + r.scenario + " " + r.outcome + " " + SecondsText(r.seconds) +
              (r.reason.empty() ? "" : " " + r.reason));
  if (rows.empty()) PrintError("korrin-exchange: --history " + sn + ": no results stored for this unit");
  return rows.empty() ? kExitMissing : kExitOk;
}

// --- A run's store -----------------------------------------------------------------------------

RunStore::RunStore(std::string target) : target_(std::move(target)) {}

// Covers a run that ends without Finish: destroying a thread that is still joinable would
// terminate the program. The worker empties the queue before it returns, so this can wait on the
// store. After Finish, or when Open started no worker, there is nothing to join.
RunStore::~RunStore() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    ending_ = true;
  }
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
}

bool RunStore::Open() {
  std::string why;
  bool newer = false;
  const auto start = std::chrono::steady_clock::now();
  store_ = Store::Open(target_, &why, &newer);
  // The 30 s count from the start of the attempt: one that fails after 5 s leaves 25 s in which
  // jobs are given up without a try.
  if (!store_ && std::chrono::steady_clock::now() - start >= std::chrono::seconds(1))
    nextTry_ = start + std::chrono::seconds(30);
  if (!store_ && newer) {
    PrintError("korrin-exchange: --results " + Store::Shown(target_) + ": " + why + "; nothing stored");
    return false;
  }
  if (!store_) {
    // Not reached now: the units are tested all the same, and the store is tried again.
    broken_ = true;
    // Ready hands this reason to jobs given up before the next try is due.
    reason_ = why;
  }
  // Started last, because from here on store_, broken_ and nextTry_ belong to the worker and are
  // used without the lock.
  worker_ = std::thread([this] { Work(); });
  return true;
}

void RunStore::PutRun(const RunRow& run) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    jobs_.push_back(Job{run, false, UnitRow()});
  }
  wake_.notify_one();
}

// Returns without waiting for the store. The unit is counted when handed over, so Finish can give
// the total even for units that were lost. Nothing may be handed over after Finish, as no worker
// is left to take it.
void RunStore::PutUnit(const RunRow& run, UnitRow unit) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    ++units_;
    jobs_.push_back(Job{run, true, std::move(unit)});
  }
  wake_.notify_one();
}

// The store is there to write to: opened again when it never was, its connection brought back
// when it was lost.
bool RunStore::Ready(std::string* why) {
  if (!broken_) return true;
  const auto now = std::chrono::steady_clock::now();
  if (now < nextTry_) {
    *why = reason_;
    return false;
  }
  bool ok;
  if (!store_) {
    bool newer = false;
    store_ = Store::Open(target_, why, &newer);
    ok = store_ != nullptr;
  } else {
    ok = store_->Reconnect(why);
  }
  // A server that refuses at once is asked again for the next unit; one that takes its time to
  // fail (it does not answer) is left alone for a while, so that it does not cost every unit.
  const auto took = std::chrono::steady_clock::now() - now;
  // The condition groups as (ok || took < 1 s). A refusal after 0.2 s resets nextTry_ to the
  // clock's epoch, so the next job tries at once; a failure that took 5 s from second 100 holds
  // off tries until second 130.
  nextTry_ = ok || took < std::chrono::seconds(1) ? std::chrono::steady_clock::time_point{} : now + std::chrono::seconds(30);
  return ok;
}

void RunStore::Work() {
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> hold(lock_);
      wake_.wait(hold, [this] { return ending_ || !jobs_.empty(); });
      // An empty queue after the wait means ending_ is set; while jobs remain they are worked off
      // first, even when the run is ending.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    std::string why;
    bool ok = Ready(&why);
    bool added = false;
    if (job.unit) CleanTexts(&job.row);
    // Runs without the lock, so that PutRun and PutUnit can queue more jobs while the store is
    // slow.
    if (ok) ok = job.unit ? store_->PutUnit(job.run, job.row, &added, &why) : store_->PutRun(job.run, &why);
    // A failed write also marks the store broken, so the next job goes through Reconnect first.
    // The failed job itself is not queued again, only counted.
    broken_ = !ok;
    if (!ok) {
      std::lock_guard<std::mutex> hold(lock_);
      if (job.unit) ++notStored_;
      else runNotStored_ = true;
      // The first lost unit's reason replaces one left by Open or by a run's row; from the second
      // lost unit on, a reason already set stays.
      if (reason_.empty() || notStored_ == 1) reason_ = why;
    }
  }
}

bool RunStore::Finish(const std::string& record) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    ending_ = true;
  }
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
  // The worker has been joined, so its counters and reason_ can be read without the lock.
  if (notStored_ == 0 && !runNotStored_) return true;
  std::string oneLine = reason_;
  for (char& c : oneLine)
    if (c == '\n' || c == '\r') c = ' ';
  while (!oneLine.empty() && oneLine.back() == ' ') oneLine.pop_back();
  // When both units and the run's row were lost, only the units are named; the same import is the
  // remedy for both.
  if (notStored_ == 0)
    PrintError("korrin-exchange: --results: the run's own row not stored (" + oneLine + "); import " + record +
               " to store it");
  else
    PrintError("korrin-exchange: --results: " + std::to_string(notStored_) + " of " + std::to_string(units_) +
               " units not stored (" + oneLine + "); import " + record + " to store them");
  return false;
}
