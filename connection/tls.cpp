// tls.cpp -- InitSsl and verifySslCallback on OpenSSL 3, with every protocol item pinned to
// its version and a handshake that waits on its socket and the stop event together.
// The key must be an RSA key, which only the deprecated RSA loader insists on.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "connection/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "app/app_state.h"
#include "app/diag.h"
#include "platform/fault_points.h"
#include "platform/files.h"
#include "platform/socket.h"
#include "platform/trace.h"

namespace {

// What an item of the protocol list stands for, by its item data.
struct Protocol {
  int version;     // pinned as both lowest and highest version; 0 negotiates
  bool levelZero;  // versions OpenSSL 3 refuses at its default security level
  bool datagram;
};

Protocol ProtocolOf(intptr_t data) {
  switch (data) {
    case 0: return {0, true, false};                  // SSL23: down to TLS 1.0 devices
    case 2: return {TLS1_VERSION, true, false};       // TLS1
    case 3: return {TLS1_1_VERSION, true, false};     // TLS11
    case 4: return {TLS1_2_VERSION, false, false};    // TLS12
    case 5: return {DTLS1_VERSION, true, true};       // DTLS1
    default: return {SSL3_VERSION, false, false};     // SSL3, and no item selected
  }
}

SSL_CTX* NewContext(const Protocol& p, bool server) {
  const SSL_METHOD* method = p.datagram ? (server ? DTLS_server_method() : DTLS_client_method())
                                        : (server ? TLS_server_method() : TLS_client_method());
  SSL_CTX* ctx = SSL_CTX_new(method);
  if (!ctx) return nullptr;
  if (p.version) {
    SSL_CTX_set_min_proto_version(ctx, p.version);
    SSL_CTX_set_max_proto_version(ctx, p.version);
  }
  if (p.levelZero) SSL_CTX_set_security_level(ctx, 0);
  return ctx;
}

// --- Credential files ---------------------------------------------------------------------------
// Read through the file layer, as request files are (long paths, nothing but regular files),
// and handed to OpenSSL as bytes: its own file functions open paths with the C runtime, which on
// Windows takes no path past 259 characters. A failure leaves in the TLS error queue what the
// library's own loading would have: where it failed, and for a file that cannot be read, the
// system's error code.

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The file's bytes in a memory buffer, or null with the reason queued.
BioPtr ReadCredentialFile(const char* path, std::string* bytes) {
  int error = 0;
  FileHandle file = OpenRegularForReading(path, &error);
  uint64_t size = 0;
  bool read = false;
  if (file != kNoFile) {
    // A credential file is a few kilobytes; one past any sane size is refused, not allocated.
    constexpr uint64_t kMaxCredentialFile = 64u << 20;
    if (!FileSize(file, &size) || size > kMaxCredentialFile) {
      error = 0;
    } else {
      // The size comes from the file: no memory for it is a refusal, not the process's end.
      try {
        fiu_do_on("buffer/credential", throw std::bad_alloc());
        bytes->resize(static_cast<size_t>(size));
        read = FileReadExactly(file, bytes->data(), bytes->size(), &error);
      } catch (const std::bad_alloc&) {
        error = ENOMEM;
      }
    }
    FileClose(file);
  }
  if (!read) {
    ERR_raise_data(ERR_LIB_SYS, error, "calling fopen(%s, r)", path);
    ERR_raise(ERR_LIB_BIO, ERR_R_SYS_LIB);
    return nullptr;
  }
  BioPtr bio(BIO_new_mem_buf(bytes->data(), static_cast<int>(bytes->size())));
  if (!bio) ERR_raise(ERR_LIB_SSL, ERR_R_BUF_LIB);
  return bio;
}

enum class Handshake { Done, Failed, TimedOut, Stopped };

// Runs the handshake on the non-blocking socket, waiting on it and on the stop event together,
// for at most kHandshakeLimitMs: a peer that connects and stays silent must not hold the run.
Handshake RunHandshake(SSL* ssl, bool server, Socket socket, EventHandle stopEvent) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(kHandshakeLimitMs);
  for (;;) {
    ERR_clear_error();
    int r = server ? SSL_accept(ssl) : SSL_connect(ssl);
    if (r == 1) return Handshake::Done;
    int error = SSL_get_error(ssl, r);
    const bool read = error == SSL_ERROR_WANT_READ, write = error == SSL_ERROR_WANT_WRITE;
    if (!read && !write) return Handshake::Failed;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Handshake::TimedOut;
    SocketWaitItem item{socket, read, write};
    const int n = SocketWait(&item, 1, stopEvent, static_cast<int>(left.count()) + 1);
    if (n == kWaitStopped) return Handshake::Stopped;
    if (n == kWaitFailed) {
      DebugTrace("%s: wait fail %i\r\n", "InitSsl", SocketLastError());
      return Handshake::Failed;
    }
  }
}

void FreeSession(SSL*& ssl, SSL_CTX*& ctx, bool trace) {
  if (ssl) {
    SSL_free(ssl);
    ssl = nullptr;
    if (trace) DebugTrace("%s: SSL_free\r\n", "InitSsl");
  }
  if (ctx) {
    SSL_CTX_free(ctx);
    ctx = nullptr;
    if (trace) DebugTrace("%s: SSL_CTX_free\r\n", "InitSsl");
  }
}

}  // namespace

int UseCertificateFile(SSL_CTX* ctx, const char* path) {
  std::string bytes;
  BioPtr bio = ReadCredentialFile(path, &bytes);
  if (!bio) return 0;
  X509* cert = PEM_read_bio_X509(bio.get(), nullptr, SSL_CTX_get_default_passwd_cb(ctx),
                                 SSL_CTX_get_default_passwd_cb_userdata(ctx));
  if (!cert) {
    ERR_raise(ERR_LIB_SSL, ERR_R_PEM_LIB);
    return 0;
  }
  const int r = SSL_CTX_use_certificate(ctx, cert);
  X509_free(cert);
  return r;
}

int UseRsaPrivateKeyFile(SSL_CTX* ctx, const char* path) {
  std::string bytes;
  BioPtr bio = ReadCredentialFile(path, &bytes);
  if (!bio) return 0;
  RSA* rsa = PEM_read_bio_RSAPrivateKey(bio.get(), nullptr, SSL_CTX_get_default_passwd_cb(ctx),
                                        SSL_CTX_get_default_passwd_cb_userdata(ctx));
  OPENSSL_cleanse(bytes.data(), bytes.size());
  if (!rsa) {
    ERR_raise(ERR_LIB_SSL, ERR_R_PEM_LIB);
    return 0;
  }
  const int r = SSL_CTX_use_RSAPrivateKey(ctx, rsa);
  RSA_free(rsa);
  return r;
}

int LoadVerifyFile(SSL_CTX* ctx, const char* path) {
  std::string bytes;
  BioPtr bio = ReadCredentialFile(path, &bytes);
  if (!bio) return 0;
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr);
  if (!infos) {
    ERR_raise(ERR_LIB_X509, ERR_R_PEM_LIB);
    return 0;
  }
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  int loaded = 0, r = 1;
  for (int i = 0; r == 1 && i < sk_X509_INFO_num(infos); ++i) {
    X509_INFO* info = sk_X509_INFO_value(infos, i);
    if (info->x509) {
      r = X509_STORE_add_cert(store, info->x509);
      ++loaded;
    }
    if (r == 1 && info->crl) {
      r = X509_STORE_add_crl(store, info->crl);
      ++loaded;
    }
  }
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
  if (r == 1 && loaded == 0) {
    ERR_raise(ERR_LIB_X509, X509_R_NO_CERTIFICATE_OR_CRL_FOUND);
    r = 0;
  }
  return r;
}

void ReleaseSslSession() {
  if (appState.sslCtx) {
    SSL_CTX_free(appState.sslCtx);
    appState.sslCtx = nullptr;
  }
  if (appState.ssl) {
    SSL_free(appState.ssl);
    appState.ssl = nullptr;
  }
}

int InitSsl(Socket socket, std::unique_lock<std::mutex>& hold, EventHandle stopEvent) {
  ReleaseSslSession();  // what the previous set-up left
  if (GetCheckState(IDC_USE_SSL) != 1) return 0;
  if (appState.peerCert) {
    X509_free(appState.peerCert);
    appState.peerCert = nullptr;
    ShowControl(IDC_PEER_CERT, false);
  }
  SetControlText(IDC_VERIFY_INFO, "");
  appState.verifyText[0] = '\0';

  const int selected = ComboGetCurSel(IDC_SSL_METHOD);
  const Protocol protocol = ProtocolOf(selected >= 0 ? ComboGetItemData(IDC_SSL_METHOD, selected) : -1);
  const bool server = appState.serverMode != 0;
  ERR_clear_error();
  SSL_CTX* ctx = NewContext(protocol, server);
  if (!ctx) {
    ShowSslError("SSL ERROR", "SSL_CTX_new error");
    return -1;
  }
  SSL* ssl = nullptr;
  bool failed = false;
  if (appState.certPath && UseCertificateFile(ctx, appState.certPath) != 1) {
    ShowSslError("SSL ERROR", "SSL_CTX_use_certificate_file error");
    failed = true;
  }
  if (!failed && appState.keyPath &&
      UseRsaPrivateKeyFile(ctx, appState.keyPath) != 1) {
    ShowSslError("SSL ERROR", "SSL_CTX_use_RSAPrivateKey_file error");
    failed = true;
  }
  if (!failed && appState.caPath && LoadVerifyFile(ctx, appState.caPath) != 1) {
    ShowSslError("SSL ERROR", "SSL_CTX_load_verify_locations error");
    failed = true;
  }
  if (!failed) {
    ssl = SSL_new(ctx);
    if (!ssl) {
      ShowSslError("SSL ERROR", "SSL_new error");
      failed = true;
    } else {
      if (server) {
        const int context = static_cast<int>(appState.listenSocket);
        SSL_set_session_id_context(ssl, reinterpret_cast<const unsigned char*>(&context), sizeof context);
      }
      SSL_set_verify(ssl, SSL_VERIFY_PEER, verifySslCallback);
      // Writes may complete record by record, so that a send knows how much went out.
      SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE);
    }
  }
  if (!failed && SSL_set_fd(ssl, static_cast<int>(socket)) != 1) {
    ShowSslError("SSL ERROR", "SSL_set_fd error");
    failed = true;
  }
  if (!failed) {
    // The handshake waits on the network: without the lock, on a socket nobody else can see.
    // Only this thread touches verifyText and peerCert meanwhile.
    hold.unlock();
    Handshake result = RunHandshake(ssl, server, socket, stopEvent);
    hold.lock();
    if (result == Handshake::Stopped) {
      FreeSession(ssl, ctx, false);
      return -1;
    }
    if (result == Handshake::TimedOut) {
      ERR_clear_error();
      DebugTrace("%s: handshake not completed within %i s\r\n", "InitSsl", kHandshakeLimitMs / 1000);
    }
    if (result != Handshake::Done) {
      ShowSslError("SSL ERROR", server ? "SSL_accept error" : "SSL_connect error");
      failed = true;
    }
    DebugTrace("%s: Show message after verify\r\n", "InitSsl");
    if (appState.peerCert) ShowControl(IDC_PEER_CERT, true);
    SetControlText(IDC_VERIFY_INFO, appState.verifyText);
  }
  if (failed) {
    FreeSession(ssl, ctx, true);
    return -1;
  }
  appState.ssl = ssl;
  appState.sslCtx = ctx;
  return 0;
}

int verifySslCallback(int preverifyOk, X509_STORE_CTX* storeContext) {
  constexpr const char* kHook = "verifySslCallback";
  X509* cert = X509_STORE_CTX_get_current_cert(storeContext);
  const int error = X509_STORE_CTX_get_error(storeContext);
  const int depth = X509_STORE_CTX_get_error_depth(storeContext);
  const char* text = X509_verify_cert_error_string(error);
  DebugTrace("%s: depth=%i err=%i:'%s'\r\n", kHook, depth, error, text);
  if (error != 0) {
    char line[512];
    int n = std::snprintf(line, sizeof line, "%i:%i:%s\r\n", depth, error, text);
    const size_t used = std::strlen(appState.verifyText);
    if (n > 0 && used + static_cast<size_t>(n) < sizeof appState.verifyText)
      std::memcpy(appState.verifyText + used, line, static_cast<size_t>(n) + 1);
  }
  if (appState.peerCert) {
    X509_free(appState.peerCert);
    appState.peerCert = nullptr;
  }
  if (!cert) {
    DebugTrace("%s: Server Certificate not received!\r\n", kHook);
    return preverifyOk;
  }
  // An independent copy that outlives the handshake's own objects.
  if (BIO* copy = BIO_new(BIO_s_mem())) {
    PEM_write_bio_X509(copy, cert);
    appState.peerCert = PEM_read_bio_X509(copy, nullptr, nullptr, nullptr);
    BIO_free(copy);
  }
  BIO* pem = BIO_new(BIO_s_mem());
  if (!pem) return preverifyOk;
  PEM_write_bio_X509(pem, cert);
  BUF_MEM* memory = nullptr;
  BIO_get_mem_ptr(pem, &memory);
  const std::string certificate(memory->data, memory->length);
  DebugTrace("%s: **** Server Certificate ****\r\n", kHook);
  TraceRaw(certificate.data(), certificate.size());
  BIO_free(pem);
  return preverifyOk;
}

void TraceSslReadFailure(int result) {
  constexpr const char* kProc = "ConnectThreadProc";
  DebugTrace("%s: SSL_read fail %i\r\n", kProc, result);
  while (unsigned long code = ERR_get_error()) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    DebugTrace("%s: %s\r\n", kProc, text);
  }
}
