// framing.cpp -- ReceiveData and the cut step over the fixed receive buffer.
#include "connection/framing.h"

#include <openssl/err.h>

#include <algorithm>
#include <cstring>

#include "app/app_state.h"
#include "app/diag.h"
#include "connection/tap.h"
#include "connection/tls.h"
#include "platform/socket.h"
#include "requests/response.h"

namespace {

// A read of fewer bytes than this that ends no message is a piece of a device that writes its
// documents a few bytes at a time. Documents written whole arrive in far larger reads.
constexpr uint32_t kSmallPiece = 512;

// One read of everything that has arrived, up to the free space: no count is asked for first,
// since the read itself says what there was. A read of nothing at all is the device's end.
bool ReceivePlain() {
  const uint32_t room = kRxBufferSize - appState.rxLength;
  const long r = SocketReceive(appState.connSocket, appState.rxBuffer + appState.rxLength, room);
  if (r < 0) {
    const int error = SocketLastError();
    if (error != SocketErrorWouldBlock()) DebugTrace("recv = %i err=%i\r\n", static_cast<int>(r), error);
    return false;
  }
  if (r == 0) {
    if (room > 0) NoteDeviceClosed();
    return false;
  }
  const uint32_t length = appState.rxLength + static_cast<uint32_t>(r);
  appState.rxLength = length;
  CutMessages();
  // Nothing was cut off the front: the piece ended no message.
  return static_cast<uint32_t>(r) < kSmallPiece && appState.rxLength == length;
}

// A read that failed for good ends the session: a record the library refused, a broken socket,
// or the device's close_notify. Traced once; the socket is shut down and no longer read or
// waited on, as after the device's end of file. False when the read only has to wait.
bool EndedBy(SSL* ssl, int result) {
  const int error = SSL_get_error(ssl, result);
  if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return false;
  if (error == SSL_ERROR_ZERO_RETURN) {
    ERR_clear_error();
    NoteDeviceClosed();
  } else {
    TraceSslReadFailure(result);
  }
  SocketShutdown(appState.connSocket);
  appState.connEnded = true;
  return true;
}

// One record per pass: the one-byte read makes the session take the next record from the
// socket; the bulk read takes what is left of it. A record that has not arrived whole ends the
// pass quietly: its rest is read when the socket wakes the worker again.
bool ReceiveTls() {
  constexpr const char* kProc = "ConnectThreadProc";
  SSL* ssl = appState.ssl;
  int pending = SSL_pending(ssl);
  if (pending != 0) DebugTrace("%s: SSL_pending  readbytes = %i\r\n", kProc, pending);
  int count = 0;
  uint32_t grown = appState.rxLength;  // what the buffer holds when no message is cut off
  if (pending == 0 && SocketBytesWaiting(appState.connSocket, &count) == 0 && count > 0 &&
      appState.rxLength < kRxBufferSize) {
    ERR_clear_error();
    int r = SSL_read(ssl, appState.rxBuffer + appState.rxLength, 1);
    if (r == 1) {
      const bool zero = appState.rxBuffer[appState.rxLength] == 0;
      appState.rxLength += 1;
      grown += 1;
      // A full buffer is cut too: it holds the start of an over-long message, which the cut
      // drops; left full, no later read would have room.
      if (zero || appState.rxLength == kRxBufferSize) CutMessages();
      pending = SSL_pending(ssl);
      DebugTrace("%s: SSL_read sucsess, SSL_pending readbytes = %i\r\n", kProc, pending);
    } else {
      // A record still coming in small pieces: the device trickles.
      return !EndedBy(ssl, r) && count < static_cast<int>(kSmallPiece);
    }
  }
  if (pending > 0) {
    const int n = static_cast<int>(std::min<uint32_t>(static_cast<uint32_t>(pending), kRxBufferSize - appState.rxLength));
    ERR_clear_error();
    int r = SSL_read(ssl, appState.rxBuffer + appState.rxLength, n);
    DebugTrace("%s: SSL_read code = %i\r\n", kProc, r);
    if (r >= 1) {
      appState.rxLength += static_cast<uint32_t>(r);
      grown += static_cast<uint32_t>(r);
      CutMessages();
    } else if (EndedBy(ssl, r)) {
      return false;
    }
  }
  // Small records that ended no message: the device trickles too.
  return count > 0 && count < static_cast<int>(kSmallPiece) && appState.rxLength == grown &&
         !appState.connEnded;
}

}  // namespace

void NoteDeviceClosed() {
  if (appState.connEnded) return;
  appState.connEnded = true;
  DebugTrace("ConnectThreadProc: the device closed the connection\r\n");
}

bool ReceiveData() {
  return appState.ssl ? ReceiveTls() : ReceivePlain();
}

void ReceiveWhatWaits() {
  constexpr int kMaxReads = 64;  // 64 full buffers: far more than any device sends at a time
  for (int reads = 0; reads < kMaxReads; ++reads) {
    if (appState.connSocket == kNoSocket || appState.connEnded) return;
    const bool pending = appState.ssl && SSL_pending(appState.ssl) > 0;
    int waiting = 0;
    if (!pending && (SocketBytesWaiting(appState.connSocket, &waiting) != 0 || waiting <= 0)) return;
    ReceiveData();
    // Nothing taken from the socket: the rest of a TLS record that has not come whole.
    int left = 0;
    if (!pending && !appState.connEnded && SocketBytesWaiting(appState.connSocket, &left) == 0 && left >= waiting)
      return;
  }
}

namespace {

bool loadedInCut = false;  // a message of the current cut became the last response

void LoadInCut(const char* text) {
  if (LoadResponse(text)) loadedInCut = true;
}

}  // namespace

void CutMessages() {
  // Every message is parsed and kept in turn; the pane shows the newest of those one read
  // brought, as it would have ended up showing anyway.
  loadedInCut = false;
  CutMessagesTo(LoadInCut);
  if (loadedInCut) ShowLastResponse();
}

void CutMessagesTo(void (*handOn)(const char* text)) {
  uint8_t* const buffer = appState.rxBuffer;
  const uint32_t length = appState.rxLength;
  // The bytes searched by an earlier cut hold no zero byte: only the new ones are looked at.
  const uint32_t scanned = std::min(appState.rxScanned, length);
  uint32_t start = 0;
  if (appState.rxDiscarding) {
    // The tail of an over-long message: drop it up to its zero byte.
    auto* zero = static_cast<uint8_t*>(std::memchr(buffer + scanned, 0, length - scanned));
    if (!zero) {
      appState.rxLength = 0;
      appState.rxScanned = 0;
      return;
    }
    start = static_cast<uint32_t>(zero - buffer) + 1;
    appState.rxDiscarding = false;
  }
  // Every complete message, in order, handed on in place.
  uint32_t from = std::max(start, scanned);
  while (auto* zero = static_cast<uint8_t*>(std::memchr(buffer + from, 0, length - from))) {
    TapMessage(TapKind::Received, reinterpret_cast<const char*>(buffer + start),
               static_cast<size_t>(zero - (buffer + start)));
    handOn(reinterpret_cast<const char*>(buffer + start));
    start = from = static_cast<uint32_t>(zero - buffer) + 1;
  }
  const uint32_t rest = length - start;
  if (rest == kRxBufferSize) {
    DebugTrace("ReceiveData: message longer than %u bytes dropped\r\n", kRxBufferSize - 1);
    appState.rxLength = 0;
    appState.rxScanned = 0;
    appState.rxDiscarding = true;
    return;
  }
  // What follows the last message moves to the front in one move; none of it is a zero byte.
  if (start > 0 && rest > 0) std::memmove(buffer, buffer + start, rest);
  appState.rxLength = rest;
  appState.rxScanned = rest;
}
