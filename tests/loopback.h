// loopback.h -- a fake device on 127.0.0.1 for the suites: plain sockets with bounded waits.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

namespace loopback {

inline sockaddr_in Address(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

inline uint16_t PortOf(int s) {
  sockaddr_in a{};
  socklen_t length = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &length);
  return ntohs(a.sin_port);
}

// A listening socket on 127.0.0.1 at a port the system picks.
inline int Listen(uint16_t* port, int backlog = 4) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Address(0);
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, backlog) != 0) {
    close(s);
    return -1;
  }
  *port = PortOf(s);
  return s;
}

// A port that nobody listens on: bound once by the system's choice, then released.
inline uint16_t FreePort() {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Address(0);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  uint16_t port = PortOf(s);
  close(s);
  return port;
}

inline bool Readable(int s, int ms) {
  pollfd p{s, POLLIN, 0};
  return poll(&p, 1, ms) > 0;
}

inline int Accept(int listener, int ms = 5000) {
  if (!Readable(listener, ms)) return -1;
  return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

inline int Connect(uint16_t port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Address(port);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return s;
}

inline bool Send(int s, const std::string& bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    ssize_t n = send(s, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

// Reads until the peer is quiet for quietMs, it closes, or want bytes have come.
inline std::string Receive(int s, int quietMs = 300, size_t want = SIZE_MAX) {
  std::string got;
  char buffer[65536];
  while (got.size() < want && Readable(s, quietMs)) {
    ssize_t n = recv(s, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
  }
  return got;
}

// True when the peer ended the connection within ms: a read finds the end or an error.
inline bool SeesEnd(int s, int ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  char buffer[4096];
  while (std::chrono::steady_clock::now() < until) {
    if (!Readable(s, 50)) continue;
    ssize_t n = recv(s, buffer, sizeof buffer, 0);
    if (n <= 0) return true;
  }
  return false;
}

}  // namespace loopback
