// The scheduler's list operations and its pass, driven by a settable clock and a recording
// trigger; RunPass is called directly, nothing sleeps except the one test of the loop's Stop().
#include "scheduler/scheduler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "qeltest/errors.h"

namespace {

using namespace std::chrono_literals;
using scheduler::JobSchedule;
using scheduler::kUnsetTime;
using scheduler::Scheduler;
using scheduler::TierIDT;
using scheduler::TimePoint;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const TimePoint kT = std::chrono::sys_days{std::chrono::year{2024} / 3 / 5} + 1h;

std::string Rel(TimePoint t) {
  if (t == kUnsetTime) return "unset";
  return "T" + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(t - kT).count()) +
         "s";
}

// A trigger that records every call as text and answers through replaceable functions. By
// default starts and stops succeed without moving anything and the after-failure hooks fail.
class FakeTrigger : public scheduler::Trigger {
 public:
  std::function<apperr::Error(TierIDT)> onStart = [](TierIDT) { return nullptr; };
  std::function<apperr::Error(TierIDT, TimePoint)> onStop = [](TierIDT, TimePoint) {
    return nullptr;
  };
  std::function<apperr::Result<TimePoint>(TierIDT)> onStartFailures = [](TierIDT) {
    return apperr::Result<TimePoint>(apperr::Plain("no next start"));
  };
  std::function<apperr::Result<TimePoint>(TierIDT, TimePoint)> onStopFailures =
      [](TierIDT, TimePoint) { return apperr::Result<TimePoint>(apperr::Plain("no next stop")); };
  std::vector<std::string> calls;

  // The calls made since the last Take.
  std::vector<std::string> Take() { return std::exchange(calls, {}); }

  apperr::Error StopMethod(TierIDT id, TimePoint nextTriggerTime) override {
    calls.push_back("stop " + std::to_string(id) + " " + Rel(nextTriggerTime));
    return onStop(id, nextTriggerTime);
  }
  apperr::Error TriggerMethod(TierIDT id) override {
    calls.push_back("start " + std::to_string(id));
    return onStart(id);
  }
  apperr::Result<TimePoint> NextStartAfterFailures(TierIDT id) override {
    calls.push_back("next start " + std::to_string(id));
    return onStartFailures(id);
  }
  apperr::Result<TimePoint> NextStopAfterFailures(TierIDT id, TimePoint nextTriggerTime) override {
    calls.push_back("next stop " + std::to_string(id) + " " + Rel(nextTriggerTime));
    return onStopFailures(id, nextTriggerTime);
  }
};

// An entry as "id start stop runAttempts/stopAttempts", times relative to kT.
std::string Show(const JobSchedule& j) {
  return std::to_string(j.clTierID) + " " + Rel(j.nextTriggerTime) + " " + Rel(j.nextStopTime) +
         " " + std::to_string(j.runAttemptCount) + "/" + std::to_string(j.stopRunAttemptCount);
}

class SchedulerTest : public ::testing::Test {
 protected:
  SchedulerTest() { sched.SetTrigger(trigger); }

  std::vector<std::string> Entries() const {
    std::vector<std::string> out;
    for (const JobSchedule& j : sched.Jobs()) out.push_back(Show(j));
    return out;
  }
  // One pass at kT + `at`; the trigger calls it made.
  std::vector<std::string> PassAt(std::chrono::seconds at) {
    now = kT + at;
    sched.RunPass();
    return trigger->Take();
  }

  TimePoint now = kT;
  std::shared_ptr<FakeTrigger> trigger = std::make_shared<FakeTrigger>();
  Scheduler sched{[this] { return now; }};
};

TEST_F(SchedulerTest, DueIsAtOrAfterTheTimeAndNeverTheUnsetTime) {
  sched.AddJob(1, kT, kUnsetTime);
  sched.AddJob(2, kT + 1ns, kUnsetTime);
  sched.AddJob(3, kUnsetTime, kUnsetTime);
  sched.AddJob(4, kT - 1h, kT);
  sched.AddJob(5, TimePoint::min(), kUnsetTime);  // centuries before now
  EXPECT_THAT(PassAt(0s), ElementsAre("start 1", "start 4", "stop 4 T-3600s", "start 5"));
  EXPECT_EQ(sched.DeleteSchedule(5), nullptr);

  // Even with now at or long after the unset time, an unset time never fires.
  sched.AddJob(6, kUnsetTime, kUnsetTime);
  now = kUnsetTime;
  sched.RunPass();
  now = kUnsetTime + 24h;
  sched.RunPass();
  EXPECT_THAT(trigger->Take(), IsEmpty());
}

TEST_F(SchedulerTest, FailingStartIsTriedSixTimesThenMovedByTheTrigger) {
  trigger->onStart = [](TierIDT) { return apperr::Plain("agent down"); };
  trigger->onStartFailures = [](TierIDT) { return kT + 24h; };
  sched.AddJob(7, kT, kUnsetTime);

  for (int attempt = 1; attempt <= 5; ++attempt) {
    const auto at = std::chrono::seconds(300 * (attempt - 1));
    EXPECT_THAT(PassAt(at), ElementsAre("start 7")) << "attempt " << attempt;
    EXPECT_THAT(PassAt(at + 299s), IsEmpty()) << "attempt " << attempt;
    EXPECT_THAT(Entries(), ElementsAre("7 T" + std::to_string(300 * attempt) + "s unset " +
                                       std::to_string(attempt) + "/0"));
  }
  // The sixth failure (T+25 min) asks the trigger for the next regular start at once.
  EXPECT_THAT(PassAt(1500s), ElementsAre("start 7", "next start 7"));
  EXPECT_THAT(Entries(), ElementsAre("7 T86400s unset 0/0"));
  EXPECT_THAT(PassAt(1800s), IsEmpty());
  EXPECT_THAT(PassAt(86400s), ElementsAre("start 7"));
  EXPECT_THAT(Entries(), ElementsAre("7 T86700s unset 1/0"));
}

TEST_F(SchedulerTest, FailedHookLeavesTheEntryAndIsOfferedAgainWhenDue) {
  trigger->onStart = [](TierIDT) { return apperr::Plain("agent down"); };
  sched.AddJob(7, kT, kUnsetTime);
  for (int attempt = 0; attempt < 5; ++attempt) PassAt(std::chrono::seconds(300 * attempt));
  EXPECT_THAT(PassAt(1500s), ElementsAre("start 7", "next start 7"));
  EXPECT_THAT(Entries(), ElementsAre("7 T1800s unset 6/0"));

  EXPECT_THAT(PassAt(1799s), IsEmpty());
  // Due again with its attempts spent: the hook, not another start.
  EXPECT_THAT(PassAt(1800s), ElementsAre("next start 7"));
  EXPECT_THAT(PassAt(1805s), ElementsAre("next start 7"));
  EXPECT_THAT(Entries(), ElementsAre("7 T1800s unset 6/0"));

  trigger->onStartFailures = [](TierIDT) { return kUnsetTime; };  // a "once" schedule
  EXPECT_THAT(PassAt(1810s), ElementsAre("next start 7"));
  EXPECT_THAT(Entries(), ElementsAre("7 unset unset 0/0"));
  EXPECT_THAT(PassAt(86400s), IsEmpty());
}

TEST_F(SchedulerTest, FailingStopIsTriedSixTimesThenMovedByTheTrigger) {
  trigger->onStop = [](TierIDT, TimePoint) { return apperr::Plain("agent down"); };
  trigger->onStopFailures = [](TierIDT, TimePoint next) { return next + 90min; };
  sched.AddJob(3, kT + 24h, kT);

  for (int attempt = 0; attempt < 5; ++attempt) {
    EXPECT_THAT(PassAt(std::chrono::seconds(300 * attempt)), ElementsAre("stop 3 T86400s"));
  }
  EXPECT_THAT(Entries(), ElementsAre("3 T86400s T1500s 0/5"));
  EXPECT_THAT(PassAt(1500s), ElementsAre("stop 3 T86400s", "next stop 3 T86400s"));
  EXPECT_THAT(Entries(), ElementsAre("3 T86400s T91800s 0/0"));
}

TEST_F(SchedulerTest, FailedStopHookIsOfferedAgainWhenDue) {
  trigger->onStop = [](TierIDT, TimePoint) { return apperr::Plain("agent down"); };
  sched.AddJob(3, kUnsetTime, kT);
  for (int attempt = 0; attempt < 6; ++attempt) PassAt(std::chrono::seconds(300 * attempt));
  EXPECT_THAT(Entries(), ElementsAre("3 unset T1800s 0/6"));
  EXPECT_THAT(PassAt(1800s), ElementsAre("next stop 3 unset"));
  EXPECT_THAT(Entries(), ElementsAre("3 unset T1800s 0/6"));
}

TEST_F(SchedulerTest, HookResultFollowsTheEntryWhenItChangedPlace) {
  trigger->onStart = [](TierIDT) { return apperr::Plain("agent down"); };
  sched.AddJob(1, kT + 24h, kUnsetTime);
  sched.AddJob(7, kT, kUnsetTime);
  for (int attempt = 0; attempt < 5; ++attempt) PassAt(std::chrono::seconds(300 * attempt));
  // During the hook the entry ahead of 7 goes: 7 moves to the first place and the list no longer
  // reaches the second, which ends the pass; the new time still lands on 7.
  trigger->onStartFailures = [this](TierIDT) {
    EXPECT_EQ(sched.DeleteSchedule(1), nullptr);
    return kT + 48h;
  };
  EXPECT_THAT(PassAt(1500s), ElementsAre("start 7", "next start 7"));
  EXPECT_THAT(Entries(), ElementsAre("7 T172800s unset 0/0"));
}

TEST_F(SchedulerTest, HookResultDoesNotOverrideAMoveMadeMeanwhile) {
  trigger->onStart = [](TierIDT) { return apperr::Plain("agent down"); };
  sched.AddJob(7, kT, kUnsetTime);
  for (int attempt = 0; attempt < 5; ++attempt) PassAt(std::chrono::seconds(300 * attempt));
  // A settings change moves the entry while the hook runs; its time wins.
  trigger->onStartFailures = [this](TierIDT) {
    EXPECT_EQ(sched.ModifyScheduleForTrigger(7, kT + 2h), nullptr);
    return kT + 24h;
  };
  EXPECT_THAT(PassAt(1500s), ElementsAre("start 7", "next start 7"));
  EXPECT_THAT(Entries(), ElementsAre("7 T7200s unset 0/0"));
}

TEST_F(SchedulerTest, SuccessfulStartThatMovesTheTimeFiresOnce) {
  trigger->onStart = [this](TierIDT id) { return sched.ModifyScheduleForTrigger(id, kT + 24h); };
  sched.AddJob(7, kT, kUnsetTime);
  EXPECT_THAT(PassAt(0s), ElementsAre("start 7"));
  EXPECT_THAT(PassAt(5s), IsEmpty());
  EXPECT_THAT(Entries(), ElementsAre("7 T86400s unset 0/0"));
}

TEST_F(SchedulerTest, SuccessfulStartThatDoesNotMoveTheTimeFiresEveryPass) {
  sched.AddJob(7, kT, kUnsetTime);
  EXPECT_THAT(PassAt(0s), ElementsAre("start 7"));
  EXPECT_THAT(PassAt(5s), ElementsAre("start 7"));
  EXPECT_THAT(Entries(), ElementsAre("7 T0s unset 0/0"));
}

TEST_F(SchedulerTest, FailedStartMovedDuringTheCallKeepsTheNewTimeAndCountsTheAttempt) {
  trigger->onStart = [this](TierIDT id) {
    EXPECT_EQ(sched.ModifyScheduleForTrigger(id, kT + 1h), nullptr);
    return apperr::Plain("agent down");
  };
  sched.AddJob(7, kT, kUnsetTime);
  EXPECT_THAT(PassAt(0s), ElementsAre("start 7"));
  EXPECT_THAT(Entries(), ElementsAre("7 T3600s unset 1/0"));
}

TEST_F(SchedulerTest, StopIsGivenTheStartTimeLeftByTheStartStep) {
  trigger->onStart = [this](TierIDT id) { return sched.ModifyScheduleForTrigger(id, kT + 24h); };
  trigger->onStop = [this](TierIDT id, TimePoint next) {
    return sched.ModifyScheduleForStopRun(id, next + 90min);
  };
  sched.AddJob(7, kT, kT - 5min);
  EXPECT_THAT(PassAt(0s), ElementsAre("start 7", "stop 7 T86400s"));
  EXPECT_THAT(Entries(), ElementsAre("7 T86400s T91800s 0/0"));
}

TEST_F(SchedulerTest, EntriesAddedDuringAPassAreVisited) {
  trigger->onStart = [this](TierIDT id) {
    if (id < 3) sched.AddJob(id + 1, kT, kUnsetTime);
    return sched.ModifyScheduleForTrigger(id, kT + 24h);
  };
  sched.AddJob(1, kT, kUnsetTime);
  EXPECT_THAT(PassAt(0s), ElementsAre("start 1", "start 2", "start 3"));
}

TEST_F(SchedulerTest, ListShrinkingBelowThePositionEndsThePass) {
  sched.AddJob(1, kT + 1h, kUnsetTime);
  sched.AddJob(2, kT + 1h, kUnsetTime);
  sched.AddJob(3, kT, kT);
  sched.AddJob(4, kT, kUnsetTime);
  bool deleted = false;
  trigger->onStart = [this, &deleted](TierIDT id) {
    if (id == 3 && !std::exchange(deleted, true)) {
      EXPECT_EQ(sched.DeleteSchedule(1), nullptr);
      EXPECT_EQ(sched.DeleteSchedule(2), nullptr);
    }
    return nullptr;
  };
  // Entry 3's start leaves two entries: the third position is gone, so neither 3's stop nor 4
  // is looked at in this pass.
  EXPECT_THAT(PassAt(0s), ElementsAre("start 3"));
  EXPECT_THAT(PassAt(5s), ElementsAre("start 3", "stop 3 T0s", "start 4"));
}

TEST_F(SchedulerTest, StopDuringAPassEndsItAfterTheCurrentCall) {
  trigger->onStart = [this](TierIDT id) {
    if (id == 1) sched.Stop();
    return apperr::Plain("agent down");
  };
  sched.AddJob(1, kT, kT);
  sched.AddJob(2, kT, kUnsetTime);
  EXPECT_THAT(PassAt(0s), ElementsAre("start 1"));
  EXPECT_THAT(Entries(), ElementsAre("1 T300s T0s 1/0", "2 T0s unset 0/0"));
  // The loop, stopped already, returns without a pass.
  sched.StartScheduler();
  EXPECT_THAT(trigger->Take(), IsEmpty());
}

TEST_F(SchedulerTest, StopEndsTheLoopPromptly) {
  sched.AddJob(1, kT, kUnsetTime);
  const auto begin = std::chrono::steady_clock::now();
  std::thread loop([this] { sched.StartScheduler(); });
  std::this_thread::sleep_for(50ms);
  sched.Stop();
  loop.join();
  const auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_LT(took, Scheduler::kPassPeriod);
  EXPECT_THAT(trigger->Take(), IsEmpty());  // the first pass comes one period after the call
}

TEST_F(SchedulerTest, LookUpsByIdActOnTheFirstEntry) {
  sched.AddJob(5, kT, kT + 1h);
  sched.AddJob(5, kT + 2h, kT + 3h);
  EXPECT_EQ(sched.ModifyScheduleForTrigger(5, kT + 10h), nullptr);
  EXPECT_EQ(sched.ModifyScheduleForStopRun(5, kT + 11h), nullptr);
  EXPECT_THAT(Entries(), ElementsAre("5 T36000s T39600s 0/0", "5 T7200s T10800s 0/0"));
  EXPECT_EQ(sched.DeleteSchedule(5), nullptr);
  EXPECT_THAT(Entries(), ElementsAre("5 T7200s T10800s 0/0"));
  EXPECT_EQ(sched.DeleteSchedule(5), nullptr);
  EXPECT_THAT(Entries(), IsEmpty());
}

TEST_F(SchedulerTest, UnknownIdsAreRefused) {
  sched.AddJob(5, kT, kT);
  struct Case {
    const char* op;
    apperr::Error err;
    const char* message;
  };
  const Case cases[] = {
      {"trigger", sched.ModifyScheduleForTrigger(9, kT), "Cloud tier: 9 not known"},
      {"stop", sched.ModifyScheduleForStopRun(4294967295u, kT), "Cloud tier: 4294967295 not known"},
      {"delete", sched.DeleteSchedule(9), "Cloud tier: 9 not known to scheduler"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qeltest::CodeOf(c.err), "ErrUnknownClTier") << c.op;
    EXPECT_EQ(qeltest::MessageOf(c.err), c.message) << c.op;
  }
  EXPECT_THAT(Entries(), ElementsAre("5 T0s T0s 0/0"));
}

TEST_F(SchedulerTest, MovingResetsTheAttemptCountOnlyWhenTheTimeChanges) {
  trigger->onStart = [](TierIDT) { return apperr::Plain("agent down"); };
  trigger->onStop = [](TierIDT, TimePoint) { return apperr::Plain("agent down"); };
  sched.AddJob(5, kT, kT);
  PassAt(0s);
  PassAt(300s);
  EXPECT_THAT(Entries(), ElementsAre("5 T600s T600s 2/2"));

  EXPECT_EQ(sched.ModifyScheduleForTrigger(5, kT + 600s), nullptr);
  EXPECT_EQ(sched.ModifyScheduleForStopRun(5, kT + 600s), nullptr);
  EXPECT_THAT(Entries(), ElementsAre("5 T600s T600s 2/2"));
  EXPECT_EQ(sched.ModifyScheduleForTrigger(5, kT + 1h), nullptr);
  EXPECT_THAT(Entries(), ElementsAre("5 T3600s T600s 0/2"));
  EXPECT_EQ(sched.ModifyScheduleForStopRun(5, kT + 2h), nullptr);
  EXPECT_THAT(Entries(), ElementsAre("5 T3600s T7200s 0/0"));
}

TEST_F(SchedulerTest, SetJobMovesTheFirstEntryOrAppendsOne) {
  trigger->onStart = [](TierIDT) { return apperr::Plain("agent down"); };
  sched.SetJob(5, kT, kT + 1h);
  sched.SetJob(6, kT + 1h, kUnsetTime);
  PassAt(0s);
  EXPECT_THAT(Entries(), ElementsAre("5 T300s T3600s 1/0", "6 T3600s unset 0/0"));
  sched.SetJob(5, kT + 300s, kT + 2h);  // start unchanged: its count stays
  EXPECT_THAT(Entries(), ElementsAre("5 T300s T7200s 1/0", "6 T3600s unset 0/0"));
  sched.SetJob(5, kT + 24h, kT + 2h);
  EXPECT_THAT(Entries(), ElementsAre("5 T86400s T7200s 0/0", "6 T3600s unset 0/0"));
}

TEST(Scheduler, PassWithoutTriggerDoesNothing) {
  Scheduler sched([] { return kT; });
  sched.AddJob(1, kT, kT);
  sched.RunPass();
  ASSERT_EQ(sched.Jobs().size(), 1u);
  EXPECT_EQ(sched.Jobs()[0].runAttemptCount, 0u);
  EXPECT_EQ(sched.Now(), kT);
}

}  // namespace
