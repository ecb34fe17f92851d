// settings.cpp -- the settings store of a front end without a window: it keeps nothing. Every
// value reads as missing and nothing is written, so a run never touches the window's settings.
#include "platform/settings.h"

bool SettingsRead(const char*, uint32_t*) { return false; }

bool SettingsWrite(const char*, uint32_t) { return true; }

std::string SettingsLocation() { return std::string(); }
