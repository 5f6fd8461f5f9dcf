// One accepted connection of the event-driven server: reads requests from it on the server's I/O
// threads, runs each request's handler on the handler pool and writes the replies, until the
// client or the server ends it. Private to the server.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "restkit/reply.h"
#include "restkit/server.h"

namespace restkit::detail {

using Clock = std::chrono::steady_clock;

class Connection;
class Exchange;

// What the connections of one server share. Set up before the first connection starts and only
// read afterwards, except `stopping`.
struct ConnShared {
  ServerOptions options;
  Handler handler;
  BodyGate body_first;
  // Where handlers run: the bounded pool, never an I/O thread, since handlers block.
  boost::asio::any_io_executor handlers;
  // Set once shutdown begins: idle connections close and replies say "Connection: close".
  std::atomic<bool> stopping{false};
  // Called once for each connection, on an I/O thread, when its socket has been closed.
  std::function<void(Connection*)> closed;
};

// Serves one connection. Everything but the handler runs on the connection's strand (an I/O
// thread); while the handler runs on the pool, the I/O side leaves the connection alone, so the
// handler may read the rest of a body from the socket itself. Owned by the operations in flight
// (shared_from_this); Start and Stop may be called from any thread.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // `socket` is bound to a strand of the server's I/O context.
  Connection(boost::asio::ip::tcp::socket socket, std::string remote,
             std::shared_ptr<ConnShared> shared);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Begins serving; returns at once.
  void Start();
  // Shutdown has begun: a connection waiting for its next request closes; one in the middle of
  // a request finishes it first.
  void Stop();

 private:
  friend class Exchange;
  enum class Fill { kData, kEnd, kTimeout };
  enum class Phase { kForm, kWhole, kDrain };

  // Waits (up to the deadline) for bytes and appends them to the input buffer, then calls `then`.
  void FillAsync(std::optional<Clock::time_point> deadline, std::function<void(Fill)> then);
  // Reads what the socket holds now into the input buffer: bytes read, 0 for none yet, -1 at
  // the end of the stream or on a failure.
  long ReadAvailable();
  void Arm(std::optional<Clock::time_point> deadline);
  void Disarm();
  // Runs `step`; anything it throws ends this connection only, with a record.
  void Guarded(const std::function<void()>& step);

  void WaitIdle();
  void StartRequest();
  void ParseHead();
  void OnHead();
  void AfterForm();
  // Reads body bytes on the I/O side: the form parameters before any check, the whole body
  // before the handler, or an unread rest after it.
  void Pump(Phase phase);
  void Dispatch();
  void RunHandler();
  void AfterHandler();
  void Reply();
  void NextRequest();
  // Answers a request the server refuses itself ("code reason", plain text) and closes.
  void Refuse(int code, std::string_view detail = {});
  void Write(std::string a, std::string_view b, std::function<void(bool)> then);
  void Close();
  void LingerRead();
  void Finish();

  boost::asio::ip::tcp::socket socket_;
  boost::asio::steady_timer timer_;
  std::string remote_;
  std::shared_ptr<ConnShared> shared_;
  const ServerOptions& options_;
  boost::beast::flat_buffer in_;
  std::unique_ptr<Exchange> ex_;  // the request being served
  std::optional<Clock::time_point> head_deadline_;
  std::optional<Clock::time_point> drain_deadline_;
  std::uint64_t timer_gen_ = 0;
  bool timed_out_ = false;
  bool idle_ = false;
  bool closing_ = false;
  bool finished_ = false;
  bool handler_failed_ = false;
  // Unread client bytes may remain: closing then reads for a moment first, so that the reset
  // a close with unread input causes does not destroy the reply on its way.
  bool linger_ = false;
  std::size_t lingered_ = 0;
  std::string out_;  // the bytes being written ahead of a reply's body
};

// Serves one connected stream socket `fd` (taken over and closed) on the calling thread until
// the connection ends; handlers run on one extra thread. For the fuzzer and tests that drive a
// connection over a socket pair.
void ServeSocket(int fd, std::string remote, const ServerOptions& options, const Handler& handler,
                 const BodyGate& body_first = nullptr);

}  // namespace restkit::detail
