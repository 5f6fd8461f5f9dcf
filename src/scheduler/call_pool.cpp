#include "scheduler/call_pool.h"

#include <algorithm>
#include <utility>

namespace scheduler {

CallPool::CallPool(size_t threads) : max_threads_(std::max<size_t>(threads, 1)) {}

CallPool::~CallPool() {
  WaitIdle();
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  work_cv_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void CallPool::Submit(std::function<void()> call) {
  std::unique_lock lock(mu_);
  queue_.push_back(std::move(call));
  ++pending_;
  // A new thread only when the waiting ones cannot take every queued call: the threads grow
  // with the calls running at once, never beyond the bound.
  if (queue_.size() > idle_threads_ && threads_.size() < max_threads_) {
    threads_.emplace_back([this] { work(); });
    return;
  }
  lock.unlock();
  work_cv_.notify_one();
}

void CallPool::WaitIdle() {
  std::unique_lock lock(mu_);
  idle_cv_.wait(lock, [this] { return pending_ == 0; });
}

void CallPool::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_threads_;
    work_cv_.wait(lock, [this] { return closing_ || !queue_.empty(); });
    --idle_threads_;
    if (queue_.empty()) return;  // closing, nothing left
    std::function<void()> call = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    call();
    // Whatever the call holds goes before it counts as done, so that a waiter sees it released.
    call = nullptr;
    lock.lock();
    if (--pending_ == 0) idle_cv_.notify_all();
  }
}

}  // namespace scheduler
