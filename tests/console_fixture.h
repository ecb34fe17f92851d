// console_fixture.h -- the main window for a suite: opened on a loopback address, and closed so
// that the next window starts clean.
#pragma once

#include "platform/qt/text_pane.h"

#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "app/app_state.h"
#include "app/main_window.h"
#include "connection/tls.h"
#include "connection/worker.h"
#include "discovery/broadcast.h"
#include "platform/qt/window_qt.h"
#include "test_support.h"

// Opens the main window with the peer address set to 127.0.0.1: the default peer is never
// contacted.
inline WindowHandle OpenConsole() {
  WindowHandle window = DialogCreate(kMainDialog, MainDlgProc);
  if (window) SetIpAddress(IDC_IP_ADDRESS, 0x7F000001);
  return window;
}

// Stops what runs, destroys the window, and releases what a new window would forget (the
// process would keep it to its end).
inline void CloseConsole(WindowHandle window) {
  {
    TraceCapture quietTrace;
    BoxCapture quietBoxes;
    if (appState.hConnectThread != kNoThread) CloseConnect();
    if (appState.bcastSocket != -1) CloseBroadcast();
  }
  DialogDestroy(window);
  std::lock_guard<std::mutex> hold(connLock);
  if (appState.lastResponse) mxmlDelete(appState.lastResponse);
  ReleaseSslSession();
  if (appState.peerCert) X509_free(appState.peerCert);
  appState.lastResponse = nullptr;
  appState.peerCert = nullptr;
  for (char** path : {&appState.keyPath, &appState.certPath, &appState.caPath}) {
    std::free(*path);
    *path = nullptr;
  }
  for (char*& path : appState.requestPath) {
    std::free(path);
    path = nullptr;
  }
}

// Presses Start for a run to 127.0.0.1:port as client or server.
inline void PressStart(WindowHandle window, uint16_t port, bool server) {
  SetIpAddress(IDC_IP_ADDRESS, 0x7F000001);
  SetControlText(IDC_PORT, std::to_string(port).c_str());
  SetCheckState(IDC_SERVER, server ? 1 : 0);
  MainDlgProc(window, WM_COMMAND, IDC_START, 0);
}

// A server run shows Stop once its socket is bound; the socket listens from the worker's first
// pass on, a moment later, and a device that knocks before then is refused.
inline bool ServerListens() {
  std::lock_guard<std::mutex> hold(connLock);
  int listening = 0;
  socklen_t length = sizeof listening;
  return appState.listenSocket != kNoSocket &&
         getsockopt(static_cast<int>(appState.listenSocket), SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 &&
         listening != 0;
}

// The index of the protocol item with the given data, or -1.
inline int ProtocolItem(intptr_t data) {
  for (int i = 0; i < ComboGetCount(IDC_SSL_METHOD); ++i)
    if (ComboGetItemData(IDC_SSL_METHOD, i) == data) return i;
  return -1;
}

// The same over TLS, with the protocol item of the given data (-1: none selected).
inline void PressStartTls(WindowHandle window, uint16_t port, bool server, intptr_t protocol) {
  SetCheckState(IDC_USE_SSL, 1);
  ComboSetCurSel(IDC_SSL_METHOD, ProtocolItem(protocol));
  PressStart(window, port, server);
}

// Stop shown and Start hidden: a run holds its socket.
inline bool IsRunning() { return IsControlShown(IDC_STOP) && !IsControlShown(IDC_START); }

// What the response pane shows.
inline std::string PaneText() {
  return qobject_cast<TextPane*>(ControlWidget(IDC_RESPONSE))->toPlainText().toStdString();
}

// Replaces a credential path as SelectSslFile does; an empty path clears it.
inline void SetCredentialPath(char*& field, const std::string& path) {
  std::lock_guard<std::mutex> hold(connLock);
  std::free(field);
  field = path.empty() ? nullptr : strdup(path.c_str());
}
