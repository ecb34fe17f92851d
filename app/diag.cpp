// diag.cpp -- DebugTrace, ShowSslError and the console's message boxes.
#include "app/diag.h"

#include <openssl/err.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "platform/trace.h"

namespace {
constexpr int kTraceBufferSize = 16536;
constexpr int kSslErrorTextSize = 256;

// Boxes asked for and not yet dismissed, by caption and text, with the afterClose steps of the
// copies that were not shown. A device that fails the same way thirty times (thirty broken
// handshakes) then leaves one box to dismiss, not thirty queued behind each other.
std::mutex boxLock;
std::map<std::string, std::vector<std::function<void()>>> openBoxes;

void ShowBox(const char* text, const char* caption, BoxIcon icon, std::function<void()> afterClose) {
  std::string key = std::string(caption) + '\0' + text;
  {
    std::lock_guard<std::mutex> hold(boxLock);
    auto [it, fresh] = openBoxes.try_emplace(key);
    if (!fresh) {
      // The same box stands already: what follows this copy's dismissal follows that one's.
      if (afterClose) it->second.push_back(std::move(afterClose));
      return;
    }
  }
  MessageBoxShow(appState.hMainWnd, text, caption, icon, [key, afterClose = std::move(afterClose)] {
    if (afterClose) afterClose();
    std::vector<std::function<void()>> copies;
    {
      std::lock_guard<std::mutex> hold(boxLock);
      auto it = openBoxes.find(key);
      if (it == openBoxes.end()) return;
      copies = std::move(it->second);
      openBoxes.erase(it);
    }
    for (auto& step : copies) step();
  });
}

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
  ShowBox(report, caption, BoxIcon::Error, {});
}

void ShowErrorBox(const char* text, std::function<void()> afterClose) {
  ShowBox(text, "ERROR", BoxIcon::Error, std::move(afterClose));
}

void ShowWarningBox(const char* text) { ShowBox(text, "ERROR", BoxIcon::Warning, {}); }

void ForgetOpenBoxes() {
  std::lock_guard<std::mutex> hold(boxLock);
  openBoxes.clear();
}
