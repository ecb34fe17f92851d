// interrupt.cpp -- the console's control events turned into a call of the front end's handler.
#include "platform/interrupt.h"

#include "platform/win32/win32.h"

namespace {

void (*interruptHandler)() = nullptr;

// The system ends the process once this returns from a close, logoff or shutdown event; the
// handler's thread waits here so that the program can shut its connection down and finish its
// record first. The program's own exit ends this thread with it.
constexpr DWORD kCloseGraceMs = 4500;

BOOL WINAPI OnControl(DWORD type) {
  if (interruptHandler) interruptHandler();
  if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT)
    Sleep(kCloseGraceMs);
  return TRUE;
}

}  // namespace

bool WatchInterrupts(void (*handler)()) {
  interruptHandler = handler;
  return SetConsoleCtrlHandler(OnControl, TRUE) != 0;
}
