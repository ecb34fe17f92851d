// framing.h -- the wire format's receiving end: the receive buffer and its cut into messages.
//
// Each message is the UTF-8 text of one XML document followed by exactly one zero byte; messages
// follow each other with nothing between them. The receiver holds at most 65576 bytes.
#pragma once

#include <cstdint>

// The worker's receive step: takes what has arrived on the connection into the receive buffer
// and hands every complete message to the tap and to LoadResponse, in order; ShowLastResponse
// then runs once for the read, so the pane shows the newest of the messages it brought. Worker
// thread, connLock held, connSocket valid and not ended. Never waits; its failures are traced,
// never shown in a box. A TLS session that fails for good ends the connection (connEnded). True
// when the pass took only a small piece of a message: the device writes a few bytes at a time,
// and more are about to come.
bool ReceiveData();

// Reads what the current connection already holds before it is closed for a device that
// replaces it: a device that sends its document and makes way for the next one at once keeps its
// document. At most a bounded number of reads, so that a device that sends without pause cannot
// hold its replacement back. Worker thread, connLock held.
void ReceiveWhatWaits();

// Marks the current connection ended by the device and traces that, once per connection.
// Worker thread, connLock held.
void NoteDeviceClosed();

// Hands every complete message held in the receive buffer to the tap and to LoadResponse, then
// shows the newest that loaded (ShowLastResponse, once), and keeps what follows the last message
// at the buffer's front. A full buffer without a zero byte is an over-long message: it is
// dropped with the rest of it up to its zero byte. connLock held.
void CutMessages();

// The same cut, handing each complete message to the tap and then to handOn (nothing is shown).
void CutMessagesTo(void (*handOn)(const char* text));
