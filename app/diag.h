// diag.h -- trace lines and the message boxes the console shows.
#pragma once

#include <functional>

#include "platform/window.h"

constexpr int kTraceLineMax = 1023;  // longer trace output is cut
constexpr int kSslReportSize = 4096;

// Formats a trace line (its "\r\n" comes with the format) and writes it, cut at 1023
// characters. Any thread.
void DebugTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Reports a failed TLS-library call: the text, "\r\n", then one line for each error queued on
// the calling thread's TLS error queue, oldest first, as far as 4096 bytes hold them. The queue
// is emptied. Traces the report, then shows it in an error box. Any thread.
void ShowSslError(const char* caption, const char* text);

// A box captioned "ERROR" with the error or warning icon, owned by the main window. From the
// worker it is queued and not waited for; afterClose then runs when it has been dismissed.
// While a box with the same caption and text waits or stands, no second one is shown; the
// second's afterClose runs after the first's, when that box is dismissed.
void ShowErrorBox(const char* text, std::function<void()> afterClose = {});
void ShowWarningBox(const char* text);

// Forgets the boxes of an earlier window: a new window starts with none standing. Window thread.
void ForgetOpenBoxes();
