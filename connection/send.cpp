// send.cpp -- SendData: a whole block within the send time limit, or a reported failure.
#include "connection/send.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "app/app_state.h"
#include "app/diag.h"

namespace {

struct SendOutcome {
  int error = 0;        // 0 when the whole block went out
  bool partial = false; // part of the block went out before the failure
};

// Writes the whole block on a non-blocking socket, waiting for room until the time limit.
SendOutcome SendAll(int socket, const char* data, size_t length) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(kSendTimeLimitMs);
  size_t sent = 0;
  while (sent < length) {
    ssize_t n = send(socket, data + sent, length - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return {errno, sent > 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return {EAGAIN, sent > 0};
    pollfd p{socket, POLLOUT, 0};
    if (poll(&p, 1, static_cast<int>(left.count()) + 1) < 0 && errno != EINTR)
      return {errno, sent > 0};
  }
  return {};
}

// Writes the whole block through the TLS session, waiting for the socket when the session asks
// to, until the time limit.
SendOutcome SendAllTls(SSL* ssl, int socket, const char* data, size_t length) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(kSendTimeLimitMs);
  size_t sent = 0;
  while (sent < length) {
    ERR_clear_error();
    int n = SSL_write(ssl, data + sent, static_cast<int>(length - sent));
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    const int error = SSL_get_error(ssl, n);
    short events = error == SSL_ERROR_WANT_WRITE ? POLLOUT : error == SSL_ERROR_WANT_READ ? POLLIN : 0;
    if (!events) return {error == SSL_ERROR_SYSCALL && errno ? errno : EIO, sent > 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return {EAGAIN, sent > 0};
    pollfd p{socket, events, 0};
    if (poll(&p, 1, static_cast<int>(left.count()) + 1) < 0 && errno != EINTR) return {errno, sent > 0};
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
    if (appState.connSocket == -1) return -1;
    tls = appState.ssl != nullptr;
    outcome = tls ? SendAllTls(appState.ssl, appState.connSocket, data, static_cast<size_t>(length))
                  : SendAll(appState.connSocket, data, static_cast<size_t>(length));
    if (outcome.error) {
      if (!tls) DebugTrace("send error %i\r\n", outcome.error);
      if (outcome.partial) {
        // The stream no longer frames messages: the device would read the next one glued to
        // the broken one.
        shutdown(appState.connSocket, SHUT_RDWR);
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
