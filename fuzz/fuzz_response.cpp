// fuzz_response.cpp -- a received message as InterpretXML takes it, shown in the pane, and the
// kept document as Save writes it.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "app/app_state.h"
#include "fuzz/fuzz_support.h"
#include "platform/window.h"
#include "requests/response.h"
#include "requests/xml_check.h"

namespace {

std::string PaneText(size_t room) {
  std::string text(room, '\0');
  text.resize(static_cast<size_t>(GetControlText(IDC_RESPONSE, text.data(), static_cast<int>(text.size()))));
  return text;
}

// Parses a text as a reader would and writes what it got: false when Mini-XML reports an error.
bool ReadBack(const char* text, std::string* written) {
  WatchXmlErrors();
  mxml_node_t* document = mxmlLoadString(nullptr, text, MXML_NO_CALLBACK);
  const bool read = document && XmlErrorCount() == 0;
  if (read) {
    char* out = mxmlSaveAllocString(document, MXML_NO_CALLBACK);
    FUZZ_CHECK(out);
    *written = out;
    std::free(out);
  }
  mxmlDelete(document);
  return read;
}

std::string WithoutWhitespace(const char* text) {
  std::string kept;
  for (const char* p = text; *p; ++p)
    if (*p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') kept += *p;
  return kept;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  PlatformStartup();  // this thread becomes the window thread: the pane's text applies at once
  QuietTrace();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A message as the cut step hands it on: the bytes up to the first zero byte.
  const size_t length = strnlen(reinterpret_cast<const char*>(data), size);
  char* message = static_cast<char*>(std::malloc(length + 1));
  std::memcpy(message, data, length);
  message[length] = '\0';

  SetControlText(IDC_RESPONSE, "");
  std::lock_guard<std::mutex> hold(connLock);
  mxml_node_t* before = appState.lastResponse;
  InterpretXML(message);
  mxml_node_t* kept = appState.lastResponse;
  if (!IsValidUtf8(message)) FUZZ_CHECK(kept == before);
  std::free(message);
  if (kept == before) {
    FUZZ_CHECK(PaneText(16).empty());
    return 0;
  }

  // Save's text: valid UTF-8. Our line breaks never change what a reader gets: when Mini-XML
  // reads back what it writes without them, it reads back Save's text too, to the same content
  // apart from whitespace.
  char* saved = mxmlSaveAllocString(kept, XmlWhitespaceCallback);
  FUZZ_CHECK(saved);
  FUZZ_CHECK(IsValidUtf8(saved));
  char* bare = mxmlSaveAllocString(kept, MXML_NO_CALLBACK);
  FUZZ_CHECK(bare);
  std::string fromBare;
  if (ReadBack(bare, &fromBare)) {
    std::string fromSaved;
    FUZZ_CHECK(ReadBack(saved, &fromSaved));
    FUZZ_CHECK(WithoutWhitespace(fromSaved.c_str()) == WithoutWhitespace(fromBare.c_str()));
  }
  std::free(bare);

  // The pane shows that text converted for display, and never more of it.
  const std::string pane = PaneText(std::strlen(saved) + 16);
  std::string converted(std::strlen(saved) + 1, '\0');
  Utf8ToCp1251(saved, converted.data());
  converted.resize(std::strlen(converted.c_str()));
  FUZZ_CHECK(pane == converted);
  std::free(saved);
  return 0;
}
