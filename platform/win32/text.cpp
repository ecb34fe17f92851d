// text.cpp -- texts across the Win32 boundary: Windows-1251 and UTF-8 to UTF-16 and back.
#include "platform/win32/win32.h"

namespace win32 {

namespace {

std::wstring ToWide(UINT codePage, std::string_view text) {
  if (text.empty()) return {};
  const int n = MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0)
    MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string FromWide(UINT codePage, std::wstring_view text) {
  if (text.empty()) return {};
  // Code page 1251 takes a replacement character, and no look-alike in place of a character it
  // lacks ("e" for "\u00E9"): such a character becomes '?', as on the other platform. UTF-8
  // takes neither (and needs none).
  const bool utf8 = codePage == CP_UTF8;
  const char* replacement = utf8 ? nullptr : "?";
  const DWORD flags = utf8 ? 0 : WC_NO_BEST_FIT_CHARS;
  const int n = WideCharToMultiByte(codePage, flags, text.data(), static_cast<int>(text.size()),
                                    nullptr, 0, replacement, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0)
    WideCharToMultiByte(codePage, flags, text.data(), static_cast<int>(text.size()), out.data(), n,
                        replacement, nullptr);
  return out;
}

constexpr UINT kCp1251 = 1251;

}  // namespace

std::wstring FromCp1251(std::string_view text) { return ToWide(kCp1251, text); }
std::string ToCp1251(std::wstring_view text) { return FromWide(kCp1251, text); }
std::wstring FromUtf8(std::string_view text) { return ToWide(CP_UTF8, text); }
std::string ToUtf8(std::wstring_view text) { return FromWide(CP_UTF8, text); }

std::wstring WidePath(const std::string& utf8Path) {
  std::wstring path = FromUtf8(utf8Path);
  for (wchar_t& c : path)
    if (c == L'/') c = L'\\';
  if (path.size() < MAX_PATH - 12 || path.rfind(L"\\\\?\\", 0) == 0) return path;
  // The long form takes only full paths: a drive path, or a share as \\?\UNC\server\share.
  if (path.size() > 2 && path[1] == L':' && path[2] == L'\\') return L"\\\\?\\" + path;
  if (path.rfind(L"\\\\", 0) == 0 && path.rfind(L"\\\\.\\", 0) != 0)
    return L"\\\\?\\UNC\\" + path.substr(2);
  return path;
}

}  // namespace win32
