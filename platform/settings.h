// settings.h -- the per-user settings store: named 32-bit numbers that outlive the process.
#pragma once

#include <cstdint>
#include <string>

// Reads the named number. False when the store, the value or its number cannot be read, or the
// value is not a 32-bit number. Never creates the store.
bool SettingsRead(const char* name, uint32_t* value);

// Stores the named number, creating the store and its folders when needed. False on failure.
bool SettingsWrite(const char* name, uint32_t value);

// Where the store lives, for messages and tests: its file, or on Windows its registry key; empty
// for the store of a front end without a window, which keeps nothing.
std::string SettingsLocation();
