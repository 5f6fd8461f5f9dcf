// NewProducer and Send where no cluster is involved: settings failures, the empty producer
// and the topic check.
#include "msgqueue/producer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apperr/error.h"
#include "applog/log.h"

namespace msgqueue {
namespace {

class NoParams : public ConfigSource {
 public:
  apperr::Result<std::string> GetConfigParam(std::string_view) override { return std::string(); }
};

class ProducerWithoutClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    applog::SetOutput([this](std::string_view line) { lines_.emplace_back(line); });
    deps_.Config = std::make_shared<NoParams>();
    deps_.Sleep = [this](std::chrono::milliseconds d) { sleeps_.push_back(d); };
  }
  void TearDown() override { applog::SetOutput(nullptr); }

  bool Logged(std::string_view text) const {
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

  ProducerDeps deps_;
  std::vector<std::string> lines_;
  std::vector<std::chrono::milliseconds> sleeps_;
};

TEST_F(ProducerWithoutClusterTest, MissingSettingsGiveAnEmptyProducer) {
  auto [prod, err] = NewProducer(deps_);
  const auto* e = apperr::As<apperr::ErrorT>(err);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code(), apperr::ErrInvalidInput);
  EXPECT_EQ(e->Message(), "Invalid Kafka details");
  EXPECT_TRUE(
      Logged("Error while getting configured Kafka details, "
             "ErrInvalidInput: Invalid Kafka details\\n"));
  EXPECT_TRUE(sleeps_.empty()) << "settings failures are not retried";

  ASSERT_NE(prod, nullptr);
  apperr::Error send = prod->Send("InsightsEvents", "fileInfo", "{}");
  ASSERT_NE(send, nullptr);
  EXPECT_EQ(apperr::Text(send), "Kafka producer is nil");
  EXPECT_TRUE(
      Logged("Error while sending the message to topic since producer is nil "
             "InsightsEvents\\n"));
  EXPECT_EQ(prod->Close(), nullptr);
}

TEST_F(ProducerWithoutClusterTest, EmptyTopicIsRefusedBeforeAnythingElse) {
  auto [prod, err] = NewProducer(deps_);
  ASSERT_NE(err, nullptr);
  lines_.clear();
  // Even a producer without a client answers the topic check first.
  apperr::Error send = prod->Send("", "fileInfo", "{}");
  const auto* e = apperr::As<apperr::ErrorT>(send);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code(), apperr::ErrInvalidInput);
  EXPECT_EQ(e->Message(), "Invalid topic details");
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find("msg=\"Invalid topic details\\n\""), std::string::npos) << lines_[0];
}

}  // namespace
}  // namespace msgqueue
