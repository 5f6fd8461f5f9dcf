// Scanner settings over in-memory doubles of the agent table and the configuration tree: what the
// set routes accept, and what a default that cannot be planned leaves behind (nothing).
#include "collector/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "qeltest/mem_agents.h"
#include "qeltest/mem_zk.h"
#include "scheduler/scheduler.h"

namespace collector {
namespace {

using namespace std::chrono_literals;
using datastore::ServerMetadataJSON;
using scheduler::TimePoint;

const TimePoint kNow = std::chrono::sys_days{std::chrono::year{2030} / 6 / 12} + 10h;

// A schedule must name its type: without one it would be stored in the agent rows as an empty
// type, which no read of those rows accepts.
TEST(DecodeScanSettingsTest, TheScheduleTypeIsRequired) {
  const char* refused[] = {
      R"({"version":1,"fdn":"a","schedule":{"startdate":"1","starttime":"0"}})",
      R"({"version":1,"fdn":"a","schedule":{}})",
      R"({"version":1,"fdn":"a","schedule":{"type":""}})",
      R"({"version":1,"fdn":"a"})",
      R"({})",
      R"({"schedule":{"type":"Daily"}})",
      R"({"schedule":{"type":null}})",
  };
  for (const char* body : refused) {
    model::AgtScanInfo out;
    EXPECT_NE(DecodeScanSettings(body, out), nullptr) << body;
  }
  const char* accepted[] = {
      R"({"schedule":{"type":"none"}})",
      R"({"SCHEDULE":{"type":"daily","starttime":"0"},"is_incremental":"yes"})",
      R"({"schedule":{"type":"weekly","startdate":"0"}})",  // planned (and refused) later
  };
  for (const char* body : accepted) {
    model::AgtScanInfo out;
    EXPECT_EQ(DecodeScanSettings(body, out), nullptr) << body;
  }
}

class SettingsLogicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(config_->zkSetScanConfig(zkstore::kDefaultScanInfoName, kGood), nullptr);
    ServerMetadataJSON a;
    a.Name = "srv";
    a.Host = "srv.example";
    a.Port = "8000";
    a.FDN = "fdn-srv";
    a.IsServer = true;
    a.Schedule = kGood.Schedule;
    a.NextRunTime = kNow + 1h;
    a.NextStopTime = kNow + 3h;
    id_ = agents_->Put(a);
  }

  const model::AgtScanInfo kGood{1, "default", "yes", {"daily", "", "7200", "120"}};
  TimePoint now_ = kNow;
  datastore::TierIDT id_ = 0;
  std::shared_ptr<qeltest::MemAgents> agents_ = std::make_shared<qeltest::MemAgents>();
  std::shared_ptr<zkstore::Store> config_ =
      qeltest::NewMemStore(std::make_shared<qeltest::MemTree>());
  std::shared_ptr<scheduler::Scheduler> sched_ =
      std::make_shared<scheduler::Scheduler>([this] { return now_; }, 1);
  ScannerSettings settings_{config_, agents_, agents_, sched_};
};

// A default whose schedule does not plan would make every later registration fail: it is refused
// before it is stored, and no agent is touched.
TEST_F(SettingsLogicTest, ADefaultThatDoesNotPlanIsNotStored) {
  const model::ScheduleT unplannable[] = {
      {"weekly", "", "0", ""},          // no day
      {"weekly", "0", "0", ""},         // day 0
      {"daily", "", "x", ""},           // start time not a number
      {"monthly", "0", "0", ""},        // day 0
      {"monthly", "1", "0", "x"},       // duration not a number
      {"once", "2030-06-12", "0", ""},  // numeric month
  };
  for (const model::ScheduleT& s : unplannable) {
    model::AgtScanInfo def = kGood;
    def.Schedule = s;
    EXPECT_NE(settings_.SetDefaultScannerSettings(def), nullptr) << s.Type << " " << s.StartDate;
    auto stored = config_->GetDefaultScanInfo();
    ASSERT_TRUE(stored.ok());
    ASSERT_TRUE(stored->has_value());
    EXPECT_EQ(**stored, kGood);
  }
  EXPECT_EQ(agents_->ScheduleWrites(), 0);
  EXPECT_EQ(agents_->GetAgentByResId(id_)->Schedule, kGood.Schedule);
}

// A default that plans is stored and re-plans the agents without their own setting.
TEST_F(SettingsLogicTest, ADefaultThatPlansIsStoredAndReplans) {
  model::AgtScanInfo def = kGood;
  def.Schedule = {"weekly", "1", "0", ""};
  ASSERT_EQ(settings_.SetDefaultScannerSettings(def), nullptr);
  EXPECT_EQ(**config_->GetDefaultScanInfo(), def);
  const auto row = agents_->GetAgentByResId(id_);
  EXPECT_EQ(row->Schedule, def.Schedule);
  EXPECT_EQ(row->NextRunTime,
            *scheduler::CalcNextTriggerTimeForSchedule(false, def.Schedule, now_));
  EXPECT_EQ(row->NextStopTime, scheduler::kUnsetTime);
  ASSERT_EQ(sched_->Jobs().size(), 1u);
}

// A setting name that cannot be a node of its own is the caller's mistake, told apart from a
// failure of the store.
TEST_F(SettingsLogicTest, RefusedSettingNames) {
  for (const char* name : {"", "scnrdefaultinfo", "agtglobalinfo", "a/b", ".."}) {
    model::AgtScanInfo s = kGood;
    s.Fdn = name;
    EXPECT_TRUE(IsRefusedSettingName(settings_.SetAgentScanSettings(s))) << name;
    EXPECT_TRUE(IsRefusedSettingName(settings_.GetAgentScanSettings(name).error())) << name;
    EXPECT_TRUE(IsRefusedSettingName(settings_.DeleteAgentScanSettings(name))) << name;
  }
  EXPECT_FALSE(IsRefusedSettingName(apperr::Plain("zk: connection lost")));
  EXPECT_FALSE(IsRefusedSettingName(apperr::New(apperr::ErrInvalidInput, "something else")));
  model::AgtScanInfo s = kGood;
  s.Fdn = "srv.example";
  EXPECT_EQ(settings_.SetAgentScanSettings(s), nullptr);
}

}  // namespace
}  // namespace collector
