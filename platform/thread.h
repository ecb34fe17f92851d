// thread.h -- the worker thread and the stop event, as handles that are -1 when there is none.
#pragma once

#include <cstdint>

using ThreadHandle = intptr_t;
constexpr ThreadHandle kNoThread = -1;

constexpr int kWaitObject0 = 0;     // the awaited thread ended, or the event is set
constexpr int kWaitTimeout = 258;   // the time ran out first
constexpr int kWaitInfinite = -1;

// Starts proc on a new thread. Returns kNoThread when no thread can be made (the system's error
// is then the last error).
ThreadHandle ThreadStart(void (*proc)());
// Waits up to timeoutMs (kWaitInfinite: without bound) for the thread to end.
int ThreadWait(ThreadHandle thread, int timeoutMs);
// Releases the handle of a thread that has ended.
void ThreadClose(ThreadHandle thread);

// A manual-reset event that SocketWait can wait on together with sockets: on POSIX a flag with an
// eventfd that wakes the waits (which also look at the flag at least every 100 ms, so that a wake
// that could not be written is not lost), an event object on Windows. kNoEvent when there is
// none.
using EventHandle = intptr_t;
constexpr EventHandle kNoEvent = -1;

// A new event, not set. kNoEvent when it cannot be made (the system's error is then the last
// error: errno, or GetLastError on Windows).
EventHandle EventCreate();
void EventSet(EventHandle event);
// Clears a set event, so that a later wait waits again.
void EventReset(EventHandle event);
// Waits up to timeoutMs for the event; kWaitObject0 when set, kWaitTimeout otherwise.
int EventWait(EventHandle event, int timeoutMs);
// Waits up to a number of microseconds for the event, for pauses far below a millisecond;
// kWaitObject0 when set, kWaitTimeout otherwise. Windows counts its waits in timer ticks of up
// to 15.6 ms, far longer than such a pause: there it only looks.
int EventWaitBriefly(EventHandle event, int microseconds);
void EventClose(EventHandle event);

// The system's last error, for messages that report a failed thread or event call.
int LastSystemError();

