// One accepted connection: reads requests from it, hands each to the handler and writes the
// replies, until the client or the server ends it. Private to the server.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "restkit/reply.h"
#include "restkit/server.h"

namespace restkit::detail {

using Clock = std::chrono::steady_clock;

// Serves one connection on the calling thread; blocks until the connection ends. Owns the
// socket and closes it. Not shared between threads.
class Connection {
 public:
  // `wake_fd` becomes readable once shutdown begins; `stopping` tells whether it has.
  Connection(int fd, std::string remote, int wake_fd, const ServerOptions& options,
             const Handler& handler, std::function<bool()> stopping);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Serves requests until the connection ends.
  void Serve();

  enum class Fill { kData, kEnd, kTimeout, kWoken };
  // Waits for bytes until `deadline` (none: no limit) and appends them to the input buffer.
  // With `wake`, also returns kWoken once shutdown begins. kEnd: the client closed or failed.
  Fill FillInput(std::optional<Clock::time_point> deadline, bool wake);
  boost::beast::flat_buffer& Input() { return in_; }
  // Sends `a` then `b` whole; false when the client cannot take them within the idle timeout.
  bool Send(std::string_view a, std::string_view b = {});
  const ServerOptions& Options() const { return options_; }

 private:
  // Serves one request whose first bytes are in the input buffer; false to close after it.
  bool ServeOne();
  // Answers a request the server refuses itself ("code reason", plain text) and closes.
  void Refuse(int code, std::string_view detail = {});

  int fd_;
  std::string remote_;
  int wake_fd_;
  const ServerOptions& options_;
  const Handler& handler_;
  std::function<bool()> stopping_;
  boost::beast::flat_buffer in_;
  // Unread client bytes may remain: closing then reads for a moment first, so that the reset
  // a close with unread input causes does not destroy the reply on its way.
  bool linger_ = false;
};

}  // namespace restkit::detail
