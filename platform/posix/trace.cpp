// trace.cpp -- trace lines to standard error, or to a test's hook.
#include "platform/trace.h"

#include <cerrno>
#include <mutex>
#include <unistd.h>

namespace {

std::mutex sinkLock;  // orders the lines and guards the hook
TraceHook sinkHook;

// Writes all of the text to standard error, going on after a short write or a signal.
void WriteAll(const char* text, size_t length) {
  while (length > 0) {
    ssize_t n = ::write(STDERR_FILENO, text, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere to report a failing trace
    }
    text += n;
    length -= static_cast<size_t>(n);
  }
}

void Emit(const char* text, size_t length, bool raw) {
  std::lock_guard<std::mutex> hold(sinkLock);
  if (sinkHook)
    sinkHook(std::string_view(text, length), raw);
  else
    WriteAll(text, length);
}

}  // namespace

void TraceLine(const char* text, size_t length) { Emit(text, length, false); }

void TraceRaw(const char* text, size_t length) { Emit(text, length, true); }

void SetTraceHook(TraceHook hook) {
  std::lock_guard<std::mutex> hold(sinkLock);
  sinkHook = std::move(hook);
}
