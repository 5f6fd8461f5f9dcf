// Waiting and schedule times for the tests that drive the binary.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <thread>

namespace e2e {

// Polls `done` every 50 ms for up to `limit`; its last answer when the time is up.
inline bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

// Seconds after local midnight `ahead` from now: the start time of a daily schedule whose next
// occurrence is that instant (past 86399 it is tomorrow's, which the schedule reads the same way).
inline int64_t LocalSecondsFromNow(int ahead) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec + ahead;
}

}  // namespace e2e
