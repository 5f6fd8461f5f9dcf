// A plain HTTP/1.1 server (HTTP parsing by Boost.Beast) for the REST API and the profiling
// endpoints.
//
// Event-driven: a few I/O threads read requests and write replies for every connection, and
// handlers, which block on the database and ZooKeeper, run on a bounded pool of their own, so a
// connection that is idle or sends slowly costs memory, not a thread. Connections are kept alive
// between requests. What a client can make the server hold is bounded: the number of open
// connections (further ones wait in the listen backlog), the size and arrival time of a request
// head (and of a small form body read before the caller is checked), the idle time between
// requests, the size of a body and the pauses within it. A body is read into memory that grows
// with the bytes that really arrive; a slow body that keeps moving has no time limit (agents
// upload large batches slowly).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "apperr/error.h"
#include "restkit/http.h"

namespace restkit {

// Returned by Serve and ListenAndServe once Shutdown has been called: "http: Server closed".
extern const apperr::Error ErrServerClosed;

struct ServerOptions {
  // Largest request body, in bytes. A larger declared length is answered 413 before the handler
  // runs; a body that grows beyond it while being read is answered 413 in place of the
  // handler's reply. Either way the connection is closed.
  std::uint64_t max_body_bytes = std::uint64_t{256} << 20;
  // Largest request head (request line and header fields). A larger head, or one field beyond
  // what the parser holds (64 KiB), is answered 431 and the connection closed.
  std::uint32_t max_head_bytes = 1u << 20;
  // Open connections at most; beyond it new connections wait in the listen backlog until one
  // closes.
  std::size_t max_connections = 10000;
  // Time from a request's first byte to the end of its head, and of the form body read for
  // parameters before the caller is checked; a slower client is disconnected without a reply.
  std::chrono::milliseconds head_timeout = std::chrono::seconds(60);
  // Longest pause in a request body that a handler is reading: when no byte arrives for this
  // long, the request is answered 408 and the connection closed. A body that keeps moving,
  // however slowly, is not limited.
  std::chrono::milliseconds body_timeout = std::chrono::seconds(60);
  // Time a kept-alive connection may wait for its next request (and a reply may wait for the
  // client to take it) before it is closed.
  std::chrono::milliseconds idle_timeout = std::chrono::minutes(5);
  // Threads that run handlers; a request waits for a free one. Handlers block on the database
  // and ZooKeeper, so this bounds how many of them work at once.
  std::size_t handler_threads = 32;
  // Threads that read requests and write replies for all connections.
  std::size_t io_threads = 2;
};

// Says from a request's head, and the form body read with it, whether the request's body is
// wanted: the server then reads it whole before the handler runs, so that no handler thread
// waits on a slow client. Otherwise the handler runs at once and reads the body itself if it
// asks for it (a request refused by the checks before the body never has its body read). Runs
// on an I/O thread: it must not block, nor read the body.
using BodyGate = std::function<bool(Request&)>;

// One HTTP server. Listen, Serve and Shutdown may be called from different threads; Serve
// blocks until Shutdown (or an accept failure), Shutdown blocks until every connection has
// finished. Safe to share between threads.
class Server {
 public:
  explicit Server(Handler handler, ServerOptions options = {}, BodyGate body_first = nullptr);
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
  // Connections open right now (for tests and checks).
  std::size_t OpenConnections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace restkit
