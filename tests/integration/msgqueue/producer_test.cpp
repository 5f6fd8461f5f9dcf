// The producer against the loopback broker started by scripts/test-servers.sh: what is sent is
// read back with an independent consumer.
#include "msgqueue/producer.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "apperr/error.h"
#include "applog/log.h"
#include "kafka_reader.h"
#include "msgqueue/partitioner.h"
#include "qeltest/env.h"

namespace msgqueue {
namespace {

using std::chrono::milliseconds;
using testing::ReadTopic;
using testing::Record;

// Answers each configuration lookup from a fixed map, so a test chooses the broker address and
// secure mode without any real settings store.
class FixedParams : public ConfigSource {
 public:
  explicit FixedParams(std::map<std::string, std::string> values) : values_(std::move(values)) {}
  // A name missing from the map still succeeds, with an empty string rather than an error.
  apperr::Result<std::string> GetConfigParam(std::string_view name) override {
    auto it = values_.find(std::string(name));
    return it == values_.end() ? std::string() : it->second;
  }

 private:
  std::map<std::string, std::string> values_;
};

// A topic name no other test uses; the broker creates it with 4 partitions on first use.
std::string FreshTopic(std::string_view what) {
  // The process id keeps parallel test processes apart and the atomic counter keeps calls within
  // one process apart, so each topic starts empty.
  static std::atomic<int> seq{0};
  return "qel-msgqueue-" + std::string(what) + "-" + std::to_string(::getpid()) + "-" +
         std::to_string(seq++);
}

// Captures every log line and every retry wait the producer asks for, so tests can check the texts
// and the backoff schedule without waiting in real time.
class ProducerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    brokers_ = qeltest::Env("QEL_TEST_KAFKA_BROKERS");
    ASSERT_FALSE(brokers_.empty());
    // The sink appends under mu_ because Count reads the same vector.
    applog::SetOutput([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  // The sink captures `this`, so it is detached before the fixture is destroyed and later tests
  // never write into freed lines_.
  void TearDown() override { applog::SetOutput(nullptr); }

  ProducerDeps Deps(std::string uri, std::string mode = "no") {
    ProducerDeps deps;
    deps.Config = std::make_shared<FixedParams>(
        std::map<std::string, std::string>{{"kafkauri", uri}, {"kafkasecuremode", mode}});
    // The injected sleep only records the duration and returns at once, so retry loops finish
    // immediately while their schedule stays visible in sleeps_.
    deps.Sleep = [this](milliseconds d) {
      std::lock_guard lock(mu_);
      sleeps_.push_back(d);
    };
    return deps;
  }

  // Returns null after a non-fatal failure, so each caller follows with ASSERT_NE to stop the
  // test.
  std::shared_ptr<Producer> Connect() {
    auto made = NewProducer(Deps(brokers_));
    EXPECT_TRUE(made.ok()) << apperr::Text(made.error());
    return made.ok() ? *made : nullptr;
  }

  // Counts matching lines, not matches: a line that contains the text twice still adds one.
  int Count(std::string_view text) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }

  std::string brokers_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::vector<milliseconds> sleeps_;
};

TEST_F(ProducerTest, PublishesKeyAndValueToTheKeysPartition) {
  auto prod = Connect();
  ASSERT_NE(prod, nullptr);
  const std::string topic = FreshTopic("keys");
  const std::vector<std::pair<std::string, std::string>> sent = {
      {"fileInfo", R"({"isinc":false,"runID":1})"},
      {"volumeSummary", R"({"volumeID":"v1"})"},
      {"status", R"({"status":"completed"})"},
      {"epoch", R"({"epoch":{"active":"a","inactive":"b"},"volid":"v1"})"},
      {"statusUpdate", std::string("bytes \x00\xff kept", 14)},
  };
  for (const auto& [key, value] : sent) {
    ASSERT_EQ(prod->Send(topic, key, value), nullptr) << key;
  }
  ASSERT_EQ(prod->Send(topic, "", "no key"), nullptr);

  const int partitions = testing::PartitionCount(brokers_, topic);
  // Four is the partition count the broker gives a newly created topic, which the hash checks
  // below depend on.
  ASSERT_EQ(partitions, 4);
  // "status" is where a signed and an unsigned remainder disagree: the test tells them apart.
  ASSERT_NE(HashPartition("status", partitions),
            static_cast<int32_t>(Fnv1a32("status") % partitions));

  // Waits for the five keyed messages plus the keyless one, six in all.
  std::vector<Record> got = ReadTopic(brokers_, topic, sent.size() + 1);
  ASSERT_EQ(got.size(), sent.size() + 1);
  std::map<std::string, Record> by_key;
  int keyless = 0;
  for (const auto& r : got) {
    if (r.key) {
      by_key[*r.key] = r;
    } else {
      ++keyless;
      EXPECT_EQ(r.value, "no key");
    }
  }
  EXPECT_EQ(keyless, 1);
  for (const auto& [key, value] : sent) {
    ASSERT_TRUE(by_key.count(key)) << key;
    EXPECT_EQ(by_key[key].value, value) << key;
    // Every key must land where HashPartition puts it with four partitions, so the producer
    // partitions by that function and not by the broker's own choice.
    EXPECT_EQ(by_key[key].partition, HashPartition(key, partitions)) << key;
  }
  // Six successful sends give at least six success lines; GE leaves room for other lines that
  // mention the same topic.
  EXPECT_GE(Count("Successfully sent message in topic " + topic + ", partition "), 6);
  EXPECT_EQ(prod->Close(), nullptr);
}

TEST_F(ProducerTest, PublishesToInsightsEvents) {
  auto prod = Connect();
  ASSERT_NE(prod, nullptr);
  const std::string value = "{\"marker\":\"" + FreshTopic("marker") + "\"}";
  ASSERT_EQ(prod->Send("InsightsEvents", "epoch", value), nullptr);
  // The shared topic may hold older messages, so the read asks for far more than it expects and
  // stops at the 5 s timeout, then searches everything it got for the unique marker.
  std::vector<Record> got = ReadTopic(brokers_, "InsightsEvents", 1 << 20, std::chrono::seconds(5));
  bool found = false;
  // The optional key compares equal only when it holds "epoch"; a keyless record never matches.
  for (const auto& r : got) found |= r.value == value && r.key == "epoch";
  EXPECT_TRUE(found);
  EXPECT_EQ(prod->Close(), nullptr);
}

TEST_F(ProducerTest, OneThreadKeepsOrderPerKey) {
  auto prod = Connect();
  ASSERT_NE(prod, nullptr);
  const std::string topic = FreshTopic("order");
  constexpr int kCount = 300;
  for (int i = 0; i < kCount; ++i) {
    ASSERT_EQ(prod->Send(topic, "status", std::to_string(i)), nullptr) << i;
  }
  // ReadTopic sorts by partition and then offset, and one key keeps one partition, so index i is
  // the i-th offset; value i at index i proves the send order was kept.
  std::vector<Record> got = ReadTopic(brokers_, topic, kCount);
  ASSERT_EQ(got.size(), static_cast<size_t>(kCount));
  for (int i = 0; i < kCount; ++i) {
    EXPECT_EQ(got[i].partition, got[0].partition);
    EXPECT_EQ(got[i].value, std::to_string(i));
  }
}

TEST_F(ProducerTest, ManyThreadsSendAtOnce) {
  auto prod = Connect();
  ASSERT_NE(prod, nullptr);
  const std::string topic = FreshTopic("threads");
  constexpr int kThreads = 8;
  constexpr int kEach = 150;
  std::atomic<int> failures{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread spins until `go` is set, so all eight start sending together and contend on the
    // producer.
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kEach; ++i) {
        // Send returns a null error on success, so any non-null result counts as a failure.
        if (prod->Send(topic, "t" + std::to_string(t),
                       std::to_string(t) + ":" + std::to_string(i))) {
          ++failures;
        }
      }
    });
  }
  go = true;
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);

  std::vector<Record> got = ReadTopic(brokers_, topic, kThreads * kEach);
  ASSERT_EQ(got.size(), static_cast<size_t>(kThreads * kEach));
  std::set<std::string> values;
  std::map<std::string, int> next;  // per key, the next index expected in offset order
  for (const auto& r : got) {
    ASSERT_TRUE(r.key && r.value);
    values.insert(*r.value);
    const std::string& v = *r.value;
    // Key "t3" must carry values starting "3:", tying every value to the thread that sent it.
    EXPECT_EQ(v.substr(0, v.find(':')), r.key->substr(1));
    EXPECT_EQ(std::stoi(v.substr(v.find(':') + 1)), next[*r.key]++) << "order of " << *r.key;
    // The partition count is fixed at four here, matching the broker's count for a fresh topic.
    EXPECT_EQ(r.partition, HashPartition(*r.key, 4));
  }
  // 8 × 150 = 1200 distinct values among 1200 records shows nothing was duplicated or lost.
  EXPECT_EQ(values.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(prod->Close(), nullptr);
}

TEST_F(ProducerTest, BrokerListFromTheServiceSettings) {
  ProducerDeps deps = Deps("");
  // With "kafkauri" empty, the broker list and mode come from the fallback, and the log shows its
  // mode exactly as given ("NO").
  deps.Fallback = KafkaFallback{brokers_, "NO"};
  auto made = NewProducer(deps);
  ASSERT_TRUE(made.ok()) << apperr::Text(made.error());
  std::shared_ptr<Producer> prod = *made;
  const std::string topic = FreshTopic("env");
  ASSERT_EQ(prod->Send(topic, "fileInfo", "{}"), nullptr);
  EXPECT_EQ(ReadTopic(brokers_, topic, 1).size(), 1u);
  // The expected log text ends in a literal backslash and n, not a newline.
  EXPECT_EQ(Count("Configured Kafka URI: " + brokers_ + ", Secure mode: NO \\n"), 1);
}

TEST_F(ProducerTest, CloseDeliversThenRefusesSends) {
  auto prod = Connect();
  ASSERT_NE(prod, nullptr);
  const std::string topic = FreshTopic("close");
  ASSERT_EQ(prod->Send(topic, "status", "before close"), nullptr);
  EXPECT_EQ(prod->Close(), nullptr);
  apperr::Error err = prod->Send(topic, "status", "after close");
  // After Close, sending fails at once with this text instead of reaching the broker.
  EXPECT_EQ(apperr::Text(err), "Kafka producer is nil");
  EXPECT_EQ(Count("Error while sending the message to topic since producer is nil " + topic), 1);
  // Even without its client the producer answers the topic check first.
  const apperr::Error refused = prod->Send("", "status", "{}");
  const auto* e = apperr::As<apperr::ErrorT>(refused);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code(), apperr::ErrInvalidInput);
  EXPECT_EQ(e->Message(), "Invalid topic details");
  EXPECT_EQ(prod->Close(), nullptr);
  // It asks for two messages but accepts only one within 3 s, which shows the send after Close
  // never reached the topic.
  std::vector<Record> got = ReadTopic(brokers_, topic, 2, std::chrono::seconds(3));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].value, "before close");
}

TEST_F(ProducerTest, MessageSizeLimit) {
  auto prod = Connect();
  ASSERT_NE(prod, nullptr);
  const std::string topic = FreshTopic("size");
  // 2,000,000 bytes lies below the producer's own limit and must arrive whole.
  const std::string big(2'000'000, 'x');
  ASSERT_EQ(prod->Send(topic, "fileInfo", big), nullptr);
  // Beyond 32000012 bytes the producer refuses the message itself.
  apperr::Error err = prod->Send(topic, "fileInfo", std::string(32'000'013, 'y'));
  ASSERT_NE(err, nullptr);
  EXPECT_NE(apperr::Text(err).find("too large"), std::string::npos) << apperr::Text(err);
  // Only the oversized send logs an error for this topic; the 2 MB send logs none.
  EXPECT_EQ(Count("Error while sending the message to topic " + topic + ", "), 1);
  std::vector<Record> got = ReadTopic(brokers_, topic, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].value->size(), big.size());
}

TEST_F(ProducerTest, EmptyTopicFailsWithoutSending) {
  auto prod = Connect();
  ASSERT_NE(prod, nullptr);
  apperr::Error err = prod->Send("", "fileInfo", "{}");
  const auto* e = apperr::As<apperr::ErrorT>(err);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code(), apperr::ErrInvalidInput);
  EXPECT_EQ(e->Message(), "Invalid topic details");
  // The expected log text ends in a literal backslash and n, and no send is logged as successful.
  EXPECT_EQ(Count("Invalid topic details\\n"), 1);
  EXPECT_EQ(Count("Successfully sent message"), 0);
}

// A loopback port with nothing listening.
int ClosedPort() {
  // Binding to port 0 makes the kernel pick a free loopback port; closing the socket right away
  // leaves that port with no listener.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST_F(ProducerTest, DownBrokerFailsAfterTheAttempts) {
  // Every connection to this port is refused, so creating the producer runs through all its
  // attempts.
  auto made = NewProducer(Deps("127.0.0.1:" + std::to_string(ClosedPort())));
  ASSERT_FALSE(made.ok());
  const apperr::Error err = made.error();
  EXPECT_NE(apperr::Text(err).find("Connection refused"), std::string::npos) << apperr::Text(err);
  // Three creation attempts, each with 5 metadata retries 2 s apart, 3 s after each failure.
  std::vector<milliseconds> want;
  // Per attempt 5 × 2000 ms plus 3000 ms, three times: 18 recorded waits, 39 s that the injected
  // sleep never actually waits.
  for (int attempt = 0; attempt < 3; ++attempt) {
    for (int retry = 0; retry < 5; ++retry) want.push_back(milliseconds(2000));
    want.push_back(milliseconds(3000));
  }
  EXPECT_EQ(sleeps_, want);
  // The whole failed creation writes this line once, not once per attempt.
  EXPECT_EQ(Count("Error while initializing kafka sync producer, "), 1);
}

}  // namespace
}  // namespace msgqueue
