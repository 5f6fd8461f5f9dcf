// The producer's settings read from the real ZooKeeper store, wired as the service wires it:
// the store's parameters first, the service's KAFKA_URI and KAFKA_SECURE_MODE settings after.
#include <gtest/gtest.h>

#include <memory>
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
    store_ = std::make_shared<zkstore::Store>(
        zkstore::SessionFactory(zkstore::StoreSettings{zk, user, password, etc}));
    deps_.Config = StoreParams(store_);
    deps_.EtcDir = etc;
  }
  void TearDown() override {
    // The tree is shared with other tests: leave the parameters at their defaults.
    EXPECT_EQ(store_->SetConfigParam("kafkauri", ""), nullptr);
    EXPECT_EQ(store_->SetConfigParam("kafkasecuremode", "yes"), nullptr);
  }

  std::string brokers_;
  std::shared_ptr<zkstore::Store> store_;
  ProducerDeps deps_;
};

TEST_F(ZkSettingsTest, BrokerListFromTheParameters) {
  ASSERT_EQ(store_->SetConfigParam("kafkauri", brokers_), nullptr);
  ASSERT_EQ(store_->SetConfigParam("kafkasecuremode", "No"), nullptr);
  // The parameters win over the service's settings.
  deps_.Fallback = KafkaFallback{"127.0.0.1:1", "yes"};
  auto made = NewProducer(deps_);
  ASSERT_TRUE(made.ok()) << apperr::Text(made.error());
  std::shared_ptr<Producer> prod = *made;
  // The process id keeps the topic apart from the topics of other runs, so exactly one message is
  // expected back.
  const std::string topic = "qel-msgqueue-zk-" + std::to_string(::getpid());
  ASSERT_EQ(prod->Send(topic, "volumeSummary", "{}"), nullptr);
  EXPECT_EQ(testing::ReadTopic(brokers_, topic, 1).size(), 1u);
  EXPECT_EQ(prod->Close(), nullptr);
}

// With the store's broker parameter empty, the broker list comes from the fallback, and so does
// the secure mode, here "NO" in capitals.
TEST_F(ZkSettingsTest, EmptyParameterFallsBackToTheServiceSettings) {
  ASSERT_EQ(store_->SetConfigParam("kafkauri", ""), nullptr);
  deps_.Fallback = KafkaFallback{brokers_, "NO"};
  auto made = NewProducer(deps_);
  ASSERT_TRUE(made.ok()) << apperr::Text(made.error());
  std::shared_ptr<Producer> prod = *made;
  EXPECT_EQ(prod->Send("InsightsEvents", "status", "{}"), nullptr);
  EXPECT_EQ(prod->Close(), nullptr);

  // Both the store's parameter and the fallback's secure mode are now empty; this is expected to
  // fail with the invalid-input code and a fixed message.
  deps_.Fallback.SecureMode.clear();
  auto invalid = NewProducer(deps_);
  const auto* e = apperr::As<apperr::ErrorT>(invalid.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code(), apperr::ErrInvalidInput);
  EXPECT_EQ(e->Message(), "Invalid Kafka details");
}

}  // namespace
}  // namespace msgqueue
