// trace.cpp -- trace lines to standard error through the trace's own writer, or to a test's hook.
#include "platform/trace.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <unistd.h>

#include "platform/trace_queue.h"

namespace {

std::mutex sinkLock;  // guards the hook
TraceHook sinkHook;

// Writes all of the text to standard error, going on after a short write or a signal. Runs on
// the queue's thread only, where waiting for a slow reader holds up nobody.
void WriteAll(std::string_view text) {
  const char* p = text.data();
  size_t length = text.size();
  while (length > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere to report a failing trace
    }
    p += n;
    length -= static_cast<size_t>(n);
  }
}

// How long the end of the program waits for a sink that takes nothing.
constexpr int kExitFlushIdleMs = 250;

// Made once and never destroyed: its thread may sit in a write to a reader that never reads.
TraceQueue& Queue() {
  static TraceQueue* queue = [] {
    auto* q = new TraceQueue(kTraceQueueBytes, WriteAll);
    std::atexit([] { TraceFlush(kExitFlushIdleMs); });
    return q;
  }();
  return *queue;
}

void Emit(const char* text, size_t length, bool raw) {
  std::unique_lock<std::mutex> hold(sinkLock);
  if (sinkHook) {
    sinkHook(std::string_view(text, length), raw);
    return;
  }
  hold.unlock();
  Queue().Push(std::string_view(text, length));
}

}  // namespace

void TraceLine(const char* text, size_t length) { Emit(text, length, false); }

void TraceRaw(const char* text, size_t length) { Emit(text, length, true); }

bool TraceFlush(int idleMs) { return Queue().Flush(idleMs); }

void SetTraceHook(TraceHook hook) {
  std::lock_guard<std::mutex> hold(sinkLock);
  sinkHook = std::move(hook);
}
