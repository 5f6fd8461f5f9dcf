#include "client_tls.h"

#include <dlfcn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>

namespace msgqueue {

namespace {

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

std::unique_ptr<BIO, BioFree> MemBio(const std::string& data) {
  return std::unique_ptr<BIO, BioFree>(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

// The bounds of the scope active on this thread (null: none) and what applying them gave.
thread_local const tlsconf::TLSConfig* t_bounds = nullptr;
thread_local int t_applied = 0;
thread_local apperr::Error t_apply_err;

}  // namespace

std::string findCertFile(std::string_view relative) {
  std::string rel(relative);
  if (Exists(rel)) return rel;
  std::string abs = tlsconf::EtcDir() + "/" + rel;
  if (Exists(abs)) return abs;
  return rel;
}

apperr::Error readCAFile(const std::string& path) { return tlsconf::ReadFile(path).error(); }

apperr::Error loadKeyPair(const std::string& cert_path, const std::string& key_path) {
  auto cert_file = tlsconf::ReadFile(cert_path);
  if (!cert_file.ok()) return cert_file.error();
  auto key_file = tlsconf::ReadFile(key_path);
  if (!key_file.ok()) return key_file.error();
  const std::string& cert_pem = *cert_file;
  const std::string& key_pem = *key_file;

  ERR_clear_error();
  std::unique_ptr<X509, X509Free> cert(
      PEM_read_bio_X509(MemBio(cert_pem).get(), nullptr, nullptr, nullptr));
  if (!cert) {
    ERR_clear_error();
    if (cert_pem.find("-----BEGIN") == std::string::npos) {
      return apperr::Plain("tls: failed to find any PEM data in certificate input");
    }
    return apperr::Plain("tls: failed to find \"CERTIFICATE\" PEM block in certificate input");
  }
  if (key_pem.find("-----BEGIN") == std::string::npos) {
    return apperr::Plain("tls: failed to find any PEM data in key input");
  }
  // No password callback: an encrypted key fails here instead of prompting on a terminal.
  static constexpr auto kNoPassword = [](char*, int, int, void*) { return 0; };
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      PEM_read_bio_PrivateKey(MemBio(key_pem).get(), nullptr, kNoPassword, nullptr));
  if (!key) {
    ERR_clear_error();
    if (key_pem.find("CERTIFICATE-----") != std::string::npos &&
        key_pem.find("PRIVATE KEY-----") == std::string::npos) {
      return apperr::Plain(
          "tls: found a certificate rather than a key in the PEM for the private key");
    }
    return apperr::Plain("tls: failed to parse private key");
  }
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    return apperr::Plain("tls: private key does not match public key");
  }
  return nullptr;
}

ScopedTLSBounds::ScopedTLSBounds(const tlsconf::TLSConfig& config) {
  t_bounds = &config;
  t_applied = 0;
  t_apply_err = nullptr;
}

ScopedTLSBounds::~ScopedTLSBounds() {
  t_bounds = nullptr;
  t_apply_err = nullptr;
}

int ScopedTLSBounds::Applied() const { return t_applied; }

apperr::Error ScopedTLSBounds::Err() const { return t_apply_err; }

}  // namespace msgqueue

// OpenSSL's context constructor, wrapped: the real one is called, and inside a
// ScopedTLSBounds on this thread the new context gets the scope's version bounds. Everywhere
// else (other threads, other libraries) it behaves exactly as the real one. The executable's
// definition comes first in the dynamic linker's lookup order, so the Kafka client's call
// lands here.
extern "C" SSL_CTX* SSL_CTX_new(const SSL_METHOD* method) {
  using Fn = SSL_CTX* (*)(const SSL_METHOD*);
  static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "SSL_CTX_new"));
  if (real == nullptr) std::abort();
  SSL_CTX* ctx = real(method);
  if (ctx != nullptr && msgqueue::t_bounds != nullptr) {
    if (apperr::Error err = tlsconf::ApplyVersions(ctx, *msgqueue::t_bounds)) {
      if (!msgqueue::t_apply_err) msgqueue::t_apply_err = err;
    } else {
      ++msgqueue::t_applied;
    }
  }
  return ctx;
}
