// Readiness built over the service's live objects (the datastore's pool, the ZooKeeper store
// with its TLS session, the Kafka producer) on a server set this test starts for itself, so it
// may stop each server and bring it back without disturbing the other tests' servers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "applog/log.h"
#include "datastore/datastore.h"
#include "msgqueue/producer.h"
#include "service/health.h"
#include "zkstore/zkstore.h"

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A server set of scripts/test-servers.sh in a directory of its own: started by the suite,
// stopped when the suite ends.
class OwnServers {
 public:
  static apperr::Error Start(const fs::path& dir) {
    dir_ = dir;
    // Through the environment, not the command line: the script stops whatever process names
    // the broker tool and the run directory together, its own caller included.
    setenv("QEL_KAFKA_BROKER", QEL_KAFKA_BROKER_TOOL, 1);
    fs::remove_all(dir);
    fs::create_directories(dir);
    if (int rc = Script("start"); rc != 0) {
      return apperr::Plain("the server set did not start (exit " + std::to_string(rc) + "), see " +
                           (dir_ / "script.log").string());
    }
    // The values as the shell reads them (the file quotes what needs quoting).
    const std::string names[] = {
        "QEL_TEST_DB_URI",  "QEL_TEST_DB_USER",        "QEL_TEST_DB_PASS",
        "QEL_TEST_ZK_URI",  "QEL_TEST_ZK_DIGEST_USER", "QEL_TEST_ZK_DIGEST_PASSWORD",
        "QEL_TEST_ETC_DIR", "QEL_TEST_KAFKA_BROKERS",
    };
    std::string cmd = ". '" + (dir / "servers.env").string() + "'";
    for (const std::string& n : names) cmd += "; printf '%s\\n' \"$" + n + "\"";
    FILE* p = popen(("bash -c " + Quote(cmd)).c_str(), "r");
    if (p == nullptr) return apperr::Plain("cannot read servers.env");
    char line[4096];
    for (const std::string& n : names) {
      if (std::fgets(line, sizeof line, p) == nullptr) break;
      std::string v(line);
      if (!v.empty() && v.back() == '\n') v.pop_back();
      env_[n] = v;
    }
    pclose(p);
    for (const std::string& n : names) {
      if (env_[n].empty()) return apperr::Plain(n + " is missing from servers.env");
    }
    return nullptr;
  }
  // Stops the set; its directory (data and logs) is kept only when `keep`.
  static void Stop(bool keep) {
    if (dir_.empty()) return;
    Script("stop");
    if (!keep) fs::remove_all(dir_);
  }
  static const std::string& Env(const std::string& name) { return env_[name]; }
  // Runs one command of the script on the set ("stop-kafka", "start-kafka", ...).
  static int Script(const std::string& command) {
    const std::string cmd =
        "bash " + Quote(std::string(QEL_SOURCE_DIR) + "/scripts/test-servers.sh") + " " + command +
        " " + Quote(dir_.string()) + " >>" + Quote((dir_ / "script.log").string()) + " 2>&1";
    return std::system(cmd.c_str());
  }

 private:
  static std::string Quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  }
  static inline fs::path dir_;
  static inline std::map<std::string, std::string> env_;
};

class OwnCreds final : public datastore::CredentialSource {
 public:
  apperr::Result<DBCreds> GetDBCreds() override {
    return DBCreds{OwnServers::Env("QEL_TEST_DB_URI"), OwnServers::Env("QEL_TEST_DB_USER"),
                   OwnServers::Env("QEL_TEST_DB_PASS")};
  }
  apperr::Result<DBSecureInfo> GetDBSecureInfo() override { return DBSecureInfo{}; }
  apperr::Result<std::string> GetDBConnParam() override { return std::string(); }
};

class OwnBroker final : public msgqueue::ConfigSource {
 public:
  apperr::Result<std::string> GetConfigParam(std::string_view name) override {
    if (name == "kafkauri") return OwnServers::Env("QEL_TEST_KAFKA_BROKERS");
    if (name == "kafkasecuremode") return std::string("no");
    return std::string();
  }
};

class ReadinessLiveTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    start_error_ = OwnServers::Start(fs::path(::testing::TempDir()) /
                                     ("qel-readiness-" + std::to_string(getpid())));
  }
  static void TearDownTestSuite() {
    // The servers' logs stay for a failed run.
    OwnServers::Stop(::testing::UnitTest::GetInstance()->failed_test_count() > 0);
  }

  void SetUp() override {
    ASSERT_EQ(start_error_, nullptr) << apperr::Text(start_error_);

    db_ = std::make_shared<datastore::SqlDb>();
    db_->SetCredentialSource(std::make_shared<OwnCreds>());
    ASSERT_EQ(db_->Init(), nullptr);

    // As the service holds it: the level watch keeps a session open and replaces one that
    // expired while its server was away.
    store_ = std::make_shared<zkstore::Store>(zkstore::SessionFactory(
        zkstore::StoreSettings{.URI = OwnServers::Env("QEL_TEST_ZK_URI"),
                               .DigestUser = OwnServers::Env("QEL_TEST_ZK_DIGEST_USER"),
                               .DigestPassword = OwnServers::Env("QEL_TEST_ZK_DIGEST_PASSWORD"),
                               .EtcDir = OwnServers::Env("QEL_TEST_ETC_DIR")}));
    ASSERT_EQ(store_->InitZK(), nullptr);
    ASSERT_TRUE(store_->GetLogLevelW([](std::string) {}).ok());

    msgqueue::ProducerDeps deps;
    deps.Config = std::make_shared<OwnBroker>();
    auto made = msgqueue::NewProducer(deps);
    ASSERT_TRUE(made.ok()) << apperr::Text(made.error());
    producer_ = *made;

    readiness_ = std::make_shared<service::Readiness>();
    service::AddZooKeeperCheck(*readiness_, store_);
    service::AddDatabaseCheck(*readiness_, db_);
    service::AddKafkaCheck(*readiness_, producer_);
  }

  void TearDown() override {
    if (readiness_) readiness_->Stop();
    if (producer_) producer_->Close();
    if (db_) db_->ShutDown();
  }

  // Probes until `done` holds for a report or `limit` has passed; the last report. Notes the
  // longest a probe took.
  template <class Pred>
  service::Readiness::Report ProbeUntil(Pred done, std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      const auto begun = Clock::now();
      service::Readiness::Report report = readiness_->Probe();
      longest_probe_ = std::max(longest_probe_, Clock::now() - begun);
      if (done(report) || Clock::now() >= deadline) return report;
      std::this_thread::sleep_for(250ms);
    }
  }

  static inline apperr::Error start_error_;
  std::shared_ptr<datastore::SqlDb> db_;
  std::shared_ptr<zkstore::Store> store_;
  std::shared_ptr<msgqueue::Producer> producer_;
  std::shared_ptr<service::Readiness> readiness_;
  Clock::duration longest_probe_{};
};

TEST_F(ReadinessLiveTest, NamesExactlyTheServerThatIsDownAndRecoversWhenItReturns) {
  auto ready = [](const service::Readiness::Report& r) { return r.ready; };
  auto not_ready = [](const service::Readiness::Report& r) { return !r.ready; };

  service::Readiness::Report report = ProbeUntil(not_ready, 0s);
  EXPECT_THAT(report.down, ElementsAre("startup"));
  readiness_->MarkStarted();
  report = ProbeUntil(ready, 30s);
  ASSERT_TRUE(report.ready) << ::testing::PrintToString(report.down);

  struct Case {
    std::string server;  // as the script names it
    std::string check;   // as readiness names it
  };
  const std::vector<Case> cases = {
      {"mariadb", "database"},
      {"zookeeper", "zookeeper"},
      {"kafka", "kafka"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    ASSERT_EQ(OwnServers::Script("stop-" + c.server), 0);
    report = ProbeUntil(not_ready, 60s);
    EXPECT_THAT(report.down, ElementsAre(c.check));
    // Still down, and still only it, after the reused result has expired.
    std::this_thread::sleep_for(1200ms);
    report = ProbeUntil(not_ready, 0s);
    EXPECT_THAT(report.down, ElementsAre(c.check));

    ASSERT_EQ(OwnServers::Script("start-" + c.server), 0);
    report = ProbeUntil(ready, 90s);
    EXPECT_TRUE(report.ready) << ::testing::PrintToString(report.down);
  }
  // A probe waits for no dependency beyond its checks' bounds (2 s), servers down or not.
  EXPECT_LT(longest_probe_, 5s);
}

}  // namespace
