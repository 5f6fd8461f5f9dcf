// The take-over of the leader's work: the scheduler's load is retried through a database outage
// without holding the election's thread, and a lost leadership (or shutdown) ends the retry.
#include "service/takeover.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include "apperr/error.h"

namespace {

using namespace std::chrono_literals;

// Hooks whose load fails until `failures` is reached, counting what the take-over did.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  int failures = 0;  // loads that fail before one succeeds; -1: every one fails
  int loads = 0;
  int starts = 0;
  int stops = 0;

  service::TakeOver::Hooks Hooks() {
    return {[this]() -> apperr::Error {
              std::lock_guard lock(mu);
              ++loads;
              cv.notify_all();
              if (failures < 0 || loads <= failures) return apperr::Plain("database down");
              return nullptr;
            },
            [this] {
              std::lock_guard lock(mu);
              ++starts;
              cv.notify_all();
            },
            [this] {
              std::lock_guard lock(mu);
              ++stops;
            }};
  }
  bool WaitLoads(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return loads >= n; });
  }
  bool WaitStarts(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return starts >= n; });
  }
};

TEST(TakeOver, AnOutageDoesNotHoldTheElectionAndALostLeadershipEndsTheRetry) {
  Recorder r;
  r.failures = -1;
  service::TakeOver t(r.Hooks(), 1ms);
  // Begin runs on the election's thread, which must stay free to notice the leadership going.
  auto begun = std::async(std::launch::async, [&] { t.Begin(); });
  const bool returned = begun.wait_for(5s) == std::future_status::ready;
  EXPECT_TRUE(returned) << "Begin waits for the database";
  ASSERT_TRUE(r.WaitLoads(3));
  t.End();  // leadership lost
  int loads = 0;
  {
    std::lock_guard lock(r.mu);
    loads = r.loads;
  }
  begun.wait();
  std::lock_guard lock(r.mu);
  EXPECT_EQ(r.loads, loads);  // no load after End
  EXPECT_EQ(r.starts, 0);
  EXPECT_EQ(r.stops, 0);
}

TEST(TakeOver, EndInterruptsALongRetryWait) {
  Recorder r;
  r.failures = -1;
  service::TakeOver t(r.Hooks(), std::chrono::hours(1));
  auto begun = std::async(std::launch::async, [&] { t.Begin(); });
  ASSERT_TRUE(r.WaitLoads(1));
  auto ended = std::async(std::launch::async, [&] { t.End(); });
  EXPECT_EQ(ended.wait_for(5s), std::future_status::ready);
  ended.wait();
  begun.wait();
  std::lock_guard lock(r.mu);
  EXPECT_EQ(r.loads, 1);
  EXPECT_EQ(r.starts, 0);
}

TEST(TakeOver, TheLoopsStartAfterTheFirstSuccessfulLoadAndStopAtTheEnd) {
  Recorder r;
  r.failures = 2;
  service::TakeOver t(r.Hooks(), 1ms);
  t.Begin();
  ASSERT_TRUE(r.WaitStarts(1));
  t.End();
  t.End();  // a second End changes nothing
  std::lock_guard lock(r.mu);
  EXPECT_EQ(r.loads, 3);
  EXPECT_EQ(r.starts, 1);
  EXPECT_EQ(r.stops, 1);
}

TEST(TakeOver, LeadingAgainAfterALossTakesOverAgain) {
  Recorder r;
  service::TakeOver t(r.Hooks(), 1ms);
  t.Begin();
  ASSERT_TRUE(r.WaitStarts(1));
  t.End();
  t.Begin();
  ASSERT_TRUE(r.WaitStarts(2));
  t.End();
  std::lock_guard lock(r.mu);
  EXPECT_EQ(r.loads, 2);
  EXPECT_EQ(r.stops, 2);
}

}  // namespace
