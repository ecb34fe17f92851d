// broadcast.h -- the UDP broadcast listener and the list of devices that announce themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The broadcast Start button: binds the UDP socket to the port in IDC_BC_PORT. Window thread.
void OpenBroadcast();
// The broadcast Stop button, and the closing of the window: closes the socket and empties the
// list. Window thread.
void CloseBroadcast();
// One notification that the socket has data: reads the datagrams that wait, for a short slice,
// and lists their senders. Window thread.
void CheckBroadcast();
// Bytes waiting on the broadcast socket, or -1 when it is closed or the query fails.
int32_t BroadcastBytesPending();
// Lists a sender once, at the top, with the texts of its first announcement.
void AddDeviceRow(const char* address, const char* fr, const char* sn, const char* version);
// Gives the device list its styles and columns. Once, at the window's start.
void InitDeviceList();

// The three texts of an announcement of n bytes (n <= 2047, data[n] readable).
struct Announcement {
  std::string fr, sn, version;
};
Announcement SplitAnnouncement(const char* data, size_t n);
