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

// A parent that started this process (ProcessStart) names an event in KORRIN_INTERRUPT_EVENT and
// sets it for Ctrl+C: a console control event does not reach a process without a console of its
// own, nor one of another group everywhere.
DWORD WINAPI WatchParentEvent(void* event) {
  if (WaitForSingleObject(static_cast<HANDLE>(event), INFINITE) == WAIT_OBJECT_0 && interruptHandler)
    interruptHandler();
  return 0;
}

}  // namespace

bool WatchInterrupts(void (*handler)()) {
  interruptHandler = handler;
  wchar_t name[128];
  const DWORD n = GetEnvironmentVariableW(L"KORRIN_INTERRUPT_EVENT", name, 128);
  if (n > 0 && n < 128) {
    HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, name);
    if (event) {
      HANDLE thread = CreateThread(nullptr, 0, WatchParentEvent, event, 0, nullptr);
      if (thread) CloseHandle(thread);
    }
  }
  return SetConsoleCtrlHandler(OnControl, TRUE) != 0;
}
