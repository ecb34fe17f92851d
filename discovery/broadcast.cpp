// broadcast.cpp -- OpenBroadcast, CloseBroadcast, CheckBroadcast and the device list.
#include "discovery/broadcast.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <iterator>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/app_state.h"
#include "app/diag.h"
#include "app/main_window.h"

namespace {

constexpr size_t kDatagramBuffer = 2048;  // a datagram takes at most 2047: its zero always fits
constexpr int kBroadcastPortTextSize = 256;
// Room for bursts of announcements while the window thread is busy: a small datagram costs the
// kernel about a kilobyte of buffer, so this holds several thousand.
constexpr int kReceiveBuffer = 8 << 20;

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
  close(appState.bcastSocket);
  appState.bcastSocket = -1;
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
  if (appState.bcastSocket != -1) {
    ShowErrorBox("Connection already open!");
    return;
  }
  appState.bcastSocket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (appState.bcastSocket < 0) {
    ReportBroadcast("SOCKET UDP init fail %i.", errno);
    appState.bcastSocket = -1;
    return;
  }
  char portText[kBroadcastPortTextSize];
  GetControlText(IDC_BC_PORT, portText, sizeof portText);
  const long number = std::strtol(portText, nullptr, 10);
  appState.bcastAddr = {};
  appState.bcastAddr.sin_family = AF_INET;
  appState.bcastAddr.sin_port = htons(static_cast<uint16_t>(number));
  appState.bcastAddr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(appState.bcastSocket, reinterpret_cast<sockaddr*>(&appState.bcastAddr), sizeof appState.bcastAddr) != 0) {
    const int error = errno;
    close(appState.bcastSocket);
    appState.bcastSocket = -1;
    ReportBroadcast("SOCKET bind (%u) fail %i.", static_cast<unsigned>(number), error);
    return;
  }
  // As much buffer as the system grants, beyond its usual cap where allowed.
  if (setsockopt(appState.bcastSocket, SOL_SOCKET, SO_RCVBUFFORCE, &kReceiveBuffer, sizeof kReceiveBuffer) != 0)
    setsockopt(appState.bcastSocket, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
  if (!WatchSocket(appState.hMainWnd, appState.bcastSocket, WM_BROADCAST_READY)) {
    const int error = errno;
    close(appState.bcastSocket);
    appState.bcastSocket = -1;
    ReportBroadcast("WSAAsyncSelect fail %i.", error);
    return;
  }
  ShowControl(IDC_BC_STOP, true);
  ShowControl(IDC_BC_START, false);
}

void CloseBroadcast() {
  if (appState.bcastSocket == -1) {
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
  if (appState.bcastSocket == -1) return -1;
  int count = 0;
  if (ioctl(appState.bcastSocket, FIONREAD, &count) != 0) {
    const int error = errno;
    ReportBroadcast("ioctlsocket failed with error %i.", error);
    DebugTrace("ioctlsocket UDP failed with error %i.\r\n", error);
    return -1;
  }
  return count;
}

void CheckBroadcast() {
  const int32_t count = BroadcastBytesPending();
  if (count <= 0) {
    // A datagram of zero bytes also reads as nothing waiting: take it off, or the socket would
    // stay readable and notify without end. Only an empty one at the head is taken; a datagram
    // that arrived since the count stays for its own notice.
    char none;
    if (count == 0 && recv(appState.bcastSocket, &none, 1, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT) == 0)
      recv(appState.bcastSocket, &none, 1, MSG_DONTWAIT);
    return;
  }
  DebugTrace("CheckBroadcast return %i \r\n", count);
  char buffer[kDatagramBuffer];
  sockaddr_in sender{};
  socklen_t length = sizeof sender;
  // MSG_TRUNC gives the datagram's real length, so one longer than the buffer is not listed cut.
  ssize_t n = recvfrom(appState.bcastSocket, buffer, kDatagramBuffer - 1, MSG_TRUNC,
                       reinterpret_cast<sockaddr*>(&sender), &length);
  if (n < 0 || n > static_cast<ssize_t>(kDatagramBuffer - 1)) {
    DebugTrace("recvfrom fail %i\r\n", n < 0 ? errno : EMSGSIZE);
    return;
  }
  DebugTrace("recvfrom return %i\r\n", static_cast<int>(n));
  if (n == 0) return;
  buffer[n] = '\0';
  char address[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &sender.sin_addr, address, sizeof address);
  SetControlText(IDC_BC_SENDER, address);
  const Announcement a = SplitAnnouncement(buffer, static_cast<size_t>(n));
  AddDeviceRow(address, a.fr.c_str(), a.sn.c_str(), a.version.c_str());
}

void AddDeviceRow(const char* address, const char* fr, const char* sn, const char* version) {
  // The index beside the list answers "listed already?" at the same cost however long it is.
  if (!appState.listedDevices.insert(address).second) return;
  const int row = ListInsertItem(IDC_DEVICE_LIST, 0, address);
  ListSetItemText(IDC_DEVICE_LIST, row, 1, fr);
  ListSetItemText(IDC_DEVICE_LIST, row, 2, sn);
  ListSetItemText(IDC_DEVICE_LIST, row, 3, version);
}

void InitDeviceList() {
  const uint32_t styles = LVS_EX_GRIDLINES | LVS_EX_FULLROWSELECT | LVS_EX_DOUBLEBUFFER;
  ListSetExtendedStyle(IDC_DEVICE_LIST, styles, styles);
  for (int i = 0; i < static_cast<int>(std::size(kColumns)); ++i)
    ListInsertColumn(IDC_DEVICE_LIST, i, kColumns[i].title, kColumns[i].width);
}
