// trace.cpp -- the trace's sink on Windows: the debugger output (OutputDebugStringA), and
// standard error as well when the process has one, written by the trace's own writer.
#include <string>

#include "platform/trace_queue.h"
#include "platform/win32/win32.h"

namespace {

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

}  // namespace

// Both sinks may wait: a debugger that is slow to take a text, a pipe nobody reads. Runs on the
// queue's thread only.
void TraceSinkWrite(std::string_view text) {
  // The debugger output takes a zero-terminated text, whole.
  const std::string line(text);
  OutputDebugStringA(line.c_str());
  if (HANDLE h = StandardError()) WriteAll(h, text.data(), text.size());
}
