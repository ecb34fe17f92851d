// event.h -- what the POSIX socket layer knows of the events of thread.cpp, to wait on one
// together with sockets: its descriptor, which wakes a wait, and its flag, which says whether it
// is set.
#pragma once

#include <chrono>

#include "platform/thread.h"

// The longest a wait on an event sleeps before it looks at the event's flag again. The eventfd
// only wakes a wait early: should the write that wakes it fail, the wait still sees the event
// set within this time, and a Stop is never lost with its signal.
constexpr int kEventLookMs = 100;

// The milliseconds left until deadline, at least 0.
inline int MsLeft(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// The descriptor that reads as ready when the event was set.
int EventDescriptor(EventHandle event);
// Whether the event is set.
bool EventIsSet(EventHandle event);
// After a wait found the descriptor ready: empties it when the event is not set (a wake left
// behind by a reset), so that the next wait does not wake at once for nothing.
void EventForgetStaleWake(EventHandle event);
