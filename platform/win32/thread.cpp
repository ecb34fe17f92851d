// thread.cpp -- the worker thread and the stop event on Win32: thread handles and manual-reset
// event objects.
#include "platform/thread.h"

#include "platform/win32/win32.h"

namespace {

// CreateThread accepts just one pointer for its WINAPI entry function, so ThreadStart passes the
// plain function's address as that pointer and it is turned back and called here.
DWORD WINAPI RunProc(LPVOID parameter) {
  reinterpret_cast<void (*)()>(parameter)();
  return 0;
}

HANDLE AsHandle(intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

// Anything but a signalled object, a failed wait included, reads as kWaitTimeout.
int WaitResult(DWORD r) { return r == WAIT_OBJECT_0 ? kWaitObject0 : kWaitTimeout; }

}  // namespace

ThreadHandle ThreadStart(void (*proc)()) {
  HANDLE thread = CreateThread(nullptr, 0, RunProc, reinterpret_cast<LPVOID>(proc), 0, nullptr);
  return thread ? reinterpret_cast<ThreadHandle>(thread) : kNoThread;
}

int ThreadWait(ThreadHandle thread, int timeoutMs) {
  // No thread counts as one that has already ended.
  if (thread == kNoThread) return kWaitObject0;
  return WaitResult(WaitForSingleObject(AsHandle(thread), timeoutMs < 0 ? INFINITE : DWORD(timeoutMs)));
}

void ThreadClose(ThreadHandle thread) {
  if (thread == kNoThread) return;
  // As on the other platform, the handle goes only once the thread has ended.
  WaitForSingleObject(AsHandle(thread), INFINITE);
  CloseHandle(AsHandle(thread));
}

EventHandle EventCreate() {
  // Manual reset: the event stays set until EventReset, so a look with zero timeout, as the socket
  // layer makes, does not use up a stop meant for another waiter.
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return event ? reinterpret_cast<EventHandle>(event) : kNoEvent;
}

void EventSet(EventHandle event) {
  if (event != kNoEvent) SetEvent(AsHandle(event));
}

void EventReset(EventHandle event) {
  if (event != kNoEvent) ResetEvent(AsHandle(event));
}

int EventWait(EventHandle event, int timeoutMs) {
  // Returns at once, without sleeping out the timeout.
  if (event == kNoEvent) return kWaitTimeout;
  return WaitResult(WaitForSingleObject(AsHandle(event), timeoutMs < 0 ? INFINITE : DWORD(timeoutMs)));
}

// Win32 waits count in milliseconds, so this one only looks and never sleeps.
int EventWaitBriefly(EventHandle event, int /*microseconds*/) { return EventWait(event, 0); }

void EventClose(EventHandle event) {
  if (event != kNoEvent) CloseHandle(AsHandle(event));
}

int LastSystemError() { return static_cast<int>(GetLastError()); }

