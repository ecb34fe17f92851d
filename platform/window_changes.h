// window_changes.h -- what every backend of the window layer (Qt, Win32, headless) shares: the
// control mirrors that any thread reads, and the queue that carries changes from other threads
// to the window thread in order, coalesced and held behind message boxes (rules 1 to 3 of
// window.h).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/window.h"

namespace window_layer {

// Copies at most size-1 bytes and a terminating zero; returns the bytes copied.
int CopyOut(const std::string& text, char* buffer, int size);

// What any thread may read of a control without the window thread.
struct Mirror {
  ControlClass cls = ControlClass::Static;  // for backends that ask the template again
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

// The state behind the mirrors and the queue. Each backend's own state record derives from it.
struct ChangeState {
  std::mutex lock;  // guards mirrors, queue, pending, drainPosted, boxHolding, sequence
  std::unordered_map<int, Mirror> mirrors;
  std::deque<QueuedOp> queue;
  std::unordered_map<int64_t, QueuedOp*> pending;  // the queued text or visibility change of a control
  uint64_t sequence = 0;
  uint64_t lastBoxSeq = 0;
  bool drainPosted = false;
  bool boxHolding = false;  // a queued box is open; later changes wait
};

// --- What each backend provides ----------------------------------------------------------------

ChangeState& Changes();
bool OnWindowThread();
// Wakes the window thread to drain the queue; any thread.
void PostDrain();
// Drains again once the window thread has served its other events (input, painting).
void DrainLater();
// Called when a drain begins, on the window thread.
void DrainStarts();
// Apply one change on the window thread, and keep the mirror in step.
void ApplyText(int id, const std::string& text, bool utf8);
void ApplyShow(int id, bool show);
// Shows a real box that was queued by another thread; QueuedBoxClosed(*after, ...) must follow
// its dismissal.
void ShowRealQueuedBox(const QueuedOp& op, std::shared_ptr<std::function<void()>> after);
// The hook that answers boxes in tests, and the dismissers of boxes it kept open.
MessageBoxHook& BoxHook();
std::vector<std::function<void()>>& HookBoxes();

// --- Shared --------------------------------------------------------------------------------------

// Applies the changes that are queued when it starts, in order, until a box holds the queue, for
// at most a short slice; what remains goes on through DrainLater. Window thread.
void Drain();
// Puts a change into the queue (coalescing it with a waiting one of its control when no box
// stands between them) and makes sure the window thread will drain it. Any thread.
void Enqueue(QueuedOp op);
// On the window thread, true when a change may be applied at once: nothing waits before it (what
// waits is drained first; changes held behind a box keep it waiting). False on other threads.
bool ApplyNow();
// The first step of every backend's message box: off the window thread the box is queued, to
// open when the window thread comes to it, and true returned; on the window thread the changes
// asked for earlier are applied first and false returned, for the backend to show the box.
bool QueueBoxOffWindowThread(std::string& text, std::string& caption, BoxIcon icon,
                             std::function<void()>& afterClose);
// On the window thread, when a box taken from the queue has been dismissed.
void QueuedBoxClosed(const std::function<void()>& afterClose, bool fromDrain);

}  // namespace window_layer
