// Setting and removing an agent's own scanner setting, with the re-planning that follows, over
// in-memory doubles of the agent table, the configuration tree and the policy service: which step
// fails, what is left stored, and which agents are re-planned.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "collector/registration.h"
#include "collector/settings.h"
#include "qeltest/mem_agents.h"
#include "qeltest/mem_zk.h"
#include "scheduler/scheduler.h"

namespace collector {
namespace {

using namespace std::chrono_literals;
using datastore::ServerMetadataJSON;
using scheduler::TimePoint;

// A fixed instant that the scheduler's clock returns through now_, so computed start times never
// depend on the real time.
const TimePoint kNow = std::chrono::sys_days{std::chrono::year{2030} / 6 / 12} + 10h;
// kDaily is the default's schedule stored in SetUp, and kEarly is the row's starting schedule;
// they differ so that a re-plan onto the default shows up as a changed row.
const model::ScheduleT kDaily{"daily", "", "7200", "120"};
const model::ScheduleT kEarly{"daily", "", "3600", "60"};
const model::ScheduleT kNone{"none", "", "", ""};

// The failure a change was expected to end with.
SettingFailure MustFail(std::optional<SettingFailure> failed) {
  // Records the failure without aborting and hands back an empty SettingFailure, so the caller can
  // still run its own checks.
  if (!failed) {
    ADD_FAILURE() << "the change succeeded";
    return {};
  }
  return *failed;
}

class SettingChangeTest : public ::testing::Test {
 protected:
  // The default must be stored first, because deleting an agent's own setting puts the agent back
  // on the default.
  void SetUp() override {
    ASSERT_EQ(config_->zkSetScanConfig(zkstore::kDefaultScanInfoName,
                                       model::AgtScanInfo{1, "default", "yes", kDaily}),
              nullptr);
    ServerMetadataJSON a;
    a.Name = "srv";
    a.Host = "srv.example";
    a.Port = "8000";
    a.FDN = "fdn-srv";
    a.IsServer = true;
    a.Schedule = kEarly;
    // Both times lie ahead of kNow, so a re-plan that moves them can be told apart from times left
    // untouched.
    a.NextRunTime = kNow + 1h;
    a.NextStopTime = kNow + 90min;
    id_ = agents_->Put(a);
  }

  // Stores the agent's own setting under its host name, with incremental set to "no".
  void StoreOwn(const model::ScheduleT& schedule) {
    ASSERT_EQ(config_->zkSetScanConfig("srv.example",
                                       model::AgtScanInfo{1, "srv.example", "no", schedule}),
              nullptr);
  }
  // True only when the read succeeds and finds a setting; a failed read counts as absent.
  bool OwnStored() {
    auto own = settings_.GetAgentScanSettings("srv.example");
    return own.ok() && own->has_value();
  }
  ServerMetadataJSON Row() { return *agents_->GetAgentByResId(id_); }

  TimePoint now_ = kNow;
  std::shared_ptr<qeltest::MemAgents> agents_ = std::make_shared<qeltest::MemAgents>();
  std::shared_ptr<zkstore::Store> config_ =
      qeltest::NewMemStore(std::make_shared<qeltest::MemTree>());
  // Its Asked() list is expected to be empty when a change needs no host lookup.
  std::shared_ptr<qeltest::FakeAgentLookup> policy_ = std::make_shared<qeltest::FakeAgentLookup>();
  // The clock reads now_, so a test moves time by assigning to now_.
  std::shared_ptr<scheduler::Scheduler> sched_ =
      std::make_shared<scheduler::Scheduler>([this] { return now_; }, 1);
  // The one in-memory agent table is passed twice, as the registry and as the schedule store.
  ScannerSettings settings_{config_, agents_, agents_, sched_};
  // Each ...AndReplan call gets reg_, which re-plans the agent after the setting changes.
  Registration reg_{agents_, agents_, config_, policy_, sched_};
  datastore::TierIDT id_ = 0;
};

TEST_F(SettingChangeTest, DeletePutsTheAgentBackOnTheDefault) {
  StoreOwn(kEarly);

  auto failed = settings_.DeleteAgentSettingAndReplan({"srv.example"}, reg_);
  // nullopt means every step succeeded.
  ASSERT_EQ(failed, std::nullopt);

  EXPECT_FALSE(OwnStored());
  EXPECT_EQ(Row().Schedule, kDaily);
  // One write, taking the row from kEarly to the default's kDaily.
  EXPECT_EQ(agents_->ScheduleWrites(), 1);
  ASSERT_EQ(sched_->Jobs().size(), 1u);
  EXPECT_EQ(sched_->Jobs()[0].nextTriggerTime, Row().NextRunTime);
}

TEST_F(SettingChangeTest, DeleteOfAnAbsentSettingChangesNothing) {
  // With no own setting stored, nothing is re-planned and the policy service is never asked.
  EXPECT_EQ(settings_.DeleteAgentSettingAndReplan({"srv.example"}, reg_), std::nullopt);
  EXPECT_EQ(Row().Schedule, kEarly);
  EXPECT_EQ(agents_->ScheduleWrites(), 0);
  EXPECT_TRUE(policy_->Asked().empty());
}

TEST_F(SettingChangeTest, DeleteWithBothSchedulesNoneDoesNotReplan) {
  ASSERT_EQ(config_->zkSetScanConfig(zkstore::kDefaultScanInfoName,
                                     model::AgtScanInfo{1, "default", "yes", kNone}),
            nullptr);
  StoreOwn(kNone);

  // The own setting and the default are both "none", so the setting is removed but no schedule is
  // written, although the row still holds kEarly.
  EXPECT_EQ(settings_.DeleteAgentSettingAndReplan({"srv.example"}, reg_), std::nullopt);

  EXPECT_FALSE(OwnStored());
  EXPECT_EQ(agents_->ScheduleWrites(), 0);
}

// Each failure names its step; what was done before it stays done.
TEST_F(SettingChangeTest, DeleteFailuresNameTheirStep) {
  // Neither the agent table nor the policy service knows the host.
  ASSERT_EQ(
      config_->zkSetScanConfig("gone.example", model::AgtScanInfo{1, "gone.example", "no", kEarly}),
      nullptr);
  // gone.example has a stored setting but no agent row, so the failure comes at the resource-id
  // lookup.
  SettingFailure failed = MustFail(settings_.DeleteAgentSettingAndReplan({"gone.example"}, reg_));
  EXPECT_EQ(failed.step, SettingStep::kResourceId);
  EXPECT_EQ(failed.schedule, kDaily);  // the schedule it was putting the agent on
  // The setting was removed before the lookup failed.
  EXPECT_FALSE(settings_.GetAgentScanSettings("gone.example").value().has_value());

  // A name that cannot be a setting's is refused before the store is reached.
  failed = MustFail(settings_.DeleteAgentSettingAndReplan({"scnrdefaultinfo"}, reg_));
  // The reserved default node's name fails at the read step, before any store access.
  EXPECT_EQ(failed.step, SettingStep::kRead);
  EXPECT_TRUE(IsRefusedSettingName(failed.err));

  // The re-planning is refused by the agent table.
  StoreOwn(kEarly);
  // Makes the row write fail, so the delete reaches the re-plan and stops there.
  agents_->FailOn("UpdateAgentScheduleById", apperr::Plain("database gone"));
  failed = MustFail(settings_.DeleteAgentSettingAndReplan({"srv.example"}, reg_));
  EXPECT_EQ(failed.step, SettingStep::kReplan);
  EXPECT_EQ(apperr::Text(failed.err), "database gone");
  EXPECT_FALSE(OwnStored());
}

TEST_F(SettingChangeTest, DeleteWithoutADefaultFailsAtTheDefault) {
  auto tree = std::make_shared<qeltest::MemTree>();
  // A fresh tree holds no default; only this test's local settings object uses it, while reg_
  // keeps the fixture's store.
  config_ = qeltest::NewMemStore(tree);
  ScannerSettings settings{config_, agents_, agents_, sched_};
  ASSERT_EQ(
      config_->zkSetScanConfig("srv.example", model::AgtScanInfo{1, "srv.example", "no", kEarly}),
      nullptr);

  SettingFailure failed = MustFail(settings.DeleteAgentSettingAndReplan({"srv.example"}, reg_));
  EXPECT_EQ(failed.step, SettingStep::kDefault);
  // The failure at the default step leaves the row on kEarly.
  EXPECT_EQ(Row().Schedule, kEarly);
}

TEST_F(SettingChangeTest, SetStoresAndReplans) {
  const model::AgtScanInfo own{1, "srv.example", "no", kDaily};

  // kDaily differs from the row's kEarly, so the re-plan writes the row once.
  EXPECT_EQ(settings_.SetAgentSettingAndReplan(own, reg_), std::nullopt);

  EXPECT_TRUE(OwnStored());
  EXPECT_EQ(Row().Schedule, kDaily);
  EXPECT_EQ(agents_->ScheduleWrites(), 1);
}

TEST_F(SettingChangeTest, SetForAnUnknownAgentIsStoredAllTheSame) {
  // No agent has this host, so the setting is stored but no row is written.
  const model::AgtScanInfo own{1, "other.example", "no", kDaily};

  EXPECT_EQ(settings_.SetAgentSettingAndReplan(own, reg_), std::nullopt);

  EXPECT_TRUE(settings_.GetAgentScanSettings("other.example").value().has_value());
  EXPECT_EQ(agents_->ScheduleWrites(), 0);
}

TEST_F(SettingChangeTest, SetFailuresNameTheirStep) {
  // A name containing "/" is refused at the store step.
  SettingFailure failed = MustFail(
      settings_.SetAgentSettingAndReplan(model::AgtScanInfo{1, "a/b", "no", kDaily}, reg_));
  EXPECT_EQ(failed.step, SettingStep::kStore);
  EXPECT_TRUE(IsRefusedSettingName(failed.err));

  // From here on every row write fails, so a valid setting gets through the store and fails at the
  // re-plan.
  agents_->FailOn("UpdateAgentScheduleById", apperr::Plain("database gone"));
  failed = MustFail(
      settings_.SetAgentSettingAndReplan(model::AgtScanInfo{1, "srv.example", "no", kDaily}, reg_));
  EXPECT_EQ(failed.step, SettingStep::kReplan);
  EXPECT_TRUE(OwnStored());  // stored before the re-planning failed
}

}  // namespace
}  // namespace collector
