// The application of the TLS version bounds to the Kafka client's own OpenSSL context.
#pragma once

#include "apperr/error.h"
#include "tlsconf/tlsconf.h"

namespace msgqueue {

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
