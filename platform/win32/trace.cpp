// trace.cpp -- trace lines to the debugger output (OutputDebugStringA), and to standard error as
// well when the process has one, through the trace's own writer; or to a test's hook.
#include "platform/trace.h"

#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/trace_queue.h"
#include "platform/win32/win32.h"

namespace {

std::mutex sinkLock;  // guards the hook
TraceHook sinkHook;

// Standard error, when the process was given one (a GUI program started from a console or with
// its output redirected); nullptr otherwise.
HANDLE StandardError() {
  HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
  return h == INVALID_HANDLE_VALUE ? nullptr : h;
}

void WriteAll(HANDLE h, const char* text, size_t length) {
  while (length > 0) {
    DWORD written = 0;
    const DWORD chunk = length > 0x10000000 ? 0x10000000 : static_cast<DWORD>(length);
    if (!WriteFile(h, text, chunk, &written, nullptr) || written == 0) return;
    text += written;
    length -= written;
  }
}

// Both sinks may wait: a debugger that is slow to take a text, a pipe nobody reads. Runs on the
// queue's thread only.
void WriteToSinks(std::string_view text) {
  // The debugger output takes a zero-terminated text, whole.
  const std::string line(text);
  OutputDebugStringA(line.c_str());
  if (HANDLE h = StandardError()) WriteAll(h, text.data(), text.size());
}

// How long the end of the program waits for a sink that takes nothing.
constexpr int kExitFlushIdleMs = 250;

// Made once and never destroyed: its thread may sit in a write to a reader that never reads.
TraceQueue& Queue() {
  static TraceQueue* queue = [] {
    auto* q = new TraceQueue(kTraceQueueBytes, WriteToSinks);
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
