// fuzz_cp1251.cpp -- the display conversion from UTF-8 to Windows-1251, on any bytes.
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "requests/response.h"
#include "requests/xml_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Exactly as long as the text and its zero byte, so that any read or write beyond is caught.
  const size_t length = strnlen(reinterpret_cast<const char*>(data), size);
  char* source = static_cast<char*>(std::malloc(length + 1));
  std::memcpy(source, data, length);
  source[length] = '\0';
  char* dest = static_cast<char*>(std::malloc(length + 1));
  Utf8ToCp1251(source, dest);

  const size_t outLength = std::strlen(dest);
  FUZZ_CHECK(outLength <= length);
  // Only a two-byte form (a lead of 0x80 to 0x9F or 0xC0 to 0xDF) gives a byte above 0x7F or a
  // '?'; three- and four-byte forms give nothing.
  size_t twoByteLeads = 0, questionMarks = 0, high = 0;
  for (size_t i = 0; i < length; ++i) {
    const auto b = static_cast<uint8_t>(source[i]);
    if ((b >= 0x80 && b <= 0x9F) || (b >= 0xC0 && b <= 0xDF)) ++twoByteLeads;
    if (b == '?') ++questionMarks;
  }
  size_t outQuestionMarks = 0;
  for (size_t i = 0; i < outLength; ++i) {
    const auto b = static_cast<uint8_t>(dest[i]);
    if (b >= 0x80) ++high;
    if (b == '?') ++outQuestionMarks;
  }
  FUZZ_CHECK(high + (outQuestionMarks > questionMarks ? outQuestionMarks - questionMarks : 0) <=
             twoByteLeads);

  // For valid UTF-8 the output has one byte per character below U+0800, ASCII unchanged.
  if (IsValidUtf8(source)) {
    std::string expected;  // ASCII kept, '\x80' standing for any converted two-byte character
    size_t i = 0;
    while (i < length) {
      const auto b = static_cast<uint8_t>(source[i]);
      const size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
      if (n == 1) expected += static_cast<char>(b);
      if (n == 2) expected += '\x80';
      i += n;
    }
    FUZZ_CHECK(expected.size() == outLength);
    for (size_t k = 0; k < outLength; ++k) {
      if (expected[k] != '\x80')
        FUZZ_CHECK(dest[k] == expected[k]);
      else
        FUZZ_CHECK(static_cast<uint8_t>(dest[k]) >= 0x80 || dest[k] == '?');
    }
  }
  std::free(dest);
  std::free(source);
  return 0;
}
