// trace.h -- the trace sink: diagnostic lines on standard error, whole and never interleaved.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

// Writes one line as given (its line end included) with one write, so that lines from different
// threads never mix. Any thread.
void TraceLine(const char* text, size_t length);

// Writes a text of any length whole and uncut, such as a certificate's PEM text. Any thread.
void TraceRaw(const char* text, size_t length);

// A test may take the lines instead of standard error: raw is true for TraceRaw texts. The hook
// is called under the sink's lock, one text at a time. An empty hook restores standard error.
using TraceHook = std::function<void(std::string_view text, bool raw)>;
void SetTraceHook(TraceHook hook);
