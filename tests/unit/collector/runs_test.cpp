// Scan runs over in-memory doubles of the agent table, the run history, the volume records, the
// configuration tree and the agents' client, with the scheduler on a manual clock: the start and
// stop decisions, the schedule's move after a scheduled start or stop, and the run-status
// operations.
#include "collector/runs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "qeltest/fake_agent_client.h"
#include "qeltest/manual_clock.h"
#include "qeltest/mem_agents.h"
#include "qeltest/mem_zk.h"
#include "scheduler/scheduler.h"

namespace collector {
namespace {

using namespace std::chrono_literals;
using datastore::ServerMetadataJSON;
using scheduler::TimePoint;

const model::ScheduleT kDaily{"daily", "", "7200", "120"};

int64_t Seconds(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

class ScanRunsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(config_->zkSetScanConfig(zkstore::kDefaultScanInfoName,
                                       model::AgtScanInfo{1, "default", "yes", kDaily}),
              nullptr);
    ServerMetadataJSON a;
    a.Name = "srv";
    a.Host = "srv.example";
    a.Port = "9000";
    a.FDN = "fdn-srv";
    a.IsServer = true;
    a.Schedule = kDaily;
    // The occurrence that fires now, and its stop.
    a.NextRunTime = clock_->Now();
    a.NextStopTime = clock_->Now() + 2h;
    id_ = agents_->Put(a);
    sched_->SetJob(id_, a.NextRunTime, a.NextStopTime);
  }

  ServerMetadataJSON Row() { return *agents_->GetAgentByResId(id_); }
  scheduler::JobSchedule Entry() {
    for (const auto& job : sched_->Jobs()) {
      if (job.clTierID == id_) return job;
    }
    ADD_FAILURE() << "no scheduler entry for " << id_;
    return {};
  }
  // A run of the agent that is going on.
  uint32_t Running() { return agents_->PutRun(qeltest::MemRun{.ResID = id_, .Status = "running"}); }

  // The run `id`'s row.
  qeltest::MemRun RunRow(uint32_t id) {
    std::optional<qeltest::MemRun> run = agents_->Run(id);
    if (!run) {
      ADD_FAILURE() << "no run " << id;
      return {};
    }
    return *run;
  }

  std::shared_ptr<qeltest::ManualClock> clock_ = std::make_shared<qeltest::ManualClock>();
  std::shared_ptr<qeltest::MemAgents> agents_ = std::make_shared<qeltest::MemAgents>(clock_);
  std::shared_ptr<qeltest::MemRunVolumes> volumes_ = std::make_shared<qeltest::MemRunVolumes>();
  std::shared_ptr<zkstore::Store> config_ =
      qeltest::NewMemStore(std::make_shared<qeltest::MemTree>());
  std::shared_ptr<qeltest::FakeAgentClient> client_ = std::make_shared<qeltest::FakeAgentClient>();
  std::shared_ptr<scheduler::Scheduler> sched_ = std::make_shared<scheduler::Scheduler>(clock_, 1);
  std::shared_ptr<ScanRuns> runs_ = std::make_shared<ScanRuns>(ScanRunsDeps{.registry = agents_,
                                                                            .schedules = agents_,
                                                                            .history = agents_,
                                                                            .volumes = volumes_,
                                                                            .config = config_,
                                                                            .agent_client = client_,
                                                                            .scheduler = sched_});
  datastore::TierIDT id_ = 0;
};

TEST_F(ScanRunsTest, ManualStartOpensARunAndTellsTheAgent) {
  ASSERT_EQ(runs_->StartRunByHostName("srv.example", false), nullptr);

  const auto runs = agents_->Runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].Status, "running");
  EXPECT_EQ(runs[0].Source, "manual");
  EXPECT_EQ(runs[0].Incremental, std::optional<bool>(true));  // the default says "yes"

  const auto starts = client_->Starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].Host, "srv.example:9000");
  EXPECT_EQ(starts[0].ScannerRunID, runs[0].ScannerRunID);
  EXPECT_TRUE(starts[0].IsIncremental);
  EXPECT_FALSE(starts[0].LastScannedVolumes.has_value());  // no previous run: sent as null
  // A manual start leaves the schedule alone.
  EXPECT_EQ(agents_->ScheduleWrites(), 0);
  EXPECT_EQ(Entry().nextTriggerTime, Row().NextRunTime);
}

TEST_F(ScanRunsTest, StartUsesTheAgentsOwnSettingAndItsLastScannedVolumes) {
  ASSERT_EQ(
      config_->zkSetScanConfig("srv.example", model::AgtScanInfo{1, "srv.example", "no", kDaily}),
      nullptr);
  volumes_->SetLastScanned(id_, {});  // the previous run's volumes were all deleted

  ASSERT_EQ(runs_->StartRun(id_, false), nullptr);

  const auto starts = client_->Starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_FALSE(starts[0].IsIncremental);
  // Sent as {}.
  EXPECT_EQ(starts[0].LastScannedVolumes, std::optional(agentclient::VolumeScanInfoMap{}));
}

// The agent's newest run is still going: nothing is opened and the agent is not told. A
// scheduled start skips its occurrence (the schedule moves on); a manual one changes nothing.
TEST_F(ScanRunsTest, ManualStartWhileRunningOpensNothing) {
  Running();
  const TimePoint next = Row().NextRunTime;

  EXPECT_EQ(runs_->StartRun(id_, false), nullptr);

  EXPECT_EQ(agents_->Runs().size(), 1u);
  EXPECT_TRUE(client_->Starts().empty());
  EXPECT_EQ(Row().NextRunTime, next);
  EXPECT_EQ(agents_->ScheduleWrites(), 0);
}

TEST_F(ScanRunsTest, ScheduledStartWhileRunningSkipsTheOccurrence) {
  Running();

  EXPECT_EQ(runs_->StartRun(id_, true), nullptr);

  EXPECT_EQ(agents_->Runs().size(), 1u);
  EXPECT_TRUE(client_->Starts().empty());
  EXPECT_GT(Row().NextRunTime, clock_->Now());
  EXPECT_EQ(Entry().nextTriggerTime, Row().NextRunTime);
  EXPECT_EQ(agents_->ScheduleWrites(), 1);
}

// The agent refuses the start: the new row is closed as "failed" with the refusal as its
// description, and the schedule stays where it is so that the scheduler tries again.
TEST_F(ScanRunsTest, StartTheAgentRefusesMarksTheRunFailed) {
  client_->FailStarts(apperr::Plain("agent said no"));
  clock_->Advance(5s);

  EXPECT_NE(runs_->StartRun(id_, true), nullptr);

  const auto runs = agents_->Runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].Status, "failed");
  EXPECT_EQ(runs[0].Description, "agent said no");
  EXPECT_EQ(runs[0].EndTime, Seconds(clock_->Now()));
  EXPECT_EQ(runs[0].LastUpdatedTime, Seconds(clock_->Now()));
  EXPECT_EQ(agents_->ScheduleWrites(), 0);
  // The failed run is not "running": the next attempt opens a new one.
  client_->FailStarts(nullptr);
  EXPECT_EQ(runs_->StartRun(id_, true), nullptr);
  EXPECT_EQ(agents_->Runs().size(), 2u);
}

TEST_F(ScanRunsTest, ScheduledStartMovesTheScheduleToTheNextOccurrence) {
  const TimePoint fired = Row().NextRunTime;

  ASSERT_EQ(runs_->StartRun(id_, true), nullptr);

  ASSERT_EQ(client_->Starts().size(), 1u);
  EXPECT_EQ(agents_->Runs().at(0).Source, "scheduler");
  const ServerMetadataJSON row = Row();
  auto expected = scheduler::CalcNextTriggerTimeForSchedule(true, kDaily, clock_->Now());
  ASSERT_TRUE(expected.ok());
  EXPECT_GT(row.NextRunTime, fired);
  EXPECT_EQ(row.NextRunTime, *expected);
  EXPECT_EQ(Entry().nextTriggerTime, row.NextRunTime);
  EXPECT_EQ(row.Schedule, kDaily);
}

TEST_F(ScanRunsTest, StartFailsWhenTheRunsCannotBeRead) {
  agents_->FailOn("GetScanStatusOnAgent", apperr::Plain("database gone"));
  EXPECT_NE(runs_->StartRun(id_, true), nullptr);
  EXPECT_TRUE(agents_->Runs().empty());
  EXPECT_TRUE(client_->Starts().empty());
  EXPECT_EQ(agents_->ScheduleWrites(), 0);
}

TEST_F(ScanRunsTest, StopTellsTheAgentWhichRunToStop) {
  const uint32_t run = Running();
  const TimePoint nextStart = clock_->Now() + 24h;

  ASSERT_EQ(runs_->StopRunByHostName("srv.example", nextStart, true), nullptr);

  const auto stops = client_->Stops();
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].Host, "srv.example:9000");
  EXPECT_EQ(stops[0].ScannerRunID, run);
  // The stop that belongs to the next start.
  auto expected = scheduler::CalcNextStopRunTimeForSchedule(nextStart, kDaily.Duration);
  ASSERT_TRUE(expected.ok());
  EXPECT_GT(*expected, nextStart);
  EXPECT_EQ(Row().NextStopTime, *expected);
  EXPECT_EQ(Entry().nextStopTime, *expected);
  // A stop does not touch the run's row.
  EXPECT_EQ(RunRow(run).Status, "running");
}

TEST_F(ScanRunsTest, StopWithNothingRunning) {
  const TimePoint nextStart = clock_->Now() + 24h;
  const TimePoint stop = Row().NextStopTime;

  EXPECT_EQ(runs_->StopRun(id_, nextStart, false), nullptr);
  EXPECT_EQ(Row().NextStopTime, stop);

  EXPECT_EQ(runs_->StopRun(id_, nextStart, true), nullptr);
  EXPECT_TRUE(client_->Stops().empty());
  EXPECT_EQ(Row().NextStopTime,
            *scheduler::CalcNextStopRunTimeForSchedule(nextStart, kDaily.Duration));
}

TEST_F(ScanRunsTest, StopTheAgentRefusesKeepsTheStopTime) {
  Running();
  client_->FailStops(apperr::Plain("agent said no"));
  const TimePoint stop = Row().NextStopTime;

  EXPECT_NE(runs_->StopRun(id_, clock_->Now() + 24h, true), nullptr);

  EXPECT_EQ(Row().NextStopTime, stop);
  EXPECT_EQ(Entry().nextStopTime, stop);
}

TEST_F(ScanRunsTest, UnknownHostIsAnError) {
  EXPECT_NE(runs_->StartRunByHostName("nobody.example", false), nullptr);
  EXPECT_NE(runs_->StopRunByHostName("nobody.example", {}, false), nullptr);
  EXPECT_TRUE(agents_->Runs().empty());
}

TEST_F(ScanRunsTest, RunStatusOperations) {
  ServerMetadataJSON idle;
  idle.Name = "idle";
  idle.Host = "idle.example";
  idle.FDN = "fdn-idle";
  agents_->Put(idle);
  const uint32_t older = agents_->PutRun(qeltest::MemRun{
      .ResID = id_, .StartTime = 100, .EndTime = 200, .LastUpdatedTime = 150, .Status = "failed"});
  const uint32_t run = agents_->PutRun(
      qeltest::MemRun{.ResID = id_, .StartTime = 300, .LastUpdatedTime = 350, .Status = "running"});

  // The agent's report of the end: end, status and description written, last update kept.
  ASSERT_EQ(runs_->UpdateScannerRunStatus(run, 400, "completed", "all done"), nullptr);
  EXPECT_EQ(RunRow(run).LastUpdatedTime, 350);

  auto status = runs_->GetScannerRunStatus(run);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(*status,
            (datastore::ScannerRunStatusResp{"srv.example", 300, 400, "completed", "all done"}));
  // An id without a row is a zero record, not an error.
  auto unknown = runs_->GetScannerRunStatus(run + 100);
  ASSERT_TRUE(unknown.ok());
  EXPECT_EQ(*unknown, datastore::ScannerRunStatusResp{});
  // A report for an unknown run changes nothing and is no error.
  EXPECT_EQ(runs_->UpdateScannerRunStatus(run + 100, 1, "completed", ""), nullptr);
  EXPECT_EQ(RunRow(older).Status, "failed");

  // Each agent with its newest run; an agent that never ran has zero times and empty texts.
  auto all = runs_->GetAgentsScanStatus();
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0],
            (datastore::ScannerRunStatusResp{"srv.example", 300, 400, "completed", "all done"}));
  EXPECT_EQ((*all)[1], (datastore::ScannerRunStatusResp{"idle.example", 0, 0, "", ""}));
}

}  // namespace
}  // namespace collector
