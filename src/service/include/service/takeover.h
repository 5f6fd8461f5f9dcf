// What this instance does when it starts leading the collectors: it loads the scheduler from the
// agent table first (another instance may have fired and moved schedules meanwhile, and a stale
// list would fire them again), and starts the leader's loops only once that load has succeeded.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "apperr/error.h"

namespace service {

// The take-over of the leader's work. Begin runs the load on a thread of its own, tried again
// every `retry_wait` while it fails (a database outage), and returns at once, so the election's
// thread stays free to notice a leadership lost meanwhile; End (leadership lost, or shutdown)
// ends a retry in progress at once and stops the loops if they were started. Begin and End may
// be called from different threads; End blocks until a load in progress has returned.
class TakeOver {
 public:
  struct Hooks {
    std::function<apperr::Error()> reload;  // loads the scheduler from the agent table
    std::function<void()> start;            // starts the leader's loops, after a load
    std::function<void()> stop;             // stops them
  };

  explicit TakeOver(Hooks hooks, std::chrono::milliseconds retry_wait = std::chrono::seconds(1));
  // Ends as End does.
  ~TakeOver();
  TakeOver(const TakeOver&) = delete;
  TakeOver& operator=(const TakeOver&) = delete;

  // This instance leads: starts the take-over, unless one is under way.
  void Begin();
  // This instance no longer leads, or is stopping: no load is tried after it, and the loops are
  // stopped when they were started. Safe to call at any time, and more than once.
  void End();

 private:
  void run();

  Hooks hooks_;
  std::chrono::milliseconds retry_wait_;
  std::mutex end_mu_;  // one End at a time: it joins the thread
  std::mutex mu_;
  std::condition_variable cv_;
  bool ending_ = false;   // guarded by mu_
  bool started_ = false;  // the loops run; guarded by mu_
  std::thread thread_;
};

}  // namespace service
