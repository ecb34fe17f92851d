// fault_points.h -- named points of failure: libfiu's, through fiu-local.h. A normal build has
// none; a build with KORRIN_FAULTS can fail any one of them, as the sweep of tests/faults/ does.
//
// A failing point behaves as the call it stands for would when it fails: it gives the error code
// that call gives (the usual one below, or the one the control asked for as the failure's
// information), so the code around it sees nothing it could not see without the point.
#pragma once

#include <cerrno>

#include "platform/fiu-local.h"

#ifdef FIU_ENABLE
#include <cstdint>

// The error code of a failing point: the one its control gave as the failure's information, or
// the usual one.
inline int FaultCode(int usual) {
  void* asked = fiu_failinfo();
  return asked ? static_cast<int>(reinterpret_cast<intptr_t>(asked)) : usual;
}
#endif

// At the named point, fails the enclosing call: errno takes the code and the call returns value.
#define KORRIN_FAIL_WITH_ERRNO(name, code, value) \
  fiu_do_on(name, {                                 \
    errno = FaultCode(code);                        \
    return value;                                   \
  })
