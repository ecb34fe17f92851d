// diag.cpp -- DebugTrace, ShowSslError and the console's message boxes.
#include "app/diag.h"

#include <openssl/err.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "app/app_state.h"
#include "platform/trace.h"

namespace {
constexpr int kTraceBufferSize = 16536;
constexpr int kSslErrorTextSize = 256;
}  // namespace

void DebugTrace(const char* format, ...) {
  char buffer[kTraceBufferSize];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(buffer, kTraceLineMax + 1, format, args);
  va_end(args);
  if (n < 0) return;
  TraceLine(buffer, std::strlen(buffer));
}

void ShowSslError(const char* caption, const char* text) {
  char report[kSslReportSize];
  std::snprintf(report, sizeof report, "%s\r\n", text);
  size_t length = std::strlen(report);
  // Every code leaves the queue, also those whose line no longer fits.
  while (unsigned long code = ERR_get_error()) {
    char line[kSslErrorTextSize];
    ERR_error_string_n(code, line, sizeof line);
    size_t lineLength = std::strlen(line);
    if (length + lineLength + 2 < sizeof report) {
      std::memcpy(report + length, line, lineLength);
      std::memcpy(report + length + lineLength, "\r\n", 3);
      length += lineLength + 2;
    }
  }
  DebugTrace("%s", report);
  MessageBoxShow(appState.hMainWnd, report, caption, BoxIcon::Error);
}

void ShowErrorBox(const char* text, std::function<void()> afterClose) {
  MessageBoxShow(appState.hMainWnd, text, "ERROR", BoxIcon::Error, std::move(afterClose));
}

void ShowWarningBox(const char* text) {
  MessageBoxShow(appState.hMainWnd, text, "ERROR", BoxIcon::Warning);
}
