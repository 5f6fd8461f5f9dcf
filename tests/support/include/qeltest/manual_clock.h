// A clock that moves only when the test says so, for the loops that wait for a time (the
// scheduler, the job manager, the worker pool, retry waits): a test starts a loop, waits until
// the loop waits on the clock (AwaitWaiters), and advances the clock past its deadline, without
// sleeping. Safe to share between threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>

#include "timing/clock.h"

namespace qeltest {

class ManualClock final : public timing::Clock {
 public:
  // Starts at the wall-clock time `start` (both timelines move together from then on).
  explicit ManualClock(WallTime start = WallTime(std::chrono::seconds(1'700'000'000)));

  WallTime Now() const override;
  Instant Monotonic() const override;
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 Instant deadline) override;
  using timing::Clock::WaitUntil;

  // Moves both timelines on by `d` and wakes every wait (those whose deadline has not come
  // wait again).
  void Advance(std::chrono::nanoseconds d);
  // Sets the wall-clock time (the monotonic time moves on by the difference when it is ahead,
  // and stays when it is behind), and wakes every wait.
  void SetNow(WallTime t);

  // Threads waiting on the clock now.
  size_t Waiters() const;
  // Blocks until at least `n` threads wait on the clock, or until `limit` of real time has
  // passed (a broken loop must not hang the test); false then.
  bool AwaitWaiters(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // How many waits have started so far: a loop that waited again after being woken has moved on.
  uint64_t WaitsStarted() const;
  // Blocks until WaitsStarted() reaches `n` (real-time `limit` as above).
  bool AwaitWaitsStarted(uint64_t n,
                         std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  struct Waiter {
    std::mutex* mu;
    std::condition_variable* cv;
  };
  void wakeAll();

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;  // waiters came or went
  WallTime wall_;
  Instant mono_;
  uint64_t next_id_ = 0;
  uint64_t waits_started_ = 0;
  std::map<uint64_t, Waiter> waiters_;
};

}  // namespace qeltest
