// A small HTTP/1.1 server on 127.0.0.1 for tests that play a peer of the service (the policy
// service, scanner agents): every request is recorded and answered by the test's handler.
//
// It serves each connection on a thread of its own, keeps connections alive between requests
// (HTTP/1.1 without "Connection: close"), and reads request bodies by Content-Length. Requests
// it cannot parse (no request line, a head over 64 KiB, a chunked or oversized body) get a 400,
// 431, 501 or 413 reply and the connection is closed. Safe to use from any thread; the
// destructor stops accepting, wakes every connection and waits for running handlers to return.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace qeltest {

class FakeHttpServer {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;

  struct Request {
    std::string method;
    std::string target;
    Headers headers;  // in arrival order, names as sent
    std::string body;
    // The first header named `name` (letter case ignored), or "" when absent.
    std::string Header(std::string_view name) const;
  };

  struct Response {
    int status = 200;
    std::string body;
    // Sent after the status line. A Content-Length given here replaces the one the server
    // would write (to play a peer that announces a wrong length).
    Headers headers;
    // When not empty, these bytes are sent instead of a reply built from the fields above, and
    // the connection is closed afterwards.
    std::string raw;
    // Close the connection after this reply.
    bool close = false;
  };

  // Called on the connection's thread, possibly on several threads at once.
  using Handler = std::function<Response(const Request&)>;

  explicit FakeHttpServer(Handler handler);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  int Port() const { return port_; }
  // "http://127.0.0.1:PORT".
  std::string BaseURL() const;
  // Every request received so far, in order of arrival.
  std::vector<Request> Requests() const;
  size_t RequestCount() const;
  // Connections accepted so far.
  size_t Connections() const { return connections_.load(); }

 private:
  void acceptLoop();
  void serve(int fd);
  // Waits until `fd` is readable; false when the server stops first.
  bool waitReadable(int fd) const;

  Handler handler_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;  // an eventfd, readable once the server stops
  int port_ = 0;
  std::atomic<size_t> connections_{0};
  mutable std::mutex mu_;
  std::vector<Request> requests_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace qeltest
