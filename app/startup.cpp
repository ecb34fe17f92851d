// startup.cpp -- start-up and shut-down around the main window.
#include "app/startup.h"

#include <csignal>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "app/app_state.h"
#include "app/main_window.h"
#include "connection/tls.h"

void StartupConsole() {
  PlatformStartup();
  // A write to a connection the peer has closed must fail with an error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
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
  PlatformShutdown();
}

int RunConsole() {
  StartupConsole();
  int result = DialogBoxRun(kMainDialog, MainDlgProc);
  ShutdownConsole();
  return result;
}
