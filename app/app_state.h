// app_state.h -- the one process-wide state record of the console, and its lock.
//
// W is the window thread, K the connection worker. "lock" means while holding connLock.
#pragma once

#include <openssl/ssl.h>
#include <mxml.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <set>

#include "platform/socket.h"
#include "platform/thread.h"
#include "platform/window.h"
#include "resources/resource.h"

constexpr int kErrorTextSize = 256;
constexpr int kPortTextSize = 12;
constexpr int kPortTextReadSize = 9;  // the port edit is read as at most 8 characters
constexpr uint32_t kRxBufferSize = 65576;  // 64 KiB and 40 bytes: the longest message held
constexpr int kVerifyTextSize = 4096;

struct AppState {
  // --- Window (application shell) ---
  WindowHandle hMainWnd = nullptr;  // W writes once at WM_INITDIALOG, before any other thread;
                                    // W and K read. Owner of every message box.
  Brush* hReadOnlyBrush = nullptr;  // W at start-up and shut-down; the white of two read-only boxes

  // --- Settings (application shell) ---
  uint32_t ipAddress = 0;           // W at WM_INITDIALOG and WM_CLOSE; K during its set-up (from
                                    // IDC_IP_ADDRESS). Never both: W writes only with no worker.
  int32_t port = 0;                 // W only: the port as persisted
  char portText[kPortTextSize] = {};  // W at WM_INITDIALOG and WM_CLOSE; K during its set-up

  // --- Connection worker ---
  ThreadHandle hConnectThread = kNoThread;  // W only: the worker of the current run
  EventHandle hConnectClose = kNoEvent;  // W creates and closes; K waits on it
  Endpoint peerAddr = {};           // K, lock, during set-up: the peer, or the bound address
  int32_t serverMode = 0;           // K, lock: 1 for a server run, 0 for a client run
  Socket connSocket = kNoSocket;    // K writes, lock; W reads in SendData, lock
  Socket listenSocket = kNoSocket;  // K, lock: the server's listening socket
  uint64_t connSerial = 0;          // K, lock: changes whenever connSocket does, so that a send
                                    // going out learns that its connection was replaced or closed
  bool connEnded = false;           // K and W, lock: connSocket is finished (the device closed
                                    // it, its TLS session failed, or a send shut it down); it is
                                    // no longer read or waited on, only closed by Stop or a new
                                    // device
  char errorText[kErrorTextSize] = {};  // W empties before a run; K formats set-up failures

  // --- Receive buffer ---
  uint8_t rxBuffer[kRxBufferSize];  // K, lock: bytes not yet handed on, from index 0
  uint32_t rxLength = 0;            // K, lock: bytes held in rxBuffer
  bool rxDiscarding = false;        // K, lock: dropping the rest of an over-long message
  uint32_t rxScanned = 0;           // K, lock: bytes at the front of rxBuffer already searched
                                    // for a zero byte and holding none; reset with rxLength

  // --- TLS session ---
  SSL_CTX* sslCtx = nullptr;        // K, lock; freed at shut-down
  SSL* ssl = nullptr;               // K, lock; W in SendData, lock. Set exactly for TLS links
  // The next two belong to the worker: InitSsl clears them with connLock held, its verification
  // hook writes them during the handshake, which runs with the lock released, and it reads them
  // under the lock after it. No other thread touches them while a worker runs: the window
  // thread only forgets the certificate at its start-up and frees it at shut-down.
  X509* peerCert = nullptr;         // K: copy of the peer certificate; freed at shut-down
  char verifyText[kVerifyTextSize] = {};  // K: the verification log

  // --- Responses ---
  mxml_node_t* lastResponse = nullptr;  // K, lock, replaces; W reads in SaveResponse, lock

  // --- File slots ---
  char* requestPath[kRequestSlots] = {};  // W only: owned copies of the request files' paths
  char* keyPath = nullptr;          // W replaces, lock; K reads, lock
  char* certPath = nullptr;         // W replaces, lock; K reads, lock
  char* caPath = nullptr;           // W replaces, lock; K reads, lock

  // --- Discovery ---
  Socket bcastSocket = kNoSocket;   // W only: the broadcast listener's UDP socket
  Endpoint bcastAddr = {};          // W only: the address it is bound to
  // W only: the addresses in the device list. A tree, not a hash table: a table that doubles
  // stops the window thread while it moves every address into its new buckets (21 ms at 85,000),
  // while a tree's insert stays short at any size.
  std::set<std::string> listedDevices;
};

extern AppState appState;

// Guards the connection: its sockets, the TLS objects, the receive buffer, the last response
// and, while the TLS set-up reads them, the credential paths. Never held across a wait for the
// window thread or the network.
extern std::mutex connLock;
