/*
 * Implements the clock on system_clock and steady_clock and shares one instance, made on first
 * use; its wait is a plain condition-variable wait up to the deadline.
 */
#include "timing/clock.h"

namespace timing {

Clock::WallTime RealClock::Now() const { return std::chrono::system_clock::now(); }

Clock::Instant RealClock::Monotonic() const { return std::chrono::steady_clock::now(); }

void RealClock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                          Instant deadline) {
  cv.wait_until(lock, deadline);
}

std::shared_ptr<Clock> SystemClock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<RealClock>();
  return clock;
}

}  // namespace timing
