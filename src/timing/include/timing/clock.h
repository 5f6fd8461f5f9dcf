// The process's clock behind an interface, so that the loops that wait for a time (the
// scheduler's passes, the job manager's passes, the worker pool's keep-alive records, retry
// waits) can be driven by a manual clock in tests instead of sleeping.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace timing {

// "Now" on two timelines, and waits for a time on the monotonic one. Waits are made on the
// caller's own condition variable with its lock held, so the caller's notify (a stop, new work)
// ends them early as a plain condition-variable wait would. Implementations are safe to share
// between threads; WaitUntil blocks.
class Clock {
 public:
  using WallTime = std::chrono::system_clock::time_point;
  using Instant = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;

  // The wall-clock time: dates and times that are stored or shown.
  virtual WallTime Now() const = 0;
  // A time that never goes back, for periods and deadlines.
  virtual Instant Monotonic() const = 0;
  // Waits on `cv`, with `lock` (on the mutex the notifier takes) held, until `cv` is notified or
  // Monotonic() reaches `deadline`. It may return earlier (as a condition-variable wait may), so
  // callers look at their state again afterwards.
  virtual void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                         Instant deadline) = 0;

  // Waits as above until `done()` holds or `deadline` is reached; returns done().
  template <class Pred>
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Instant deadline,
                 Pred done) {
    while (!done()) {
      if (Monotonic() >= deadline) return done();
      WaitUntil(lock, cv, deadline);
    }
    return true;
  }
  template <class Pred>
  bool WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
               std::chrono::nanoseconds d, Pred done) {
    return WaitUntil(lock, cv, Monotonic() + std::chrono::duration_cast<Instant::duration>(d),
                     std::move(done));
  }
};

// The system's clocks (system_clock and steady_clock).
class RealClock final : public Clock {
 public:
  WallTime Now() const override;
  Instant Monotonic() const override;
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 Instant deadline) override;
  using Clock::WaitUntil;
};

// The process's one real clock.
std::shared_ptr<Clock> SystemClock();

}  // namespace timing
