// trace.h -- the trace sink: diagnostic lines on standard error (and the debugger output on
// Windows), whole, in order and never interleaved; writing one never waits for the reader.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

// Writes one line as given (its line end included) with one write, so that lines from different
// threads never mix. Any thread, also one that holds connLock: the line is handed to the
// trace's own thread, which waits for the sink in its place. Lines that find no room in its
// queue (1 MiB) are dropped and counted; the sink then gets "trace: N lines dropped\r\n" where
// they are missing.
void TraceLine(const char* text, size_t length);

// Writes a text of any length whole and uncut, such as a certificate's PEM text, by the same
// rule. Any thread.
void TraceRaw(const char* text, size_t length);

// Waits until the lines traced so far are written, or until the sink took nothing for idleMs.
// True when all were written. The end of the program does this by itself.
bool TraceFlush(int idleMs);

// A test may take the lines instead of standard error: raw is true for TraceRaw texts. The hook
// is called under the sink's lock, one text at a time. An empty hook restores standard error.
using TraceHook = std::function<void(std::string_view text, bool raw)>;
void SetTraceHook(TraceHook hook);
