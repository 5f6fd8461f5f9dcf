// The producer's settings read from the real ZooKeeper store (the service's wiring: no
// configuration source given, so the process-wide store's parameters are used).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "apperr/error.h"
#include "kafka_reader.h"
#include "msgqueue/producer.h"
#include "qeltest/env.h"
#include "zkstore/zkstore.h"

namespace msgqueue {
namespace {

class ZkSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    brokers_ = qeltest::Env("QEL_TEST_KAFKA_BROKERS");
    std::string zk = qeltest::Env("QEL_TEST_ZK_URI");
    std::string user = qeltest::Env("QEL_TEST_ZK_DIGEST_USER");
    std::string password = qeltest::Env("QEL_TEST_ZK_DIGEST_PASSWORD");
    std::string etc = qeltest::Env("QEL_TEST_ETC_DIR");
    ASSERT_FALSE(brokers_.empty() || zk.empty() || etc.empty());
    ::setenv("ZK_URI", zk.c_str(), 1);
    ::setenv("ZK_DIGEST_USER", user.c_str(), 1);
    ::setenv("ZK_DIGEST_PASSWORD", password.c_str(), 1);
    ::setenv("QEL_ETC_DIR", etc.c_str(), 1);
    zkstore::SetDefault(nullptr);
  }
  void TearDown() override {
    // The tree is shared with other tests: leave the parameters at their defaults.
    EXPECT_EQ(zkstore::SetConfigParam("kafkauri", ""), nullptr);
    EXPECT_EQ(zkstore::SetConfigParam("kafkasecuremode", "yes"), nullptr);
    ::unsetenv("KAFKA_URI");
    ::unsetenv("KAFKA_SECURE_MODE");
  }

  std::string brokers_;
};

TEST_F(ZkSettingsTest, BrokerListFromTheParameters) {
  ASSERT_EQ(zkstore::SetConfigParam("kafkauri", brokers_), nullptr);
  ASSERT_EQ(zkstore::SetConfigParam("kafkasecuremode", "No"), nullptr);
  // The parameters win over the environment.
  ::setenv("KAFKA_URI", "127.0.0.1:1", 1);
  ::setenv("KAFKA_SECURE_MODE", "yes", 1);
  auto [prod, err] = NewProducer({});
  ASSERT_EQ(err, nullptr) << apperr::Text(err);
  const std::string topic = "qel-msgqueue-zk-" + std::to_string(::getpid());
  ASSERT_EQ(prod->Send(topic, "volumeSummary", "{}"), nullptr);
  EXPECT_EQ(testing::ReadTopic(brokers_, topic, 1).size(), 1u);
  EXPECT_EQ(prod->Close(), nullptr);
}

TEST_F(ZkSettingsTest, EmptyParameterFallsBackToTheEnvironment) {
  ASSERT_EQ(zkstore::SetConfigParam("kafkauri", ""), nullptr);
  ::setenv("KAFKA_URI", brokers_.c_str(), 1);
  ::setenv("KAFKA_SECURE_MODE", "NO", 1);
  auto [prod, err] = NewProducer({});
  ASSERT_EQ(err, nullptr) << apperr::Text(err);
  EXPECT_EQ(prod->Send("InsightsEvents", "status", "{}"), nullptr);
  EXPECT_EQ(prod->Close(), nullptr);

  ::unsetenv("KAFKA_SECURE_MODE");
  auto [none, invalid] = NewProducer({});
  const auto* e = apperr::As<apperr::ErrorT>(invalid);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code(), apperr::ErrInvalidInput);
  EXPECT_EQ(e->Message(), "Invalid Kafka details");
}

}  // namespace
}  // namespace msgqueue
