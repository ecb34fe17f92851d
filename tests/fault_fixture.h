// fault_fixture.h -- a point of failure made to fail while a test runs, through libfiu's control
// API, in a build with KORRIN_FAULTS; in a build without points the tests that need one skip.
#pragma once

#include <QTest>

#include <atomic>
#include <string>

#ifdef FIU_ENABLE
#include <fiu-control.h>
#include <fiu.h>
#define KORRIN_NEEDS_FAULTS() \
  do {                        \
  } while (0)
#else
#define KORRIN_NEEDS_FAULTS() QSKIP("built without points of failure (KORRIN_FAULTS)")
#endif

// Makes the named point fail while it lives: every pass (pass 0), or only the given pass from
// now on, counted from 1. One at a time.
class FailPoint {
 public:
  explicit FailPoint(const char* name, int pass = 0) : name_(name) {
    passes_ = 0;
    failing_ = pass;
#ifdef FIU_ENABLE
    fiu_init(0);
    fiu_enable_external(name, 1, nullptr, 0, Decide);
#endif
  }
  ~FailPoint() {
#ifdef FIU_ENABLE
    fiu_disable(name_.c_str());
#endif
  }
  FailPoint(const FailPoint&) = delete;
  FailPoint& operator=(const FailPoint&) = delete;

  // How often the point has been passed since it was set.
  static int Passes() { return passes_.load(); }

 private:
  static int Decide(const char*, int*, void**, unsigned*) {
    const int pass = ++passes_;
    return failing_ == 0 || pass == failing_ ? 1 : 0;
  }

  std::string name_;
  static inline std::atomic<int> passes_{0};
  static inline std::atomic<int> failing_{0};
};
