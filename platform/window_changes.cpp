// window_changes.cpp -- the control mirrors and the queue of changes from other threads, shared by
// every backend of the window layer, with the layer's functions that queue changes or only read
// the mirrors.
#include "platform/window_changes.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace window_layer {

int CopyOut(const std::string& text, char* buffer, int size) {
  if (!buffer || size <= 0) return 0;
  int n = std::min(static_cast<int>(text.size()), size - 1);
  std::memcpy(buffer, text.data(), static_cast<size_t>(n));
  buffer[n] = '\0';
  return n;
}

namespace {

// Key of a control's coalescing change: its texts share one, its visibility has another.
int64_t PendingKey(const QueuedOp& op) {
  return (static_cast<int64_t>(op.id) << 1) | (op.kind == OpKind::Show ? 1 : 0);
}

// The longest the window thread applies queued changes before it serves its other events.
constexpr std::chrono::milliseconds kDrainSlice(10);

// Shows a box that was queued by another thread: answered by the test hook, or a real one.
void ShowQueuedBox(QueuedOp& op) {
  MessageBoxRecord record{op.text, op.caption, op.icon, true};
  auto after = std::make_shared<std::function<void()>>(std::move(op.afterClose));
  if (MessageBoxHook& hook = BoxHook()) {
    if (hook(record))
      QueuedBoxClosed(*after, true);
    else
      HookBoxes().push_back([after] { QueuedBoxClosed(*after, false); });
    return;
  }
  ShowRealQueuedBox(op, after);
}

// Reads a control's mirror under the lock; none when the control has no mirror.
template <typename Read>
auto ReadMirror(int id, Read read, decltype(read(Mirror{})) none) {
  ChangeState& c = Changes();
  std::lock_guard<std::mutex> hold(c.lock);
  auto it = c.mirrors.find(id);
  return it == c.mirrors.end() ? none : read(it->second);
}

}  // namespace

void QueuedBoxClosed(const std::function<void()>& afterClose, bool fromDrain) {
  if (afterClose) afterClose();
  {
    std::lock_guard<std::mutex> hold(Changes().lock);
    Changes().boxHolding = false;
  }
  // Inside Drain the loop goes on by itself; otherwise the held changes are let through now.
  if (!fromDrain) PostDrain();
}

void Drain() {
  ChangeState& c = Changes();
  DrainStarts();
  size_t budget;
  {
    std::lock_guard<std::mutex> hold(c.lock);
    c.drainPosted = false;
    budget = c.queue.size();
  }
  const auto until = std::chrono::steady_clock::now() + kDrainSlice;
  for (; budget > 0 && std::chrono::steady_clock::now() < until; --budget) {
    QueuedOp op;
    {
      std::lock_guard<std::mutex> hold(c.lock);
      if (c.boxHolding || c.queue.empty()) return;
      QueuedOp& front = c.queue.front();
      if (front.kind != OpKind::Box) {
        auto it = c.pending.find(PendingKey(front));
        if (it != c.pending.end() && it->second == &front) c.pending.erase(it);
      }
      op = std::move(front);
      c.queue.pop_front();
      if (op.kind == OpKind::Box) c.boxHolding = true;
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
    std::lock_guard<std::mutex> hold(c.lock);
    more = !c.queue.empty() && !c.boxHolding && !c.drainPosted;
    if (more) c.drainPosted = true;
  }
  if (more) DrainLater();
}

namespace {

// The waiting change that a new one of the same control and kind replaces, or nullptr: only one
// that no box stands behind. c.lock held.
QueuedOp* Coalescable(ChangeState& c, const QueuedOp& op) {
  auto it = c.pending.find(PendingKey(op));
  return it != c.pending.end() && it->second->seq > c.lastBoxSeq ? it->second : nullptr;
}

}  // namespace

void Enqueue(QueuedOp op) {
  ChangeState& c = Changes();
  bool post = false;
  {
    std::lock_guard<std::mutex> hold(c.lock);
    const bool coalesces = op.kind != OpKind::Box;
    if (QueuedOp* waiting = coalesces ? Coalescable(c, op) : nullptr) {
      // Coalesce: the waiting change takes the newer value.
      waiting->text = std::move(op.text);
      waiting->kind = op.kind;
      waiting->show = op.show;
      return;
    }
    op.seq = ++c.sequence;
    if (op.kind == OpKind::Box) c.lastBoxSeq = op.seq;
    c.queue.push_back(std::move(op));
    if (coalesces) c.pending[PendingKey(c.queue.back())] = &c.queue.back();
    if (!c.drainPosted) {
      c.drainPosted = true;
      post = true;
    }
  }
  if (post) PostDrain();
}

bool QueueBoxOffWindowThread(std::string& text, std::string& caption, BoxIcon icon,
                             std::function<void()>& afterClose) {
  if (OnWindowThread()) {
    ApplyNow();
    return false;
  }
  QueuedOp op(OpKind::Box, 0);
  op.text = std::move(text);
  op.caption = std::move(caption);
  op.icon = icon;
  op.afterClose = std::move(afterClose);
  Enqueue(std::move(op));
  return true;
}

bool ApplyNow() {
  if (!OnWindowThread()) return false;
  ChangeState& c = Changes();
  bool waiting;
  {
    std::lock_guard<std::mutex> hold(c.lock);
    waiting = !c.queue.empty();
  }
  if (!waiting) return true;
  Drain();
  std::lock_guard<std::mutex> hold(c.lock);
  return c.queue.empty();
}

}  // namespace window_layer

using namespace window_layer;

// --- The layer's functions that queue changes or read the mirrors --------------------------------

namespace {

// Queues a text change from another thread. A change of the same control that still waits takes
// the new text into its own buffer: a worker handing on documents faster than the window shows
// them then allocates nothing per document, and no buffer it made is freed by the window thread
// while it goes on making more.
void EnqueueText(OpKind kind, int id, const char* text) {
  ChangeState& c = Changes();
  const size_t length = text ? std::strlen(text) : 0;
  {
    std::lock_guard<std::mutex> hold(c.lock);
    if (QueuedOp* waiting = Coalescable(c, QueuedOp(kind, id))) {
      waiting->text.assign(text ? text : "", length);
      waiting->kind = kind;
      return;
    }
  }
  Enqueue(QueuedOp(kind, id, std::string(text ? text : "", length)));
}

}  // namespace

void SetControlText(int id, const char* text) {
  if (ApplyNow())
    ApplyText(id, text ? text : "", false);
  else
    EnqueueText(OpKind::Text, id, text);
}

void SetControlTextUtf8(int id, const char* text) {
  if (ApplyNow())
    ApplyText(id, text ? text : "", true);
  else
    EnqueueText(OpKind::TextUtf8, id, text);
}

void ShowControl(int id, bool show) {
  if (ApplyNow()) {
    ApplyShow(id, show);
  } else {
    QueuedOp op(OpKind::Show, id);
    op.show = show;
    Enqueue(std::move(op));
  }
}

int GetControlText(int id, char* buffer, int size) {
  const std::string text = ReadMirror(id, [](const Mirror& m) { return m.text; }, std::string());
  return CopyOut(text, buffer, size);
}

bool IsControlShown(int id) {
  return ReadMirror(id, [](const Mirror& m) { return m.shown; }, false);
}

int GetCheckState(int id) {
  return ReadMirror(id, [](const Mirror& m) { return m.check; }, 0);
}

uint32_t GetIpAddress(int id) {
  return ReadMirror(id, [](const Mirror& m) { return m.address; }, uint32_t{0});
}

int ComboGetCurSel(int id) {
  return ReadMirror(id, [](const Mirror& m) { return m.curSel; }, -1);
}

intptr_t ComboGetItemData(int id, int index) {
  return ReadMirror(id, [index](const Mirror& m) {
    return index >= 0 && index < static_cast<int>(m.items.size()) ? m.items[static_cast<size_t>(index)].second
                                                                   : intptr_t{-1};
  }, intptr_t{-1});
}

int ComboGetCount(int id) {
  return ReadMirror(id, [](const Mirror& m) { return static_cast<int>(m.items.size()); }, 0);
}

int ComboGetItemText(int id, int index, char* buffer, int size) {
  const std::string text = ReadMirror(id, [index](const Mirror& m) {
    return index >= 0 && index < static_cast<int>(m.items.size()) ? m.items[static_cast<size_t>(index)].first
                                                                   : std::string();
  }, std::string());
  return CopyOut(text, buffer, size);
}
