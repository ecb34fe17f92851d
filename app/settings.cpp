// settings.cpp -- ReadSetting, WriteSetting, ParsePortText and FormatPort.
#include "app/settings.h"

#include <cstdio>
#include <cstring>

#include "platform/settings.h"

// Keeps 32-bit numbers in the platform's settings store and converts the port between number and
// text. The store holds unsigned values, so the casts carry negative numbers through: -1 is
// written as 0xFFFFFFFF and read back as -1.
int32_t ReadSetting(const char* name, int32_t defaultValue) {
  uint32_t value;
  if (!SettingsRead(name, &value)) return defaultValue;
  return static_cast<int32_t>(value);
}

void WriteSetting(const char* name, int32_t value) {
  SettingsWrite(name, static_cast<uint32_t>(value));
}

int32_t ParsePortText(const char* text) {
  if (!text || !*text) return 0;
  uint32_t n = 0;  // unsigned, so that overflow wraps as 32-bit arithmetic
  if (text[0] == 'x' || text[0] == 'X') {
    for (const char* p = text + 1;; ++p) {
      uint32_t digit;
      if (*p >= '0' && *p <= '9')
        digit = static_cast<uint32_t>(*p - '0');
      else if (*p >= 'a' && *p <= 'f')
        digit = static_cast<uint32_t>(*p - 'a' + 10);
      else if (*p >= 'A' && *p <= 'F')
        digit = static_cast<uint32_t>(*p - 'A' + 10);
      else
        break;
      // "x1F90" runs through 1, 31, 505 and 8080; "x" alone leaves 0.
      n = n * 16 + digit;
    }
  } else {
    for (const char* p = text; *p >= '0' && *p <= '9'; ++p)
      n = n * 10 + static_cast<uint32_t>(*p - '0');
  }
  return static_cast<int32_t>(n);
}

int FormatPort(int32_t number, char* dest) {
  char local[20];
  int length = std::snprintf(local, sizeof local, "%ld", static_cast<long>(number));
  // The longest result, "-2147483648", takes 12 bytes with its terminator, which is copied too.
  std::memcpy(dest, local, static_cast<size_t>(length) + 1);
  return length;
}
