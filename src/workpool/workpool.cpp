/*
 * Runs the pool's threads: AddTask appends each task to incoming_ under mu_, the manager thread
 * moves it into its own FIFO or into the single offered_ slot, and a worker empties the slot and
 * runs the task outside the lock. The manager refills the slot only after it sees it empty, so at
 * most one task waits there and tasks leave in arrival order. Manager and workers share mu_, sleep
 * on their own condition variable and also wake at keep-alive ticks. Stop closes the input and
 * lets every accepted task run first; Abort sets kill_ so each thread returns at its next check.
 */
#include "workpool/workpool.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "applog/log.h"

namespace workpool {
namespace {

constexpr std::string_view kModule = "THREADPOOL";
constexpr std::string_view kMgr = "PendingQManager:";
constexpr std::string_view kRefused =
    "WorkerPool shutting down/already shut down. No new tasks can be served.";

using Instant = timing::Clock::Instant;

applog::LogFields Log(std::string_view operation) {
  return applog::LogFields{kModule, operation, nullptr};
}

// Debug records that format a whole task are built only when they are written.
bool DebugOn() { return applog::Enabled(applog::Level::kDebug); }

// The next tick of a ticker of `period` started at `start`, after `now` (ticks missed while
// busy collapse into one, as with a ticker whose channel holds one tick).
Instant NextTick(Instant tick, Instant now, std::chrono::nanoseconds period) {
  // Example with a 30 s period: tick 100 s and now 110 s give 130 s; now 200 s, with two ticks
  // missed, gives 230 s, so one keep-alive stands for the missed periods.
  tick += std::chrono::duration_cast<Instant::duration>(period);
  if (tick <= now) tick = now + std::chrono::duration_cast<Instant::duration>(period);
  return tick;
}

[[noreturn]] void ProgrammingError(const char* text) {
  std::fprintf(stderr, "%s\n", text);
  std::abort();
}

}  // namespace

void Task::FormatValue(wire::Printer& p, wire::Verb verb) const { p.Write("&{}"); }

void FormatValue(wire::Printer& p, const Task& task, wire::Verb verb) { task.FormatValue(p, verb); }

WorkerPool::WorkerPool(int num_workers) : WorkerPool(Options{num_workers}) {}

WorkerPool::WorkerPool(Options options)
    : options_(std::move(options)),
      clock_(options_.clock ? options_.clock : timing::SystemClock()) {}

WorkerPool::~WorkerPool() {
  bool running;
  {
    std::lock_guard<std::mutex> lock(mu_);
    running = started_ && (state_ & kStateShutdownCompleted) == 0;
  }
  if (running) Stop();
}

int WorkerPool::State() const {
  std::lock_guard<std::mutex> lock(mu_);
  return state_;
}

void WorkerPool::Do(std::string_view name) {
  std::unique_lock<std::mutex> lock(mu_);
  if ((state_ & (kStateShutdownStarted | kStateShutdownCompleted)) != 0) {
    ProgrammingError("WorkerPool in Shutdown progress/complete mode. Cant start now");
  }
  if (started_) ProgrammingError("WorkerPool already started");
  started_ = true;
  name_ = std::string(name);
  // name_ is written before any thread exists, so the threads read it without the lock; the lock
  // is released first because the threads take mu_ in their loops.
  lock.unlock();

  for (int i = 1; i <= options_.num_workers; ++i) {
    threads_.emplace_back(&WorkerPool::Work, this, wire::Sprintf("%s#%v", name_, i));
  }
  Log("INIT").Debugf("Started all (%v) workers..\n", options_.num_workers);
  threads_.emplace_back(&WorkerPool::PendingQManager, this);
  Log("INIT").Info("Started PendingQManager.. %s", name_);
}

apperr::Error WorkerPool::AddTask(std::shared_ptr<Task> task) {
  auto refuse = [] {
    Log("ENQUEUE").Error(kRefused);
    return apperr::Plain(std::string(kRefused));
  };
  // A pre-check through State, which takes mu_ briefly, so a task refused here is never formatted
  // for the debug record.
  if ((State() & (kStateShutdownStarted | kStateShutdownCompleted)) != 0) return refuse();
  // Written before the hand-over: once handed over, the task may be running on a worker.
  if (DebugOn()) Log("INIT").Debugf("Got task %+v on pool %s:\n", *task, name_);
  std::unique_lock<std::mutex> lock(mu_);
  // Checked again with the hand-over under one lock, so no task slips in once Stop began.
  if ((state_ & (kStateShutdownStarted | kStateShutdownCompleted)) != 0) {
    lock.unlock();
    return refuse();
  }
  incoming_.push_back(std::move(task));
  // queued_ counts a task from here until a worker takes it, covering incoming_, the manager's
  // FIFO and the slot.
  queued_.fetch_add(1, std::memory_order_relaxed);
  lock.unlock();
  manager_cv_.notify_one();
  return nullptr;
}

void WorkerPool::PendingQManager() {
  Log("INIT").Debugf("%s Running on pool %s :\n", kMgr, name_);
  // in_q, current and current_text belong to this thread alone and are used without mu_; only
  // offered_ and incoming_ cross to other threads.
  Queue<std::shared_ptr<Task>> in_q;
  std::shared_ptr<Task> current;
  std::string current_text;  // current's text, taken before a worker can run it
  // Set while current sits in the slot, so the slot turning empty can be told apart from never
  // having offered anything.
  bool offered = false;
  int64_t in = 0, out = 0, logged_in = 0, logged_out = 0;
  bool finishing_logged = false;
  Instant tick = clock_->Monotonic() +
                 std::chrono::duration_cast<Instant::duration>(options_.manager_keepalive);

  // Offers current to the workers (under the lock).
  auto offer = [&] {
    offered_ = current;
    offered = true;
    worker_cv_.notify_one();
  };
  auto set_current = [&](std::shared_ptr<Task> t) {
    current = std::move(t);
    // Formatted here, before offer, because once a worker takes the task its Execute may run, and
    // a task must not be formatted at the same time.
    current_text = current && DebugOn() ? wire::Sprintf("%v", *current) : std::string();
  };

  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    // Checked first so an Abort wins over any work still queued or incoming; tasks left in
    // incoming_ are counted by Abort itself.
    if (kill_) {
      // Example: 3 tasks in in_q and one in the slot give 4; a task a worker already took is not
      // counted, since it runs to its end.
      int64_t dropped = in_q.Len() + (offered_ != nullptr ? 1 : 0);  // offered, never taken
      offered_ = nullptr;
      lock.unlock();
      Log("STOP").Infof("%s Received kill request! Out!! on pool %s\n", kMgr, name_);
      Log("STOP").Infof("%s Total jobs Incoming: %v on pool %s\n", kMgr, in, name_);
      Log("STOP").Infof("%s Total jobs Outgoing: %v on pool %s\n", kMgr, out, name_);
      if (dropped > 0) {
        Log("STOP").Errorf(
            "DATALOSS: %v tasks pending in the in-memory queue of %s. But, shutting down..",
            dropped, name_);
      }
      return;
    }
    if (offered && offered_ == nullptr) {  // a worker took current
      offered = false;
      ++out;
      // The record names the pending count as it stood when the worker took current, before
      // the next task leaves the queue to take its place.
      const int64_t pending = in_q.Len();
      std::optional<std::shared_ptr<Task>> next = in_q.Remove();
      lock.unlock();
      Log("DEQUEUE").Debugf(
          "%s Moved task out of pending to taskQ. task=%s Outgoing=%v and pending is %d of pool "
          "%s",
          kMgr, current_text, out, pending, name_);
      if (next) {
        set_current(std::move(*next));
        Log("DEQUEUE").Debugf(
            "%s Schduling next task out of pending to taskQ. task=%s inq length=%d of pool %s",
            kMgr, current_text, in_q.Len(), name_);
      } else {
        set_current(nullptr);
      }
      lock.lock();
      if (current) offer();
      continue;
    }
    // Checked after the freed slot, so the slot is refilled from in_q before newer arrivals are
    // looked at, which keeps arrival order.
    if (!incoming_.empty()) {
      std::shared_ptr<Task> task = std::move(incoming_.front());
      incoming_.pop_front();
      lock.unlock();
      if (DebugOn())
        Log("ENQUEUE").Debugf("%s Incoming task: %+v on pool %s\n", kMgr, *task, name_);
      bool offer_now = false;
      // A set current is still in the slot, untaken, so the new task waits in in_q behind the
      // older ones.
      if (current) {
        in_q.Append(std::move(task));
        Log("ENQUEUE").Debugf("%s Queued the task in pending. len=%v Incoming=%v of pool %s\n",
                              kMgr, in_q.Len(), in, name_);
      } else {
        set_current(std::move(task));
        offer_now = true;
        Log("ENQUEUE").Debugf("%s Immediately processing the task. len=%v Incoming=%v of pool %s\n",
                              kMgr, in_q.Len(), in, name_);
      }
      ++in;
      lock.lock();
      if (offer_now) offer();
      continue;
    }
    if (input_closed_) {
      // Every accepted task is run before the workers are let go; only a pool without
      // workers has to drop what it holds.
      bool idle = !current && in_q.Empty();
      if (idle || options_.num_workers <= 0) {
        // in_q holds tasks only while current is set, and a set current is always untaken, so this
        // counts every task still held.
        int64_t dropped = in_q.Len() + (current ? 1 : 0);
        offered_ = nullptr;
        lock.unlock();
        Log("STOP").Infof(
            "%s: Input channel got closed, exiting. In tasks: %d, Out tasks: %d on pool %s", kMgr,
            in, out, name_);
        if (dropped > 0) {
          Log("STOP").Errorf(
              "DATALOSS: %v tasks pending in the in-memory queue of %s. But, shutting down..",
              dropped, name_);
        }
        lock.lock();
        // Set only after offered_ was cleared, so a worker that sees taskq_closed_ has nothing
        // left to take; notify_all wakes each waiting worker to see it.
        taskq_closed_ = true;
        lock.unlock();
        worker_cv_.notify_all();
        return;
      }
      // Logged once; later rounds fall through to the keep-alive check and the wait until the
      // workers have drained the queue.
      if (!finishing_logged) {
        finishing_logged = true;
        // The extra one is current: a manager that is not idle always holds it.
        int64_t pending = in_q.Len() + 1;
        lock.unlock();
        Log("STOP").Infof("%s Input channel got closed, finishing %d accepted tasks on pool %s",
                          kMgr, pending, name_);
        lock.lock();
        continue;
      }
    }
    Instant now = clock_->Monotonic();
    if (now >= tick) {
      tick = NextTick(tick, now, options_.manager_keepalive);
      // A record is written only when in or out moved since the last one, so an idle pool stays
      // silent.
      if (in != logged_in || out != logged_out) {
        logged_in = in;
        logged_out = out;
        int64_t pending = in_q.Len();
        lock.unlock();
        Log("KEEPALIVE")
            .Debugf(
                "%s Waiting for work in the InternalQ..., inTaskCnt: %d, outTaskCnt: %d, pending "
                "in q "
                "%d on pool %s",
                kMgr, in, out, pending, name_);
        lock.lock();
      }
      continue;
    }
    clock_->WaitUntil(lock, manager_cv_, tick);
  }
}

void WorkerPool::Work(const std::string& label) {
  const std::string n = label + ":";
  Log("EXECUTE").Debugf("Running: %s\n", label);
  int64_t count = 0, last = 0;
  Instant tick = clock_->Monotonic() +
                 std::chrono::duration_cast<Instant::duration>(options_.worker_keepalive);

  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    // kill_ comes before the slot, so an aborting worker leaves an offered task behind for the
    // manager to count as dropped.
    if (kill_) {
      lock.unlock();
      Log("STOP").Infof("%s Total jobs processed %v\n", n, count);
      Log("STOP").Infof("%s kill channel! Bailing out...\n", n);
      return;
    }
    if (offered_ != nullptr) {
      // Emptying the slot under mu_ is what the manager watches for, and the notify below wakes it
      // to offer the next task.
      std::shared_ptr<Task> task = std::move(offered_);
      offered_ = nullptr;
      queued_.fetch_sub(1, std::memory_order_relaxed);
      busy_.fetch_add(1, std::memory_order_relaxed);
      lock.unlock();
      manager_cv_.notify_one();
      if (DebugOn()) {
        Log("EXECUTE").Debugf("%s Received task:%v *task=%v\n", n,
                              static_cast<const void*>(task.get()), *task);
      }
      const auto start = std::chrono::steady_clock::now();
      task->Execute();
      auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::steady_clock::now() - start);
      Log("EXECUTE").Debugf("%s Elapsed time:%v\n", n, elapsed);
      ++count;
      task.reset();
      busy_.fetch_sub(1, std::memory_order_relaxed);
      lock.lock();
      continue;
    }
    if (taskq_closed_) {
      lock.unlock();
      Log("STOP").Errorf("%s taskQ closed. Out!\n", n);
      Log("STOP").Errorf("%s Total jobs processed %v\n", n, count);
      return;
    }
    Instant now = clock_->Monotonic();
    if (now >= tick) {
      tick = NextTick(tick, now, options_.worker_keepalive);
      if (count != last) {
        last = count;
        lock.unlock();
        Log("KEEPALIVE").Debugf("%s Total jobs processed: %v\n", n, count);
        lock.lock();
      }
      continue;
    }
    clock_->WaitUntil(lock, worker_cv_, tick);
  }
}

void WorkerPool::Stop() {
  Log("STOP").Info("Received stop request");
  // stop_mu_ serialises Stop and Abort, so a second caller waits for the first to join the threads
  // and then returns on the completed state.
  std::lock_guard<std::mutex> token(stop_mu_);
  std::unique_lock<std::mutex> lock(mu_);
  if ((state_ & kStateShutdownCompleted) != 0) return;
  state_ |= kStateShutdownStarted;
  input_closed_ = true;
  // Without a manager nobody will ever run what was handed over.
  int64_t never_run = 0;
  // A pool never started has no manager, so tasks AddTask accepted before Do are dropped here and
  // counted.
  if (!started_) {
    never_run = static_cast<int64_t>(incoming_.size());
    incoming_.clear();
  }
  lock.unlock();
  manager_cv_.notify_all();
  if (never_run > 0) {
    Log("STOP").Errorf(
        "DATALOSS: %v tasks pending in the in-memory queue of %s. But, shutting down..", never_run,
        name_);
  }
  // Joined without mu_, since every thread needs it to see the closed input and leave.
  for (std::thread& t : threads_) t.join();
  threads_.clear();
  lock.lock();
  state_ |= kStateShutdownCompleted;
  queued_.store(0, std::memory_order_relaxed);  // run, or dropped with a DATALOSS record
  lock.unlock();
  Log("STOP").Debug("Everyone stopped!!");
}

void WorkerPool::Abort() {
  std::lock_guard<std::mutex> token(stop_mu_);
  std::unique_lock<std::mutex> lock(mu_);
  if ((state_ & kStateShutdownCompleted) != 0) return;
  state_ |= kStateShutdownStarted;
  input_closed_ = true;
  // kill_ makes the manager and each worker return at their next loop check; both condition
  // variables are notified since either side may be asleep.
  kill_ = true;
  lock.unlock();
  manager_cv_.notify_all();
  worker_cv_.notify_all();
  // A worker running a task finishes it before it sees kill_, so this join waits for the running
  // tasks.
  for (std::thread& t : threads_) t.join();
  threads_.clear();
  lock.lock();
  // Tasks handed over but never taken by the manager are lost as well.
  int64_t never_taken = static_cast<int64_t>(incoming_.size());
  incoming_.clear();
  state_ |= kStateShutdownCompleted;
  queued_.store(0, std::memory_order_relaxed);  // every task left was dropped
  lock.unlock();
  if (never_taken > 0) {
    Log("STOP").Errorf(
        "DATALOSS: %v tasks pending in the in-memory queue of %s. But, shutting down..",
        never_taken, name_);
  }
  Log("STOP").Debug("Everyone stopped!!");
}

}  // namespace workpool
