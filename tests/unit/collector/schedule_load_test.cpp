// Loading the scheduler from the agent table (start-up and reload): which times an entry gets,
// over an in-memory agent table and the scheduler's injected clock.
#include "collector/schedule_load.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "qeltest/mem_agents.h"
#include "scheduler/scheduler.h"

namespace collector {
namespace {

using namespace std::chrono_literals;
using datastore::ServerMetadataJSON;
using scheduler::JobSchedule;
using scheduler::kUnsetTime;
using scheduler::TimePoint;

// A fixed instant: 2030-06-12 (a Wednesday) 10:00 UTC.
const TimePoint kNow = std::chrono::sys_days{std::chrono::year{2030} / 6 / 12} + 10h;

class ScheduleLoadTest : public ::testing::Test {
 protected:
  ServerMetadataJSON Daily(TimePoint next, TimePoint stop) {
    ServerMetadataJSON a;
    a.Name = "srv";
    a.Host = "srv.example";
    a.Port = "8000";
    a.FDN = "fdn-srv";
    a.IsServer = true;
    a.Schedule = {"daily", "", "7200", "120"};
    a.NextRunTime = next;
    a.NextStopTime = stop;
    return a;
  }
  // The daily schedule's own next start and stop after now.
  TimePoint NextDaily() {
    return *scheduler::CalcNextTriggerTimeForSchedule(false, {"daily", "", "7200", "120"}, now_);
  }

  TimePoint now_ = kNow;
  std::shared_ptr<qeltest::MemAgents> agents_ = std::make_shared<qeltest::MemAgents>();
  std::shared_ptr<scheduler::Scheduler> sched_ =
      std::make_shared<scheduler::Scheduler>([this] { return now_; }, 1);
  ScheduleLoader loader_{agents_, sched_};
};

MATCHER_P4(Entry, id, start, stop, attempts, "") {
  return arg.clTierID == id && arg.nextTriggerTime == start && arg.nextStopTime == stop &&
         arg.runAttemptCount == attempts;
}

// A run started an hour ago: the row's next start has moved to tomorrow, its stop (in an hour)
// is still to come. Both are kept, by the start-up load and by a reload alike.
TEST_F(ScheduleLoadTest, StoredTimesAheadAreKept) {
  const auto id = agents_->Put(Daily(kNow + 23h, kNow + 1h));
  ASSERT_EQ(loader_.LoadAll(), nullptr);
  EXPECT_THAT(sched_->Jobs(), ::testing::ElementsAre(Entry(id, kNow + 23h, kNow + 1h, 0u)));

  sched_->ReplaceJobs({});
  ASSERT_EQ(loader_.Reload(), nullptr);
  EXPECT_THAT(sched_->Jobs(), ::testing::ElementsAre(Entry(id, kNow + 23h, kNow + 1h, 0u)));
}

// Times that have passed are computed from the schedule; the stop from the new start.
TEST_F(ScheduleLoadTest, PastTimesAreComputed) {
  const auto id = agents_->Put(Daily(kNow - 26h, kNow - 24h));
  ASSERT_EQ(loader_.Reload(), nullptr);
  EXPECT_THAT(sched_->Jobs(),
              ::testing::ElementsAre(Entry(id, NextDaily(), NextDaily() + 120min, 0u)));
  // Only the stop has passed: the start stays, the stop follows it.
  agents_->Put([&] {
    auto a = Daily(kNow + 5h, kNow - 1h);
    a.ID = id;
    return a;
  }());
  ASSERT_EQ(loader_.Reload(), nullptr);
  EXPECT_THAT(sched_->Jobs(), ::testing::ElementsAre(Entry(id, kNow + 5h, kNow + 7h, 0u)));
}

// A start that failed two minutes ago waits in the list for its retry; the row still holds the
// time that failed. A reload (another instance changed some other agent) keeps the retry.
TEST_F(ScheduleLoadTest, ReloadKeepsAStartWaitingForItsRetry) {
  const auto id = agents_->Put(Daily(kNow - 2min, kNow + 118min));
  sched_->ReplaceJobs({JobSchedule{kNow + 3min, kNow + 118min, id, 1, 0}});
  ASSERT_EQ(loader_.Reload(), nullptr);
  EXPECT_THAT(sched_->Jobs(), ::testing::ElementsAre(Entry(id, kNow + 3min, kNow + 118min, 1u)));
  // Its retry is due and the pass has not reached it yet: still kept.
  now_ = kNow + 4min;
  ASSERT_EQ(loader_.Reload(), nullptr);
  EXPECT_THAT(sched_->Jobs(), ::testing::ElementsAre(Entry(id, kNow + 3min, kNow + 118min, 1u)));
}

// Once the row moved (the start succeeded elsewhere, or the schedule changed), the row wins over
// the retry.
TEST_F(ScheduleLoadTest, AMovedRowReplacesTheRetry) {
  const auto id = agents_->Put(Daily(kNow + 20h, kNow + 22h));
  sched_->ReplaceJobs({JobSchedule{kNow + 3min, kNow + 118min, id, 2, 0}});
  ASSERT_EQ(loader_.Reload(), nullptr);
  EXPECT_THAT(sched_->Jobs(), ::testing::ElementsAre(Entry(id, kNow + 20h, kNow + 22h, 0u)));
}

TEST_F(ScheduleLoadTest, WhatGetsNoEntry) {
  auto none = Daily(kUnsetTime, kUnsetTime);
  none.FDN = "fdn-none";
  none.Name = "none";
  none.Schedule = {"none", "", "", ""};
  agents_->Put(none);
  // A "once" run that started: no start any more, but its stop is still to come.
  auto once = Daily(kUnsetTime, kNow + 30min);
  once.FDN = "fdn-once";
  once.Name = "once";
  once.Schedule = {"once", "2030-Jun-12", "0", "60"};
  const auto once_id = agents_->Put(once);
  // A "once" schedule whose day has passed, its stop too.
  auto gone = once;
  gone.ID = 0;
  gone.FDN = "fdn-gone";
  gone.Name = "gone";
  gone.NextStopTime = kNow - 1h;
  agents_->Put(gone);

  ASSERT_EQ(loader_.LoadAll(), nullptr);
  EXPECT_THAT(sched_->Jobs(), ::testing::ElementsAre(Entry(once_id, kUnsetTime, kNow + 30min, 0u)));
  sched_->ReplaceJobs({JobSchedule{kNow + 1h, kNow + 2h, 1, 0, 0}});  // "none" had an entry
  ASSERT_EQ(loader_.Reload(), nullptr);
  EXPECT_THAT(sched_->Jobs(), ::testing::ElementsAre(Entry(once_id, kUnsetTime, kNow + 30min, 0u)));
}

// The start-up load stops at a schedule that does not compute; a reload leaves it out and loads
// the rest. Neither needs to compute what the row already holds ahead.
TEST_F(ScheduleLoadTest, SchedulesThatDoNotCompute) {
  auto bad = Daily(kNow - 1h, kNow - 1h);
  bad.Schedule = {"weekly", "0", "0", ""};
  const auto bad_id = agents_->Put(bad);
  auto good = Daily(kNow + 1h, kNow + 3h);
  good.Name = "good";
  good.FDN = "fdn-good";
  const auto good_id = agents_->Put(good);

  EXPECT_NE(loader_.LoadAll(), nullptr);
  ASSERT_EQ(loader_.Reload(), nullptr);
  EXPECT_THAT(sched_->Jobs(), ::testing::ElementsAre(Entry(good_id, kNow + 1h, kNow + 3h, 0u)));

  bad.ID = bad_id;
  bad.NextRunTime = kNow + 2h;
  bad.NextStopTime = kNow + 4h;
  agents_->Put(bad);
  sched_->ReplaceJobs({});
  EXPECT_EQ(loader_.LoadAll(), nullptr);
  EXPECT_EQ(sched_->Jobs().size(), 2u);
}

TEST_F(ScheduleLoadTest, AFailedReadKeepsTheList) {
  sched_->ReplaceJobs({JobSchedule{kNow + 1h, kNow + 2h, 7, 0, 0}});
  agents_->FailOn("GetAllResAndSchedule", apperr::Plain("db down"));
  EXPECT_NE(loader_.Reload(), nullptr);
  EXPECT_THAT(sched_->Jobs(), ::testing::ElementsAre(Entry(7u, kNow + 1h, kNow + 2h, 0u)));
}

}  // namespace
}  // namespace collector
