// tls_files_check.cpp -- the TLS set-up's credential files under a Cyrillic path longer than the
// classic limit of 259 characters: the certificate, the RSA key and the CA file load through the
// console's file layer; a key that does not match, files that are not PEM and a missing file
// fail. Runs under Wine: korrin-tls-check.exe FOLDER, with FOLDER a scratch folder. Exit code 0
// when all pass.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <string>

#include "connection/tls.h"
#include "platform/files.h"
#include "platform/win32/win32.h"

namespace {

int failures = 0;

void Check(bool ok, const char* what, const std::string& detail = {}) {
  std::printf("%s  %s%s%s\n", ok ? "PASS" : "FAIL", what, detail.empty() ? "" : ": ", detail.c_str());
  std::fflush(stdout);
  if (!ok) ++failures;
}

// The PEM text of a key or a certificate.
template <typename Write>
std::string Pem(Write write) {
  BIO* bio = BIO_new(BIO_s_mem());
  write(bio);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<size_t>(n));
  BIO_free(bio);
  return text;
}

X509* SelfSigned(EVP_PKEY* key) {
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("console"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  return cert;
}

bool Write(const std::string& path, const std::string& text) {
  int error = 0;
  return FileReplaceWhole(path, text.data(), text.size(), &error) == ReplaceOutcome::Replaced;
}

std::string ErrorQueue() {
  std::string out;
  while (unsigned long code = ERR_get_error()) {
    char line[256];
    ERR_error_string_n(code, line, sizeof line);
    out += std::string(out.empty() ? "" : " / ") + line;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: korrin-tls-check FOLDER\n");
    return 2;
  }
  std::string folder = argv[1];
  const std::string part = "\xD0\xA1\xD0\xB5\xD1\x80\xD1\x82-" + std::string(40, 'c');  // "Серт-ccc..."
  while (folder.size() < 300) {
    folder += "\\" + part;
    CreateDirectoryW(win32::WidePath(folder).c_str(), nullptr);
  }
  EVP_PKEY* key = EVP_RSA_gen(2048);
  EVP_PKEY* other = EVP_RSA_gen(2048);
  X509* cert = SelfSigned(key);
  const std::string certPath = folder + "\\\xD1\x81\xD0\xB5\xD1\x80\xD1\x82.crt";  // "серт.crt"
  const std::string keyPath = folder + "\\\xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87.pem";   // "ключ.pem"
  const std::string otherPath = folder + "\\other.pem";
  const std::string caPath = folder + "\\ca.crt";
  const std::string notPemPath = folder + "\\not-pem.crt";
  const bool written =
      Write(certPath, Pem([&](BIO* b) { PEM_write_bio_X509(b, cert); })) &&
      Write(caPath, Pem([&](BIO* b) { PEM_write_bio_X509(b, cert); })) &&
      Write(keyPath, Pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); })) &&
      Write(otherPath, Pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, other, nullptr, nullptr, 0, nullptr, nullptr); })) &&
      Write(notPemPath, "this is not a certificate\n");
  Check(written && certPath.size() > 259, "credential files under a long Cyrillic path",
        std::to_string(win32::WidePath(certPath).size()) + " characters");

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  // Each step's result first, then what the TLS error queue holds after it.
  auto step = [](int result, bool wanted, const char* what) {
    const std::string queue = ErrorQueue();
    Check((result == 1) == wanted, what, queue);
    return queue;
  };
  step(UseCertificateFile(ctx, certPath.c_str()), true, "the certificate loads");
  step(UseRsaPrivateKeyFile(ctx, keyPath.c_str()), true, "the key loads and matches");
  step(LoadVerifyFile(ctx, caPath.c_str()), true, "the CA file loads");
  step(UseRsaPrivateKeyFile(ctx, otherPath.c_str()), false, "a key that does not match fails");
  step(UseCertificateFile(ctx, notPemPath.c_str()), false, "a certificate file that is not PEM fails");
  step(UseRsaPrivateKeyFile(ctx, notPemPath.c_str()), false, "a key file that is not PEM fails");
  step(LoadVerifyFile(ctx, notPemPath.c_str()), false, "a CA file that is not PEM fails");
  const std::string missing =
      step(UseCertificateFile(ctx, (folder + "\\missing.crt").c_str()), false, "a missing file fails");
  Check(missing.find("system library") != std::string::npos, "with the system's reason", missing);
  // For the record: the library's own loader with the same path.
  ERR_clear_error();
  std::printf("note  OpenSSL's own SSL_CTX_use_certificate_file on that path gives %d\n",
              SSL_CTX_use_certificate_file(ctx, certPath.c_str(), SSL_FILETYPE_PEM));
  ERR_clear_error();
  SSL_CTX_free(ctx);
  X509_free(cert);
  EVP_PKEY_free(key);
  EVP_PKEY_free(other);
  std::printf("%d failed\n", failures);
  return failures ? 1 : 0;
}
