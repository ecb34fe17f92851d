// test_support.h -- what the suites share: a main that isolates settings, and capture of trace
// lines and message boxes.
#pragma once

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "platform/settings.h"
#include "platform/trace.h"
#include "platform/window.h"

// Runs a Qt Test class without a display, with the settings in a fresh temporary folder.
#define KORRIN_TEST_MAIN(TestClass)                                      \
  int main(int argc, char** argv) {                                      \
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);                         \
    char configDir[] = "/tmp/korrin-test-config-XXXXXX";                 \
    if (!::mkdtemp(configDir)) return 2;                                 \
    ::setenv("XDG_CONFIG_HOME", configDir, 1);                           \
    char runtimeDir[] = "/tmp/korrin-test-runtime-XXXXXX";               \
    if (::mkdtemp(runtimeDir)) ::setenv("XDG_RUNTIME_DIR", runtimeDir, 1); \
    QApplication app(argc, argv);                                        \
    PlatformStartup();                                                   \
    TestClass test;                                                      \
    int failures = QTest::qExec(&test, argc, argv);                      \
    std::string clean = std::string("rm -rf '") + configDir + "' '" + runtimeDir + "'"; \
    if (std::system(clean.c_str()) != 0) return failures ? failures : 3; \
    return failures;                                                     \
  }

// A control's text as another thread would read it (up to 4095 bytes).
inline std::string ControlText(int id) {
  char text[4096];
  GetControlText(id, text, sizeof text);
  return text;
}

// Takes the trace lines while it lives.
class TraceCapture {
 public:
  TraceCapture() {
    SetTraceHook([this](std::string_view text, bool raw) {
      std::lock_guard<std::mutex> hold(lock_);
      (raw ? raw_ : lines_).emplace_back(text);
    });
  }
  ~TraceCapture() { SetTraceHook({}); }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> hold(lock_);
    return lines_;
  }
  bool Has(const std::string& line) {
    for (const auto& l : Lines())
      if (l == line) return true;
    return false;
  }

 private:
  std::mutex lock_;
  std::vector<std::string> lines_, raw_;
};

// Answers message boxes while it lives: records each, and dismisses it at once unless told to
// keep boxes open.
class BoxCapture {
 public:
  explicit BoxCapture(bool keepOpen = false) {
    SetMessageBoxHook([this, keepOpen](const MessageBoxRecord& box) {
      boxes.push_back(box);
      return !keepOpen;
    });
  }
  ~BoxCapture() { SetMessageBoxHook({}); }
  std::vector<MessageBoxRecord> boxes;
};

// The settings file of the test run.
inline QString StorePath() { return QString::fromStdString(SettingsLocation()); }

// Replaces the settings file with the given bytes; a null array removes it.
inline void WriteStore(const QByteArray& contents) {
  QFile::remove(StorePath());
  if (contents.isNull()) return;
  QVERIFY(QFileInfo(StorePath()).dir().mkpath("."));
  QFile file(StorePath());
  QVERIFY(file.open(QIODevice::WriteOnly));
  file.write(contents);
}
