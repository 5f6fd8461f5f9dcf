// The call threads of the scheduler and the job manager: how many calls run at once, that queued
// calls are not lost, and what WaitIdle and the destructor wait for.
#include "scheduler/call_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Counts the calls running at once; each call waits at the gate until it opens (or 10 s pass, a
// bound only a broken pool reaches).
class Calls {
 public:
  std::function<void()> Call() {
    return [this] {
      std::unique_lock lock(mu_);
      most_ = std::max(most_, ++running_);
      cv_.notify_all();
      cv_.wait_for(lock, 10s, [this] { return open_; });
      --running_;
      ++done_;
    };
  }
  // Waits until `n` calls run at once; whether they did within 10 s.
  bool WaitRunning(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return running_ == n; });
  }
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  int Most() {
    std::lock_guard lock(mu_);
    return most_;
  }
  int Done() {
    std::lock_guard lock(mu_);
    return done_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0, most_ = 0, done_ = 0;
  bool open_ = false;
};

TEST(CallPoolTest, RunsAsManyCallsAsThreadsAndQueuesTheRest) {
  struct Case {
    size_t threads;
    int calls;
    int at_once;
  };
  for (const Case c : {Case{3, 7, 3}, Case{16, 5, 5}, Case{1, 4, 1}, Case{0, 2, 1}}) {
    SCOPED_TRACE(::testing::Message() << c.threads << " threads, " << c.calls << " calls");
    Calls calls;
    scheduler::CallPool pool(c.threads);
    for (int i = 0; i < c.calls; ++i) pool.Submit(calls.Call());
    // Every thread gets a call while the earlier ones still block.
    EXPECT_TRUE(calls.WaitRunning(c.at_once));
    EXPECT_EQ(calls.Done(), 0);
    calls.Open();
    pool.WaitIdle();
    EXPECT_EQ(calls.Done(), c.calls);
    EXPECT_EQ(calls.Most(), c.at_once);
  }
}

TEST(CallPoolTest, DestructorRunsEveryQueuedCall) {
  Calls calls;
  {
    scheduler::CallPool pool(2);
    for (int i = 0; i < 6; ++i) pool.Submit(calls.Call());
    ASSERT_TRUE(calls.WaitRunning(2));
    calls.Open();
  }
  EXPECT_EQ(calls.Done(), 6);
}

TEST(CallPoolTest, ACallMaySubmitAnother) {
  scheduler::CallPool pool(1);
  std::mutex mu;
  std::vector<int> order;
  pool.Submit([&] {
    pool.Submit([&] {
      std::lock_guard lock(mu);
      order.push_back(2);
    });
    std::lock_guard lock(mu);
    order.push_back(1);
  });
  pool.WaitIdle();
  std::lock_guard lock(mu);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(CallPoolTest, WaitIdleWithNothingSubmittedReturns) {
  scheduler::CallPool pool(4);
  pool.WaitIdle();
  Calls calls;
  pool.Submit(calls.Call());
  calls.Open();
  pool.WaitIdle();
  EXPECT_EQ(calls.Done(), 1);
}

}  // namespace
