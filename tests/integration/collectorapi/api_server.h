// The collector's REST API served in-process on a free loopback port, for route tests: the
// handlers bound to a collector's logic, the real middleware chain, and tokens checked against a
// test key. Requests may be sent from several threads at once.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "../restkit/raw_http.h"
#include "collector/collector.h"
#include "collectorapi/collectorapi.h"
#include "collectorapi/middleware.h"
#include "metrics/metrics.h"
#include "qeltest/mint.h"
#include "restkit/server.h"

namespace apitest {

class ApiServer {
 public:
  // Serves `logic` with a worker pool of `workers` threads publishing through `producer` (none:
  // the handlers' sends fail as without a broker).
  ApiServer(std::shared_ptr<collector::Collector> logic, std::string key, size_t workers = 1,
            std::shared_ptr<msgqueue::Producer> producer = nullptr)
      : key_(std::move(key)) {
    workpool::WorkerPool::Options pool;
    pool.num_workers = workers;
    cal_ = std::make_shared<collectorapi::CAL>(collectorapi::NewCAL(pool));
    cal_->AggProd = std::move(producer);
    rest_ = collectorapi::NewHTTPRest(cal_, std::move(logic));
    auto k = std::make_shared<const std::string>(key_);
    auto validator = collectorapi::NewValidator([k] { return k; });
    const restkit::Routes routes = collectorapi::BuildRoutes(*rest_, validator);
    router_ = restkit::NewRouter(routes, false, "");
    // Counted, and bodies read ahead, as the service does.
    server_ = std::make_unique<restkit::Server>(
        collectorapi::CountRequests(router_->AsHandler(), routes, metrics::Default()),
        restkit::ServerOptions{}, collectorapi::BodyFirst(routes, validator));
    listening_ = server_->Listen("127.0.0.1:0") == nullptr;
    EXPECT_TRUE(listening_);
    if (listening_) serving_ = std::thread([this] { (void)server_->Serve(); });
  }
  // Stops the pool (its accepted tasks still run), then the server.
  ~ApiServer() {
    cal_->Stop();
    server_->Shutdown();
    if (serving_.joinable()) serving_.join();
  }
  ApiServer(const ApiServer&) = delete;
  ApiServer& operator=(const ApiServer&) = delete;

  // Stops the worker pool now, as the service's shutdown does first.
  void StopPool() const { cal_->Stop(); }

  bool Listening() const { return listening_; }
  uint16_t Port() const { return server_->Port(); }

  // POSTs `body` to `path` on a connection of its own, with a token of `role` (an agent's
  // "sauth" token for "server", a user's "uauth" token for the administrators' roles).
  rawhttp::Reply Post(const std::string& path, const std::string& body,
                      const std::string& role = "server") const {
    const std::string type = role == "server" ? "sauth" : "uauth";
    const std::string token = mint::Signed(
        "HS256", R"({"type":")" + type + R"(","roles":")" + role + R"(","sub":"test"})", key_);
    rawhttp::Conn c(Port());
    auto reply = c.RoundTrip("POST " + path + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                             token + "\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\nConnection: close\r\n\r\n" + body);
    EXPECT_TRUE(reply.has_value()) << path;
    return reply.value_or(rawhttp::Reply{});
  }

 private:
  std::string key_;
  std::shared_ptr<collectorapi::CAL> cal_;
  std::shared_ptr<collectorapi::HTTPRest> rest_;
  std::shared_ptr<restkit::Router> router_;
  std::unique_ptr<restkit::Server> server_;
  bool listening_ = false;
  std::thread serving_;
};

}  // namespace apitest
