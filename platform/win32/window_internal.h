// window_internal.h -- what the Win32 window layer's files share: its state, the control mirrors,
// the queue of changes from other threads, and the dialog.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/win32/win32.h"

namespace window_layer {

// Copies at most size-1 bytes and a terminating zero; returns the bytes copied.
int CopyOut(const std::string& text, char* buffer, int size);

// What any thread may read of a control without the window thread.
struct Mirror {
  ControlClass cls = ControlClass::Static;
  bool multiLine = false;
  std::string text;
  bool shown = true;
  int check = 0;
  uint32_t address = 0;
  int curSel = -1;
  std::vector<std::pair<std::string, intptr_t>> items;  // combo box items, in list order
};

enum class OpKind { Text, TextUtf8, Show, Box };

// A change asked for by another thread, waiting for the window thread.
struct QueuedOp {
  QueuedOp() = default;
  QueuedOp(OpKind k, int control, std::string t = {}) : kind(k), id(control), text(std::move(t)) {}

  OpKind kind = OpKind::Text;
  int id = 0;
  std::string text;      // Text, TextUtf8: the text; Box: the box's text
  bool show = false;     // Show
  std::string caption;   // Box
  BoxIcon icon = BoxIcon::Error;
  std::function<void()> afterClose;
  uint64_t seq = 0;
};

// Private messages of the layer to its dialog, and the timer that goes on draining after a
// slice: a timer's message comes after input and painting, so a long queue never starves them.
constexpr UINT kDrainMessage = WM_APP + 1;
constexpr UINT_PTR kDrainTimer = 1;

struct Layer {
  std::mutex lock;  // guards mirrors, queue, pending, drainPosted, boxHolding, sequence, hwnd
  std::unordered_map<int, Mirror> mirrors;
  std::deque<QueuedOp> queue;
  std::unordered_map<int64_t, QueuedOp*> pending;  // the queued text or visibility change of a control
  uint64_t sequence = 0;
  uint64_t lastBoxSeq = 0;
  bool drainPosted = false;
  bool boxHolding = false;  // a queued box is open; later changes wait
  HWND hwnd = nullptr;      // the dialog, for waking the window thread

  // Window thread only.
  DWORD windowThread = 0;
  DialogWindow* window = nullptr;
  MessageBoxHook boxHook;
  FileDialogHook fileHook;
  std::vector<std::function<void()>> hookBoxes;  // dismissers of boxes a hook kept open
  int openBoxes = 0;                             // real boxes shown now
  int applying = 0;                              // the control whose text the layer is setting
  std::unordered_map<SOCKET, UINT> watched;      // sockets whose notices go to the procedure
};

Layer& L();
bool OnWindowThread();

// The queue of changes (rule 2): wake the window thread, drain, queue a change, and apply a
// window thread's change at once unless earlier ones still wait.
void PostDrain();
void Drain();
void Enqueue(QueuedOp op);
bool ApplyNow();
void ApplyText(int id, const std::string& text, bool utf8);
void ApplyShow(int id, bool show);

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
  int defaultId = IDOK;  // the template's first default push button, which Enter presses
  std::unordered_map<const Brush*, HBRUSH> brushes;

  intptr_t Send(unsigned message, uintptr_t wParam, intptr_t lParam) {
    return proc ? proc(this, message, wParam, lParam) : 0;
  }
};
