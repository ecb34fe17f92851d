// settings.h -- the peer address and port kept between runs, and the port's text form.
#pragma once

#include <cstdint>

// The stored number, or defaultValue when it cannot be read.
int32_t ReadSetting(const char* name, int32_t defaultValue);
// Stores the number; failures are silent.
void WriteSetting(const char* name, int32_t value);

// The number a port text stands for: decimal digits, or hexadecimal digits after a leading "x"
// or "X". Nothing is skipped; what follows the digits is ignored; 32-bit arithmetic wraps.
int32_t ParsePortText(const char* text);
// Writes the number in signed decimal into dest (12 bytes suffice); returns its length.
int FormatPort(int32_t number, char* dest);
