// A restkit::Server serving on a free loopback port for the length of one test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <future>
#include <utility>

#include "apperr/error.h"
#include "restkit/server.h"

namespace resttest {

// Listens on 127.0.0.1:0 at construction, serves on a thread of its own, and shuts the server
// down when destroyed.
class Running {
 public:
  explicit Running(restkit::Handler h, restkit::ServerOptions o = {},
                   restkit::BodyGate body_first = nullptr)
      : server_(std::move(h), o, std::move(body_first)) {
    EXPECT_EQ(server_.Listen("127.0.0.1:0"), nullptr);
    serve_ = std::async(std::launch::async, [this] { return server_.Serve(); });
  }
  ~Running() { server_.Shutdown(); }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  uint16_t port() const { return server_.Port(); }
  restkit::Server& server() { return server_; }
  // What Serve returned (waits for it).
  apperr::Error Wait() { return serve_.get(); }

 private:
  restkit::Server server_;
  std::future<apperr::Error> serve_;
};

}  // namespace resttest
