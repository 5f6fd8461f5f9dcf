/*
 * Tests getConfig, which reads the broker list and secure mode from a parameter source. When the
 * broker-list parameter is empty or fails to read, getConfig falls back to two environment values.
 * FakeParams serves values or errors from maps and records every name it is asked for, so tests
 * can check which parameters were consulted and in what order. The fixture captures log lines and
 * builds the fallback from env_, where missing names become empty strings. Cases cover precedence,
 * the secure-mode table, the fallback path, and the ErrInvalidInput error with its wrapped cause.
 */
#include "msgqueue/settings.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "apperr/error.h"
#include "applog/log.h"

namespace msgqueue {
namespace {

// Parameters from a table; a name mapped to an error fails with it.
class FakeParams : public ConfigSource {
 public:
  std::map<std::string, std::string> values;
  std::map<std::string, apperr::Error> errors;
  std::vector<std::string> reads;

  apperr::Result<std::string> GetConfigParam(std::string_view name) override {
    reads.emplace_back(name);
    // Errors are checked first, so a name present in both maps fails.
    if (auto it = errors.find(std::string(name)); it != errors.end()) return it->second;
    if (auto it = values.find(std::string(name)); it != values.end()) return it->second;
    // An unknown name gives an empty string, the same as a parameter set to empty.
    return std::string();
  }
};

class GetConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    applog::SetOutput([this](std::string_view line) { lines_.emplace_back(line); });
  }
  void TearDown() override { applog::SetOutput(nullptr); }

  apperr::Result<KafkaSettings> Run() {
    auto value = [this](const std::string& name) {
      auto it = env_.find(name);
      return it == env_.end() ? std::string() : it->second;
    };
    return getConfig(params_, KafkaFallback{value("KAFKA_URI"), value("KAFKA_SECURE_MODE")});
  }

  bool Logged(std::string_view text) const {
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

  FakeParams params_;
  std::map<std::string, std::string> env_;
  std::vector<std::string> lines_;
};

TEST_F(GetConfigTest, ParametersWin) {
  params_.values = {{"kafkauri", "k1:9092,k2:9092"}, {"kafkasecuremode", "yes"}};
  env_ = {{"KAFKA_URI", "env:1"}, {"KAFKA_SECURE_MODE", "no"}};
  auto r = Run();
  ASSERT_TRUE(r.ok()) << apperr::Text(r.error());
  EXPECT_EQ(r->URI, "k1:9092,k2:9092");
  EXPECT_TRUE(r->Secure);
  // Both parameters are read in this order, and the environment values are ignored.
  EXPECT_EQ(params_.reads, (std::vector<std::string>{"kafkauri", "kafkasecuremode"}));
  EXPECT_TRUE(Logged("level=\"debug\""));
  EXPECT_TRUE(Logged("Configured Kafka URI: k1:9092,k2:9092, Secure mode: yes \\n"));
}

TEST_F(GetConfigTest, SecureModeTable) {
  const std::pair<const char*, bool> cases[] = {
      {"no", false}, {"No", false}, {"NO", false}, {"yes", true}, {"true", true}, {"no ", true},
  };
  for (const auto& [mode, secure] : cases) {
    params_.values = {{"kafkauri", "k:1"}, {"kafkasecuremode", mode}};
    auto r = Run();
    ASSERT_TRUE(r.ok()) << mode;
    EXPECT_EQ(r->Secure, secure) << mode;
  }
}

TEST_F(GetConfigTest, EmptyParameterFallsBackToEnvironment) {
  params_.values = {{"kafkauri", ""}, {"kafkasecuremode", "yes"}};
  env_ = {{"KAFKA_URI", "127.0.0.1:9092"}, {"KAFKA_SECURE_MODE", "NO"}};
  auto r = Run();
  ASSERT_TRUE(r.ok()) << apperr::Text(r.error());
  EXPECT_EQ(r->URI, "127.0.0.1:9092");
  EXPECT_FALSE(r->Secure);
  // The secure mode parameter belongs to the parameter's broker list only.
  EXPECT_EQ(params_.reads, (std::vector<std::string>{"kafkauri"}));
}

TEST_F(GetConfigTest, MissingSecureModeIsInvalid) {
  env_ = {{"KAFKA_URI", "127.0.0.1:9092"}};
  auto r = Run();
  ASSERT_FALSE(r.ok());
  const auto* e = apperr::As<apperr::ErrorT>(r.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code(), apperr::ErrInvalidInput);
  EXPECT_EQ(e->Message(), "Invalid Kafka details");
  // No read failed here, so the error carries no cause or a null one, and the log line shows the
  // placeholder text for it.
  EXPECT_TRUE(e->OrigErrs().empty() || e->OrigErrs()[0] == nullptr);
  EXPECT_TRUE(Logged("Invalid Kafka details: <nil>\\n"));
  EXPECT_TRUE(Logged("level=\"error\""));
}

TEST_F(GetConfigTest, FailedReadIsReturnedEvenWhenEnvironmentSupplies) {
  apperr::Error zk = apperr::Plain("zk: could not connect to a server");
  params_.errors = {{"kafkauri", zk}};
  env_ = {{"KAFKA_URI", "127.0.0.1:9092"}, {"KAFKA_SECURE_MODE", "no"}};
  auto r = Run();
  // The read error is returned unchanged, not wrapped, even though the fallback supplied usable
  // values.
  EXPECT_EQ(r.error(), zk);
  // The fallback was read (and logged) all the same.
  EXPECT_TRUE(Logged("Configured Kafka URI: 127.0.0.1:9092, Secure mode: no \\n"));
}

TEST_F(GetConfigTest, FailedReadWithoutEnvironmentIsTheCause) {
  apperr::Error zk = apperr::Plain("zk: could not connect to a server");
  params_.errors = {{"kafkauri", zk}};
  auto r = Run();
  const auto* e = apperr::As<apperr::ErrorT>(r.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code(), apperr::ErrInvalidInput);
  ASSERT_EQ(e->OrigErrs().size(), 1u);
  // With no fallback values, the read error becomes the single wrapped cause of the invalid-input
  // error.
  EXPECT_EQ(e->OrigErrs()[0], zk);
  EXPECT_TRUE(Logged("Invalid Kafka details: zk: could not connect to a server\\n"));
}

TEST_F(GetConfigTest, FailedSecureModeReadIsInvalid) {
  apperr::Error zk = apperr::Plain("zk: node busy");
  params_.values = {{"kafkauri", "k:1"}};
  params_.errors = {{"kafkasecuremode", zk}};
  auto r = Run();
  const auto* e = apperr::As<apperr::ErrorT>(r.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Message(), "Invalid Kafka details");
  ASSERT_EQ(e->OrigErrs().size(), 1u);
  // A failed secure-mode read is wrapped the same way, after the broker list was read
  // successfully.
  EXPECT_EQ(e->OrigErrs()[0], zk);
}

}  // namespace
}  // namespace msgqueue
