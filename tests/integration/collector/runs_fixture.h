// Scan runs against the real servers: the agent and run tables on a database of their own on
// the test MariaDB, the scanner settings and media volume in the test ZooKeeper (over TLS), the
// real scheduler on a clock the test sets, and one scanner agent played by a fake HTTP server
// that the plain-HTTP agent client talks to.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "../datastore/fixture.h"
#include "agentclient/agentclient.h"
#include "applog/log.h"
#include "collector/runs.h"
#include "model/agt_scan_info.h"
#include "qeltest/env.h"
#include "qeltest/fake_http.h"
#include "qeltest/zk_tree.h"
#include "scheduler/scheduler.h"
#include "zkstore/zkstore.h"

namespace runstest {

using TimePoint = scheduler::TimePoint;
using namespace std::chrono_literals;

// Schedules are local wall-clock times; the tests pin the zone so their dates are fixed.
inline const bool kUTC = [] {
  setenv("TZ", "UTC", 1);
  tzset();
  return true;
}();

// A UTC date and time, whole seconds.
inline TimePoint At(int y, unsigned mo, unsigned d, int h, int mi = 0, int s = 0) {
  return std::chrono::sys_days{std::chrono::year{y} / mo / d} + std::chrono::hours(h) +
         std::chrono::minutes(mi) + std::chrono::seconds(s);
}
inline int64_t Unix(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}
// The unset time as the agent table gives it back (whole seconds).
inline const TimePoint kStoredUnset = std::chrono::floor<std::chrono::seconds>(model::kUnsetTime);

// A clock the test moves by hand.
class TestClock {
 public:
  explicit TestClock(TimePoint t) : t_(t) {}
  void Set(TimePoint t) {
    std::lock_guard lock(mu_);
    t_ = t;
  }
  TimePoint Now() {
    std::lock_guard lock(mu_);
    return t_;
  }
  scheduler::Clock Fn() {
    return [this] { return Now(); };
  }

 private:
  std::mutex mu_;
  TimePoint t_;
};

// One run row, as the run history holds it.
struct RunRow {
  std::string status, runsource, stopsource;
  int64_t starttime = 0, endtime = 0, lastupdatedtime = 0;
  std::optional<int64_t> incrementalscan;
  std::optional<std::string> description;
};

class RunsTest : public dstest::DatastoreTest {
 protected:
  // A Monday, 10:00 UTC.
  static inline const TimePoint kT0 = At(2030, 6, 10, 10);

  void SetUp() override {
    DatastoreTest::SetUp();
    if (HasFatalFailure()) return;
    db_ptr_ = std::shared_ptr<datastore::SqlDb>(&db_, [](datastore::SqlDb*) {});

    const zkstore::StoreSettings zk{
        qeltest::Env("QEL_TEST_ZK_URI"), qeltest::Env("QEL_TEST_ZK_DIGEST_USER"),
        qeltest::Env("QEL_TEST_ZK_DIGEST_PASSWORD"), qeltest::Env("QEL_TEST_ETC_DIR")};
    {
      // The configuration paths are fixed: every test starts from an empty tree, which a store
      // of its own then prepares.
      zkstore::Store admin(zkstore::SessionFactory(zk));
      auto conn = admin.Session();
      ASSERT_TRUE(conn.ok()) << apperr::Text(conn.error());
      qeltest::DeleteTree(**conn, "/palmeroy");
      (*conn)->Close();
    }
    config_ = std::make_shared<zkstore::Store>(zkstore::SessionFactory(zk));
    ASSERT_EQ(config_->InitZK(), nullptr);

    agent_ = std::make_unique<qeltest::FakeHttpServer>(
        [this](const qeltest::FakeHttpServer::Request& r) {
          std::function<qeltest::FakeHttpServer::Response(const qeltest::FakeHttpServer::Request&)>
              answer;
          {
            std::lock_guard lock(answer_mu_);
            answer = answer_;
          }
          return answer ? answer(r) : qeltest::FakeHttpServer::Response{};
        });
    agentclient::Settings plain;
    plain.NoHTTPS = true;
    plain.Timeout = 10s;
    auto client = agentclient::NewAgentClient(plain);
    ASSERT_TRUE(client.ok()) << apperr::Text(client.error());
    client_ = *client;
    scheduler_ = std::make_shared<scheduler::Scheduler>(clock_.Fn());
    runs_ = NewRuns(client_);

    applog::SetOutput([this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      log_ += line;
    });
  }

  void TearDown() override {
    applog::SetOutput(nullptr);
    agent_.reset();
    DatastoreTest::TearDown();
  }

  std::shared_ptr<collector::ScanRuns> NewRuns(std::shared_ptr<agentclient::AgentClient> client) {
    return std::make_shared<collector::ScanRuns>(collector::ScanRunsDeps{.registry = db_ptr_,
                                                                         .schedules = db_ptr_,
                                                                         .history = db_ptr_,
                                                                         .volumes = db_ptr_,
                                                                         .config = config_,
                                                                         .agent_client = client,
                                                                         .scheduler = scheduler_});
  }

  // Every request to the agent is answered with `status` and `body`.
  void AgentAnswers(int status, std::string body = "") {
    std::lock_guard lock(answer_mu_);
    answer_ = [status, body](const qeltest::FakeHttpServer::Request&) {
      qeltest::FakeHttpServer::Response r;
      r.status = status;
      r.body = body;
      return r;
    };
  }

  // An agent row; its id.
  datastore::TierIDT AddAgent(const std::string& name,
                              model::ScheduleT schedule = {"none", "", "", ""},
                              TimePoint next_run = model::kUnsetTime,
                              TimePoint next_stop = model::kUnsetTime,
                              std::string host = "127.0.0.1", std::string port = "") {
    datastore::ServerMetadataJSON a;
    a.Name = name;
    a.Host = std::move(host);
    a.Port = port.empty() ? std::to_string(agent_->Port()) : std::move(port);
    a.FDN = "fdn-" + name;
    a.IsServer = true;
    a.Schedule = std::move(schedule);
    a.NextRunTime = next_run;
    a.NextStopTime = next_stop;
    EXPECT_EQ(db_.AddAgent(a), nullptr);
    return a.ID;
  }

  datastore::ServerMetadataJSON Agent(datastore::TierIDT id) {
    auto a = db_.GetAgentByResId(id);
    EXPECT_TRUE(a.ok()) << apperr::Text(a.error());
    return a.ok() ? *a : datastore::ServerMetadataJSON{};
  }

  RunRow Run(uint32_t id) {
    RunRow row;
    auto r = db_.Db()->QueryRow(
        "SELECT status, runsource, stopsource, starttime, endtime, lastupdatedtime, "
        "incrementalscan, description FROM runhistory WHERE scannerrunid=?",
        datastore::MakeArgs(id));
    EXPECT_TRUE(r.ok()) << apperr::Text(r.error());
    if (r.ok()) {
      EXPECT_EQ(r->Scan(row.status, row.runsource, row.stopsource, row.starttime, row.endtime,
                        row.lastupdatedtime, row.incrementalscan, row.description),
                nullptr);
    }
    return row;
  }
  // The newest run id of `resid` (0 when none).
  uint32_t LastRunId(datastore::TierIDT resid) {
    return static_cast<uint32_t>(
        Count("SELECT COALESCE(MAX(scannerrunid), 0) FROM runhistory WHERE resid=?",
              datastore::MakeArgs(resid)));
  }
  int64_t RunCount(datastore::TierIDT resid) {
    return Count("SELECT COUNT(*) FROM runhistory WHERE resid=?", datastore::MakeArgs(resid));
  }

  void SetScanSettings(const std::string& name, const std::string& incremental) {
    model::AgtScanInfo info;
    info.IncrementalScan = incremental;
    info.Schedule.Type = "none";
    ASSERT_EQ(config_->zkSetScanConfig(name, info), nullptr);
  }
  void SetMedia(const std::string& paths, const std::string& servers) {
    auto conn = config_->Session();
    ASSERT_TRUE(conn.ok());
    const std::string base = std::string(zkstore::kRootPath) + "/mediavolume/";
    ASSERT_TRUE((*conn)->Set(base + "mediavolpath", paths, -1).ok());
    ASSERT_TRUE((*conn)->Set(base + "servername", servers, -1).ok());
  }

  std::string Log() {
    std::lock_guard lock(log_mu_);
    return log_;
  }

  TestClock clock_{kT0};
  std::shared_ptr<datastore::SqlDb> db_ptr_;
  std::shared_ptr<zkstore::Store> config_;
  std::unique_ptr<qeltest::FakeHttpServer> agent_;
  std::shared_ptr<agentclient::AgentClient> client_;
  std::shared_ptr<scheduler::Scheduler> scheduler_;
  std::shared_ptr<collector::ScanRuns> runs_;
  std::mutex answer_mu_;
  std::function<qeltest::FakeHttpServer::Response(const qeltest::FakeHttpServer::Request&)> answer_;
  std::mutex log_mu_;
  std::string log_;
};

}  // namespace runstest
