// Client TLS material for the Kafka connection: where the CA bundle, client certificate and
// key are found, the checks that give their failures the service's texts before the Kafka
// client sees them, and the application of the TLS version bounds to the client's OpenSSL
// context.
#pragma once

#include <string>
#include <string_view>

#include "apperr/error.h"
#include "tlsconf/tlsconf.h"

namespace msgqueue {

// The certificate files under their relative paths.
inline constexpr std::string_view kCAFile = "certs/rootCAs/SSCert.pem";
inline constexpr std::string_view kCertFile = "certs/servercert.pem";
inline constexpr std::string_view kKeyFile = "certs/serverkey.pem";

// `relative` when it exists under the working directory, else the same path under
// tlsconf::EtcDir() when that exists, else `relative` (whose read then fails).
std::string findCertFile(std::string_view relative);

// Reads the CA bundle; fails with "open PATH: no such file or directory" and the like.
apperr::Error readCAFile(const std::string& path);

// Loads the client certificate and its key and checks that they belong together. Failures
// carry the texts of the suite's other services ("tls: private key does not match public
// key", "tls: failed to find any PEM data in key input", ...).
apperr::Error loadKeyPair(const std::string& cert_path, const std::string& key_path);

// While alive, every OpenSSL context created on this thread gets the minimum and maximum
// version of `config`. The Kafka client offers no setting for the bounds but builds its one
// OpenSSL context on the creating thread inside rd_kafka_new; wrapping that call in a scope
// gives the context the bounds. Not shared between threads; blocks nothing.
class ScopedTLSBounds {
 public:
  explicit ScopedTLSBounds(const tlsconf::TLSConfig& config);
  ~ScopedTLSBounds();
  ScopedTLSBounds(const ScopedTLSBounds&) = delete;
  ScopedTLSBounds& operator=(const ScopedTLSBounds&) = delete;

  // How many contexts received the bounds, and the first failure to apply them.
  int Applied() const;
  apperr::Error Err() const;
};

}  // namespace msgqueue
