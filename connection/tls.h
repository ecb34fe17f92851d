// tls.h -- the TLS session of a new connection: context, credentials, verification, handshake.
#pragma once

#include <openssl/ssl.h>

#include <mutex>

#include "platform/socket.h"

// A handshake not completed this long after the connection fails like a broken one.
constexpr int kHandshakeLimitMs = 10000;

// Wraps a freshly connected or accepted socket in TLS when "Use SSL" is ticked. Called by the
// worker with connLock held through hold; the lock is released for the whole handshake, which
// runs on a socket no other thread can see yet (the verification hook writes verifyText and
// peerCert meanwhile, which only the worker touches then), and held again when it returns.
// Returns 0 when the connection may be used (plain, or TLS with the session published in
// appState.ssl), -1 when the set-up failed (already reported; a handshake that ran out of time
// counts as failed) or Stop came during the handshake (not reported).
int InitSsl(Socket socket, std::unique_lock<std::mutex>& hold, EventHandle stopEvent);

// The credential files, read through the platform's file layer (so any path a file dialog
// accepted will do) and handed to the TLS library as bytes. Each returns 1 on success; on failure
// the TLS error queue says why, as the library's own file loading would. Worker, during InitSsl.
// The own certificate: the first PEM certificate in the file.
int UseCertificateFile(SSL_CTX* ctx, const char* path);
// The RSA private key from a PEM file; fails also when it does not match the certificate.
int UseRsaPrivateKeyFile(SSL_CTX* ctx, const char* path);
// Every certificate (and revocation list) of a PEM CA file becomes trusted; a file that holds
// none fails.
int LoadVerifyFile(SSL_CTX* ctx, const char* path);

// Releases the context and the session of the latest TLS set-up, context first (the session
// holds its own reference to it). Worker with connLock held, or at exit.
void ReleaseSslSession();

// The certificate verification hook: traces every certificate, logs problems into verifyText
// and keeps a copy of the certificate in peerCert. Runs inside the handshake, on the worker.
int verifySslCallback(int preverifyOk, X509_STORE_CTX* storeContext);

// Traces a failed TLS read and every error queued on this thread, emptying the queue.
void TraceSslReadFailure(int result);
