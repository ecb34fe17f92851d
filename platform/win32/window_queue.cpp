// window_queue.cpp -- the Win32 window layer's state, its control mirrors, and the queue that
// carries changes from other threads to the window thread in order.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>

#include "platform/win32/window_internal.h"

namespace window_layer {

int CopyOut(const std::string& text, char* buffer, int size) {
  if (!buffer || size <= 0) return 0;
  int n = std::min(static_cast<int>(text.size()), size - 1);
  std::memcpy(buffer, text.data(), static_cast<size_t>(n));
  buffer[n] = '\0';
  return n;
}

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

namespace {

// Called on the window thread when a box taken from the queue has been dismissed.
void QueuedBoxClosed(const std::function<void()>& afterClose, bool fromDrain) {
  if (afterClose) afterClose();
  {
    std::lock_guard<std::mutex> hold(L().lock);
    L().boxHolding = false;
  }
  // Inside Drain the loop goes on by itself; otherwise the held changes are let through now.
  if (!fromDrain) PostDrain();
}

// Shows a box that was queued by another thread. A real box runs its own modal loop here, in
// which the window keeps serving its messages; the queue stays held until it is dismissed.
void ShowQueuedBox(QueuedOp& op) {
  Layer& l = L();
  MessageBoxRecord record{op.text, op.caption, op.icon, true};
  auto after = std::make_shared<std::function<void()>>(std::move(op.afterClose));
  if (l.boxHook) {
    if (l.boxHook(record)) {
      QueuedBoxClosed(*after, true);
    } else {
      l.hookBoxes.push_back([after] { QueuedBoxClosed(*after, false); });
    }
    return;
  }
  ++l.openBoxes;
  MessageBoxW(l.window ? l.window->hwnd : nullptr, win32::FromCp1251(op.text).c_str(),
              win32::FromCp1251(op.caption).c_str(), BoxStyle(op.icon));
  --l.openBoxes;
  QueuedBoxClosed(*after, true);
}

// Key of a control's coalescing change: its texts share one, its visibility has another.
int64_t PendingKey(const QueuedOp& op) {
  return (static_cast<int64_t>(op.id) << 1) | (op.kind == OpKind::Show ? 1 : 0);
}

// The longest the window thread applies queued changes before it serves its other messages.
constexpr std::chrono::milliseconds kDrainSlice(10);

}  // namespace

// Applies the changes that are queued when it starts, in order, until a box holds the queue.
// What remains after a slice waits for a timer, whose message comes after input and painting.
void Drain() {
  Layer& l = L();
  if (l.window && l.window->hwnd) KillTimer(l.window->hwnd, kDrainTimer);
  size_t budget;
  {
    std::lock_guard<std::mutex> hold(l.lock);
    l.drainPosted = false;
    budget = l.queue.size();
  }
  const auto until = std::chrono::steady_clock::now() + kDrainSlice;
  for (; budget > 0 && std::chrono::steady_clock::now() < until; --budget) {
    QueuedOp op;
    {
      std::lock_guard<std::mutex> hold(l.lock);
      if (l.boxHolding || l.queue.empty()) return;
      QueuedOp& front = l.queue.front();
      if (front.kind != OpKind::Box) {
        auto it = l.pending.find(PendingKey(front));
        if (it != l.pending.end() && it->second == &front) l.pending.erase(it);
      }
      op = std::move(front);
      l.queue.pop_front();
      if (op.kind == OpKind::Box) l.boxHolding = true;
    }
    switch (op.kind) {
      case OpKind::Text: ApplyText(op.id, op.text, false); break;
      case OpKind::TextUtf8: ApplyText(op.id, op.text, true); break;
      case OpKind::Show: ApplyShow(op.id, op.show); break;
      case OpKind::Box: ShowQueuedBox(op); break;
    }
  }
  bool more;
  {
    std::lock_guard<std::mutex> hold(l.lock);
    more = !l.queue.empty() && !l.boxHolding && !l.drainPosted;
    if (more) l.drainPosted = true;
  }
  if (more && l.window && l.window->hwnd) SetTimer(l.window->hwnd, kDrainTimer, USER_TIMER_MINIMUM, nullptr);
}

// Puts a change into the queue and makes sure the window thread will drain it.
void Enqueue(QueuedOp op) {
  Layer& l = L();
  bool post = false;
  {
    std::lock_guard<std::mutex> hold(l.lock);
    const bool coalesces = op.kind != OpKind::Box;
    if (coalesces) {
      auto it = l.pending.find(PendingKey(op));
      if (it != l.pending.end() && it->second->seq > l.lastBoxSeq) {
        // Coalesce: the waiting change takes the newer value.
        it->second->text = std::move(op.text);
        it->second->kind = op.kind;
        it->second->show = op.show;
        return;
      }
    }
    op.seq = ++l.sequence;
    if (op.kind == OpKind::Box) l.lastBoxSeq = op.seq;
    l.queue.push_back(std::move(op));
    if (coalesces) l.pending[PendingKey(l.queue.back())] = &l.queue.back();
    if (!l.drainPosted) {
      l.drainPosted = true;
      post = true;
    }
  }
  if (post) PostDrain();
}

// A change asked for on the window thread happens at once, unless earlier changes still wait
// behind a box: then it waits behind them too.
bool ApplyNow() {
  if (!OnWindowThread()) return false;
  Layer& l = L();
  bool waiting;
  {
    std::lock_guard<std::mutex> hold(l.lock);
    waiting = !l.queue.empty();
  }
  if (!waiting) return true;
  Drain();
  std::lock_guard<std::mutex> hold(l.lock);
  return l.queue.empty();
}

}  // namespace window_layer
