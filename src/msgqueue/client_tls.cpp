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

// The bounds of the scope active on this thread (null: none) and what applying them gave.
thread_local const tlsconf::TLSConfig* t_bounds = nullptr;
thread_local int t_applied = 0;
thread_local apperr::Error t_apply_err;

}  // namespace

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
