// worker.cpp -- OpenConnect, CloseConnect and ConnectThreadProc: set-up as client or server, the
// accept and receive passes, and the stop.
#include "connection/worker.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/app_state.h"
#include "app/diag.h"
#include "connection/framing.h"
#include "connection/send.h"
#include "connection/tap.h"
#include "connection/tls.h"
#include "platform/socket.h"

namespace {

constexpr int kPassWaitMs = 200;
// A device that writes a few bytes at a time would wake the worker for every write, and each
// pass costs far more than its bytes. Pausing this long after such a piece lets the next pass
// take what came meanwhile; the last byte of a message waits at most as long.
constexpr int kTricklePauseUs = 100;
constexpr const char* kProc = "ConnectThreadProc";

// Formats a failure into text (kErrorTextSize bytes), shows it in a box and traces it once the
// box is closed.
void Report(char* text, const char* format, va_list args) __attribute__((format(printf, 2, 0)));
void Report(char* text, const char* format, va_list args) {
  std::vsnprintf(text, kErrorTextSize, format, args);
  const std::string shown = text;
  ShowErrorBox(shown.c_str(), [shown] { DebugTrace("%s\r\n", shown.c_str()); });
}

// A set-up failure: its text stays in errorText.
void ReportSetupFailure(const char* format, ...) __attribute__((format(printf, 1, 2)));
void ReportSetupFailure(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Report(appState.errorText, format, args);
  va_end(args);
}

// A failure while the run goes on.
void ReportFailure(const char* format, ...) __attribute__((format(printf, 1, 2)));
void ReportFailure(const char* format, ...) {
  char text[kErrorTextSize];
  va_list args;
  va_start(args, format);
  Report(text, format, args);
  va_end(args);
}

void CloseConnected(Socket socket) {
  SocketShutdown(socket);
  SocketClose(socket);
}

void SetupClient(std::unique_lock<std::mutex>& hold, uint32_t portValue, EventHandle stopEvent) {
  appState.peerAddr.address = appState.ipAddress;
  const std::string address = FormatAddress(appState.peerAddr.address);
  Socket s = SocketOpenTcp();
  if (s == kNoSocket) {
    ReportSetupFailure("CLIENT: SOCKET init fail %i.", SocketLastError());
    return;
  }
  DebugTrace("CLIENT: start SOCKET connect (%s:%u)\r\n", address.c_str(), portValue);
  // The connect may take minutes; it runs on a socket nobody else can see yet, without the lock.
  const Endpoint peer = appState.peerAddr;
  hold.unlock();
  int error = SocketConnect(s, peer, stopEvent);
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
  // Without keep-alive the connection works as well; a dead peer is only found later.
  if (SocketSetKeepAlive(s) != 0) DebugTrace("CLIENT: SOCKET setsockopt fail %i.\r\n", SocketLastError());
  // The TLS set-up publishes its session; the socket follows in the same hold of the lock.
  if (InitSsl(s, hold, stopEvent) != 0) {
    CloseConnected(s);
    return;
  }
  appState.connSocket = s;
  ++appState.connSerial;
  appState.connEnded = false;
  appState.rxLength = 0;
  appState.rxDiscarding = false;
  appState.rxScanned = 0;
  TapConnected(peer, appState.ssl);
}

void SetupServer(uint32_t portValue) {
  appState.peerAddr.address = 0;  // every local address
  const std::string address = FormatAddress(appState.peerAddr.address);
  Socket s = SocketOpenTcp();
  if (s == kNoSocket) {
    ReportSetupFailure("SERVER: SOCKET init fail %i.", SocketLastError());
    return;
  }
  int result = SocketSetNonBlocking(s);
  if (result != 0) {
    ReportSetupFailure("SERVER: SOCKET ioctlsocket fail %i,%i.", result, SocketLastError());
    SocketClose(s);
    return;
  }
  if (SocketSetReuseAddress(s) != 0) {
    ReportSetupFailure("SERVER: SOCKET setsockopt fail %i.", SocketLastError());
    SocketClose(s);
    return;
  }
  if (SocketBind(s, appState.peerAddr) != 0) {
    ReportSetupFailure("SERVER: SOCKET bind (%s:%u) fail %i.", address.c_str(), portValue, SocketLastError());
    SocketClose(s);
    return;
  }
  DebugTrace("SERVER: SOCKET bind (%s:%u) OK\r\n", address.c_str(), portValue);
  appState.listenSocket = s;
  appState.rxLength = 0;
  appState.rxDiscarding = false;
  appState.rxScanned = 0;
}

// The set-up of a run: reads the Server box, the port and the address, then connects or binds.
void Setup(EventHandle stopEvent) {
  std::unique_lock<std::mutex> hold(connLock);
  appState.serverMode = GetCheckState(IDC_SERVER) == 1 ? 1 : 0;
  ShowControl(IDC_START, false);
  DebugTrace("Start %s\r\n", kProc);
  GetControlText(IDC_PORT, appState.portText, kPortTextReadSize);
  appState.ipAddress = GetIpAddress(IDC_IP_ADDRESS);
  // Blanks and a sign are accepted; the messages show the number, the socket its low 16 bits.
  const uint32_t portValue = static_cast<uint32_t>(std::strtol(appState.portText, nullptr, 10));
  appState.peerAddr = {0, static_cast<uint16_t>(portValue)};
  if (appState.serverMode)
    SetupServer(portValue);
  else
    SetupClient(hold, portValue, stopEvent);
  const Socket own = appState.serverMode ? appState.listenSocket : appState.connSocket;
  ShowControl(IDC_STOP, own != kNoSocket);
  ShowControl(IDC_START, own == kNoSocket);
}

// Closes the current connection, with a close_notify first when its TLS session still stands.
// connLock held.
void CloseCurrentConnection() {
  if (appState.connSocket == kNoSocket) return;
  if (appState.ssl && !appState.connEnded) SSL_shutdown(appState.ssl);
  CloseConnected(appState.connSocket);
  appState.connSocket = kNoSocket;
  ++appState.connSerial;
  appState.connEnded = false;
}

// The accept step of a server pass: a newly arrived device replaces the current connection.
void AcceptStep(EventHandle stopEvent) {
  std::unique_lock<std::mutex> hold(connLock);
  if (SocketListen(appState.listenSocket, 1) != 0) return;
  Endpoint peer;
  Socket s = SocketAccept(appState.listenSocket, &peer);
  if (s == kNoSocket) return;
  DebugTrace("SERVER: detect new connection %s:%u\r\n", FormatAddress(peer.address).c_str(),
             static_cast<unsigned>(peer.port));
  // Non-blocking, so that a send never waits for room and a handshake can stop: a device whose
  // socket cannot be made so is not taken, and the current one stays.
  const int result = SocketSetNonBlocking(s);
  if (result != 0) {
    ReportFailure("SERVER: SOCKET ioctlsocket fail %i,%i.", result, SocketLastError());
    CloseConnected(s);
    return;
  }
  ReceiveWhatWaits();
  CloseCurrentConnection();
  // A replacing connection starts clean: nothing of the old one stays in front of its bytes.
  appState.rxLength = 0;
  appState.rxDiscarding = false;
  appState.rxScanned = 0;
  if (InitSsl(s, hold, stopEvent) != 0) {
    CloseConnected(s);  // the server goes on listening
    return;
  }
  appState.connSocket = s;
  ++appState.connSerial;
  TapConnected(peer, appState.ssl);
}

void StopSequence() {
  DebugTrace("ConnectClose event set\r\n");
  std::lock_guard<std::mutex> hold(connLock);
  CloseCurrentConnection();
  if (appState.listenSocket != kNoSocket) {
    SocketClose(appState.listenSocket);
    appState.listenSocket = kNoSocket;
  }
}

}  // namespace

void ConnectThreadProc() {
  // The worker keeps the window thread's priority: under a device's flood the scheduler shares a
  // core fairly between the two, and a lower one would let any busy program on the machine (a
  // build, say) slow the reading of the device's documents to a crawl.
  const EventHandle stopEvent = appState.hConnectClose;
  Setup(stopEvent);
  for (;;) {
    // Only this thread writes the sockets, so it reads them here without the lock.
    const bool server = appState.serverMode != 0;
    if ((server ? appState.listenSocket : appState.connSocket) == kNoSocket) return;
    if (server) AcceptStep(stopEvent);
    bool live;  // a connection that is still read: an ended one is neither read nor waited on
    bool trickling = false;
    {
      std::lock_guard<std::mutex> hold(connLock);
      live = appState.connSocket != kNoSocket && !appState.connEnded;
      if (live) trickling = ReceiveData();
      live = live && !appState.connEnded;
    }
    // A front end behind with what the tap handed over is let catch up before the next read.
    if (live) TapWaitForRoom(stopEvent);
    // Stop during the pause is seen by the wait below at once.
    if (trickling) EventWaitBriefly(stopEvent, kTricklePauseUs);
    // Wait for Stop, for data, or for a device knocking; at most one pass interval.
    SocketWaitItem waits[2];
    int count = 0;
    const Socket conn = appState.connSocket;
    if (live) waits[count++] = {conn, true, false};
    if (server) waits[count++] = {appState.listenSocket, true, false};
    int n = SocketWait(waits, count, stopEvent, kPassWaitMs);
    if (n == kWaitStopped) {
      StopSequence();
      continue;
    }
    // A plain pass learns of the device's end from its own read; a TLS pass reads only when
    // bytes wait, so its end is looked for here.
    if (n > 0 && live && waits[0].ready && appState.ssl && SocketPeerClosed(conn)) {
      // A send may have shut the connection down meanwhile: that end is the console's own.
      std::lock_guard<std::mutex> hold(connLock);
      if (appState.connSocket == conn) NoteDeviceClosed();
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
    appState.hConnectClose = kNoEvent;
  }
  // A run that cannot start says so in a box as well: nothing else would show that Start did
  // nothing, and a front end waiting for the connection or a box would wait for ever.
  char text[kErrorTextSize];
  appState.hConnectClose = EventCreate();
  if (appState.hConnectClose == kNoEvent) {
    const int error = LastSystemError();
    DebugTrace("%s: CreateEvent fail %i\r\n", "OpenConnect", error);
    std::snprintf(text, sizeof text, "CreateEvent fail %i.", error);
    ShowErrorBox(text);
    return;
  }
  appState.errorText[0] = '\0';
  appState.hConnectThread = ThreadStart(ConnectThreadProc);
  if (appState.hConnectThread == kNoThread) {
    const int error = LastSystemError();
    DebugTrace("%s: CreateThread fail\r\n", "OpenConnect");
    EventClose(appState.hConnectClose);
    appState.hConnectClose = kNoEvent;
    std::snprintf(text, sizeof text, "CreateThread fail %i.", error);
    ShowErrorBox(text);
  }
}

void CloseConnect() {
  if (appState.hConnectThread == kNoThread) {
    ShowErrorBox("Connection already close!");
    return;
  }
  // A send going out ends first: the rest is dropped, a cut message shuts the connection down.
  EndSends();
  EventSet(appState.hConnectClose);
  ThreadWait(appState.hConnectThread, kWaitInfinite);
  ThreadClose(appState.hConnectThread);
  EventClose(appState.hConnectClose);
  appState.hConnectThread = kNoThread;
  appState.hConnectClose = kNoEvent;
  ShowControl(IDC_STOP, false);
  ShowControl(IDC_START, true);
}
