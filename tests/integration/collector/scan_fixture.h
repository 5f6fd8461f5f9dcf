// The world of registration and scanner settings: a database of its own on the test MariaDB, the
// configuration tree on the test ZooKeeper over TLS (its agent settings cleared for each test),
// a scheduler on a settable clock, and a fake policy service that knows the agents the test
// names.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../datastore/fixture.h"
#include "applog/log.h"
#include "collector/policy.h"
#include "collector/registration.h"
#include "collector/settings.h"
#include "model/agt_scan_info.h"
#include "policy_service.h"
#include "qeltest/env.h"
#include "qeltest/fake_http.h"
#include "qeltest/zk_tree.h"
#include "scheduler/scheduler.h"
#include "wire/json.h"
#include "zkstore/zkstore.h"

namespace scantest {

using TimePoint = scheduler::TimePoint;

// A local wall-clock time (the zone the schedule arithmetic works in).
inline TimePoint LocalTime(int y, int mo, int d, int h, int mi, int s = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// The unset time as the agent table's whole-second columns give it back.
inline TimePoint StoredUnset() {
  return std::chrono::floor<std::chrono::seconds>(model::kUnsetTime);
}

// A trigger that records what the scheduler fires.
class RecordingTrigger final : public scheduler::Trigger {
 public:
  apperr::Error StopMethod(scheduler::TierIDT id, TimePoint) override {
    std::lock_guard lock(mu);
    stops.push_back(id);
    return nullptr;
  }
  apperr::Error TriggerMethod(scheduler::TierIDT id) override {
    std::lock_guard lock(mu);
    starts.push_back(id);
    return nullptr;
  }
  apperr::Result<TimePoint> NextStartAfterFailures(scheduler::TierIDT) override {
    return model::kUnsetTime;
  }
  apperr::Result<TimePoint> NextStopAfterFailures(scheduler::TierIDT, TimePoint) override {
    return model::kUnsetTime;
  }
  std::mutex mu;
  std::vector<scheduler::TierIDT> starts, stops;
};

class ScanTest : public dstest::DatastoreTest {
 protected:
  void SetUp() override {
    DatastoreTest::SetUp();
    if (HasFatalFailure()) return;
    db_ptr_ = std::shared_ptr<datastore::SqlDb>(&db_, [](datastore::SqlDb*) {});
    config_ = std::make_shared<zkstore::Store>(zkstore::SessionFactory(
        {qeltest::Env("QEL_TEST_ZK_URI"), qeltest::Env("QEL_TEST_ZK_DIGEST_USER"),
         qeltest::Env("QEL_TEST_ZK_DIGEST_PASSWORD"), qeltest::Env("QEL_TEST_ETC_DIR")}));
    auto conn = config_->Session();
    ASSERT_TRUE(conn.ok()) << apperr::Text(conn.error());
    qeltest::DeleteTree(**conn, std::string(zkstore::kAgentConfigPath));

    now_ = LocalTime(2024, 3, 13, 10, 0);  // a Wednesday
    sched_ = std::make_shared<scheduler::Scheduler>([this] {
      std::lock_guard lock(clock_mu_);
      return now_;
    });
    trigger_ = std::make_shared<RecordingTrigger>();
    sched_->SetTrigger(trigger_);
    policy_server_ = std::make_unique<policytest::FakePolicyService>();
    policy_ = collector::NewPolicyClient({policy_server_->BaseURL()});
    reg_ = std::make_shared<collector::Registration>(db_ptr_, db_ptr_, config_, policy_, sched_,
                                                     [this] { ++schedule_changes_; });
    settings_ = std::make_shared<collector::ScannerSettings>(config_, db_ptr_, db_ptr_, sched_,
                                                             [this] { ++schedule_changes_; });
    applog::SetOutput([this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      log_ += line;
    });
  }

  void TearDown() override {
    applog::SetOutput(nullptr);
    policy_server_.reset();
    DatastoreTest::TearDown();
  }

  void SetNow(TimePoint t) {
    std::lock_guard lock(clock_mu_);
    now_ = t;
  }

  // The policy service knows `name` as an agent with this FDN on "name.example:8000".
  void PolicyKnows(const std::string& name, const std::string& fdn) {
    policy_server_->Knows(name, fdn);
  }

  void SetDefault(const model::AgtScanInfo& info) {
    ASSERT_EQ(config_->zkSetScanConfig(zkstore::kDefaultScanInfoName, info), nullptr);
  }
  static model::AgtScanInfo Default(model::ScheduleT schedule, std::string incremental = "yes") {
    return model::AgtScanInfo{1, "default", std::move(incremental), std::move(schedule)};
  }

  // An agent record as an agent sends it.
  static datastore::ServerMetadataJSON Agent(const std::string& name, bool server,
                                             const std::string& host = "") {
    datastore::ServerMetadataJSON a;
    a.Name = name;
    a.Host = host.empty() ? name + ".example" : host;
    a.Port = "8000";
    a.FDN = "fdn-" + name;
    a.IsServer = server;
    return a;
  }

  // A row written directly, for states registration does not make.
  datastore::TierIDT InsertRow(const std::string& name, const std::string& host,
                               const std::string& fdn, bool server, const std::string& schedule,
                               TimePoint next = model::kUnsetTime,
                               TimePoint stop = model::kUnsetTime) {
    Exec(
        "INSERT INTO scanner_agents (name, host, port, isserver, iscluster, fdn, isincremental, "
        "schedule, nextrun, nextstoprun) VALUES (?, ?, '8000', ?, 0, ?, 0, ?, ?, ?)",
        datastore::MakeArgs(name, host, server, fdn, schedule, next, stop));
    return static_cast<datastore::TierIDT>(
        Count("SELECT resid FROM scanner_agents WHERE name=?", datastore::MakeArgs(name)));
  }

  datastore::ServerMetadataJSON Row(datastore::TierIDT id) {
    auto row = db_.GetAgentByResId(id);
    EXPECT_TRUE(row.ok()) << apperr::Text(row.error());
    return row.ok() ? *row : datastore::ServerMetadataJSON{};
  }

  std::vector<scheduler::JobSchedule> EntriesFor(scheduler::TierIDT id) {
    std::vector<scheduler::JobSchedule> out;
    for (const auto& j : sched_->Jobs()) {
      if (j.clTierID == id) out.push_back(j);
    }
    return out;
  }

  std::string Log() {
    std::lock_guard lock(log_mu_);
    return log_;
  }

  std::shared_ptr<datastore::SqlDb> db_ptr_;
  std::shared_ptr<zkstore::Store> config_;
  std::mutex clock_mu_;
  TimePoint now_;
  std::shared_ptr<scheduler::Scheduler> sched_;
  std::shared_ptr<RecordingTrigger> trigger_;
  std::unique_ptr<policytest::FakePolicyService> policy_server_;
  std::shared_ptr<collector::PolicyClient> policy_;
  std::shared_ptr<collector::Registration> reg_;
  // Calls of the schedule-changed hook that registration and the settings were given.
  std::atomic<int> schedule_changes_{0};
  std::shared_ptr<collector::ScannerSettings> settings_;
  std::mutex log_mu_;
  std::string log_;
};

}  // namespace scantest
