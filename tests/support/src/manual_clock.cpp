#include "qeltest/manual_clock.h"

#include <thread>
#include <vector>

namespace qeltest {

ManualClock::ManualClock(WallTime start) : wall_(start), mono_(std::chrono::hours(1)) {}

timing::Clock::WallTime ManualClock::Now() const {
  std::lock_guard lock(mu_);
  return wall_;
}

timing::Clock::Instant ManualClock::Monotonic() const {
  std::lock_guard lock(mu_);
  return mono_;
}

void ManualClock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                            Instant deadline) {
  uint64_t id = 0;
  {
    std::lock_guard own(mu_);
    if (mono_ >= deadline) return;
    id = next_id_++;
    ++waits_started_;
    waiters_.emplace(id, Waiter{lock.mutex(), &cv});
  }
  changed_.notify_all();
  // The caller's mutex stays locked until the wait releases it, and Advance notifies only while
  // holding it, so no wake-up is lost between the check above and the wait.
  cv.wait(lock);
  {
    std::lock_guard own(mu_);
    waiters_.erase(id);
  }
  changed_.notify_all();
}

void ManualClock::wakeAll() {
  std::vector<uint64_t> ids;
  {
    std::lock_guard own(mu_);
    for (const auto& [id, w] : waiters_) ids.push_back(id);
  }
  for (uint64_t id : ids) {
    // The waiter's mutex is taken without blocking, under the clock's lock (so the waiter cannot
    // leave and free it meanwhile); while its owner holds it (the waiter has not reached its
    // wait yet, or is leaving it), the clock's lock is let go and the attempt repeated.
    for (;;) {
      std::unique_lock own(mu_);
      auto it = waiters_.find(id);
      if (it == waiters_.end()) break;  // it left: its next wait sees the new time
      if (it->second.mu->try_lock()) {
        it->second.cv->notify_all();
        it->second.mu->unlock();
        break;
      }
      own.unlock();
      std::this_thread::yield();
    }
  }
}

void ManualClock::Advance(std::chrono::nanoseconds d) {
  {
    std::lock_guard own(mu_);
    wall_ += std::chrono::duration_cast<WallTime::duration>(d);
    mono_ += std::chrono::duration_cast<Instant::duration>(d);
  }
  wakeAll();
}

void ManualClock::SetNow(WallTime t) {
  {
    std::lock_guard own(mu_);
    if (t > wall_) mono_ += std::chrono::duration_cast<Instant::duration>(t - wall_);
    wall_ = t;
  }
  wakeAll();
}

size_t ManualClock::Waiters() const {
  std::lock_guard own(mu_);
  return waiters_.size();
}

bool ManualClock::AwaitWaiters(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock own(mu_);
  return changed_.wait_for(own, limit, [&] { return waiters_.size() >= n; });
}

uint64_t ManualClock::WaitsStarted() const {
  std::lock_guard own(mu_);
  return waits_started_;
}

bool ManualClock::AwaitWaitsStarted(uint64_t n, std::chrono::milliseconds limit) const {
  std::unique_lock own(mu_);
  return changed_.wait_for(own, limit, [&] { return waits_started_ >= n; });
}

}  // namespace qeltest
