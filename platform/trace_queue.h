// trace_queue.h -- the trace's own writer: lines wait in a bounded queue and a thread of the
// queue's own writes them to the sink, so that no thread that traces ever waits for a reader.
// The trace functions of platform/trace.h are built on it once for every platform; each backend
// gives only its sink. No Qt, no platform header.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

// Room for lines not yet written, in bytes.
constexpr size_t kTraceQueueBytes = 1 << 20;

class TraceQueue {
 public:
  // write takes one text and may block as long as the sink wants: it runs on the queue's thread
  // only, one text at a time, in the order the texts were pushed.
  TraceQueue(size_t capacity, std::function<void(std::string_view)> write);
  // Waits until the writer is idle: only for a queue whose sink no longer blocks.
  ~TraceQueue();

  // Takes a text whole, or counts it as dropped when it does not fit beside what waits. Where
  // texts were dropped, the next text that fits is preceded by "trace: N lines dropped\r\n";
  // so is the moment the queue runs empty. Never waits for the sink. Any thread.
  void Push(std::string_view text);

  // Waits until everything pushed so far is written, or until the sink took nothing for idleMs.
  // True when all was written.
  bool Flush(int idleMs);

 private:
  void Run();
  void PushDropMarkLocked();

  const size_t capacity_;
  const std::function<void(std::string_view)> write_;
  std::mutex lock_;
  std::condition_variable wake_;      // something to write, or the end
  std::condition_variable progress_;  // a text was written
  std::deque<std::string> texts_;
  size_t bytes_ = 0;        // bytes waiting or being written
  uint64_t dropped_ = 0;    // texts dropped since the last mark
  uint64_t written_ = 0;    // texts written, for Flush to see progress
  bool stopping_ = false;
  std::thread thread_;      // started with the first text
};

// The platform's sink, given by each trace backend: writes one text whole and may block as long
// as the reader wants. Runs on the queue's thread only, one text at a time.
void TraceSinkWrite(std::string_view text);
