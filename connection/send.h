// send.h -- writing whole messages to the device connection, in order, without holding up the
// window or the receive side.
#pragma once

#include <climits>
#include <cstddef>

// A send fails when its socket has taken no byte for this long. A send that keeps moving goes on
// until its block is out, however long that takes.
constexpr int kSendTimeLimitMs = 5000;

// The longest message the console sends, its zero byte included. Mini-XML counts a document's
// text in int, so no request it parsed and wrote out can be longer.
constexpr size_t kMaxMessageSize = INT_MAX;

// Sends the block whole to the current connection, behind any block still going out. What the
// socket takes at once is written now; the rest goes out from the window thread's event loop as
// the socket makes room, so the window keeps answering and the worker keeps reading. Returns 0
// when the block went out or is going out, -1 when it was refused, found no connection, or
// failed at once; reports its failures itself, the ones that come later from the event loop.
// Window thread; holds connLock for each write call, never across a wait for room.
int SendData(const char* data, size_t length);

// SendData for a block taken with malloc, which the send takes over and frees once it is out,
// dropped or refused: a long message goes out without a copy. Window thread.
int SendDataTaking(char* data, size_t length);

// A message longer than kMaxMessageSize: traces it, shows "Message too large to send!" and
// returns true. Window thread.
bool RefuseOversizedMessage(size_t length);

// Ends the send in progress and drops the blocks queued behind it, each traced with how much of
// it went out; a message cut in the middle shuts the connection down. Stop and the closing of
// the window call it before the worker stops. Window thread.
void EndSends();

// True while a block is going out or waits to. Window thread.
bool SendInProgress();
