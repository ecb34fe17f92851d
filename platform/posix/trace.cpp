// trace.cpp -- the trace's sink on Linux: standard error, written by the trace's own writer.
#include <cerrno>
#include <unistd.h>

#include "platform/trace_queue.h"

// Writes all of the text to standard error, going on after a short write or a signal. Runs on
// the queue's thread only, where waiting for a slow reader holds up nobody.
void TraceSinkWrite(std::string_view text) {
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
