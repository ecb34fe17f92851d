// send.cpp -- SendData: a whole block within the send time limit, or a reported failure.
#include "connection/send.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "app/app_state.h"
#include "app/diag.h"
#include "connection/tap.h"
#include "platform/socket.h"

namespace {

using Clock = std::chrono::steady_clock;

struct SendOutcome {
  int error = 0;        // 0 when the whole block went out
  bool partial = false; // part of the block may have reached the socket before the failure
};

// Waits for the socket to be ready as asked, at most until the deadline. False when the wait
// itself failed.
bool WaitUntil(Socket socket, bool read, bool write, Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  SocketWaitItem item{socket, read, write};
  return SocketWait(&item, 1, kNoEvent, static_cast<int>(std::max<long long>(left.count(), 0)) + 1) != kWaitFailed;
}

// Writes the whole block on a non-blocking socket, waiting for room until the time limit.
SendOutcome SendAll(Socket socket, const char* data, size_t length) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(kSendTimeLimitMs);
  size_t sent = 0;
  while (sent < length) {
    const long n = SocketSend(socket, data + sent, length - sent);
    if (n >= 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    const int error = SocketLastError();
    if (error != SocketErrorWouldBlock()) return {error, sent > 0};
    if (Clock::now() >= deadline) return {SocketErrorWouldBlock(), sent > 0};
    if (!WaitUntil(socket, false, true, deadline)) return {SocketLastError(), sent > 0};
  }
  return {};
}

// Writes the whole block through the TLS session, waiting for the socket when the session asks
// to, until the time limit. The session may put part of a record on the wire and still report
// nothing written, or hold a record it made and could not start to write, which every later
// write would trip over: a failure after either counts as partial, like one after whole records.
SendOutcome SendAllTls(SSL* ssl, Socket socket, const char* data, size_t length) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(kSendTimeLimitMs);
  BIO* wire = SSL_get_wbio(ssl);
  const uint64_t wireBefore = wire ? BIO_number_written(wire) : 0;
  bool recordHeld = false;  // the session waits to write a record of this block
  auto fail = [&](int error) {
    const bool onWire = wire && BIO_number_written(wire) != wireBefore;
    return SendOutcome{error, onWire || recordHeld};
  };
  size_t sent = 0;
  while (sent < length) {
    ERR_clear_error();
    int n = SSL_write(ssl, data + sent, static_cast<int>(length - sent));
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    const int error = SSL_get_error(ssl, n);
    const bool read = error == SSL_ERROR_WANT_READ, write = error == SSL_ERROR_WANT_WRITE;
    recordHeld = recordHeld || write;
    if (!read && !write) {
      const int code = SocketLastError();
      return fail(error == SSL_ERROR_SYSCALL && code ? code : -1);
    }
    if (Clock::now() >= deadline) return fail(SocketErrorWouldBlock());
    if (!WaitUntil(socket, read, write, deadline)) return fail(SocketLastError());
  }
  return {};
}

}  // namespace

int SendData(const char* data, int length) {
  if (appState.hConnectThread == kNoThread) {
    ShowErrorBox("Connection not open!");
    return -1;
  }
  SendOutcome outcome;
  bool tls = false;
  {
    std::lock_guard<std::mutex> hold(connLock);
    // A run without a connection (a server still waiting, a failed set-up) sends nothing.
    if (appState.connSocket == kNoSocket) return -1;
    tls = appState.ssl != nullptr;
    outcome = tls ? SendAllTls(appState.ssl, appState.connSocket, data, static_cast<size_t>(length))
                  : SendAll(appState.connSocket, data, static_cast<size_t>(length));
    // Told under the lock, so that an answer is never handed on before its request is told.
    if (!outcome.error) TapMessage(TapKind::Sent, data, static_cast<size_t>(length));
    if (outcome.error) {
      if (!tls) DebugTrace("send error %i\r\n", outcome.error);
      if (outcome.partial && !appState.connEnded) {
        // The stream no longer frames messages: the device would read the next one glued to
        // the broken one (with TLS, a record cut in two corrupts every later one).
        SocketShutdown(appState.connSocket);
        appState.connEnded = true;
        DebugTrace("SendData: connection shut down after a partial send\r\n");
      }
    }
  }
  if (outcome.error && tls) {
    // Reported with the lock released, from this thread's TLS error queue.
    ShowSslError("SSL ERROR", "SSL_write error");
    return -1;
  }
  if (outcome.error) {
    char text[64];
    std::snprintf(text, sizeof text, "Send error %i!", outcome.error);
    ShowErrorBox(text);
    return -1;
  }
  return 0;
}
