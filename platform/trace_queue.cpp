// trace_queue.cpp -- the bounded queue of trace lines and the thread that writes them, and the
// trace functions over it: a test's hook, or the queue to the backend's sink.
#include "platform/trace_queue.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "platform/trace.h"

TraceQueue::TraceQueue(size_t capacity, std::function<void(std::string_view)> write)
    : capacity_(capacity), write_(std::move(write)) {}

TraceQueue::~TraceQueue() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void TraceQueue::PushDropMarkLocked() {
  char mark[64];
  const int n = std::snprintf(mark, sizeof mark, "trace: %llu lines dropped\r\n",
                              static_cast<unsigned long long>(dropped_));
  // The mark may pass the bound by its few bytes: it stands for everything that did not fit.
  texts_.emplace_back(mark, static_cast<size_t>(n));
  bytes_ += static_cast<size_t>(n);
  dropped_ = 0;
}

void TraceQueue::Push(std::string_view text) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (bytes_ + text.size() > capacity_) {
      ++dropped_;
      // A text larger than the whole queue, with the sink idle: tell of it at once.
      if (bytes_ != 0) return;
      PushDropMarkLocked();
    } else {
      if (dropped_) PushDropMarkLocked();
      texts_.emplace_back(text);
      bytes_ += text.size();
    }
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
  }
  wake_.notify_one();
}

void TraceQueue::Run() {
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    wake_.wait(hold, [this] { return !texts_.empty() || stopping_; });
    if (texts_.empty()) return;  // stopping, and nothing left
    // The text stays counted until it is written, so the bound covers the one in the sink too.
    std::string text = std::move(texts_.front());
    texts_.pop_front();
    hold.unlock();
    write_(text);
    hold.lock();
    bytes_ -= text.size();
    ++written_;
    // The sink took everything: tell of what did not fit, where it was lost.
    if (texts_.empty() && dropped_) PushDropMarkLocked();
    progress_.notify_all();
  }
}

bool TraceQueue::Flush(int idleMs) {
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    if (bytes_ == 0 && dropped_ == 0) return true;
    const uint64_t before = written_;
    if (!progress_.wait_for(hold, std::chrono::milliseconds(idleMs),
                            [&] { return written_ != before || (bytes_ == 0 && dropped_ == 0); }))
      return false;
  }
}

namespace {

std::mutex sinkLock;  // guards the hook
TraceHook sinkHook;

// How long the end of the program waits for a sink that takes nothing.
constexpr int kExitFlushIdleMs = 250;

// Made once and never destroyed: its thread may sit in a write to a reader that never reads.
TraceQueue& Queue() {
  static TraceQueue* queue = [] {
    auto* q = new TraceQueue(kTraceQueueBytes, TraceSinkWrite);
    std::atexit([] { TraceFlush(kExitFlushIdleMs); });
    return q;
  }();
  return *queue;
}

void Emit(const char* text, size_t length, bool raw) {
  std::unique_lock<std::mutex> hold(sinkLock);
  if (sinkHook) {
    sinkHook(std::string_view(text, length), raw);
    return;
  }
  hold.unlock();
  Queue().Push(std::string_view(text, length));
}

}  // namespace

void TraceLine(const char* text, size_t length) { Emit(text, length, false); }

void TraceRaw(const char* text, size_t length) { Emit(text, length, true); }

bool TraceFlush(int idleMs) { return Queue().Flush(idleMs); }

void SetTraceHook(TraceHook hook) {
  std::lock_guard<std::mutex> hold(sinkLock);
  sinkHook = std::move(hook);
}
