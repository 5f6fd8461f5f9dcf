// The suite's policy service played on loopback for tests: it knows the agents it is told about
// and answers every other name with its "unknown agent" error. Safe to use from any thread.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "collector/policy.h"
#include "qeltest/fake_http.h"
#include "wire/json.h"

namespace policytest {

class FakePolicyService {
 public:
  FakePolicyService() = default;
  FakePolicyService(const FakePolicyService&) = delete;
  FakePolicyService& operator=(const FakePolicyService&) = delete;

  // Knows `name` as an agent with this FDN on "name.example:8000".
  void Knows(const std::string& name, const std::string& fdn) {
    std::lock_guard lock(mu_);
    agents_[name] =
        collector::AgentT{"id-" + name, name, false, name + ".example:8000", fdn, {"scan"}};
  }

  std::string BaseURL() const { return server_.BaseURL(); }
  size_t RequestCount() const { return server_.RequestCount(); }

 private:
  qeltest::FakeHttpServer::Response answer(const qeltest::FakeHttpServer::Request& req) {
    qeltest::FakeHttpServer::Response r;
    collector::GetAgentRequestT asked;
    std::lock_guard lock(mu_);
    if (wire::Unmarshal(req.body, asked) == nullptr) {
      if (auto it = agents_.find(asked.AgentName); it != agents_.end()) {
        r.body = wire::Marshal(it->second);
        return r;
      }
    }
    r.status = 404;
    r.body = R"({"error":{"code":"ErrUnknownAgent","message":"","detail":""}})";
    return r;
  }

  std::mutex mu_;  // guards agents_
  std::map<std::string, collector::AgentT> agents_;
  // Last: it serves on its own threads, which use the members above.
  qeltest::FakeHttpServer server_{
      [this](const qeltest::FakeHttpServer::Request& req) { return answer(req); }};
};

}  // namespace policytest
