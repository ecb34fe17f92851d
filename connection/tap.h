// tap.h -- the one seam through which a front end learns of everything the connection exchanged:
// every message sent, every message handed on, every connection made. Empty by default.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>

#include "platform/socket.h"
#include "platform/thread.h"

enum class TapKind {
  Connected,  // a connection is ready for use: peer, and ssl for a TLS one
  Sent,       // a block went out whole: data and length, its zero byte included
  Received,   // a message is handed on: data and length, without its zero byte
};

struct TapEvent {
  TapKind kind;
  const char* data;  // Sent, Received: valid only during the call
  size_t length;
  Endpoint peer;     // Connected: the far end of the new connection
  SSL* ssl;          // Connected: the TLS session, or null; valid only during the call
};

// Called on the thread that sends (the window thread) or receives (the worker), with connLock
// held: it must not block, wait for the window thread, or call back into the connection.
using MessageTap = void (*)(const TapEvent& event);

// Sets the tap; null removes it. Set it before the connection starts.
void SetMessageTap(MessageTap tap);

// A front end that writes out what the tap hands over may fall behind a device that sends
// without pause. Its room wait, called by the worker between receive passes with connLock
// released, returns once the front end has caught up enough, or when stop is set; meanwhile the
// worker reads nothing and TCP holds the device back. Null (the default): no wait.
using TapRoomWait = void (*)(EventHandle stop);
void SetTapRoomWait(TapRoomWait wait);
// The worker's call of the room wait, if one is set. connLock not held.
void TapWaitForRoom(EventHandle stop);

// Call the tap, if one is set, for a message sent or handed on, and for a new connection to
// peer (its TLS session or null). connLock held.
void TapMessage(TapKind kind, const char* data, size_t length);
void TapConnected(const Endpoint& peer, SSL* ssl);
