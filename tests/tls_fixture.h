// tls_fixture.h -- a test PKI made in code, and a TLS peer on loopback that we control.
#pragma once

#include <netinet/tcp.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "loopback.h"

namespace tls {

// Writes a key or certificate as a PEM file.
inline bool WriteKey(EVP_PKEY* key, const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return false;
  bool ok = PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(f);
  return ok;
}

inline bool WriteCert(X509* cert, const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return false;
  bool ok = PEM_write_X509(f, cert) == 1;
  std::fclose(f);
  return ok;
}

// A certificate for key, signed by issuer (itself when null), valid from/to days from now.
inline X509* MakeCert(EVP_PKEY* key, const char* name, X509* issuer, EVP_PKEY* issuerKey, bool ca,
                      long fromDays = -1, long toDays = 365) {
  static long serial = 1;
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert), fromDays * 86400);
  X509_gmtime_adj(X509_getm_notAfter(cert), toDays * 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* subject = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : subject);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (ca) {
    ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_key_usage, "critical,keyCertSign,cRLSign");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(cert, issuerKey ? issuerKey : key, EVP_sha256());
  return cert;
}

// Every file of the test PKI, in one folder.
struct Pki {
  std::string caCert, wrongCaCert, serverCert, serverKey, clientCert, clientKey, expiredCert,
      selfSignedCert, ecKey, notPem;

  bool Make(const std::string& folder) {
    EVP_PKEY* caKey = EVP_RSA_gen(2048);
    EVP_PKEY* wrongKey = EVP_RSA_gen(2048);
    EVP_PKEY* serverKeyPair = EVP_RSA_gen(2048);
    EVP_PKEY* clientKeyPair = EVP_RSA_gen(2048);
    EVP_PKEY* ec = EVP_EC_gen("P-256");
    X509* ca = MakeCert(caKey, "Korrin Test CA", nullptr, nullptr, true);
    X509* wrong = MakeCert(wrongKey, "Other CA", nullptr, nullptr, true);
    X509* server = MakeCert(serverKeyPair, "device", ca, caKey, false);
    X509* client = MakeCert(clientKeyPair, "console", ca, caKey, false);
    X509* expired = MakeCert(serverKeyPair, "expired device", ca, caKey, false, -30, -1);
    X509* self = MakeCert(serverKeyPair, "self-signed device", nullptr, nullptr, false);
    caCert = folder + "/ca.crt";
    wrongCaCert = folder + "/wrong-ca.crt";
    serverCert = folder + "/server.crt";
    serverKey = folder + "/server.pem";
    clientCert = folder + "/client.crt";
    clientKey = folder + "/client.pem";
    expiredCert = folder + "/expired.crt";
    selfSignedCert = folder + "/self.crt";
    ecKey = folder + "/ec.pem";
    notPem = folder + "/not-pem.crt";
    bool ok = WriteCert(ca, caCert) && WriteCert(wrong, wrongCaCert) && WriteCert(server, serverCert) &&
              WriteKey(serverKeyPair, serverKey) && WriteCert(client, clientCert) &&
              WriteKey(clientKeyPair, clientKey) && WriteCert(expired, expiredCert) &&
              WriteCert(self, selfSignedCert) && WriteKey(ec, ecKey);
    if (FILE* f = std::fopen(notPem.c_str(), "w")) {
      std::fputs("this is not a certificate\n", f);
      std::fclose(f);
    }
    for (X509* c : {ca, wrong, server, client, expired, self}) X509_free(c);
    for (EVP_PKEY* k : {caKey, wrongKey, serverKeyPair, clientKeyPair, ec}) EVP_PKEY_free(k);
    return ok;
  }
};

// A TLS peer on a thread of its own: server (listens, accepts one connection) or client
// (connects), pinned to a version when asked, recording what happened and what it read.
class Peer {
 public:
  struct Options {
    bool server = true;
    int version = 0;            // pinned when not 0
    std::string cert, key, ca;  // own certificate and key; CA to verify the other side with
    bool requireCert = false;   // server: ask the client for a certificate
    bool handshake = true;      // false: accept TCP and never answer
    std::string send;           // written after the handshake, as records of sendChunk bytes
    size_t sendChunk = 16384;
    bool datagram = false;      // DTLS over the same TCP socket, as the console's DTLS1 item
  };

  explicit Peer(Options o) : o_(std::move(o)) {
    if (o_.server) listener_ = loopback::Listen(&port_);
  }
  ~Peer() { Join(); if (listener_ >= 0) close(listener_); }

  uint16_t port() const { return port_; }

  // Starts serving; as client, connects to port.
  void Start(uint16_t port = 0) {
    thread_ = std::thread([this, port] { Run(port); });
  }
  void Join() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  // Set before Start: bytes written on the TCP socket itself after the records of send, outside
  // any record; and whether the peer reads at all (a peer that does not lets writes pile up).
  std::string rawAfter;
  bool reads = true;
  bool trickle = false;  // the records of send go out one byte per write

  std::atomic<int> handshake{0};       // 1 done, -1 failed
  std::atomic<bool> closeNotify{false};  // the console's close notification came
  std::atomic<bool> peerCertSeen{false};
  std::atomic<bool> otherSpoke{false};   // handshake false: the other side's first bytes came
  std::atomic<size_t> receivedBytes{0};  // the length of received so far
  std::string received;                // bytes read after the handshake (valid after Join)

 private:
  void Run(uint16_t port) {
    int s = o_.server ? loopback::Accept(listener_, 10000) : loopback::Connect(port);
    if (s < 0) return;
    if (!o_.handshake) {
      // The other side's first bytes are left unread: its handshake waits for an answer.
      while (!stop_) {
        if (!otherSpoke && loopback::Readable(s, 20)) otherSpoke = true;
        else std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      close(s);
      return;
    }
    SSL_CTX* ctx = SSL_CTX_new(o_.datagram ? (o_.server ? DTLS_server_method() : DTLS_client_method())
                                           : (o_.server ? TLS_server_method() : TLS_client_method()));
    SSL_CTX_set_security_level(ctx, 0);
    if (o_.version) {
      SSL_CTX_set_min_proto_version(ctx, o_.version);
      SSL_CTX_set_max_proto_version(ctx, o_.version);
    }
    if (!o_.cert.empty()) SSL_CTX_use_certificate_file(ctx, o_.cert.c_str(), SSL_FILETYPE_PEM);
    if (!o_.key.empty()) SSL_CTX_use_PrivateKey_file(ctx, o_.key.c_str(), SSL_FILETYPE_PEM);
    if (!o_.ca.empty()) SSL_CTX_load_verify_locations(ctx, o_.ca.c_str(), nullptr);
    if (o_.requireCert) SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, s);
    int r = o_.server ? SSL_accept(ssl) : SSL_connect(ssl);
    handshake = r == 1 ? 1 : -1;
    if (r == 1) {
      // Reads wake up now and then to see whether the test is done with the peer.
      timeval tv{0, 100000};
      setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      X509* seen = SSL_get1_peer_certificate(ssl);
      peerCertSeen = seen != nullptr;
      X509_free(seen);
      // Trickling: the records are made in memory and written to the socket a byte at a time.
      BIO* socketBio = SSL_get_wbio(ssl);
      if (trickle) {
        BIO_up_ref(socketBio);
        SSL_set0_wbio(ssl, BIO_new(BIO_s_mem()));
      }
      for (size_t at = 0; at < o_.send.size(); at += o_.sendChunk)
        SSL_write(ssl, o_.send.data() + at, int(std::min(o_.sendChunk, o_.send.size() - at)));
      if (trickle) {
        char* records = nullptr;
        const long size = BIO_get_mem_data(SSL_get_wbio(ssl), &records);
        int one = 1;
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        for (long i = 0; i < size; ++i) loopback::Send(s, std::string(1, records[i]));
        SSL_set0_wbio(ssl, socketBio);
      }
      if (!rawAfter.empty()) loopback::Send(s, rawAfter);
      while (!reads && !stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      char buffer[65536];
      while (!stop_) {
        int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n > 0) {
          received.append(buffer, size_t(n));
          receivedBytes += size_t(n);
          continue;
        }
        int e = SSL_get_error(ssl, n);
        if (e == SSL_ERROR_ZERO_RETURN) {
          closeNotify = true;
          break;
        }
        if (e != SSL_ERROR_WANT_READ && !(e == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK)))
          break;
        ERR_clear_error();
      }
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    close(s);
  }

  Options o_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

}  // namespace tls
