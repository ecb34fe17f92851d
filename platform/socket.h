// socket.h -- the socket layer both builds share: IPv4 TCP and UDP sockets, their error codes,
// and the wait on sockets and a stop event together. The system's code names no POSIX or Winsock
// call; it calls these. Functions return 0 or -1 (or a count, or kNoSocket) and leave the
// failure's code for SocketLastError, to be taken right after the failed call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/thread.h"

// A socket: a descriptor on POSIX, a SOCKET on Windows. kNoSocket when there is none.
using Socket = intptr_t;
constexpr Socket kNoSocket = -1;

// An IPv4 address and port, both in host byte order (127.0.0.1 is 0x7F000001).
struct Endpoint {
  uint32_t address = 0;
  uint16_t port = 0;
};

// Starts the socket layer once, before any socket is made (Winsock 2.2; on POSIX, a write to a
// closed connection then fails with an error instead of ending the process). 0 or the error.
int SocketStartup();
// Ends the socket layer at exit.
void SocketCleanup();

// The error code of the latest failed socket call on this thread: errno on POSIX, the Winsock
// code on Windows (a refused connect 111 / 10061, an address in use 98 / 10048).
int SocketLastError();
// The code of "would block": EAGAIN (11) / WSAEWOULDBLOCK (10035).
int SocketErrorWouldBlock();
// The code of "timed out": ETIMEDOUT (110) / WSAETIMEDOUT (10060). A send whose socket takes no
// byte for its time limit reports it.
int SocketErrorTimedOut();
// The code of "message too long": EMSGSIZE (90) / WSAEMSGSIZE (10040).
int SocketErrorMessageSize();

// "a.b.c.d" for an address in host byte order.
std::string FormatAddress(uint32_t address);

// A new TCP or UDP socket, not inherited by child processes; kNoSocket on failure.
Socket SocketOpenTcp();
Socket SocketOpenUdp();
void SocketClose(Socket socket);
// Shuts both directions down; the peer reads an end of file.
void SocketShutdown(Socket socket);

int SocketSetNonBlocking(Socket socket);
int SocketSetKeepAlive(Socket socket);
int SocketSetReuseAddress(Socket socket);
// Asks for a receive buffer of the given size, beyond the system's usual cap where the process
// may. 0 when some buffer size was set.
int SocketSetReceiveBuffer(Socket socket, int bytes);

int SocketBind(Socket socket, const Endpoint& local);
int SocketListen(Socket socket, int backlog);
// Takes a waiting connection of a non-blocking listening socket; kNoSocket when none waits or
// on failure. The new socket is not inherited by child processes. peer may be null.
Socket SocketAccept(Socket listening, Endpoint* peer);
// The far end of a connected socket. 0 or -1.
int SocketPeerName(Socket socket, Endpoint* peer);

// Connects a TCP socket, waiting on it and on the stop event together; leaves it non-blocking.
// Returns 0 when connected, -1 when the stop event was set first, else the error code.
int SocketConnect(Socket socket, const Endpoint& peer, EventHandle stopEvent);

// Non-blocking transfers: the byte count, or -1 (SocketLastError tells; "would block" when the
// socket has no room or no data).
long SocketSend(Socket socket, const void* data, size_t length);
long SocketReceive(Socket socket, void* data, size_t length);
// Takes one datagram off a UDP socket. Returns the datagram's full length, which is more than
// length when it was cut to fit, 0 for an empty datagram, or -1. sender may be null.
long SocketReceiveFrom(Socket socket, void* data, size_t length, Endpoint* sender);

// Takes an empty datagram off the head of a UDP socket's queue, if one is there; a datagram
// with bytes stays. An empty datagram counts as no bytes waiting, yet keeps the socket readable.
void SocketDropEmptyDatagram(Socket socket);

// The bytes a read would take at once (FIONREAD). 0 or -1.
int SocketBytesWaiting(Socket socket, int* count);
// True when the connection's far end has closed it or it broke, and no data waits before that
// end: a read would find the end.
bool SocketPeerClosed(Socket socket);

// What a wait watches on one socket, and what it found.
struct SocketWaitItem {
  Socket socket = kNoSocket;
  bool read = false;      // wake when data, a connection or the end can be read
  bool write = false;     // wake when there is room to send
  bool ready = false;     // out: one of the asked conditions holds (or an error does)
};

constexpr int kWaitStopped = -1;
constexpr int kWaitFailed = -2;

// Waits until one of the items is ready, the stop event is set, or timeoutMs passes
// (kWaitInfinite: no bound). stopEvent may be kNoEvent. Returns kWaitStopped when the stop event
// is set (it wins over ready sockets), kWaitFailed when the wait itself failed, else the number
// of ready items (0 on time-out). At most eight items.
int SocketWait(SocketWaitItem* items, int count, EventHandle stopEvent, int timeoutMs);
