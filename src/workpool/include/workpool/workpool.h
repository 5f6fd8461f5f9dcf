// Background execution of slow work (storing a batch of file records and publishing it) so
// that REST handlers can answer at once.
//
// A `WorkerPool` has a fixed number of worker threads and one manager thread. `AddTask` hands a
// task to the manager and never waits for a worker: tasks no worker can take at the moment wait
// in an unbounded FIFO queue and are handed out in arrival order as workers become free (with
// one worker they also run in arrival order). An orderly `Stop` refuses new tasks and lets the
// workers finish every task already accepted, pending ones included; only a pool without
// workers drops its pending tasks, with a "DATALOSS" record.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "apperr/error.h"
#include "timing/clock.h"
#include "wire/format.h"

namespace workpool {

// One unit of background work. The pool calls `Execute` once, on one worker thread, and
// formats the task for its debug records (`FormatValue`), never at the same time as `Execute`
// runs. A task owns the data it works on.
class Task {
 public:
  virtual ~Task() = default;
  virtual void Execute() = 0;
  // The text form of the task in log records (%v; %+v names the fields). The default writes
  // "&{}".
  virtual void FormatValue(wire::Printer& p, wire::Verb verb) const;
};

void FormatValue(wire::Printer& p, const Task& task, wire::Verb verb);

// An unbounded FIFO of values, oldest first. Not safe for concurrent use; never blocks.
template <class T>
class Queue {
 public:
  void Append(T value) { items_.push_back(std::move(value)); }
  // Removes and returns the oldest value; nullopt when empty.
  std::optional<T> Remove() {
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }
  int64_t Len() const { return static_cast<int64_t>(items_.size()); }
  bool Empty() const { return items_.empty(); }
  void Clear() { items_.clear(); }

 private:
  std::deque<T> items_;
};

// State bits of a pool.
inline constexpr int kStateCreated = 1;
inline constexpr int kStateShutdownStarted = 2;
inline constexpr int kStateShutdownCompleted = 4;

// The pool. Safe to share between threads: any thread may call `AddTask`; `Stop` and `Abort`
// may be called from any thread but a worker's. `AddTask` blocks only for a short lock, `Stop`
// until every accepted task has run, `Abort` until the running tasks have returned.
class WorkerPool {
 public:
  struct Options {
    int num_workers = 5;
    // Keep-alive periods: the manager and each worker write a keep-alive record per period
    // in which their counts changed.
    std::chrono::nanoseconds manager_keepalive = std::chrono::seconds(30);
    std::chrono::nanoseconds worker_keepalive = std::chrono::seconds(60);
    // The clock the keep-alive periods are measured on; none: the real one.
    std::shared_ptr<timing::Clock> clock;
  };

  explicit WorkerPool(int num_workers);
  explicit WorkerPool(Options options);
  // Stops the pool in order when it is still running.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Names the pool and starts the manager and the workers (labelled "<name>#1" ...). Calling it
  // on a pool that was started or stopped before is a programming error (aborts).
  void Do(std::string_view name);

  // Hands `task` to the manager. Once shutdown has begun the task is refused with the error
  // "WorkerPool shutting down/already shut down. No new tasks can be served.".
  apperr::Error AddTask(std::shared_ptr<Task> task);

  // Orderly shutdown: refuses new tasks, lets the workers run every accepted task, then ends
  // the manager and the workers. A concurrent second call waits for the first; a call after
  // completion only logs.
  void Stop();

  // Ends the manager and the workers as soon as their running tasks return; tasks not yet
  // started are dropped (with a "DATALOSS" record) and new tasks are refused.
  void Abort();

  const std::string& Name() const { return name_; }
  // Accepted tasks no worker has taken yet, and workers running a task: figures for the
  // metrics, read without a lock (each may be a moment old).
  int64_t QueueDepth() const { return queued_.load(std::memory_order_relaxed); }
  int BusyWorkers() const { return busy_.load(std::memory_order_relaxed); }
  int NumWorkers() const { return options_.num_workers; }
  int State() const;

 private:
  void PendingQManager();
  void Work(const std::string& label);

  const Options options_;
  const std::shared_ptr<timing::Clock> clock_;
  std::string name_;

  std::mutex stop_mu_;  // the shutdown token: whoever holds it may run Stop or Abort

  mutable std::mutex mu_;
  std::condition_variable manager_cv_;
  std::condition_variable worker_cv_;
  // Guarded by mu_:
  int state_ = kStateCreated;
  bool started_ = false;
  std::deque<std::shared_ptr<Task>> incoming_;  // handed to the manager, not yet taken
  bool input_closed_ = false;
  std::shared_ptr<Task> offered_;  // the manager's current task, offered to the workers
  bool taskq_closed_ = false;
  bool kill_ = false;

  std::vector<std::thread> threads_;  // manager and workers; joined by Stop/Abort

  std::atomic<int64_t> queued_{0};
  std::atomic<int> busy_{0};
};

}  // namespace workpool
