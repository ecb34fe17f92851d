// trace.cpp -- trace lines to the debugger output (OutputDebugStringA), and to standard error as
// well when the process has one; or to a test's hook.
#include "platform/trace.h"

#include <mutex>
#include <string>

#include "platform/win32/win32.h"

namespace {

std::mutex sinkLock;  // orders the lines and guards the hook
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

void Emit(const char* text, size_t length, bool raw) {
  std::lock_guard<std::mutex> hold(sinkLock);
  if (sinkHook) {
    sinkHook(std::string_view(text, length), raw);
    return;
  }
  // The debugger output takes a zero-terminated text, whole.
  const std::string line(text, length);
  OutputDebugStringA(line.c_str());
  if (HANDLE h = StandardError()) WriteAll(h, text, length);
}

}  // namespace

void TraceLine(const char* text, size_t length) { Emit(text, length, false); }

void TraceRaw(const char* text, size_t length) { Emit(text, length, true); }

void SetTraceHook(TraceHook hook) {
  std::lock_guard<std::mutex> hold(sinkLock);
  sinkHook = std::move(hook);
}
