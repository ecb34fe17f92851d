// interrupt.cpp -- SIGINT and SIGTERM turned into a call of the front end's handler.
#include "platform/interrupt.h"

#include <csignal>

namespace {

void (*interruptHandler)() = nullptr;

void OnSignal(int) {
  if (interruptHandler) interruptHandler();
}

}  // namespace

bool WatchInterrupts(void (*handler)()) {
  interruptHandler = handler;
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  return sigaction(SIGINT, &action, nullptr) == 0 && sigaction(SIGTERM, &action, nullptr) == 0;
}
