// socket.cpp -- the socket layer on Winsock 2: error codes from WSAGetLastError, and the wait on
// sockets and the stop event together through select in short slices.
#include "platform/socket.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/win32/win32.h"

namespace {

SOCKET S(Socket socket) { return static_cast<SOCKET>(socket); }

// Sockets are not handed to child processes.
Socket Keep(SOCKET s) {
  if (s == INVALID_SOCKET) return kNoSocket;
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return static_cast<Socket>(s);
}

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

bool StopIsSet(EventHandle stopEvent) {
  return stopEvent != kNoEvent &&
         WaitForSingleObject(reinterpret_cast<HANDLE>(stopEvent), 0) == WAIT_OBJECT_0;
}

// One network event object per thread, reused by every connect of that thread.
struct NetworkEvent {
  WSAEVENT event = WSACreateEvent();
  ~NetworkEvent() {
    if (event != WSA_INVALID_EVENT) WSACloseEvent(event);
  }
};
WSAEVENT ThreadNetworkEvent() {
  thread_local NetworkEvent e;
  return e.event;
}

// Marks the items that are ready, waiting up to ms for one to become so. Returns their number,
// or -1.
int ReadyWithin(SocketWaitItem* items, int count, DWORD ms) {
  fd_set readSet, writeSet, errorSet;
  FD_ZERO(&readSet);
  FD_ZERO(&writeSet);
  FD_ZERO(&errorSet);
  int watched = 0;
  for (int i = 0; i < count; ++i) {
    items[i].ready = false;
    if (items[i].socket == kNoSocket || (!items[i].read && !items[i].write)) continue;
    if (watched == FD_SETSIZE) break;
    ++watched;
    if (items[i].read) FD_SET(S(items[i].socket), &readSet);
    if (items[i].write) FD_SET(S(items[i].socket), &writeSet);
    // A failed connect shows only here on Winsock.
    FD_SET(S(items[i].socket), &errorSet);
  }
  if (watched == 0) return 0;
  timeval wait{static_cast<long>(ms / 1000), static_cast<long>((ms % 1000) * 1000)};
  if (select(0, &readSet, &writeSet, &errorSet, &wait) == SOCKET_ERROR) return -1;
  int ready = 0;
  for (int i = 0; i < count; ++i) {
    if (items[i].socket == kNoSocket) continue;
    const SOCKET s = S(items[i].socket);
    if ((items[i].read && FD_ISSET(s, &readSet)) || (items[i].write && FD_ISSET(s, &writeSet)) ||
        FD_ISSET(s, &errorSet)) {
      items[i].ready = true;
      ++ready;
    }
  }
  return ready;
}

int ReadyNow(SocketWaitItem* items, int count) { return ReadyWithin(items, count, 0); }

}  // namespace

int SocketStartup() {
  WSADATA data;
  return WSAStartup(MAKEWORD(2, 2), &data);
}

void SocketCleanup() { WSACleanup(); }

int SocketLastError() { return WSAGetLastError(); }
int SocketErrorWouldBlock() { return WSAEWOULDBLOCK; }
int SocketErrorTimedOut() { return WSAETIMEDOUT; }
int SocketErrorMessageSize() { return WSAEMSGSIZE; }

std::string FormatAddress(uint32_t address) {
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", address >> 24, (address >> 16) & 0xFF,
                (address >> 8) & 0xFF, address & 0xFF);
  return text;
}

Socket SocketOpenTcp() { return Keep(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)); }
Socket SocketOpenUdp() { return Keep(socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP)); }

void SocketClose(Socket socket) {
  if (socket != kNoSocket) closesocket(S(socket));
}

void SocketShutdown(Socket socket) {
  if (socket != kNoSocket) shutdown(S(socket), SD_BOTH);
}

int SocketSetNonBlocking(Socket socket) {
  u_long on = 1;
  return ioctlsocket(S(socket), FIONBIO, &on) == 0 ? 0 : -1;
}

int SocketSetKeepAlive(Socket socket) {
  BOOL on = TRUE;
  return setsockopt(S(socket), SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on), sizeof on) == 0 ? 0 : -1;
}

int SocketSetReuseAddress(Socket socket) {
  // Lets a server listen again on its port at once, while connections it closed wait out
  // TIME_WAIT.
  BOOL on = TRUE;
  return setsockopt(S(socket), SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on) == 0
             ? 0
             : -1;
}

int SocketSetReceiveBuffer(Socket socket, int bytes) {
  return setsockopt(S(socket), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bytes), sizeof bytes) == 0 ? 0 : -1;
}

int SocketBind(Socket socket, const Endpoint& local) {
  sockaddr_in a = ToSockaddr(local);
  return bind(S(socket), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 ? 0 : -1;
}

int SocketListen(Socket socket, int backlog) { return listen(S(socket), backlog) == 0 ? 0 : -1; }

Socket SocketAccept(Socket listening, Endpoint* peer) {
  sockaddr_in a{};
  int length = sizeof a;
  // The new socket takes the listening one's non-blocking mode.
  Socket s = Keep(accept(S(listening), reinterpret_cast<sockaddr*>(&a), &length));
  if (s != kNoSocket && peer) *peer = FromSockaddr(a);
  return s;
}

int SocketPeerName(Socket socket, Endpoint* peer) {
  sockaddr_in a{};
  int length = sizeof a;
  if (getpeername(S(socket), reinterpret_cast<sockaddr*>(&a), &length) != 0) return -1;
  *peer = FromSockaddr(a);
  return 0;
}

int SocketConnect(Socket socket, const Endpoint& peer, EventHandle stopEvent) {
  const SOCKET s = S(socket);
  WSAEVENT event = ThreadNetworkEvent();
  if (event == WSA_INVALID_EVENT) return WSAGetLastError();
  WSAResetEvent(event);
  // Registering first makes the socket non-blocking and records the connect's outcome, with
  // its error code, however soon it comes.
  if (WSAEventSelect(s, event, FD_CONNECT) == SOCKET_ERROR) return WSAGetLastError();
  sockaddr_in a = ToSockaddr(peer);
  int result = 0;
  if (connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) == SOCKET_ERROR) {
    result = WSAGetLastError();
    if (result == WSAEWOULDBLOCK) {
      WSAEVENT events[2] = {reinterpret_cast<WSAEVENT>(stopEvent), event};
      const bool withStop = stopEvent != kNoEvent;
      const DWORD r = WSAWaitForMultipleEvents(withStop ? 2 : 1, withStop ? events : events + 1,
                                               FALSE, WSA_INFINITE, FALSE);
      if (withStop && r == WSA_WAIT_EVENT_0) {
        result = -1;
      } else {
        WSANETWORKEVENTS found{};
        if (WSAEnumNetworkEvents(s, event, &found) == SOCKET_ERROR)
          result = WSAGetLastError();
        else if (!(found.lNetworkEvents & FD_CONNECT))
          result = WSAEWOULDBLOCK;
        else
          result = found.iErrorCode[FD_CONNECT_BIT];
      }
    }
  }
  WSAEventSelect(s, nullptr, 0);  // the socket stays non-blocking
  if (result > 0) WSASetLastError(result);
  return result;
}

long SocketSend(Socket socket, const void* data, size_t length) {
  const int n = length > 0x40000000 ? 0x40000000 : static_cast<int>(length);
  const int r = send(S(socket), static_cast<const char*>(data), n, 0);
  return r == SOCKET_ERROR ? -1 : r;
}

long SocketReceive(Socket socket, void* data, size_t length) {
  const int n = length > 0x40000000 ? 0x40000000 : static_cast<int>(length);
  const int r = recv(S(socket), static_cast<char*>(data), n, 0);
  return r == SOCKET_ERROR ? -1 : r;
}

long SocketReceiveFrom(Socket socket, void* data, size_t length, Endpoint* sender) {
  // Winsock drops the rest of a datagram cut to fit and does not tell its length: the datagram
  // is taken whole into a buffer of the largest size one can have, then copied.
  thread_local std::vector<char> whole(65536);
  sockaddr_in a{};
  int addressLength = sizeof a;
  const int r = recvfrom(S(socket), whole.data(), static_cast<int>(whole.size()), 0,
                         reinterpret_cast<sockaddr*>(&a), &addressLength);
  if (r == SOCKET_ERROR) return -1;
  std::memcpy(data, whole.data(), std::min(length, static_cast<size_t>(r)));
  if (sender) *sender = FromSockaddr(a);
  return r;
}

void SocketDropEmptyDatagram(Socket socket) {
  SocketWaitItem item;
  item.socket = socket;
  item.read = true;
  if (ReadyNow(&item, 1) <= 0) return;  // nothing waits: the peek could block
  char none;
  // A peek into one byte gives 0 only for an empty datagram; a longer one reports that it was
  // cut and stays.
  if (recv(S(socket), &none, 1, MSG_PEEK) == 0) recv(S(socket), &none, 1, 0);
}

int SocketBytesWaiting(Socket socket, int* count) {
  u_long n = 0;
  if (ioctlsocket(S(socket), FIONREAD, &n) != 0) return -1;
  *count = static_cast<int>(n);
  return 0;
}

bool SocketPeerClosed(Socket socket) {
  SocketWaitItem item;
  item.socket = socket;
  item.read = true;
  // Only a socket with something to read can have reached its end; the peek then cannot block.
  if (ReadyNow(&item, 1) <= 0) return false;
  char byte;
  const int r = recv(S(socket), &byte, 1, MSG_PEEK);
  if (r == 0) return true;
  if (r > 0) return false;
  const int error = WSAGetLastError();
  return error != WSAEWOULDBLOCK && error != WSAEMSGSIZE;
}

int SocketWait(SocketWaitItem* items, int count, EventHandle stopEvent, int timeoutMs) {
  constexpr int kMaxItems = 8;
  // The sockets are looked at with select in slices this long, the stop event between them.
  // Nothing is registered on a socket, so two threads may wait on the same one (the worker's
  // pass and a send on the window thread) without taking each other's wake-up, as they would
  // with WSAEventSelect, which keeps one registration per socket.
  constexpr ULONGLONG kSliceMs = 10;
  if (count > kMaxItems) count = kMaxItems;
  bool any = false;
  for (int i = 0; i < count; ++i) {
    items[i].ready = false;
    any = any || (items[i].socket != kNoSocket && (items[i].read || items[i].write));
  }
  const ULONGLONG deadline = timeoutMs < 0 ? 0 : GetTickCount64() + static_cast<ULONGLONG>(timeoutMs);
  for (;;) {
    if (StopIsSet(stopEvent)) return kWaitStopped;
    ULONGLONG left = kSliceMs;
    if (timeoutMs >= 0) {
      const ULONGLONG now = GetTickCount64();
      left = now >= deadline ? 0 : std::min(kSliceMs, deadline - now);
    }
    if (!any) {
      // Nothing to look at but the stop event: wait on it for the whole time.
      if (stopEvent == kNoEvent) {
        Sleep(timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs));
        return 0;
      }
      const DWORD r = WaitForSingleObject(reinterpret_cast<HANDLE>(stopEvent),
                                          timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs));
      return r == WAIT_OBJECT_0 ? kWaitStopped : r == WAIT_TIMEOUT ? 0 : kWaitFailed;
    }
    const int ready = ReadyWithin(items, count, static_cast<DWORD>(left));
    if (ready < 0) return kWaitFailed;
    if (ready > 0) return StopIsSet(stopEvent) ? kWaitStopped : ready;
    if (timeoutMs >= 0 && GetTickCount64() >= deadline) return 0;
  }
}
