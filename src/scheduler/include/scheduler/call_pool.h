// A small bounded set of threads for calls that may block for a long time (a request to an agent
// that does not answer holds its thread up to the agent client's time-out), so that one slow call
// never holds up the ones queued beside it while a thread is free.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace scheduler {

// Runs submitted calls on at most `threads` threads, started as the calls need them and kept
// until the pool is destroyed; calls beyond that wait in a FIFO queue. Safe to share between
// threads: any thread may Submit, including a call running on the pool. Submit never blocks
// beyond a short lock; WaitIdle blocks until every submitted call has returned and must not be
// called from one of the pool's own calls (it would wait for itself). The destructor waits for
// every submitted call, queued ones included, then ends the threads.
class CallPool {
 public:
  // `threads` below 1 is taken as 1.
  explicit CallPool(size_t threads);
  ~CallPool();
  CallPool(const CallPool&) = delete;
  CallPool& operator=(const CallPool&) = delete;

  void Submit(std::function<void()> call);
  // Returns once no call is queued or running.
  void WaitIdle();

 private:
  void work();

  const size_t max_threads_;
  std::mutex mu_;
  std::condition_variable work_cv_;  // a call was queued, or the pool is closing
  std::condition_variable idle_cv_;  // pending_ reached 0
  std::deque<std::function<void()>> queue_;
  size_t idle_threads_ = 0;
  size_t pending_ = 0;  // queued plus running
  bool closing_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace scheduler
