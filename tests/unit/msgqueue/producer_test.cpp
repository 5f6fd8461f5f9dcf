// NewProducer where no cluster is involved: settings failures give no producer and no attempt.
#include "msgqueue/producer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apperr/error.h"
#include "applog/log.h"

namespace msgqueue {
namespace {

// Answers every parameter request with an empty string, so NewProducer finds no usable settings.
class NoParams : public ConfigSource {
 public:
  apperr::Result<std::string> GetConfigParam(std::string_view) override { return std::string(); }
};

class ProducerWithoutClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Captures each log line for Logged. TearDown resets the output to nullptr so later tests do
    // not write through this fixture's pointer.
    applog::SetOutput([this](std::string_view line) { lines_.emplace_back(line); });
    deps_.Config = std::make_shared<NoParams>();
    // Records each requested delay instead of sleeping, so the test can show that no retry wait
    // was asked for.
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

TEST_F(ProducerWithoutClusterTest, MissingSettingsGiveNoProducer) {
  auto made = NewProducer(deps_);
  ASSERT_FALSE(made.ok());
  const apperr::Error err = made.error();
  const auto* e = apperr::As<apperr::ErrorT>(err);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code(), apperr::ErrInvalidInput);
  EXPECT_EQ(e->Message(), "Invalid Kafka details");
  // The expected text contains a literal backslash followed by n, not a newline character.
  EXPECT_TRUE(
      Logged("Error while getting configured Kafka details, "
             "ErrInvalidInput: Invalid Kafka details\\n"));
  EXPECT_TRUE(sleeps_.empty()) << "settings failures are not retried";
}

}  // namespace
}  // namespace msgqueue
