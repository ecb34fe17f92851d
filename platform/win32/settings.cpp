// settings.cpp -- the settings store in the registry: REG_DWORD values under
// HKEY_CURRENT_USER\Software\Quarnexa\KorrinTest.
#include "platform/settings.h"

#include "platform/win32/win32.h"

namespace {

constexpr const wchar_t* kKey = L"Software\\Quarnexa\\KorrinTest";

}  // namespace

bool SettingsRead(const char* name, uint32_t* value) {
  HKEY key;
  // Reading asks for read access only, so that a key the user may read but not change still
  // gives its values.
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return false;
  DWORD data = 0, size = sizeof data, type = 0;
  const LONG r = RegQueryValueExW(key, win32::FromCp1251(name).c_str(), nullptr, &type,
                                  reinterpret_cast<BYTE*>(&data), &size);
  RegCloseKey(key);
  // Only a REG_DWORD is a 32-bit number (a text "7" also takes four bytes): others read as missing.
  if (r != ERROR_SUCCESS || type != REG_DWORD || size != sizeof data) return false;
  *value = data;
  return true;
}

bool SettingsWrite(const char* name, uint32_t value) {
  HKEY key;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE,
                      nullptr, &key, nullptr) != ERROR_SUCCESS)
    return false;
  const DWORD data = value;
  const LONG r = RegSetValueExW(key, win32::FromCp1251(name).c_str(), 0, REG_DWORD,
                                reinterpret_cast<const BYTE*>(&data), sizeof data);
  RegCloseKey(key);
  return r == ERROR_SUCCESS;
}

std::string SettingsLocation() { return "HKEY_CURRENT_USER\\Software\\Quarnexa\\KorrinTest"; }
