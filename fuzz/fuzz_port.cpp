// fuzz_port.cpp -- the port edit's text read as a number, and the number written back.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/app_state.h"
#include "app/settings.h"
#include "fuzz/fuzz_support.h"

namespace {

// The leading digits (decimal, or hexadecimal after an 'x'), reduced modulo 2^32.
uint32_t Reference(const std::string& text) {
  const bool hex = !text.empty() && (text[0] == 'x' || text[0] == 'X');
  uint64_t n = 0;
  for (size_t i = hex ? 1 : 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (hex ? !std::isxdigit(c) : !std::isdigit(c)) break;
    const unsigned digit = std::isdigit(c) ? c - '0' : std::tolower(c) - 'a' + 10;
    n = ((n * (hex ? 16 : 10)) + digit) & 0xFFFFFFFFu;
  }
  return static_cast<uint32_t>(n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Any text, though the edit gives at most kPortTextReadSize - 1 characters.
  const std::string text(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  std::memcpy(copy, text.c_str(), text.size() + 1);
  const int32_t port = ParsePortText(copy);
  std::free(copy);
  FUZZ_CHECK(static_cast<uint32_t>(port) == Reference(text));

  // Written back into the port text's own room, the number reads back as itself.
  char* written = static_cast<char*>(std::malloc(kPortTextSize));
  const int length = FormatPort(port, written);
  FUZZ_CHECK(length > 0 && length < kPortTextSize && std::strlen(written) == size_t(length));
  if (port >= 0) FUZZ_CHECK(ParsePortText(written) == port);
  std::free(written);
  return 0;
}
