// socket.cpp -- the socket layer on POSIX sockets: descriptors, errno codes, and poll on the
// sockets and the stop event's eventfd together, looking at the event's flag between slices.
#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>

#include "platform/fault_points.h"
#include "platform/posix/event.h"

namespace {

// Endpoint keeps its address and port in host byte order, and the kernel wants network order, so
// the swap is done here and undone in FromSockaddr.
sockaddr_in ToSockaddr(const Endpoint& e) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(e.port);
  a.sin_addr.s_addr = htonl(e.address);
  return a;
}

Endpoint FromSockaddr(const sockaddr_in& a) {
  return {ntohl(a.sin_addr.s_addr), ntohs(a.sin_port)};
}

int Fd(Socket s) { return static_cast<int>(s); }

}  // namespace

int SocketStartup() {
  // A write to a connection the peer has closed must fail with an error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  return 0;
}

void SocketCleanup() {}

// The code stays valid just until another library call overwrites errno, so it must be read right
// after the call that failed.
int SocketLastError() { return errno; }
int SocketErrorWouldBlock() { return EAGAIN; }
int SocketErrorTimedOut() { return ETIMEDOUT; }
int SocketErrorMessageSize() { return EMSGSIZE; }

std::string FormatAddress(uint32_t address) {
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", address >> 24, (address >> 16) & 0xFF,
                (address >> 8) & 0xFF, address & 0xFF);
  return text;
}

Socket SocketOpenTcp() {
  KORRIN_FAIL_WITH_ERRNO("posix/socket/open", EMFILE, kNoSocket);
  // SOCK_CLOEXEC sets close-on-exec as the socket is made, so a child started at that moment by
  // another thread cannot inherit it.
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  return s < 0 ? kNoSocket : s;
}

Socket SocketOpenUdp() {
  KORRIN_FAIL_WITH_ERRNO("posix/socket/open", EMFILE, kNoSocket);
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  return s < 0 ? kNoSocket : s;
}

void SocketClose(Socket socket) {
  if (socket != kNoSocket) close(Fd(socket));
}

void SocketShutdown(Socket socket) {
  KORRIN_FAIL_WITH_ERRNO("posix/socket/shutdown", ENOTCONN, );
  // Ends both directions but keeps the descriptor, which SocketClose must still release.
  shutdown(Fd(socket), SHUT_RDWR);
}

int SocketSetNonBlocking(Socket socket) {
  KORRIN_FAIL_WITH_ERRNO("posix/socket/fcntl", EINVAL, -1);
  // The present flags are read first because F_SETFL replaces the whole set.
  int flags = fcntl(Fd(socket), F_GETFL);
  return flags < 0 || fcntl(Fd(socket), F_SETFL, flags | O_NONBLOCK) < 0 ? -1 : 0;
}

int SocketSetKeepAlive(Socket socket) {
  KORRIN_FAIL_WITH_ERRNO("posix/socket/setsockopt", ENOMEM, -1);
  int on = 1;
  return setsockopt(Fd(socket), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0 ? 0 : -1;
}

int SocketSetReuseAddress(Socket socket) {
  KORRIN_FAIL_WITH_ERRNO("posix/socket/setsockopt", ENOMEM, -1);
  int on = 1;
  return setsockopt(Fd(socket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 ? 0 : -1;
}

int SocketSetReceiveBuffer(Socket socket, int bytes) {
  KORRIN_FAIL_WITH_ERRNO("posix/socket/setsockopt", ENOMEM, -1);
  // SO_RCVBUFFORCE passes the system's cap where the process may; SO_RCVBUF grants up to it.
  if (setsockopt(Fd(socket), SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) == 0) return 0;
  // Linux cuts a larger SO_RCVBUF request down to its cap without an error, so 0 here does not
  // promise the full size.
  return setsockopt(Fd(socket), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0 ? 0 : -1;
}

int SocketBind(Socket socket, const Endpoint& local) {
  KORRIN_FAIL_WITH_ERRNO("posix/socket/bind", EADDRINUSE, -1);
  const sockaddr_in a = ToSockaddr(local);
  return bind(Fd(socket), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 ? 0 : -1;
}

int SocketListen(Socket socket, int backlog) {
  KORRIN_FAIL_WITH_ERRNO("posix/socket/listen", EADDRINUSE, -1);
  return listen(Fd(socket), backlog) == 0 ? 0 : -1;
}

Socket SocketAccept(Socket listening, Endpoint* peer) {
  KORRIN_FAIL_WITH_ERRNO("posix/socket/accept", EMFILE, kNoSocket);
  sockaddr_in a{};
  socklen_t length = sizeof a;
  // On Linux the accepted socket does not inherit O_NONBLOCK from the listening one.
  int s = accept4(Fd(listening), reinterpret_cast<sockaddr*>(&a), &length, SOCK_CLOEXEC);
  if (s < 0) return kNoSocket;
  if (peer) *peer = FromSockaddr(a);
  return s;
}

int SocketPeerName(Socket socket, Endpoint* peer) {
  KORRIN_FAIL_WITH_ERRNO("posix/socket/peername", ENOBUFS, -1);
  sockaddr_in a{};
  socklen_t length = sizeof a;
  if (getpeername(Fd(socket), reinterpret_cast<sockaddr*>(&a), &length) != 0) return -1;
  *peer = FromSockaddr(a);
  return 0;
}

// Returns 0 once connected, -1 when the stop event ended the wait, otherwise an errno code. The
// socket is left non-blocking, and after a stop the attempt may still be under way in the kernel
// until the socket is closed.
int SocketConnect(Socket socket, const Endpoint& peer, EventHandle stopEvent) {
  if (SocketSetNonBlocking(socket) < 0) return errno;
  const sockaddr_in a = ToSockaddr(peer);
  fiu_do_on("posix/socket/connect", return FaultCode(EADDRNOTAVAIL));
  if (connect(Fd(socket), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) return 0;
  if (errno != EINPROGRESS) return errno;
  // A connect in progress makes the socket writable when it ends, whether it succeeded or not.
  SocketWaitItem item{socket, false, true};
  const int n = SocketWait(&item, 1, stopEvent, kWaitInfinite);
  if (n == kWaitStopped) return -1;
  if (n < 0) return errno;
  int error = 0;
  socklen_t length = sizeof error;
  fiu_do_on("posix/socket/getsockopt", return FaultCode(EINVAL));
  if (getsockopt(Fd(socket), SOL_SOCKET, SO_ERROR, &error, &length) < 0) return errno;
  // Writable does not yet mean connected: SO_ERROR holds the outcome, 0 or a code such as
  // ECONNREFUSED.
  return error;
}

// May take fewer bytes than asked, so the caller must go on from the returned count. MSG_DONTWAIT
// makes a full buffer return -1 with EAGAIN even on a blocking socket.
long SocketSend(Socket socket, const void* data, size_t length) {
  KORRIN_FAIL_WITH_ERRNO("posix/socket/send", ENOBUFS, -1);
  ssize_t n;
  do n = send(Fd(socket), data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
  while (n < 0 && errno == EINTR);
  return static_cast<long>(n);
}

long SocketReceive(Socket socket, void* data, size_t length) {
  KORRIN_FAIL_WITH_ERRNO("posix/socket/recv", ENOMEM, -1);
  ssize_t n;
  do n = recv(Fd(socket), data, length, MSG_DONTWAIT);
  while (n < 0 && errno == EINTR);
  return static_cast<long>(n);
}

long SocketReceiveFrom(Socket socket, void* data, size_t length, Endpoint* sender) {
  KORRIN_FAIL_WITH_ERRNO("posix/socket/recvfrom", ENOMEM, -1);
  sockaddr_in a{};
  socklen_t size = sizeof a;
  // MSG_TRUNC makes the result the datagram's real length, so a cut one is known.
  ssize_t n;
  // The result can exceed length: a 2000-byte datagram read into 1500 bytes returns 2000, with
  // 1500 bytes stored. Compare it with length before using the data.
  do n = recvfrom(Fd(socket), data, length, MSG_TRUNC | MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&a), &size);
  while (n < 0 && errno == EINTR);
  if (n >= 0 && sender) *sender = FromSockaddr(a);
  return static_cast<long>(n);
}

// An empty datagram has no bytes for FIONREAD to count, so it looks like an empty queue there.
// Peeking tells them apart: 0 for the empty datagram, -1 for no datagram, and one with data stays
// queued.
void SocketDropEmptyDatagram(Socket socket) {
  char none;
  KORRIN_FAIL_WITH_ERRNO("posix/socket/peek", ENOMEM, );
  if (recv(Fd(socket), &none, 1, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT) == 0)
    recv(Fd(socket), &none, 1, MSG_DONTWAIT);
}

int SocketBytesWaiting(Socket socket, int* count) {
  KORRIN_FAIL_WITH_ERRNO("posix/socket/ioctl", EINVAL, -1);
  return ioctl(Fd(socket), FIONREAD, count) == 0 ? 0 : -1;
}

// Unread bytes count as still open, so the caller can read them before it learns of the close.
// After that a peek of 0 is an orderly close, and an error other than "nothing yet" or an
// interruption is a broken connection.
bool SocketPeerClosed(Socket socket) {
  int count = 0;
  if (SocketBytesWaiting(socket, &count) == 0 && count > 0) return false;
  char byte;
  ssize_t n = -1;
  bool failed = false;
  fiu_do_on("posix/socket/peek", {
    errno = FaultCode(ENOMEM);
    failed = true;
  });
  if (!failed) n = recv(Fd(socket), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// Returns the number of ready items, 0 on time-out, kWaitStopped or kWaitFailed. A negative
// timeoutMs waits without bound and 0 looks once. A set stop event wins over sockets that are
// ready.
int SocketWait(SocketWaitItem* items, int count, EventHandle stopEvent, int timeoutMs) {
  using Clock = std::chrono::steady_clock;
  constexpr int kMaxItems = 8;
  pollfd waits[kMaxItems + 1];
  int n = 0;
  // Items past the eighth are not watched, and their ready field is left as it was.
  if (count > kMaxItems) count = kMaxItems;
  for (int i = 0; i < count; ++i) {
    items[i].ready = false;
    const short events = static_cast<short>((items[i].read ? POLLIN : 0) | (items[i].write ? POLLOUT : 0));
    waits[n++] = {Fd(items[i].socket), events, 0};
  }
  const bool stop = stopEvent != kNoEvent;
  // The stop event comes after the sockets, so waits[i] matches items[i] and the event is at
  // waits[count].
  if (stop) waits[n++] = {EventDescriptor(stopEvent), POLLIN, 0};
  // Fixed once, so that slices and interruptions do not lengthen the wait.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0);
  for (;;) {
    if (stop && EventIsSet(stopEvent)) return kWaitStopped;
    // The stop event's flag is looked at every kEventLookMs: a Stop whose wake failed still ends
    // the wait.
    int slice = timeoutMs > 0 ? MsLeft(deadline) : timeoutMs;
    if (stop && (slice < 0 || slice > kEventLookMs)) slice = kEventLookMs;
    KORRIN_FAIL_WITH_ERRNO("posix/socket/poll", ENOMEM, kWaitFailed);
    const int r = poll(waits, static_cast<nfds_t>(n), slice);
    if (r < 0) {
      if (errno == EINTR) continue;
      return kWaitFailed;
    }
    if (stop && EventIsSet(stopEvent)) return kWaitStopped;
    // The descriptor was readable with the flag clear, a wake left over from a reset. Unless
    // drained it would end each following poll at once and the loop would spin.
    if (stop && waits[count].revents) EventForgetStaleWake(stopEvent);
    int ready = 0;
    for (int i = 0; i < count; ++i) {
      // poll also reports POLLERR and POLLHUP unasked, so a failed socket counts as ready and the
      // caller's next call on it finds the error.
      if (waits[i].revents) {
        items[i].ready = true;
        ++ready;
      }
    }
    if (ready > 0 || timeoutMs == 0) return ready;
    // A slice that ran out is not the time-out: the loop goes on until the deadline itself has
    // passed.
    if (timeoutMs > 0 && Clock::now() >= deadline) return 0;
  }
}
