// startup.cpp -- start-up and shut-down around the main window.
#include "app/startup.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "app/app_state.h"
#include "app/main_window.h"
#include "connection/tls.h"
#include "platform/socket.h"

// Brings up the window system, the socket layer and the TLS library, runs the modal main window
// and then releases what it left behind. RunConsole keeps that order, and the shut-down frees the
// objects held in appState before it closes the socket and window layers.
void StartupConsole() {
  PlatformStartup();
  SocketStartup();
  SSL_library_init();
  SSL_load_error_strings();
  appState.hReadOnlyBrush = CreateSolidBrush(0xFFFFFF);
}

void ShutdownConsole() {
  if (appState.lastResponse) {
    mxmlDelete(appState.lastResponse);
    appState.lastResponse = nullptr;
  }
  if (appState.peerCert) {
    X509_free(appState.peerCert);
    appState.peerCert = nullptr;
  }
  ReleaseSslSession();
  DeleteBrush(appState.hReadOnlyBrush);
  appState.hReadOnlyBrush = nullptr;
  SocketCleanup();
  PlatformShutdown();
}

int RunConsole() {
  StartupConsole();
  int result = DialogBoxRun(kMainDialog, MainDlgProc);
  ShutdownConsole();
  return result;
}
