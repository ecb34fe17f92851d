// results_command.h -- the results store as the runs and the commands use it: a run's store,
// written from a thread of its own so that a slow server never holds up the units; --import and
// --history.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "exchange/results.h"

class Store;

// The store of a run. A store that cannot be reached, or fails part-way, costs only the units it
// could not take: the run goes on, each later unit tries again (a server that comes back takes
// them), and the run ends saying how many units were not stored.
class RunStore {
 public:
  explicit RunStore(std::string target);
  ~RunStore();
  RunStore(const RunStore&) = delete;
  RunStore& operator=(const RunStore&) = delete;

  // Opens the store before any unit starts. False, with its line printed, only for a store this
  // program must not write (made by a newer version): the run then ends with kExitSetup.
  bool Open();
  // The run's row: at its start and its end.
  void PutRun(const RunRow& run);
  // A unit that ended, stored in the background, in order.
  void PutUnit(const RunRow& run, UnitRow unit);
  // Waits until everything handed over is stored or given up. Then prints, when units were not
  // stored, "korrin-exchange: --results: 12 of 40 units not stored (REASON); import RECORD to
  // store them" and returns false.
  bool Finish(const std::string& record);

 private:
  struct Job {
    RunRow run;
    bool unit = false;
    UnitRow row;
  };
  void Work();
  bool Ready(std::string* why);

  std::string target_;
  std::unique_ptr<Store> store_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  bool ending_ = false;
  std::thread worker_;
  size_t units_ = 0, notStored_ = 0;
  bool runNotStored_ = false;  // the run's own row could not be written
  std::string reason_;  // the first reason a unit was not stored
  bool broken_ = false;
  // When a store that does not answer is tried again: not for every unit, so that a server that
  // never answers costs the units nothing but its first time-out every 30 s.
  std::chrono::steady_clock::time_point nextTry_{};
};

// --import: each record, or each station folder's records, into the store. Returns the exit status.
int RunImport(const std::string& target, const std::vector<std::string>& sources);
// --report FILE --results TARGET: the store's results of a span, as an HTML report.
int RunStoreReport(const std::string& target, const std::string& file, const std::string& since,
                   const std::string& until, const std::string& scenario);
// --history SN: the unit's results, newest first, as lines or a JSON array. Returns the exit status.
int RunHistory(const std::string& target, const std::string& sn, bool asJson);
