// A plain HTTP/1.1 server (Boost.Beast over Asio) for the REST API and the profiling endpoints.
//
// Every accepted connection is served on a thread of its own, so a slow request never delays
// another connection; connections are kept alive between requests. There are no read, write or
// idle time limits. A request's body is read whole before the handler runs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "apperr/error.h"
#include "restkit/http.h"

namespace restkit {

// Returned by Serve and ListenAndServe once Shutdown has been called: "http: Server closed".
extern const apperr::Error ErrServerClosed;

struct ServerOptions {
  // Largest request body accepted, in bytes; none means no limit (the default: agents post file
  // batches of tens of megabytes and the body is read straight into one buffer). A larger body
  // is answered with 413 and the connection is closed.
  std::optional<std::uint64_t> body_limit;
  // Largest request line plus header block.
  std::uint32_t header_limit = (1u << 20) + 4096;
};

// One HTTP server. Listen, Serve and Shutdown may be called from different threads; Serve
// blocks until Shutdown (or an accept failure), Shutdown blocks until every connection has
// finished. Safe to share between threads.
class Server {
 public:
  explicit Server(Handler handler, ServerOptions options = {});
  ~Server();  // shuts down when still serving
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens on `address` ("host:port"; ":8080" is every interface, port 0 picks a
  // free port). A port in use gives "listen tcp :8080: bind: address already in use".
  apperr::Error Listen(std::string_view address);
  // The bound port (after a successful Listen).
  std::uint16_t Port() const;
  // Accepts and serves connections until Shutdown; then returns ErrServerClosed.
  apperr::Error Serve();
  // Listen, then Serve.
  apperr::Error ListenAndServe(std::string_view address);
  // Graceful stop: stops accepting, closes idle connections, lets requests in progress finish
  // (their replies go out with "Connection: close") and waits for them with no deadline.
  void Shutdown();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace restkit
