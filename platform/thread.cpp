// thread.cpp -- threads with waitable ends, and events on eventfd.
#include "platform/thread.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

namespace {

// The object a ThreadHandle points to, owned by the caller from ThreadStart until ThreadClose.
// Waits look only at done, so they can time out, which a join cannot.
struct Thread {
  std::thread thread;
  int done = -1;  // an event set when the procedure has returned
};

}  // namespace

ThreadHandle ThreadStart(void (*proc)()) {
  int done = EventCreate();
  if (done < 0) return kNoThread;
  auto* t = new Thread;
  t->done = done;
  try {
    // The lambda copies done instead of reading it through t, whose thread member is still being
    // assigned while the new thread may already run.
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
  // Join first: a waiter can wake while the thread is still inside EventSet, and done must stay
  // open until that call has returned.
  if (t->thread.joinable()) t->thread.join();
  EventClose(t->done);
  delete t;
}

int EventCreate() { return eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

void EventSet(int event) {
  uint64_t one = 1;
  while (write(event, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

int EventWait(int event, int timeoutMs) {
  // Polling leaves the eventfd's count unread, so a set event stays set for later waits too.
  pollfd p{event, POLLIN, 0};
  for (;;) {
    int n = poll(&p, 1, timeoutMs);
    if (n > 0) return kWaitObject0;
    if (n == 0) return kWaitTimeout;
    if (errno != EINTR) return kWaitTimeout;
  }
}

void EventClose(int event) {
  if (event >= 0) close(event);
}
