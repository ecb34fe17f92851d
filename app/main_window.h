// main_window.h -- the main window's procedure: start state, command routing and closing.
#pragma once

#include <cstdint>

#include "platform/window.h"

// The broadcast socket's readiness notice.
constexpr unsigned WM_BROADCAST_READY = WM_USER + 2;

// The dialog procedure of the main window. Window thread.
intptr_t MainDlgProc(WindowHandle window, unsigned message, uintptr_t wParam, intptr_t lParam);

// The build date as "Mon D YYYY", from the compiler's "Mon DD YYYY" whose day may be padded
// with a blank. Writes at most size bytes with the terminator.
void FormatBuildDate(const char* compilerDate, char* out, int size);

// Appends " (Build: <date>)" to a caption of 256 bytes when there is room for it, as the window
// does at its start. Returns true when the caption was changed.
bool AddBuildSuffix(char* caption, int size, const char* date);
