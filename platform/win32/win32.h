// win32.h -- what the Win32 backends share: the system headers, included after the layer's own
// interface (whose names for message numbers and styles the system headers define as macros of
// the same values), and the text conversions at the Win32 boundary.
#pragma once

#include "platform/window.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <string>
#include <string_view>

namespace win32 {

// The system's 8-bit texts are Windows-1251 whatever the machine's ANSI code page is: they are
// converted with code page 1251 itself. Characters the code page lacks become '?'.
std::wstring FromCp1251(std::string_view text);
std::string ToCp1251(std::wstring_view text);

// Paths and other texts in the platform's own bytes: UTF-8 inside, UTF-16 at the boundary.
std::wstring FromUtf8(std::string_view text);
std::string ToUtf8(std::wstring_view text);

// A path for the wide file functions: separators made '\', and a path too long for the classic
// limit given the "\\?\" form that lifts it.
std::wstring WidePath(const std::string& utf8Path);

}  // namespace win32
