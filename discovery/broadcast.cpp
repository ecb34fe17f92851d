// broadcast.cpp -- OpenBroadcast, CloseBroadcast, CheckBroadcast and the device list.
#include "discovery/broadcast.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <iterator>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "app/app_state.h"
#include "app/diag.h"
#include "app/main_window.h"
#include "platform/socket.h"

namespace {

constexpr size_t kDatagramBuffer = 2048;  // a datagram takes at most 2047: its zero always fits
constexpr int kBroadcastPortTextSize = 256;
// Room for bursts of announcements while the window thread is busy: a small datagram costs the
// kernel about a kilobyte of buffer, so this holds several thousand.
constexpr int kReceiveBuffer = 8 << 20;
// How long one notice goes on reading datagrams that wait: long enough that a burst is taken in
// a few turns of the event loop, short enough that the window never misses a frame for it.
constexpr std::chrono::milliseconds kBatchSlice(4);

struct Column {
  const char* title;
  int width;
};
constexpr Column kColumns[] = {{"IP", 120}, {"FR", 80}, {"SN", 80}, {"VERSION", 100}};

void ReportBroadcast(const char* format, ...) __attribute__((format(printf, 1, 2)));
void ReportBroadcast(const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  ShowErrorBox(text);
}

void CloseSocket() {
  UnwatchSocket(appState.bcastSocket);
  SocketClose(appState.bcastSocket);
  appState.bcastSocket = kNoSocket;
}

// A text of the datagram from at up to the next zero byte or its end.
std::string TextAt(const char* data, size_t n, size_t at) {
  size_t end = at;
  while (end < n && data[end] != '\0') ++end;
  return std::string(data + at, end - at);
}

}  // namespace

Announcement SplitAnnouncement(const char* data, size_t n) {
  Announcement a;
  a.fr = TextAt(data, n, 0);
  if (a.fr.size() < n) {
    a.sn = TextAt(data, n, a.fr.size() + 1);
    if (a.fr.size() + 1 + a.sn.size() < n) a.version = TextAt(data, n, a.fr.size() + 1 + a.sn.size() + 1);
  }
  return a;
}

void OpenBroadcast() {
  if (appState.bcastSocket != kNoSocket) {
    ShowErrorBox("Connection already open!");
    return;
  }
  appState.bcastSocket = SocketOpenUdp();
  if (appState.bcastSocket == kNoSocket) {
    ReportBroadcast("SOCKET UDP init fail %i.", SocketLastError());
    return;
  }
  char portText[kBroadcastPortTextSize];
  GetControlText(IDC_BC_PORT, portText, sizeof portText);
  const long number = std::strtol(portText, nullptr, 10);
  appState.bcastAddr = {0, static_cast<uint16_t>(number)};  // every local address
  if (SocketBind(appState.bcastSocket, appState.bcastAddr) != 0) {
    const int error = SocketLastError();
    SocketClose(appState.bcastSocket);
    appState.bcastSocket = kNoSocket;
    ReportBroadcast("SOCKET bind (%u) fail %i.", static_cast<unsigned>(number), error);
    return;
  }
  // Without the larger buffer the listener works as well; a burst may lose more datagrams.
  if (SocketSetReceiveBuffer(appState.bcastSocket, kReceiveBuffer) != 0)
    DebugTrace("SOCKET UDP setsockopt fail %i.\r\n", SocketLastError());
  if (!WatchSocket(appState.hMainWnd, appState.bcastSocket, WM_BROADCAST_READY)) {
    const int error = SocketLastError();
    SocketClose(appState.bcastSocket);
    appState.bcastSocket = kNoSocket;
    ReportBroadcast("WSAAsyncSelect fail %i.", error);
    return;
  }
  ShowControl(IDC_BC_STOP, true);
  ShowControl(IDC_BC_START, false);
}

void CloseBroadcast() {
  if (appState.bcastSocket == kNoSocket) {
    ShowErrorBox("Connection already close!");
    return;
  }
  CloseSocket();
  ShowControl(IDC_BC_STOP, false);
  ShowControl(IDC_BC_START, true);
  ListDeleteAllItems(IDC_DEVICE_LIST);
  appState.listedDevices.clear();
}

int32_t BroadcastBytesPending() {
  if (appState.bcastSocket == kNoSocket) return -1;
  int count = 0;
  if (SocketBytesWaiting(appState.bcastSocket, &count) != 0) {
    const int error = SocketLastError();
    ReportBroadcast("ioctlsocket failed with error %i.", error);
    DebugTrace("ioctlsocket UDP failed with error %i.\r\n", error);
    return -1;
  }
  return count;
}

void CheckBroadcast() {
  // Every datagram that waits is read, for a short slice; the sender box and the new rows are
  // then shown once for the whole batch, which is what makes a burst cheap: the box ends with
  // the last sender and the rows stand newest first, as when each datagram had its own notice.
  const auto until = std::chrono::steady_clock::now() + kBatchSlice;
  std::string lastSender;
  std::vector<std::vector<std::string>> fresh;  // new senders' rows, oldest first
  for (;;) {
    const int32_t count = BroadcastBytesPending();
    if (count <= 0) {
      // A datagram of zero bytes also reads as nothing waiting: take it off, or the socket
      // would stay readable and notify without end. Only an empty one at the head is taken; a
      // datagram behind it waits for the next notice.
      if (count == 0) SocketDropEmptyDatagram(appState.bcastSocket);
      break;
    }
    DebugTrace("CheckBroadcast return %i \r\n", count);
    char buffer[kDatagramBuffer];
    Endpoint sender;
    // The datagram's real length comes back, so one longer than the buffer is not listed cut.
    const long n = SocketReceiveFrom(appState.bcastSocket, buffer, kDatagramBuffer - 1, &sender);
    if (n < 0) {
      DebugTrace("recvfrom fail %i\r\n", SocketLastError());
      break;
    }
    if (n > static_cast<long>(kDatagramBuffer - 1)) {
      DebugTrace("recvfrom fail %i\r\n", SocketErrorMessageSize());  // taken off: read on
    } else {
      DebugTrace("recvfrom return %i\r\n", static_cast<int>(n));
      if (n > 0) {
        buffer[n] = '\0';
        lastSender = FormatAddress(sender.address);
        if (appState.listedDevices.insert(lastSender).second) {
          Announcement a = SplitAnnouncement(buffer, static_cast<size_t>(n));
          fresh.push_back({lastSender, std::move(a.fr), std::move(a.sn), std::move(a.version)});
        }
      }
    }
    if (std::chrono::steady_clock::now() >= until) break;
  }
  if (!lastSender.empty()) SetControlText(IDC_BC_SENDER, lastSender.c_str());
  if (!fresh.empty()) {
    std::reverse(fresh.begin(), fresh.end());  // the newest at the top
    ListInsertRows(IDC_DEVICE_LIST, 0, fresh);
  }
}

void AddDeviceRow(const char* address, const char* fr, const char* sn, const char* version) {
  // The index beside the list answers "listed already?" without looking through the rows.
  if (!appState.listedDevices.insert(address).second) return;
  ListInsertRows(IDC_DEVICE_LIST, 0, {{address, fr, sn, version}});
}

void InitDeviceList() {
  const uint32_t styles = LVS_EX_GRIDLINES | LVS_EX_FULLROWSELECT | LVS_EX_DOUBLEBUFFER;
  ListSetExtendedStyle(IDC_DEVICE_LIST, styles, styles);
  for (int i = 0; i < static_cast<int>(std::size(kColumns)); ++i)
    ListInsertColumn(IDC_DEVICE_LIST, i, kColumns[i].title, kColumns[i].width);
}
