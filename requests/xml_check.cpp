// xml_check.cpp -- UTF-8 validation and Mini-XML's error callback.
#include "requests/xml_check.h"

#include <mxml.h>

#include <cstdint>
#include <cstring>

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

mxml_node_t* LoadXmlText(const char* text, mxml_load_cb_t cb) {
  // Mini-XML stops silently at a byte that is not UTF-8 and returns a cut tree.
  if (!IsValidUtf8(text)) return nullptr;
  WatchXmlErrors();
  // Blanks around the name: Mini-XML ends a tag's name at a blank, so no close tag in the text
  // can match the holder and close it. An element left open is a missing close tag under it.
  mxml_node_t* holder = mxmlNewElement(MXML_NO_PARENT, " holder ");
  // Some faults, such as a control character, are reported and still give a tree with the
  // character replaced: that is no document either.
  const bool loaded = mxmlLoadString(holder, text, cb) != nullptr && XmlErrorCount() == 0;
  mxml_node_t* first = loaded ? mxmlGetFirstChild(holder) : nullptr;
  if (first && mxmlGetType(first) != MXML_ELEMENT) first = nullptr;
  if (first) {
    const char* name = mxmlGetElement(first);
    if (name[0] == '?' || name[0] == '!') {
      // Parsed without a top node, a declaration, comment or doctype that comes first becomes
      // the parent of everything after it.
      while (mxml_node_t* next = mxmlGetNextSibling(first))
        mxmlAdd(first, MXML_ADD_AFTER, MXML_ADD_TO_PARENT, next);
    } else {
      // The root element: behind it only whitespace may follow.
      for (mxml_node_t* n = mxmlGetNextSibling(first); n && first; n = mxmlGetNextSibling(n)) {
        int blank = 0;
        const char* t = mxmlGetType(n) == MXML_OPAQUE ? mxmlGetOpaque(n)
                        : mxmlGetType(n) == MXML_TEXT  ? mxmlGetText(n, &blank)
                                                       : nullptr;
        if (!t || t[std::strspn(t, " \t\r\n")] != '\0') first = nullptr;
      }
    }
  }
  if (first) mxmlRemove(first);
  mxmlDelete(holder);
  return first;
}

bool IsValidUtf8(const char* text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  const auto* const end = p + std::strlen(text);
  while (*p) {
    // Plain ASCII eight bytes at a time.
    while (end - p >= 8) {
      uint64_t word;
      std::memcpy(&word, p, sizeof word);
      if (word & 0x8080808080808080u) break;
      p += 8;
    }
    if (*p == 0) break;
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
