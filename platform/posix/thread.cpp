// thread.cpp -- threads with waitable ends, and events: a flag that says whether the event is
// set, with an eventfd beside it that wakes the waits early.
#include "platform/thread.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/fault_points.h"
#include "platform/posix/event.h"

namespace {

struct Event {
  int fd = -1;                    // written to wake the waits, read empty by a reset
  std::atomic<bool> set{false};   // the event's state: what every wait goes by
};

Event* EventOf(EventHandle event) { return reinterpret_cast<Event*>(event); }

struct Thread {
  std::thread thread;
  EventHandle done = kNoEvent;  // an event set when the procedure has returned
};

// Threads that could not be joined: detached, and kept with their events for the process's
// life, since such a thread may still be setting its event. Never destroyed, so that they stay
// held to the end.
std::mutex unjoinedLock;
std::vector<Thread*>* const unjoined = new std::vector<Thread*>;

// Wakes what waits on the descriptor. False when the write failed: the flag then stands alone.
bool Wake(int fd) {
  KORRIN_FAIL_WITH_ERRNO("posix/event/signal", EAGAIN, false);
  const uint64_t one = 1;
  for (;;) {
    if (write(fd, &one, sizeof one) == static_cast<ssize_t>(sizeof one)) return true;
    if (errno != EINTR) return false;
  }
}

// Takes what the descriptor holds, so that it no longer reads as ready.
void Drain(int fd) {
  uint64_t count;
  while (read(fd, &count, sizeof count) < 0 && errno == EINTR) {
  }
}

int PollEvent(pollfd* p, int timeoutMs) {
  KORRIN_FAIL_WITH_ERRNO("posix/event/wait", ENOMEM, -1);
  return poll(p, 1, timeoutMs);
}

bool JoinThread(std::thread& thread) {
  KORRIN_FAIL_WITH_ERRNO("posix/thread/join", EINVAL, false);
  try {
    thread.join();
    return true;
  } catch (const std::system_error& e) {
    errno = e.code().value();
    return false;
  }
}

}  // namespace

ThreadHandle ThreadStart(void (*proc)()) {
  EventHandle done = EventCreate();
  if (done == kNoEvent) return kNoThread;
  auto* t = new Thread;
  t->done = done;
  bool started = true;
  fiu_do_on("posix/thread/create", {
    errno = FaultCode(EAGAIN);
    started = false;
  });
  if (started) {
    try {
      t->thread = std::thread([proc, done] {
        proc();
        EventSet(done);
      });
    } catch (const std::system_error& e) {
      errno = e.code().value();
      started = false;
    }
  }
  if (!started) {
    const int error = errno;
    EventClose(done);
    delete t;
    errno = error;
    return kNoThread;
  }
  return reinterpret_cast<ThreadHandle>(t);
}

int ThreadWait(ThreadHandle thread, int timeoutMs) {
  if (thread == kNoThread) return kWaitObject0;
  return EventWait(reinterpret_cast<Thread*>(thread)->done, timeoutMs);
}

void ThreadClose(ThreadHandle thread) {
  if (thread == kNoThread) return;
  auto* t = reinterpret_cast<Thread*>(thread);
  // A join that fails is tried once more; a thread that still cannot be joined is left to end by
  // itself.
  if (t->thread.joinable() && !JoinThread(t->thread) && !JoinThread(t->thread)) {
    t->thread.detach();
    std::lock_guard<std::mutex> hold(unjoinedLock);
    unjoined->push_back(t);
    return;
  }
  EventClose(t->done);
  delete t;
}

EventHandle EventCreate() {
  KORRIN_FAIL_WITH_ERRNO("posix/event/create", EMFILE, kNoEvent);
  const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return kNoEvent;
  auto* e = new Event;
  e->fd = fd;
  return reinterpret_cast<EventHandle>(e);
}

void EventSet(EventHandle event) {
  Event* e = EventOf(event);
  // The flag first: a wait that wakes finds it set. Should the wake fail, every wait still sees
  // the flag within kEventLookMs, so a Stop is never lost with its signal.
  e->set.store(true);
  Wake(e->fd);
}

void EventReset(EventHandle event) {
  Event* e = EventOf(event);
  e->set.store(false);
  Drain(e->fd);
}

int EventWait(EventHandle event, int timeoutMs) {
  Event* e = EventOf(event);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  for (;;) {
    if (e->set.load()) return kWaitObject0;
    const int left = timeoutMs < 0 ? kEventLookMs : MsLeft(deadline);
    if (timeoutMs >= 0 && left == 0) return kWaitTimeout;
    const int slice = left < kEventLookMs ? left : kEventLookMs;
    pollfd p{e->fd, POLLIN, 0};
    const int n = PollEvent(&p, slice);
    if (n < 0 && errno != EINTR)
      std::this_thread::sleep_for(std::chrono::milliseconds(slice));  // the wait failed: no spinning
    else if (n > 0)
      EventForgetStaleWake(event);  // a wake left behind by a reset is not the event
  }
}

int EventWaitBriefly(EventHandle event, int microseconds) {
  Event* e = EventOf(event);
  if (e->set.load()) return kWaitObject0;
  pollfd p{e->fd, POLLIN, 0};
  const timespec pause{0, static_cast<long>(microseconds) * 1000};
  // An interruption or a failed wait ends the pause early, which only shortens it.
  fiu_do_on("posix/event/wait", return e->set.load() ? kWaitObject0 : kWaitTimeout);
  ppoll(&p, 1, &pause, nullptr);
  return e->set.load() ? kWaitObject0 : kWaitTimeout;
}

void EventClose(EventHandle event) {
  if (event == kNoEvent) return;
  Event* e = EventOf(event);
  close(e->fd);
  delete e;
}

int EventDescriptor(EventHandle event) { return EventOf(event)->fd; }

bool EventIsSet(EventHandle event) { return EventOf(event)->set.load(); }

void EventForgetStaleWake(EventHandle event) {
  Event* e = EventOf(event);
  if (!e->set.load()) Drain(e->fd);
}

int LastSystemError() { return errno; }
