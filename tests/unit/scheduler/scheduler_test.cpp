// The scheduler's list operations and its pass, driven by a settable clock and a recording
// trigger; RunPass is called directly and WaitIdle waits for the calls it handed out. Nothing
// sleeps except the tests of the loop's Stop().
#include "scheduler/scheduler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "qeltest/errors.h"
#include "qeltest/manual_clock.h"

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
// Calls arrive on the scheduler's call threads, several at once; the answer functions are set
// while no call is in flight.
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

  // The calls made since the last Take, ordered by id: calls for different ids may come in any
  // order, those for one id come in the order they were made.
  std::vector<std::string> Take() {
    std::vector<std::pair<TierIDT, std::string>> taken;
    {
      std::lock_guard lock(mu_);
      taken = std::exchange(calls_, {});
    }
    std::stable_sort(taken.begin(), taken.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> out;
    for (auto& [id, text] : taken) out.push_back(std::move(text));
    return out;
  }
  // Waits until a call for `id` has been recorded as `text` (or up to 10 s, a bound that only a
  // broken scheduler reaches); whether it was.
  bool WaitForCall(const std::string& text) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] {
      return std::any_of(calls_.begin(), calls_.end(),
                         [&](const auto& c) { return c.second == text; });
    });
  }

  apperr::Error StopMethod(TierIDT id, TimePoint nextTriggerTime) override {
    record(id, "stop " + std::to_string(id) + " " + Rel(nextTriggerTime));
    return onStop(id, nextTriggerTime);
  }
  apperr::Error TriggerMethod(TierIDT id) override {
    record(id, "start " + std::to_string(id));
    return onStart(id);
  }
  apperr::Result<TimePoint> NextStartAfterFailures(TierIDT id) override {
    record(id, "next start " + std::to_string(id));
    return onStartFailures(id);
  }
  apperr::Result<TimePoint> NextStopAfterFailures(TierIDT id, TimePoint nextTriggerTime) override {
    record(id, "next stop " + std::to_string(id) + " " + Rel(nextTriggerTime));
    return onStopFailures(id, nextTriggerTime);
  }

 private:
  void record(TierIDT id, std::string text) {
    {
      std::lock_guard lock(mu_);
      calls_.emplace_back(id, std::move(text));
    }
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<TierIDT, std::string>> calls_;
};

// A gate a trigger call waits at until the test opens it (or 10 s pass, so that a scheduler
// that wrongly waits for the call fails the test instead of hanging it).
class Gate {
 public:
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Polls `done` until it holds, for up to 10 s (a bound only a broken scheduler reaches); whether
// it held.
bool Eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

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
  // One pass at kT + `at`, once its calls have finished; the trigger calls it made.
  std::vector<std::string> PassAt(std::chrono::seconds at) {
    now = kT + at;
    sched.RunPass();
    sched.WaitIdle();
    return trigger->Take();
  }

  // Read only by RunPass, on the test's thread.
  TimePoint now = kT;
  std::shared_ptr<FakeTrigger> trigger = std::make_shared<FakeTrigger>();
  // Fewer call threads than some tests have entries, so calls also queue.
  Scheduler sched{[this] { return now; }, 3};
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
  sched.WaitIdle();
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
  // During the hook the entry ahead of 7 goes and 7 moves to the first place; the new time
  // still lands on 7.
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

TEST_F(SchedulerTest, EntriesAddedDuringAPassAreVisitedByTheNextPass) {
  trigger->onStart = [this](TierIDT id) {
    if (id < 3) sched.AddJob(id + 1, kT, kUnsetTime);
    return sched.ModifyScheduleForTrigger(id, kT + 24h);
  };
  sched.AddJob(1, kT, kUnsetTime);
  EXPECT_THAT(PassAt(0s), ElementsAre("start 1"));
  EXPECT_THAT(PassAt(5s), ElementsAre("start 2"));
  EXPECT_THAT(PassAt(10s), ElementsAre("start 3"));
  EXPECT_THAT(PassAt(15s), IsEmpty());
}

// The outcome of a call goes to the entry it was made for, wherever the list moved it, and an
// entry deleted during its own call keeps nothing: no retry lands on the entry that took its place
// and its stop is not fired.
TEST_F(SchedulerTest, OutcomeFollowsItsEntryWhenTheListChangesDuringTheCall) {
  sched.AddJob(1, kT + 1h, kUnsetTime);
  sched.AddJob(2, kT, kT);
  sched.AddJob(3, kT + 1h, kUnsetTime);
  sched.AddJob(4, kT, kT);
  trigger->onStart = [this](TierIDT id) {
    if (id == 2) {
      EXPECT_EQ(sched.DeleteSchedule(2), nullptr);
    } else if (id == 4) {
      EXPECT_EQ(sched.DeleteSchedule(1), nullptr);
    }
    return apperr::Plain("agent down");
  };
  EXPECT_THAT(PassAt(0s), ElementsAre("start 2", "start 4", "stop 4 T300s"));
  EXPECT_THAT(Entries(), ElementsAre("3 T3600s unset 0/0", "4 T300s T0s 1/0"));
}

// Stop() made by a call: that call's outcome is recorded, and nothing more is fired, neither the
// same entry's stop nor an entry still waiting for a call thread.
TEST_F(SchedulerTest, StopDuringAPassEndsItAfterTheCurrentCall) {
  Scheduler one([this] { return now; }, 1);
  one.SetTrigger(trigger);
  trigger->onStart = [&one](TierIDT id) {
    if (id == 1) one.Stop();
    return apperr::Plain("agent down");
  };
  one.AddJob(1, kT, kT);
  one.AddJob(2, kT, kUnsetTime);
  one.RunPass();
  one.WaitIdle();
  EXPECT_THAT(trigger->Take(), ElementsAre("start 1"));
  std::vector<std::string> entries;
  for (const JobSchedule& j : one.Jobs()) entries.push_back(Show(j));
  EXPECT_THAT(entries, ElementsAre("1 T300s T0s 1/0", "2 T0s unset 0/0"));
  // Passes after Stop hand out nothing, and the stopped loop returns without a pass.
  one.RunPass();
  one.StartScheduler();
  one.WaitIdle();
  EXPECT_THAT(trigger->Take(), IsEmpty());
}

// The loop on a manual clock: the first pass one period after the call, then one per period;
// Stop ends the wait at once, whatever is left of the period.
TEST(SchedulerLoop, PassesEveryPeriodAndStopEndsTheWait) {
  auto clock = std::make_shared<qeltest::ManualClock>(kT);
  auto trigger = std::make_shared<FakeTrigger>();
  trigger->onStart = [](TierIDT) { return apperr::Plain("agent down"); };
  Scheduler sched(clock, 3);
  sched.SetTrigger(trigger);
  sched.AddJob(1, kT, kUnsetTime);
  std::thread loop([&] { sched.StartScheduler(); });
  ASSERT_TRUE(clock->AwaitWaiters(1));
  clock->Advance(Scheduler::kPassPeriod - 1ms);
  ASSERT_TRUE(clock->AwaitWaitsStarted(2));  // woken early, waiting again
  sched.WaitIdle();
  EXPECT_THAT(trigger->Take(), IsEmpty());
  clock->Advance(1ms);
  ASSERT_TRUE(trigger->WaitForCall("start 1"));
  ASSERT_TRUE(clock->AwaitWaitsStarted(3));  // the next period's wait
  sched.WaitIdle();
  EXPECT_THAT(trigger->Take(), ElementsAre("start 1"));
  sched.Stop();  // no time passes: the wait ends on Stop alone
  loop.join();
  EXPECT_THAT(trigger->Take(), IsEmpty());
}

// Stop() while a call is in flight: the loop returns only once that call has finished and
// recorded its outcome, which the service's shutdown relies on (nothing is called after it).
TEST_F(SchedulerTest, StoppedLoopWaitsForTheCallInFlight) {
  Gate gate;
  trigger->onStart = [&gate](TierIDT) {
    gate.Wait();
    return apperr::Plain("agent down");
  };
  sched.AddJob(1, kT, kUnsetTime);
  sched.RunPass();
  ASSERT_TRUE(trigger->WaitForCall("start 1"));
  std::atomic<bool> returned{false};
  std::thread loop([&] {
    sched.StartScheduler();
    returned = true;
  });
  sched.Stop();
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned.load());
  gate.Open();
  loop.join();
  EXPECT_THAT(Entries(), ElementsAre("1 T300s unset 1/0"));
}

// A start that hangs holds up only its own entry: the other entries of the same pass are called
// and their outcomes recorded while it hangs, and RunPass itself returns at once.
TEST_F(SchedulerTest, HungStartDoesNotDelayTheOtherEntries) {
  Gate gate;
  trigger->onStart = [this, &gate](TierIDT id) {
    if (id == 1) {
      gate.Wait();
      return apperr::Plain("agent down");
    }
    return sched.ModifyScheduleForTrigger(id, kT + 24h);
  };
  // More entries than call threads: the ones behind the hung call still get a thread.
  for (TierIDT id = 1; id <= 6; ++id) sched.AddJob(id, kT, kUnsetTime);
  sched.RunPass();
  std::vector<std::string> want = {"1 T0s unset 0/0"};
  for (TierIDT id = 2; id <= 6; ++id) want.push_back(std::to_string(id) + " T86400s unset 0/0");
  EXPECT_TRUE(Eventually([&] { return Entries() == want; })) << ::testing::PrintToString(Entries());
  gate.Open();
  sched.WaitIdle();
  want[0] = "1 T300s unset 1/0";
  EXPECT_EQ(Entries(), want);
  EXPECT_THAT(trigger->Take(),
              ElementsAre("start 1", "start 2", "start 3", "start 4", "start 5", "start 6"));
}

// While an entry's calls are in flight, later passes skip it (no second call is queued behind
// the hung one) and go on serving the others; once they return, its retry comes as usual.
TEST_F(SchedulerTest, PassesSkipAnEntryWhoseCallIsInFlight) {
  Gate gate;
  trigger->onStart = [this, &gate](TierIDT id) {
    if (id != 1) return sched.ModifyScheduleForTrigger(id, kT + 24h);
    gate.Wait();
    return apperr::Plain("agent down");
  };
  sched.AddJob(1, kT, kT);
  for (TierIDT id = 2; id <= 4; ++id) {
    sched.AddJob(id, kT, kUnsetTime);  // a new entry for each pass made while 1 hangs
    now = kT + std::chrono::seconds(5 * (id - 2));
    sched.RunPass();
    ASSERT_TRUE(trigger->WaitForCall("start " + std::to_string(id)));
  }
  gate.Open();
  sched.WaitIdle();
  // One start of 1 for three passes; the stop due with it followed in the same round.
  EXPECT_THAT(trigger->Take(),
              ElementsAre("start 1", "stop 1 T300s", "start 2", "start 3", "start 4"));
  EXPECT_THAT(Entries(), ElementsAre("1 T300s T0s 1/0", "2 T86400s unset 0/0",
                                     "3 T86400s unset 0/0", "4 T86400s unset 0/0"));
  EXPECT_THAT(PassAt(299s), ElementsAre("stop 1 T300s"));
  EXPECT_THAT(PassAt(300s), ElementsAre("start 1", "stop 1 T600s"));
}

// Many entries failing at once, more than there are call threads, with starts and stops: each
// keeps its own count and retry times exactly as a lone entry does, and each moves after its own
// sixth attempt.
TEST_F(SchedulerTest, RetriesKeepTheirTimesAndCountsWithManyEntriesAtOnce) {
  trigger->onStart = [](TierIDT) { return apperr::Plain("agent down"); };
  trigger->onStop = [](TierIDT, TimePoint) { return apperr::Plain("agent down"); };
  trigger->onStartFailures = [](TierIDT id) { return kT + 24h + std::chrono::hours(id); };
  trigger->onStopFailures = [](TierIDT, TimePoint next) { return next + 90min; };
  constexpr TierIDT kEntries = 8;
  // Even ids also have a stop due, which fails as well; odd ids have none.
  for (TierIDT id = 1; id <= kEntries; ++id) {
    sched.AddJob(id, kT, id % 2 == 0 ? kT : kUnsetTime);
  }
  for (int attempt = 1; attempt <= 5; ++attempt) {
    const std::string next = "T" + std::to_string(300 * attempt) + "s";
    std::vector<std::string> calls, entries;
    for (TierIDT id = 1; id <= kEntries; ++id) {
      const std::string n = std::to_string(id);
      calls.push_back("start " + n);
      if (id % 2 == 0) calls.push_back("stop " + n + " " + next);
      entries.push_back(n + " " + next + " " + (id % 2 == 0 ? next : "unset") + " " +
                        std::to_string(attempt) + "/" +
                        (id % 2 == 0 ? std::to_string(attempt) : "0"));
    }
    EXPECT_EQ(PassAt(std::chrono::seconds(300 * (attempt - 1))), calls) << "attempt " << attempt;
    EXPECT_EQ(Entries(), entries) << "attempt " << attempt;
    EXPECT_THAT(PassAt(std::chrono::seconds(300 * attempt - 1)), IsEmpty());
  }
  std::vector<std::string> calls, entries;
  for (TierIDT id = 1; id <= kEntries; ++id) {
    const std::string n = std::to_string(id);
    const std::string start = "T" + std::to_string(86400 + 3600 * id) + "s";
    calls.insert(calls.end(), {"start " + n, "next start " + n});
    if (id % 2 == 0)
      calls.insert(calls.end(), {"stop " + n + " " + start, "next stop " + n + " " + start});
    const std::string stop =
        id % 2 == 0 ? "T" + std::to_string(86400 + 3600 * id + 5400) + "s" : "unset";
    entries.push_back(n + " " + start + " " + stop + " 0/0");
  }
  EXPECT_EQ(PassAt(1500s), calls);
  EXPECT_EQ(Entries(), entries);
}

// However quickly passes follow each other, the calls for one agent id never run at once, even
// for an id with two entries.
TEST_F(SchedulerTest, CallsForOneIdNeverOverlap) {
  std::mutex mu;
  std::map<TierIDT, int> running;
  std::map<TierIDT, int> most;
  auto call = [&](TierIDT id) {
    {
      std::lock_guard lock(mu);
      most[id] = std::max(most[id], ++running[id]);
    }
    for (int i = 0; i < 200; ++i) std::this_thread::yield();
    std::lock_guard lock(mu);
    --running[id];
  };
  trigger->onStart = [&](TierIDT id) {
    call(id);
    return id % 2 == 0 ? apperr::Plain("agent down") : nullptr;
  };
  trigger->onStop = [&](TierIDT id, TimePoint) {
    call(id);
    return nullptr;
  };
  for (TierIDT id = 1; id <= 4; ++id) {
    sched.AddJob(id, kT, kT);
    sched.AddJob(id, kT, kT);
  }
  for (int pass = 0; pass < 200; ++pass) {
    now = kT + std::chrono::seconds(pass);
    sched.RunPass();
  }
  sched.WaitIdle();
  for (TierIDT id = 1; id <= 4; ++id) EXPECT_EQ(most[id], 1) << "id " << id;
  // At least the first pass's calls: two entries per id, a start and a stop each.
  EXPECT_GE(trigger->Take().size(), 4u * 2u * 2u);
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

// A pass looks only at the entries due by their times (not at every entry), yet hands them out
// in list order: here the second entry of the id is due earlier than the first.
TEST_F(SchedulerTest, DueEntriesOfAnIdFireInListOrderWhateverTheirTimes) {
  sched.AddJob(7, kT + 2s, kUnsetTime);
  sched.AddJob(7, kT, kT + 1s);
  sched.AddJob(8, kT + 1h, kUnsetTime);
  EXPECT_THAT(PassAt(5s), ElementsAre("start 7", "start 7", "stop 7 T0s"));
}

// Every change of an entry's times decides when it is next due: moved earlier it fires, moved
// to the unset time or deleted it never does.
TEST_F(SchedulerTest, AnEntryIsDueByItsTimesAsTheyLastChanged) {
  sched.AddJob(1, kT + 1h, kUnsetTime);
  sched.AddJob(2, kT + 1h, kUnsetTime);
  sched.AddJob(3, kT, kUnsetTime);
  sched.SetJob(4, kT + 1h, kUnsetTime);
  ASSERT_EQ(sched.ModifyScheduleForTrigger(1, kT), nullptr);
  ASSERT_EQ(sched.ModifyScheduleForStopRun(2, kT), nullptr);
  ASSERT_EQ(sched.ModifyScheduleForTrigger(3, kUnsetTime), nullptr);
  sched.SetJob(4, kUnsetTime, kT);
  EXPECT_THAT(PassAt(0s), ElementsAre("start 1", "stop 2 T3600s", "stop 4 unset"));
  ASSERT_EQ(sched.DeleteSchedule(1), nullptr);
  sched.ReplaceJobs(
      {JobSchedule{kUnsetTime, kUnsetTime, 2, 0, 0}, JobSchedule{kT + 10s, kUnsetTime, 5, 0, 0}});
  EXPECT_THAT(PassAt(5s), IsEmpty());
  EXPECT_THAT(PassAt(10s), ElementsAre("start 5"));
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

// The gate is asked by the pass and again right before each call: a call it holds back is not
// made, counts as no attempt, and the entry stays due for the pass after the gate opens.
TEST_F(SchedulerTest, ClosedGateHoldsCallsBackWithoutCountingAttempts) {
  std::atomic<bool> open{false};
  sched.SetGate([&open] { return open.load(); });
  sched.AddJob(1, kT, kT);
  sched.AddJob(2, kT, kUnsetTime);
  EXPECT_THAT(PassAt(0s), IsEmpty());
  EXPECT_THAT(Entries(), ElementsAre("1 T0s T0s 0/0", "2 T0s unset 0/0"));

  // Closed between the pass and the calls (as a session lost meanwhile): the first call of each
  // id looks at the gate and nothing is made.
  trigger->onStart = [&](TierIDT id) {
    if (id == 1) open = false;
    return apperr::Plain("agent down");
  };
  Scheduler one([this] { return now; }, 1);
  one.SetTrigger(trigger);
  one.SetGate([&open] { return open.load(); });
  one.AddJob(1, kT, kT);
  one.AddJob(2, kT, kUnsetTime);
  open = true;
  one.RunPass();
  one.WaitIdle();
  // The start of 1 was made (the gate was open then) and failed; its stop and the start of 2
  // found the gate closed.
  EXPECT_THAT(trigger->Take(), ElementsAre("start 1"));
  std::vector<std::string> entries;
  for (const JobSchedule& j : one.Jobs()) entries.push_back(Show(j));
  EXPECT_THAT(entries, ElementsAre("1 T300s T0s 1/0", "2 T0s unset 0/0"));

  // Open again: what was held back is made.
  trigger->onStart = [](TierIDT) { return nullptr; };
  open = true;
  EXPECT_THAT(PassAt(0s), ElementsAre("start 1", "stop 1 T0s", "start 2"));
}

// The whole list is replaced at once; a call in flight for a replaced entry keeps nothing of its
// outcome, while the trigger's moves by id reach the new entry.
TEST_F(SchedulerTest, ReplaceJobsSwapsTheListAndDropsOutcomesOfReplacedEntries) {
  sched.AddJob(1, kT, kUnsetTime);
  sched.AddJob(2, kT, kUnsetTime);
  Gate release;
  std::atomic<bool> entered{false};
  trigger->onStart = [&](TierIDT id) {
    if (id == 1) {
      entered = true;
      release.Wait();
    }
    return apperr::Plain("agent down");
  };
  now = kT;
  sched.RunPass();
  ASSERT_TRUE(Eventually([&] { return entered.load(); }));
  sched.ReplaceJobs(
      {JobSchedule{kT + 60s, kUnsetTime, 1, 0, 0}, JobSchedule{kT + 3600s, kT + 7200s, 3, 2, 1}});
  release.Open();
  sched.WaitIdle();
  (void)trigger->Take();
  EXPECT_THAT(Entries(), ElementsAre("1 T60s unset 0/0", "3 T3600s T7200s 2/1"));

  trigger->onStart = [this](TierIDT id) { return sched.ModifyScheduleForTrigger(id, kT + 24h); };
  EXPECT_THAT(PassAt(60s), ElementsAre("start 1"));
  EXPECT_THAT(Entries(), ElementsAre("1 T86400s unset 0/0", "3 T3600s T7200s 2/1"));
  sched.ReplaceJobs({});
  EXPECT_THAT(Entries(), IsEmpty());
}

// A stopped scheduler runs again after Resume: passes hand out calls and the loop runs anew.
TEST_F(SchedulerTest, ResumeUndoesStop) {
  sched.AddJob(1, kT, kUnsetTime);
  sched.Stop();
  EXPECT_THAT(PassAt(0s), IsEmpty());
  sched.Resume();
  EXPECT_THAT(PassAt(0s), ElementsAre("start 1"));

  // The loop, stopped and run again, returns at the second Stop too.
  for (int round = 0; round < 2; ++round) {
    std::thread loop([this] { sched.StartScheduler(); });
    sched.Stop();
    loop.join();
    sched.Resume();
  }
  EXPECT_THAT(PassAt(0s), ElementsAre("start 1"));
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
