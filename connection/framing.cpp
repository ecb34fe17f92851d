// framing.cpp -- ReceiveData and the cut step over the fixed receive buffer.
#include "connection/framing.h"

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "app/app_state.h"
#include "app/diag.h"
#include "requests/response.h"

namespace {

void ReceivePlain() {
  int count = 0;
  if (ioctl(appState.connSocket, FIONREAD, &count) < 0) {
    DebugTrace("ioctl err %i\r\n", errno);
    return;
  }
  if (count <= 0) return;
  const uint32_t room = kRxBufferSize - appState.rxLength;
  const size_t n = std::min(static_cast<uint32_t>(count), room);
  ssize_t r = recv(appState.connSocket, appState.rxBuffer + appState.rxLength, n, MSG_DONTWAIT);
  if (r < 0) {
    DebugTrace("recv = %i err=%i\r\n", static_cast<int>(r), errno);
    return;
  }
  appState.rxLength += static_cast<uint32_t>(r);
  CutMessages();
}

}  // namespace

void ReceiveData() { ReceivePlain(); }

void CutMessages() {
  uint8_t* const buffer = appState.rxBuffer;
  const uint32_t length = appState.rxLength;
  uint32_t start = 0;
  if (appState.rxDiscarding) {
    // The tail of an over-long message: drop it up to its zero byte.
    auto* zero = static_cast<uint8_t*>(std::memchr(buffer, 0, length));
    if (!zero) {
      appState.rxLength = 0;
      return;
    }
    start = static_cast<uint32_t>(zero - buffer) + 1;
    appState.rxDiscarding = false;
  }
  // Every complete message, in order, handed on in place.
  while (auto* zero = static_cast<uint8_t*>(std::memchr(buffer + start, 0, length - start))) {
    InterpretXML(reinterpret_cast<const char*>(buffer + start));
    start = static_cast<uint32_t>(zero - buffer) + 1;
  }
  const uint32_t rest = length - start;
  if (rest == kRxBufferSize) {
    DebugTrace("ReceiveData: message longer than %u bytes dropped\r\n", kRxBufferSize - 1);
    appState.rxLength = 0;
    appState.rxDiscarding = true;
    return;
  }
  // What follows the last message moves to the front in one move.
  if (start > 0 && rest > 0) std::memmove(buffer, buffer + start, rest);
  appState.rxLength = rest;
}
