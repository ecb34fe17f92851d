// window_internal.h -- what the Win32 window layer's files share: its state (the shared mirrors
// and queue, and its own parts) and the dialog.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/win32/win32.h"
#include "platform/window_changes.h"

namespace window_layer {


// Private messages of the layer to its dialog, and the timer that goes on draining after a
// slice: a timer's message comes after input and painting, so a long queue never starves them.
constexpr UINT kDrainMessage = WM_APP + 1;
constexpr UINT_PTR kDrainTimer = 1;

struct Layer : ChangeState {
  HWND hwnd = nullptr;  // the dialog, for waking the window thread; under the lock

  // Window thread only.
  DWORD windowThread = 0;
  DialogWindow* window = nullptr;
  MessageBoxHook boxHook;
  FileDialogHook fileHook;
  std::vector<std::function<void()>> hookBoxes;  // dismissers of boxes a hook kept open
  int openBoxes = 0;                             // real boxes shown now
  int applying = 0;                              // the control whose text the layer is setting
  std::unordered_map<SOCKET, UINT> watched;      // sockets whose notices go to the procedure
  std::unordered_set<UINT> notices;              // every notice number watched for this dialog
};

Layer& L();
bool OnWindowThread();

// The window of a control of the current dialog, or nullptr.
HWND Control(int id);

// The text of a window, converted from UTF-16.
std::wstring WindowText(HWND hwnd);

UINT BoxStyle(BoxIcon icon);

}  // namespace window_layer

// The dialog: the Win32 dialog window and the procedure that its messages are handed to.
struct DialogWindow {
  HWND hwnd = nullptr;
  DialogProc proc = nullptr;
  bool modal = false;  // run by the dialog manager's own modal loop
  bool ended = false;
  int result = 0;
  std::unordered_map<const Brush*, HBRUSH> brushes;

  intptr_t Send(unsigned message, uintptr_t wParam, intptr_t lParam) {
    return proc ? proc(this, message, wParam, lParam) : 0;
  }
};
