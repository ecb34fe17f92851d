// thread.cpp -- threads with waitable ends, and events on eventfd.
#include "platform/thread.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "platform/fault_points.h"

namespace {

struct Thread {
  std::thread thread;
  EventHandle done = kNoEvent;  // an event set when the procedure has returned
};

}  // namespace

ThreadHandle ThreadStart(void (*proc)()) {
  EventHandle done = EventCreate();
  if (done == kNoEvent) return kNoThread;
  auto* t = new Thread;
  t->done = done;
  try {
    fiu_do_on("posix/thread/create", throw std::system_error(FaultCode(EAGAIN), std::generic_category()));
    t->thread = std::thread([proc, done] {
      proc();
      EventSet(done);
    });
  } catch (const std::system_error&) {
    EventClose(done);
    delete t;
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
  if (t->thread.joinable()) t->thread.join();
  EventClose(t->done);
  delete t;
}

EventHandle EventCreate() {
  KORRIN_FAIL_WITH_ERRNO("posix/event/create", EMFILE, kNoEvent);
  int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return fd < 0 ? kNoEvent : fd;
}

void EventSet(EventHandle event) {
  KORRIN_FAIL_WITH_ERRNO("posix/event/signal", EAGAIN, );
  uint64_t one = 1;
  while (write(static_cast<int>(event), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void EventReset(EventHandle event) {
  uint64_t count;
  while (read(static_cast<int>(event), &count, sizeof count) < 0 && errno == EINTR) {
  }
}

int EventWait(EventHandle event, int timeoutMs) {
  pollfd p{static_cast<int>(event), POLLIN, 0};
  for (;;) {
    fiu_do_on("posix/event/wait", return kWaitTimeout);
    int n = poll(&p, 1, timeoutMs);
    if (n > 0) return kWaitObject0;
    if (n == 0) return kWaitTimeout;
    if (errno != EINTR) return kWaitTimeout;
  }
}

int EventWaitBriefly(EventHandle event, int microseconds) {
  pollfd p{static_cast<int>(event), POLLIN, 0};
  const timespec pause{0, static_cast<long>(microseconds) * 1000};
  // An interruption ends the pause early, which only shortens it.
  return ppoll(&p, 1, &pause, nullptr) > 0 ? kWaitObject0 : kWaitTimeout;
}

void EventClose(EventHandle event) {
  if (event != kNoEvent) close(static_cast<int>(event));
}

int LastSystemError() { return errno; }

