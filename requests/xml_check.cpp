// xml_check.cpp -- UTF-8 validation and Mini-XML's error callback.
#include "requests/xml_check.h"

#include <mxml.h>

#include "app/diag.h"

namespace {

thread_local int xmlErrors = 0;

void CountXmlError(const char* message) {
  ++xmlErrors;
  DebugTrace("mxml: %s\r\n", message);
}

}  // namespace

void WatchXmlErrors() {
  xmlErrors = 0;
  mxmlSetErrorCallback(CountXmlError);
}

int XmlErrorCount() { return xmlErrors; }

bool IsValidUtf8(const char* text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  while (*p) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    int more;
    unsigned cp;
    if (*p >= 0xC2 && *p <= 0xDF) more = 1, cp = *p & 0x1F;
    else if (*p >= 0xE0 && *p <= 0xEF) more = 2, cp = *p & 0x0F;
    else if (*p >= 0xF0 && *p <= 0xF4) more = 3, cp = *p & 0x07;
    else return false;
    ++p;
    for (int i = 0; i < more; ++i, ++p) {
      if ((*p & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (*p & 0x3F);
    }
    // Overlong forms, surrogates and code points beyond Unicode.
    if ((more == 2 && cp < 0x800) || (more == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
  }
  return true;
}
