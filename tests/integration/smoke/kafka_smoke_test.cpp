// The integration tier reaches the Kafka broker of scripts/test-servers.sh: a message
// produced to "InsightsEvents" is stored and read back unchanged.
#include <librdkafka/rdkafkacpp.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "qeltest/env.h"

namespace {

// Builds a global config that points at the brokers. A rejected setting only records a non-fatal
// failure, so the config is still returned and later steps still run.
std::unique_ptr<RdKafka::Conf> MakeConf(const std::string& brokers) {
  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  std::string err;
  EXPECT_EQ(conf->set("bootstrap.servers", brokers, err), RdKafka::Conf::CONF_OK) << err;
  return conf;
}

// Remembers where the broker stored the one message produced.
class Delivery : public RdKafka::DeliveryReportCb {
 public:
  // Runs inside flush on the producer's side. It keeps the last report's outcome and counts the
  // reports, so the test can require exactly one.
  void dr_cb(RdKafka::Message& m) override {
    err = m.err();
    partition = m.partition();
    offset = m.offset();
    ++reports;
  }
  RdKafka::ErrorCode err = RdKafka::ERR_NO_ERROR;
  int32_t partition = -1;
  // Stays -1 until a report arrives; the test later requires an offset of 0 or more.
  int64_t offset = -1;
  int reports = 0;
};

TEST(KafkaSmoke, StoresAMessageAndGivesItBack) {
  const std::string brokers = qeltest::Env("QEL_TEST_KAFKA_BROKERS");
  const std::string topic = "InsightsEvents";
  const std::string key = "smoke";
  // The process id and a steady-clock tick count make this run's payload differ from earlier
  // payloads left on the same topic.
  const std::string value =
      "{\"pid\":" + std::to_string(getpid()) +
      ",\"t\":" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "}";
  std::string err;

  Delivery delivery;
  auto pconf = MakeConf(brokers);
  ASSERT_EQ(pconf->set("dr_cb", &delivery, err), RdKafka::Conf::CONF_OK) << err;
  ASSERT_EQ(pconf->set("linger.ms", "0", err), RdKafka::Conf::CONF_OK) << err;
  std::unique_ptr<RdKafka::Producer> producer(RdKafka::Producer::create(pconf.get(), err));
  ASSERT_TRUE(producer) << err;
  // PARTITION_UA lets the producer pick the partition. The delivery report then says which
  // partition was picked and where the message landed.
  ASSERT_EQ(producer->produce(topic, RdKafka::Topic::PARTITION_UA, RdKafka::Producer::RK_MSG_COPY,
                              const_cast<char*>(value.data()), value.size(), key.data(), key.size(),
                              0, nullptr),
            RdKafka::ERR_NO_ERROR);
  // Waits up to 15000 ms for the message to be sent, and serves dr_cb, so delivery is filled in
  // once this returns.
  ASSERT_EQ(producer->flush(15000), RdKafka::ERR_NO_ERROR);
  ASSERT_EQ(delivery.reports, 1);
  ASSERT_EQ(delivery.err, RdKafka::ERR_NO_ERROR) << RdKafka::err2str(delivery.err);
  ASSERT_GE(delivery.offset, 0);

  auto cconf = MakeConf(brokers);
  ASSERT_EQ(cconf->set("group.id", "qel-smoke", err), RdKafka::Conf::CONF_OK) << err;
  ASSERT_EQ(cconf->set("enable.auto.commit", "false", err), RdKafka::Conf::CONF_OK) << err;
  std::unique_ptr<RdKafka::KafkaConsumer> consumer(
      RdKafka::KafkaConsumer::create(cconf.get(), err));
  ASSERT_TRUE(consumer) << err;
  // The consumer is assigned the exact partition and offset from the report, with no group
  // rebalance. Its first message should therefore be the one just produced.
  std::unique_ptr<RdKafka::TopicPartition> at(
      RdKafka::TopicPartition::create(topic, delivery.partition, delivery.offset));
  std::vector<RdKafka::TopicPartition*> assignment{at.get()};
  ASSERT_EQ(consumer->assign(assignment), RdKafka::ERR_NO_ERROR);

  std::unique_ptr<RdKafka::Message> got;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    // On timeout or end of partition, consume still returns a message that carries the error code.
    // The loop keeps polling in 500 ms steps until a real message arrives or 15 s pass.
    got.reset(consumer->consume(500));
    if (got->err() == RdKafka::ERR_NO_ERROR) break;
    ASSERT_TRUE(got->err() == RdKafka::ERR__TIMED_OUT || got->err() == RdKafka::ERR__PARTITION_EOF)
        << got->errstr();
  }
  // The null check covers the case where the deadline had already passed before the first poll.
  ASSERT_TRUE(got && got->err() == RdKafka::ERR_NO_ERROR) << "no message within 15 s";
  EXPECT_EQ(got->offset(), delivery.offset);
  ASSERT_NE(got->key(), nullptr);
  EXPECT_EQ(*got->key(), key);
  EXPECT_EQ(std::string(static_cast<const char*>(got->payload()), got->len()), value);
  consumer->close();
}

}  // namespace
