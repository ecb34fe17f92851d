// send.h -- writing one block to the device connection.
#pragma once

// Time a block may take to be written whole before the send counts as failed.
constexpr int kSendTimeLimitMs = 5000;

// Writes the block whole to the current connection. Returns 0 when it was written, -1
// otherwise; reports its own failures. Window thread; takes connLock for the write.
int SendData(const char* data, int length);
