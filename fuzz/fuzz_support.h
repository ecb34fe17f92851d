// fuzz_support.h -- what the fuzz targets share: a check that aborts, and a quiet trace.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "platform/trace.h"

// A broken expectation is a finding: print it and abort, so libFuzzer keeps the input.
#define FUZZ_CHECK(condition)                                                      \
  do {                                                                             \
    if (!(condition)) {                                                            \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                \
    }                                                                              \
  } while (0)

// The trace lines of rejected input would only slow the run down.
inline void QuietTrace() {
  SetTraceHook([](std::string_view, bool) {});
}
