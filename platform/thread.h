// thread.h -- the worker thread and the stop event, as handles that are -1 when there is none.
#pragma once

#include <cstdint>

using ThreadHandle = intptr_t;
constexpr ThreadHandle kNoThread = -1;

constexpr int kWaitObject0 = 0;     // the awaited thread ended, or the event is set
constexpr int kWaitTimeout = 258;   // the time ran out first
constexpr int kWaitInfinite = -1;

// Starts proc on a new thread. Returns kNoThread when no thread can be made.
ThreadHandle ThreadStart(void (*proc)());
// Waits up to timeoutMs (kWaitInfinite: without bound) for the thread to end.
int ThreadWait(ThreadHandle thread, int timeoutMs);
// Releases the handle of a thread that has ended.
void ThreadClose(ThreadHandle thread);

// A manual-reset event that can be polled together with sockets: its descriptor is readable
// while it is set. Returns -1 when it cannot be made.
int EventCreate();
void EventSet(int event);
// Waits up to timeoutMs for the event; kWaitObject0 when set, kWaitTimeout otherwise.
int EventWait(int event, int timeoutMs);
void EventClose(int event);
