// The collector's producer on the test broker (plaintext), for tests of what the collector
// publishes.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "apperr/result.h"
#include "msgqueue/producer.h"
#include "qeltest/env.h"

namespace msgqueue::testing {

// The broker's address from the test environment, and plaintext.
class TestBrokerParams final : public ConfigSource {
 public:
  apperr::Result<std::string> GetConfigParam(std::string_view name) override {
    if (name == "kafkauri") return qeltest::Env("QEL_TEST_KAFKA_BROKERS");
    if (name == "kafkasecuremode") return std::string("no");
    return std::string();
  }
};

inline apperr::Result<std::shared_ptr<Producer>> NewTestProducer() {
  ProducerDeps deps;
  deps.Config = std::make_shared<TestBrokerParams>();
  return NewProducer(deps);
}

}  // namespace msgqueue::testing
