// fuzz_stamp.cpp -- a request file's text parsed, stamped and written out as it is sent.
#include <cstdlib>
#include <cstring>

#include "fuzz/fuzz_support.h"
#include "requests/dispatch.h"
#include "requests/xml_check.h"

namespace {

// Appends a marker as long as a stamp ("HHMM DDMMYY") to each "TD" element the walk from
// "REQUEST" visits.
void MarkStampPlaces(mxml_node_t* top) {
  for (mxml_node_t* node = mxmlFindPath(top, "REQUEST"); node; node = mxmlGetNextSibling(node)) {
    const char* name = mxmlGetElement(node);
    if (name && std::strcmp(name, "TD") == 0) mxmlNewText(node, 0, "@@@@@@@@@@@");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  QuietTrace();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The file's text ends at its first zero byte.
  const size_t length = strnlen(reinterpret_cast<const char*>(data), size);
  char* text = static_cast<char*>(std::malloc(length + 1));
  std::memcpy(text, data, length);
  text[length] = '\0';
  mxml_node_t* top = ParseRequest(text);
  if (!top) {
    std::free(text);
    return 0;
  }
  FUZZ_CHECK(IsValidUtf8(text));
  mxml_node_t* marked = ParseRequest(text);
  FUZZ_CHECK(marked);
  std::free(text);
  MarkStampPlaces(marked);
  char* expected = mxmlSaveAllocString(marked, MXML_NO_CALLBACK);
  FUZZ_CHECK(expected);
  mxmlDelete(marked);

  char* unstamped = mxmlSaveAllocString(top, MXML_NO_CALLBACK);
  FUZZ_CHECK(unstamped);
  StampRequest(top);
  char* stamped = mxmlSaveAllocString(top, MXML_NO_CALLBACK);
  FUZZ_CHECK(stamped);
  // The stamps stand where the markers do, and nothing else differs.
  FUZZ_CHECK(std::strlen(stamped) == std::strlen(expected));
  for (size_t i = 0; stamped[i]; ++i) {
    if (stamped[i] != expected[i])
      FUZZ_CHECK(expected[i] == '@' && ((stamped[i] >= '0' && stamped[i] <= '9') || stamped[i] == ' '));
  }
  // Stamps never make a document unreadable: when the unstamped text as Mini-XML writes it
  // parses again, so does the text the device receives.
  FUZZ_CHECK(IsValidUtf8(stamped));
  if (mxml_node_t* plain = ParseRequest(unstamped)) {
    mxmlDelete(plain);
    mxml_node_t* sent = ParseRequest(stamped);
    FUZZ_CHECK(sent);
    mxmlDelete(sent);
  }
  std::free(unstamped);
  std::free(stamped);
  std::free(expected);
  mxmlDelete(top);
  return 0;
}
