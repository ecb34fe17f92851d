// console_fixture.h -- the main window for a suite: opened on a loopback address, and closed so
// that the next window starts clean.
#pragma once

#include <QPlainTextEdit>

#include <cstdlib>
#include <cstring>
#include <string>

#include "app/app_state.h"
#include "app/main_window.h"
#include "connection/worker.h"
#include "discovery/broadcast.h"
#include "platform/window_qt.h"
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
  if (appState.ssl) SSL_free(appState.ssl);
  if (appState.sslCtx) SSL_CTX_free(appState.sslCtx);
  if (appState.peerCert) X509_free(appState.peerCert);
  appState.lastResponse = nullptr;
  appState.ssl = nullptr;
  appState.sslCtx = nullptr;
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

// What the response pane shows.
inline std::string PaneText() {
  return qobject_cast<QPlainTextEdit*>(ControlWidget(IDC_RESPONSE))->toPlainText().toStdString();
}

// Replaces a credential path as SelectSslFile does; an empty path clears it.
inline void SetCredentialPath(char*& field, const std::string& path) {
  std::lock_guard<std::mutex> hold(connLock);
  std::free(field);
  field = path.empty() ? nullptr : strdup(path.c_str());
}

// The index of the protocol item with the given data, or -1.
inline int ProtocolItem(intptr_t data) {
  for (int i = 0; i < ComboGetCount(IDC_SSL_METHOD); ++i)
    if (ComboGetItemData(IDC_SSL_METHOD, i) == data) return i;
  return -1;
}
