// cp1251.h -- the Windows-1251 code page, the 8-bit character set of the console's texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The Unicode code point of a Windows-1251 byte. The one unassigned byte, 0x98, gives U+FFFD.
char32_t Cp1251ToUnicode(uint8_t byte);

// The Windows-1251 byte of a code point, or -1 when the code page has none.
int UnicodeToCp1251(char32_t codePoint);

// A whole UTF-16 text to 8-bit. Characters the code page lacks become '?'.
std::string Utf16ToCp1251(std::u16string_view text);
