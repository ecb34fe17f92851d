// send.cpp -- SendData: whole blocks in order, written as the socket takes them, from the window
// thread's event loop; a stall, not a size, ends a send.
#include "connection/send.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>

#include "app/app_state.h"
#include "app/diag.h"
#include "connection/tap.h"
#include "platform/socket.h"
#include "platform/window.h"

namespace {

using Clock = std::chrono::steady_clock;

// The longest one turn of the event loop spends writing before the window serves its other
// events; the writing goes on at the next turn.
constexpr auto kSendSlice = std::chrono::milliseconds(5);
// The most one write call offers: on loopback a send also does the receiving side's work, so
// calls are kept short for the slice to mean something.
constexpr size_t kWriteChunk = 64 * 1024;
// How soon a write is tried again when the socket's notice cannot help: the TLS session waits
// to read (the worker reads), or notices of room kept coming while nothing could be written.
constexpr int kRetryMs = 20;

// What a failed send reports, once connLock has been released.
struct Failure {
  int error = 0;     // the socket layer's code, or -1
  bool tls = false;  // a TLS-library failure, reported with the library's queued errors
};

// A block to send: its bytes, taken with malloc and given back with free, and its length.
struct Block {
  std::unique_ptr<char, decltype(&std::free)> bytes{nullptr, &std::free};
  size_t size = 0;
};

// The blocks to send, the first one going out now. Window thread only.
struct Outgoing {
  std::deque<Block> blocks;
  size_t sent = 0;               // bytes of the first block the connection has taken
  uint64_t connection = 0;       // connSerial of the connection the blocks go to
  Clock::time_point moved;       // when the socket last took a byte
  bool tlsHeld = false;          // the session holds a record of the first block: the next
                                 // write must offer the same bytes again
  uint64_t wireBefore = 0;       // TLS: the socket's byte count when the first block began
  int notice = 0;                // the writable notice awaited, or 0
  int emptyTurns = 0;            // turns in a row in which nothing moved
};
Outgoing out;

// The TLS session's byte count on the wire, or 0 without one. connLock held.
uint64_t WireCount() {
  BIO* wire = appState.ssl ? SSL_get_wbio(appState.ssl) : nullptr;
  return wire ? BIO_number_written(wire) : 0;
}

// True when some of the first block reached the connection but not all of it: the stream no
// longer frames messages, the device would read the next one glued to the broken one (with TLS,
// a record cut in two corrupts every later one). connLock held.
bool FirstBlockCut() {
  if (out.blocks.empty() || out.sent >= out.blocks.front().size) return false;
  return out.sent > 0 || out.tlsHeld || (appState.ssl && WireCount() != out.wireBefore);
}

void BeginFirstBlock() {
  out.sent = 0;
  out.tlsHeld = false;
  out.wireBefore = WireCount();
}

// Shuts the connection down after a cut message, once. connLock held.
void ShutDownAfterCut() {
  if (appState.connEnded) return;
  SocketShutdown(appState.connSocket);
  appState.connEnded = true;
  DebugTrace("SendData: connection shut down after a partial send\r\n");
}

// Forgets every block, tracing for each how much of it went out.
void DropAll() {
  for (const Block& block : out.blocks) {
    // %llu, not %zu: the Windows C library's printf does not know the latter.
    DebugTrace("SendData: %llu of %llu bytes sent, the rest dropped\r\n", static_cast<unsigned long long>(out.sent),
               static_cast<unsigned long long>(block.size));
    out.sent = 0;
  }
  out.blocks.clear();
  out.sent = 0;
  out.tlsHeld = false;
  if (out.notice) CancelWritable(out.notice);
  out.notice = 0;
}

// One write call for the first block. Returns the bytes the socket took (TLS: that left the
// session for the wire or completed a record), 0 when it has no room now, or -1 with *failure
// set. *waitForRead: the TLS session asked to read first. connLock held.
long WriteOnce(Failure* failure, bool* waitForRead) {
  const Block& block = out.blocks.front();
  const char* data = block.bytes.get() + out.sent;
  const size_t left = block.size - out.sent;
  if (!appState.ssl) {
    const long n = SocketSend(appState.connSocket, data, std::min(left, kWriteChunk));
    if (n >= 0) return n;
    const int error = SocketLastError();
    if (error == SocketErrorWouldBlock()) return 0;
    *failure = {error, false};
    return -1;
  }
  // A retry offers the same bytes at the same address: the block is not touched while it waits.
  const uint64_t wireBefore = WireCount();
  ERR_clear_error();
  const int n = SSL_write(appState.ssl, data, static_cast<int>(std::min<size_t>(left, INT_MAX)));
  if (n > 0) {
    out.tlsHeld = false;
    return n;
  }
  const int error = SSL_get_error(appState.ssl, n);
  if (error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ) {
    out.tlsHeld = out.tlsHeld || error == SSL_ERROR_WANT_WRITE;
    *waitForRead = error == SSL_ERROR_WANT_READ;
    // Part of a record may have gone out: that is progress too, though no byte counts as sent.
    if (WireCount() != wireBefore) out.moved = Clock::now();
    return 0;
  }
  const int code = SocketLastError();
  *failure = {error == SSL_ERROR_SYSCALL && code ? code : -1, true};
  return -1;
}

// Shows a failure; connLock is not held. The TLS report takes this thread's error queue.
void Report(const Failure& failure) {
  if (failure.tls) {
    ShowSslError("SSL ERROR", "SSL_write error");
    return;
  }
  char text[64];
  std::snprintf(text, sizeof text, "Send error %i!", failure.error);
  ShowErrorBox(text);
}

void WaitForRoom(Socket socket, int timeoutMs);

// Writes the blocks as far as the socket takes them, for at most one slice, then waits for room
// or goes on at the next turn. Returns -1 when it reported a failure, else 0. Window thread.
int Pump() {
  out.notice = 0;
  const auto sliceEnd = Clock::now() + kSendSlice;
  const auto movedBefore = out.moved;
  while (!out.blocks.empty()) {
    Failure failure;
    bool gone = false, waitForRead = false;
    long n = 0;
    Socket socket = kNoSocket;
    {
      std::lock_guard<std::mutex> hold(connLock);
      socket = appState.connSocket;
      if (socket == kNoSocket || appState.connSerial != out.connection) {
        // Stop or a new device ended the connection; the worker closed it.
        gone = true;
        DropAll();
      } else {
        n = WriteOnce(&failure, &waitForRead);
        if (n > 0) {
          out.sent += static_cast<size_t>(n);
          out.moved = Clock::now();
          // Told under the lock, so that an answer is never handed on before its request is told.
          const Block& block = out.blocks.front();
          if (out.sent == block.size) TapMessage(TapKind::Sent, block.bytes.get(), block.size);
        } else if (n == 0 && Clock::now() - out.moved >= std::chrono::milliseconds(kSendTimeLimitMs)) {
          // No byte taken for the whole limit: the device does not read.
          failure = {SocketErrorTimedOut(), false};
          n = -1;
        }
        if (n < 0) {
          if (!failure.tls) DebugTrace("send error %i\r\n", failure.error);
          if (FirstBlockCut()) ShutDownAfterCut();
          DropAll();
        }
      }
    }
    if (gone) return 0;
    if (n < 0) {
      Report(failure);
      return -1;
    }
    if (n > 0 && out.sent == out.blocks.front().size) {
      out.blocks.pop_front();
      std::lock_guard<std::mutex> hold(connLock);
      BeginFirstBlock();
    }
    if (out.blocks.empty()) break;
    if (n == 0) {
      out.emptyTurns = out.moved == movedBefore ? out.emptyTurns + 1 : 0;
      const auto left = std::chrono::milliseconds(kSendTimeLimitMs) -
                        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - out.moved);
      const int leftMs = static_cast<int>(std::max<long long>(left.count(), 0)) + 1;
      // A socket with room that the session still cannot write to would wake this at once, again
      // and again: then only the time wakes it.
      if (waitForRead || out.emptyTurns > 2)
        WaitForRoom(kNoSocket, std::min(kRetryMs, leftMs));
      else
        WaitForRoom(socket, leftMs);
      return 0;
    }
    if (Clock::now() >= sliceEnd) {
      WaitForRoom(kNoSocket, 0);  // the next turn, after the window's other events
      return 0;
    }
  }
  return 0;
}

void WaitForRoom(Socket socket, int timeoutMs) {
  out.notice = NotifyWritable(socket, timeoutMs, [] { Pump(); });
  if (out.notice) return;
  // Without a notice nothing would ever finish the send.
  DebugTrace("SendData: no writable notice, error %i\r\n", SocketLastError());
  std::lock_guard<std::mutex> hold(connLock);
  if (appState.connSerial == out.connection && appState.connSocket != kNoSocket && FirstBlockCut())
    ShutDownAfterCut();
  DropAll();
}

}  // namespace

bool RefuseOversizedMessage(size_t length) {
  if (length <= kMaxMessageSize) return false;
  DebugTrace("SendData: a message of %llu bytes is too large, at most %llu go\r\n",
             static_cast<unsigned long long>(length), static_cast<unsigned long long>(kMaxMessageSize));
  ShowErrorBox("Message too large to send!");
  return true;
}

namespace {

// What every send checks before it takes its block: 0 to go on, -1 when the block is refused
// (reported) or there is no connection to send it to (silently).
int CheckSendable(size_t length) {
  if (appState.hConnectThread == kNoThread) {
    ShowErrorBox("Connection not open!");
    return -1;
  }
  if (RefuseOversizedMessage(length)) return -1;
  std::lock_guard<std::mutex> hold(connLock);
  // A run without a connection (a server still waiting, a failed set-up) sends nothing.
  return appState.connSocket == kNoSocket ? -1 : 0;
}

int Enqueue(Block block) {
  {
    std::lock_guard<std::mutex> hold(connLock);
    if (appState.connSocket == kNoSocket) return -1;
    if (!out.blocks.empty() && out.connection != appState.connSerial) DropAll();  // for a gone connection
    // Behind a send in progress, the block waits its turn: messages stay whole and in order.
    const bool queued = !out.blocks.empty();
    out.blocks.push_back(std::move(block));
    if (queued) return 0;
    out.connection = appState.connSerial;
    out.moved = Clock::now();
    out.emptyTurns = 0;
    BeginFirstBlock();
  }
  return Pump();
}

}  // namespace

int SendData(const char* data, size_t length) {
  if (CheckSendable(length) != 0) return -1;
  if (length == 0) return 0;
  Block block;
  block.bytes.reset(static_cast<char*>(std::malloc(length)));
  if (!block.bytes) {
    DebugTrace("Memory fail\r\n");
    ShowErrorBox("MEMORY FAIL");
    return -1;
  }
  std::memcpy(block.bytes.get(), data, length);
  block.size = length;
  return Enqueue(std::move(block));
}

int SendDataTaking(char* data, size_t length) {
  Block block;
  block.bytes.reset(data);
  block.size = length;
  if (CheckSendable(length) != 0) return -1;
  if (length == 0) return 0;
  return Enqueue(std::move(block));
}

void EndSends() {
  if (out.blocks.empty()) return;
  std::lock_guard<std::mutex> hold(connLock);
  if (appState.connSerial == out.connection && appState.connSocket != kNoSocket && FirstBlockCut())
    ShutDownAfterCut();
  DropAll();
}

bool SendInProgress() { return !out.blocks.empty(); }
