// worker.cpp -- OpenConnect, CloseConnect and ConnectThreadProc: set-up as client or server, the
// accept and receive passes, and the stop.
#include "connection/worker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/app_state.h"
#include "app/diag.h"
#include "connection/framing.h"
#include "connection/tls.h"

namespace {

constexpr int kPassWaitMs = 200;
constexpr int kWorkerNice = 10;
constexpr const char* kProc = "ConnectThreadProc";

// The dotted form of an address in network byte order.
std::string Dotted(in_addr address) {
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

// A set-up failure: formatted into errorText, shown in a box, and traced once the box is closed.
void ReportSetupFailure(const char* format, ...) __attribute__((format(printf, 1, 2)));
void ReportSetupFailure(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vsnprintf(appState.errorText, kErrorTextSize, format, args);
  va_end(args);
  std::string text = appState.errorText;
  ShowErrorBox(text.c_str(), [text] { DebugTrace("%s\r\n", text.c_str()); });
}

void CloseConnected(int socket) {
  shutdown(socket, SHUT_RDWR);
  close(socket);
}

int SetNonBlocking(int socket) {
  int flags = fcntl(socket, F_GETFL);
  return flags < 0 ? -1 : fcntl(socket, F_SETFL, flags | O_NONBLOCK);
}

// Connects without holding the lock, waiting on the socket and the stop event together.
// Returns 0 when connected, -1 when the stop event came first, else the error code.
int ConnectUntilStopped(int socket, const sockaddr_in& peer, int stopEvent) {
  if (SetNonBlocking(socket) < 0) return errno;
  if (connect(socket, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0) return 0;
  if (errno != EINPROGRESS) return errno;
  pollfd waits[2] = {{socket, POLLOUT, 0}, {stopEvent, POLLIN, 0}};
  for (;;) {
    int n = poll(waits, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (waits[1].revents) return -1;
    if (waits[0].revents) break;
  }
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) < 0) return errno;
  return error;
}

void SetupClient(std::unique_lock<std::mutex>& hold, uint32_t portValue, int stopEvent) {
  appState.peerAddr.sin_addr.s_addr = htonl(appState.ipAddress);
  const std::string address = Dotted(appState.peerAddr.sin_addr);
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (s < 0) {
    ReportSetupFailure("CLIENT: SOCKET init fail %i.", errno);
    return;
  }
  DebugTrace("CLIENT: start SOCKET connect (%s:%u)\r\n", address.c_str(), portValue);
  // The connect may take minutes; it runs on a socket nobody else can see yet, without the lock.
  const sockaddr_in peer = appState.peerAddr;
  hold.unlock();
  int error = ConnectUntilStopped(s, peer, stopEvent);
  hold.lock();
  if (error == -1) {
    CloseConnected(s);  // cut short by Stop: no message
    return;
  }
  if (error != 0) {
    ReportSetupFailure("CLIENT: SOCKET connect (%s:%u) fail %i.", address.c_str(), portValue, error);
    CloseConnected(s);
    return;
  }
  DebugTrace("CLIENT: SOCKET connect (%s:%u) OK\r\n", address.c_str(), portValue);
  int on = 1;
  setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  // The TLS set-up publishes its session; the socket follows in the same hold of the lock.
  if (InitSsl(s, hold, stopEvent) != 0) {
    CloseConnected(s);
    return;
  }
  appState.connSocket = s;
  appState.rxLength = 0;
  appState.rxDiscarding = false;
}

void SetupServer(uint32_t portValue) {
  appState.peerAddr.sin_addr.s_addr = htonl(INADDR_ANY);
  const std::string address = Dotted(appState.peerAddr.sin_addr);
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (s < 0) {
    ReportSetupFailure("SERVER: SOCKET init fail %i.", errno);
    return;
  }
  int result = SetNonBlocking(s);
  if (result != 0) {
    ReportSetupFailure("SERVER: SOCKET ioctlsocket fail %i,%i.", result, errno);
    close(s);
    return;
  }
  int on = 1;
  if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    ReportSetupFailure("SERVER: SOCKET setsockopt fail %i.", errno);
    close(s);
    return;
  }
  if (bind(s, reinterpret_cast<const sockaddr*>(&appState.peerAddr), sizeof appState.peerAddr) != 0) {
    ReportSetupFailure("SERVER: SOCKET bind (%s:%u) fail %i.", address.c_str(), portValue, errno);
    close(s);
    return;
  }
  DebugTrace("SERVER: SOCKET bind (%s:%u) OK\r\n", address.c_str(), portValue);
  appState.listenSocket = s;
  appState.rxLength = 0;
  appState.rxDiscarding = false;
}

// The set-up of a run: reads the Server box, the port and the address, then connects or binds.
void Setup(int stopEvent) {
  std::unique_lock<std::mutex> hold(connLock);
  appState.serverMode = GetCheckState(IDC_SERVER) == 1 ? 1 : 0;
  ShowControl(IDC_START, false);
  DebugTrace("Start %s\r\n", kProc);
  GetControlText(IDC_PORT, appState.portText, kPortTextReadSize);
  appState.ipAddress = GetIpAddress(IDC_IP_ADDRESS);
  // Blanks and a sign are accepted; the messages show the number, the socket its low 16 bits.
  const uint32_t portValue = static_cast<uint32_t>(std::strtol(appState.portText, nullptr, 10));
  appState.peerAddr = {};
  appState.peerAddr.sin_family = AF_INET;
  appState.peerAddr.sin_port = htons(static_cast<uint16_t>(portValue));
  if (appState.serverMode)
    SetupServer(portValue);
  else
    SetupClient(hold, portValue, stopEvent);
  const int own = appState.serverMode ? appState.listenSocket : appState.connSocket;
  ShowControl(IDC_STOP, own != -1);
  ShowControl(IDC_START, own == -1);
}

// The accept step of a server pass: a newly arrived device replaces the current connection.
// Returns true when a new connection was taken.
bool AcceptStep(int stopEvent) {
  std::unique_lock<std::mutex> hold(connLock);
  if (listen(appState.listenSocket, 1) != 0) return false;
  int s = accept4(appState.listenSocket, nullptr, nullptr, SOCK_CLOEXEC);
  if (s < 0) return false;
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  if (getpeername(s, reinterpret_cast<sockaddr*>(&peer), &length) == 0)
    DebugTrace("SERVER: detect new connection %s:%u\r\n", Dotted(peer.sin_addr).c_str(),
               static_cast<unsigned>(ntohs(peer.sin_port)));
  else
    DebugTrace("SERVER: detect new connection\r\n");
  // Non-blocking, so that a send can give up after its time limit and a handshake can stop.
  SetNonBlocking(s);
  if (appState.connSocket != -1) {
    if (appState.ssl) SSL_shutdown(appState.ssl);
    CloseConnected(appState.connSocket);
    appState.connSocket = -1;
  }
  // A replacing connection starts clean: nothing of the old one stays in front of its bytes.
  appState.rxLength = 0;
  appState.rxDiscarding = false;
  if (InitSsl(s, hold, stopEvent) != 0) {
    CloseConnected(s);  // the server goes on listening
    return false;
  }
  appState.connSocket = s;
  return true;
}

// True when the device has closed the connection or it broke: a read would find its end.
bool PeerHasClosed(int socket) {
  int count = 0;
  if (ioctl(socket, FIONREAD, &count) == 0 && count > 0) return false;
  char byte;
  ssize_t n = recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

void StopSequence() {
  DebugTrace("ConnectClose event set\r\n");
  std::lock_guard<std::mutex> hold(connLock);
  if (appState.connSocket != -1) {
    if (appState.ssl) SSL_shutdown(appState.ssl);
    CloseConnected(appState.connSocket);
    appState.connSocket = -1;
  }
  if (appState.listenSocket != -1) {
    close(appState.listenSocket);
    appState.listenSocket = -1;
  }
}

}  // namespace

void ConnectThreadProc() {
  // Under a flood the window thread keeps its share of the processor: this thread yields to it.
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kWorkerNice);
  const int stopEvent = appState.hConnectClose;
  Setup(stopEvent);
  bool peerClosed = false;  // the current connection's end was seen and traced
  for (;;) {
    // Only this thread writes the sockets, so it reads them here without the lock.
    const bool server = appState.serverMode != 0;
    if ((server ? appState.listenSocket : appState.connSocket) == -1) return;
    if (server && AcceptStep(stopEvent)) peerClosed = false;
    {
      std::lock_guard<std::mutex> hold(connLock);
      if (appState.connSocket != -1) ReceiveData();
    }
    // Wait for Stop, for data, or for a device knocking; at most one pass interval.
    pollfd waits[3];
    nfds_t count = 0;
    waits[count++] = {stopEvent, POLLIN, 0};
    const int conn = appState.connSocket;
    if (conn != -1 && !peerClosed) waits[count++] = {conn, POLLIN, 0};
    if (server) waits[count++] = {appState.listenSocket, POLLIN, 0};
    int n = poll(waits, count, kPassWaitMs);
    if (n > 0 && waits[0].revents) {
      StopSequence();
      continue;
    }
    if (n > 0 && count > 1 && waits[1].fd == conn && waits[1].revents && PeerHasClosed(conn)) {
      peerClosed = true;
      DebugTrace("%s: the device closed the connection\r\n", kProc);
    }
  }
}

void OpenConnect() {
  if (appState.hConnectThread != kNoThread) {
    int result = ThreadWait(appState.hConnectThread, 0);
    DebugTrace("%s: WaitForSingleObject %i\r\n", "OpenConnect", result);
    if (result == kWaitTimeout) {
      ShowErrorBox("Connection already open!");
      return;
    }
    // The earlier run ended by itself: release its handles.
    ThreadClose(appState.hConnectThread);
    EventClose(appState.hConnectClose);
    appState.hConnectThread = kNoThread;
    appState.hConnectClose = -1;
  }
  appState.hConnectClose = EventCreate();
  if (appState.hConnectClose < 0) {
    DebugTrace("%s: CreateEvent fail %i\r\n", "OpenConnect", errno);
    return;
  }
  appState.errorText[0] = '\0';
  appState.hConnectThread = ThreadStart(ConnectThreadProc);
  if (appState.hConnectThread == kNoThread) {
    DebugTrace("%s: CreateThread fail\r\n", "OpenConnect");
    EventClose(appState.hConnectClose);
    appState.hConnectClose = -1;
  }
}

void CloseConnect() {
  if (appState.hConnectThread == kNoThread) {
    ShowErrorBox("Connection already close!");
    return;
  }
  EventSet(appState.hConnectClose);
  ThreadWait(appState.hConnectThread, kWaitInfinite);
  ThreadClose(appState.hConnectThread);
  EventClose(appState.hConnectClose);
  appState.hConnectThread = kNoThread;
  appState.hConnectClose = -1;
  ShowControl(IDC_STOP, false);
  ShowControl(IDC_START, true);
}
