// interrupt.h -- a request from outside to end the process cleanly: Ctrl+C and SIGTERM on POSIX;
// Ctrl+C, Ctrl+Break and the closing of the console on Windows.
#pragma once

// From now on such a request calls handler instead of ending the process. The handler runs in a
// signal handler or on a thread of the system's: it may only set flags and wake a loop (an
// EventSet). When the console is being closed on Windows, the process is ended once the handler
// has returned and a few seconds have passed, or when the program ends itself. False when the
// handling cannot be set up.
bool WatchInterrupts(void (*handler)());
