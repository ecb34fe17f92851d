// window_queue.cpp -- the Win32 window layer's state, the wake of its window thread, and how the
// changes of the shared queue are applied to the controls.
#include <memory>

#include "platform/win32/window_internal.h"

namespace window_layer {

Layer& L() {
  static Layer layer;
  return layer;
}

bool OnWindowThread() { return L().windowThread != 0 && GetCurrentThreadId() == L().windowThread; }

HWND Control(int id) {
  DialogWindow* w = L().window;
  return w && w->hwnd ? GetDlgItem(w->hwnd, id) : nullptr;
}

std::wstring WindowText(HWND hwnd) {
  const int n = GetWindowTextLengthW(hwnd);
  std::wstring text(static_cast<size_t>(n > 0 ? n : 0) + 1, L'\0');
  const int got = GetWindowTextW(hwnd, text.data(), n + 1);
  text.resize(static_cast<size_t>(got > 0 ? got : 0));
  return text;
}

UINT BoxStyle(BoxIcon icon) {
  return MB_OK | (icon == BoxIcon::Warning ? MB_ICONWARNING : MB_ICONERROR);
}

// Wakes the window thread to drain the queue: one posted message, however many changes wait.
void PostDrain() {
  HWND hwnd;
  {
    std::lock_guard<std::mutex> hold(L().lock);
    hwnd = L().hwnd;
  }
  if (hwnd) PostMessageW(hwnd, kDrainMessage, 0, 0);
}

// --- Applying changes on the window thread -------------------------------------------------------

void ApplyText(int id, const std::string& text, bool utf8) {
  std::wstring shown = utf8 ? win32::FromUtf8(text) : win32::FromCp1251(text);
  HWND w = Control(id);
  std::string mirrored;
  {
    std::lock_guard<std::mutex> hold(L().lock);
    auto it = L().mirrors.find(id);
    // A file name on a button is shown as it is: '&' would otherwise mark a shortcut.
    if (utf8 && it != L().mirrors.end() &&
        (it->second.cls == ControlClass::PushButton || it->second.cls == ControlClass::CheckBox)) {
      std::wstring escaped;
      for (wchar_t c : shown) {
        if (c == L'&') escaped += L'&';
        escaped += c;
      }
      mirrored = win32::ToCp1251(shown);
      shown = std::move(escaped);
    } else {
      mirrored = utf8 ? win32::ToCp1251(shown) : text;
    }
  }
  if (w) {
    // The control's own change notice must not read the text back while it is being set.
    const int before = L().applying;
    L().applying = id;
    SetWindowTextW(w, shown.c_str());
    L().applying = before;
  }
  std::lock_guard<std::mutex> hold(L().lock);
  L().mirrors[id].text = std::move(mirrored);
}

void ApplyShow(int id, bool show) {
  if (HWND w = Control(id)) ShowWindow(w, show ? SW_SHOW : SW_HIDE);
  std::lock_guard<std::mutex> hold(L().lock);
  L().mirrors[id].shown = show;
}

ChangeState& Changes() { return L(); }

MessageBoxHook& BoxHook() { return L().boxHook; }

std::vector<std::function<void()>>& HookBoxes() { return L().hookBoxes; }

// What remains after a slice waits for a timer, whose message comes after input and painting.
void DrainLater() {
  Layer& l = L();
  if (l.window && l.window->hwnd) SetTimer(l.window->hwnd, kDrainTimer, USER_TIMER_MINIMUM, nullptr);
}

void DrainStarts() {
  Layer& l = L();
  if (l.window && l.window->hwnd) KillTimer(l.window->hwnd, kDrainTimer);
}

// A real box runs its own modal loop here, in which the window keeps serving its messages; the
// queue stays held until it is dismissed.
void ShowRealQueuedBox(const QueuedOp& op, std::shared_ptr<std::function<void()>> after) {
  Layer& l = L();
  ++l.openBoxes;
  MessageBoxW(l.window ? l.window->hwnd : nullptr, win32::FromCp1251(op.text).c_str(),
              win32::FromCp1251(op.caption).c_str(), BoxStyle(op.icon));
  --l.openBoxes;
  QueuedBoxClosed(*after, true);
}

}  // namespace window_layer
