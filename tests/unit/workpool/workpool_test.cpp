/*
 * Tests the worker pool by driving it through Do, AddTask, Stop and Abort and checking both which
 * tasks ran and the exact log lines the pool writes. Lines captures every log line at trace level
 * through the applog output hook, Gate keeps a worker busy so the pending queue can be filled in a
 * known order, and Record collects the ids of tasks as they finish. Tests wait on log text instead
 * of fixed sleeps, and a manual clock drives the keep-alive intervals. Each test builds a pool,
 * starts it with Do under a name, adds tasks and ends it with Stop or Abort.
 */
#include "workpool/workpool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "applog/log.h"
#include "applog/testing.h"
#include "qeltest/manual_clock.h"

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Reports "trace" once and ignores the watch callback, so the level never changes during a test.
class TraceSource : public applog::LevelSource {
 public:
  apperr::Result<std::string> ReadAndWatch(std::function<void(std::string)>) override {
    return std::string("trace");
  }
};

// Records every log line (at level trace: everything, without source fields).
class Lines {
 public:
  // Reset first so level and output settings from an earlier test do not leak into this one.
  Lines() {
    applog::testing::Reset();
    applog::SetLevelSource(std::make_shared<TraceSource>());
    // Pool threads write log lines concurrently with the test thread reading them, hence the lock.
    applog::SetOutput([this](std::string_view l) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(l);
    });
  }
  ~Lines() {
    // The output callback captures this, so it must be cleared before the object goes away or a
    // late log line would reach a destroyed Lines.
    applog::SetOutput(nullptr);
    applog::testing::Reset();
  }
  // Returns copies of the matching lines; each captured line ends in "\n", as the expected strings
  // show.
  std::vector<std::string> With(std::string_view part) const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.find(part) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  size_t Count(std::string_view part) const { return With(part).size(); }
  // Waits (up to 10 s) until `n` lines contain `part`.
  bool WaitFor(std::string_view part, size_t n) const {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Count(part) >= n) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// A one-shot gate tasks can wait on; it gives up after 10 s so that a failing test ends.
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    // Returns after 10 s even if Open was never called; the waiting task then goes on and the test
    // fails on its checks rather than blocking forever.
    cv_.wait_for(lock, 10s, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Runs a function; prints as {ID:n}.
class FnTask : public workpool::Task {
 public:
  FnTask(int id, std::function<void()> fn) : id_(id), fn_(std::move(fn)) {}
  void Execute() override { fn_(); }
  // The Plus flag picks the form: "{ID:7}" with it, "{7}" without; the pool's records use both, as
  // TaskTextFormsInRecords shows.
  void FormatValue(wire::Printer& p, wire::Verb verb) const override {
    p.Write(p.Plus() ? "{ID:" : "{");
    p.Write(std::to_string(id_));
    p.Write("}");
  }

 private:
  int id_;
  std::function<void()> fn_;
};

// Collects the ids of executed tasks, in execution order.
class Record {
 public:
  std::shared_ptr<FnTask> Task(int id, std::function<void()> before = nullptr) {
    // The lambda captures this, so the Record must outlive every execution of its tasks.
    return std::make_shared<FnTask>(id, [this, id, before] {
      // before runs outside the lock, so a task held at a Gate does not block Ran() or the
      // recording of other tasks.
      if (before) before();
      std::lock_guard<std::mutex> lock(mu_);
      // The id is stored only after before returns, so Ran lists tasks in the order they finished.
      ran_.push_back(id);
    });
  }
  std::vector<int> Ran() const {
    std::lock_guard<std::mutex> lock(mu_);
    return ran_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<int> ran_;
};

// Text of the error AddTask returns once shutdown has begun; the pool also logs it at error level
// inside brackets.
constexpr std::string_view kRefused =
    "WorkerPool shutting down/already shut down. No new tasks can be served.";

// Only num_workers is set; every other option keeps its default, and the default pool has five
// workers.
workpool::WorkerPool::Options Workers(int n) {
  workpool::WorkerPool::Options o;
  o.num_workers = n;
  return o;
}

// The collector's pool as the service starts it, named "collector Brokers".
struct Pool {
  std::shared_ptr<workpool::WorkerPool> CollectorBrokers;
  void Stop() const { CollectorBrokers->Stop(); }
};

// Do starts the workers and the pending-queue manager and gives the pool its name.
Pool StartPool(workpool::WorkerPool::Options options = {}) {
  Pool p{std::make_shared<workpool::WorkerPool>(options)};
  p.CollectorBrokers->Do("collector Brokers");
  return p;
}

TEST(WorkerPoolTest, DefaultPoolHasFiveLabelledWorkers) {
  Lines lines;
  Pool cal = StartPool();
  EXPECT_EQ(cal.CollectorBrokers->NumWorkers(), 5);
  EXPECT_EQ(cal.CollectorBrokers->Name(), "collector Brokers");
  ASSERT_TRUE(lines.WaitFor("msg=\"Running: collector Brokers#", 5));
  for (int i = 1; i <= 5; ++i) {
    // Workers are labelled name#1 to name#5; matching up to the escaped newline keeps "#1" from
    // also matching a longer number.
    EXPECT_EQ(lines.Count("msg=\"Running: collector Brokers#" + std::to_string(i) + "\\n\""), 1u);
  }
  EXPECT_EQ(lines.Count("Brokers#6"), 0u);
  EXPECT_THAT(lines.With("Started all"),
              ElementsAre("level=\"debug\" msg=\"Started all (5) workers..\\n\"\n"));
  EXPECT_THAT(lines.With("Started PendingQManager"),
              ElementsAre("level=\"info\" msg=\"[Started PendingQManager.. %s collector "
                          "Brokers]\"\n"));
  cal.Stop();
  // After Stop the state reads 7, the three low bits set.
  EXPECT_EQ(cal.CollectorBrokers->State(), 1 | 2 | 4);
}

TEST(WorkerPoolTest, OneWorkerRunsTasksInArrivalOrderAndStopFinishesThem) {
  Lines lines;
  Record record;
  Gate gate;
  Pool cal = StartPool(Workers(1));
  workpool::WorkerPool& pool = *cal.CollectorBrokers;
  // Task 0 blocks at the gate, keeping the single worker busy so the following tasks have to
  // queue.
  ASSERT_EQ(pool.AddTask(record.Task(0, [&] { gate.Wait(); })), nullptr);
  // Waiting until the worker has taken task 0 makes the counts below fixed.
  ASSERT_TRUE(lines.WaitFor("Received task:", 1));
  for (int i = 1; i <= 10; ++i) ASSERT_EQ(pool.AddTask(record.Task(i)), nullptr);
  // One is running, one is current, the others wait in the pending queue.
  ASSERT_TRUE(lines.WaitFor("Queued the task in pending. len=9 Incoming=10", 1));
  // Task 0 and task 1 are processed immediately; tasks 2 to 10 are queued, so nine queue lines and
  // a final length of 9.
  EXPECT_EQ(lines.Count("Immediately processing the task."), 2u);
  EXPECT_EQ(lines.Count("Queued the task in pending."), 9u);

  // Stop blocks until accepted tasks finish, so it runs on its own thread while this thread checks
  // the refusal.
  std::jthread stopper([&] { cal.Stop(); });
  ASSERT_TRUE(lines.WaitFor("Received stop request", 1));
  // Refused once shutdown began, without blocking on the busy worker.
  ASSERT_TRUE(lines.WaitFor("finishing 10 accepted tasks", 1));
  apperr::Error err = pool.AddTask(record.Task(99));
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), kRefused);
  // Opening the gate lets task 0 finish, after which Stop runs the ten others before returning.
  gate.Open();
  stopper.join();

  // With one worker the tasks finish in arrival order; the refused task 99 never runs.
  EXPECT_THAT(record.Ran(), ElementsAre(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10));
  // Each hand-over names the queue as it stood when the worker took the task, before the next
  // one left the queue: task 0 went with nothing queued, task 1 with tasks 2 to 10 waiting.
  std::vector<int> pending;
  for (const std::string& line : lines.With("Moved task out of pending")) {
    size_t at = line.find("pending is ");
    ASSERT_NE(at, std::string::npos) << line;
    // "pending is " is 11 characters; stoi reads the digits after it and stops at the first
    // non-digit.
    pending.push_back(std::stoi(line.substr(at + 11)));
  }
  EXPECT_THAT(pending, ElementsAre(0, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0));
  // The first scheduling line names task 2 with 8 still queued, as task 2 has just left a queue of
  // 9.
  EXPECT_THAT(lines.With("Schduling next task")[0],
              ::testing::HasSubstr("task={2} inq length=8 of pool collector Brokers"));
  EXPECT_EQ(lines.Count("DATALOSS"), 0u);
  // Both counts are 11: the refused task 99 is not counted as incoming.
  EXPECT_THAT(lines.With("Input channel got closed, exiting"),
              ElementsAre("level=\"info\" msg=\"PendingQManager:: Input channel got closed, "
                          "exiting. In tasks: 11, Out tasks: 11 on pool collector Brokers\"\n"));
  // Only the one worker logs the closed queue, and it does so at error level.
  EXPECT_THAT(lines.With("taskQ closed"),
              ElementsAre("level=\"error\" msg=\"collector Brokers#1: taskQ closed. Out!\\n\"\n"));
  EXPECT_THAT(lines.With("Total jobs processed 11"), ::testing::SizeIs(1));
  EXPECT_EQ(lines.Count("Everyone stopped!!"), 1u);
  EXPECT_THAT(lines.With("ENQUEUE"), ::testing::IsEmpty());  // module words stay off the line
  EXPECT_THAT(lines.With(std::string(kRefused)),
              ElementsAre("level=\"error\" msg=\"[" + std::string(kRefused) + "]\"\n"));
}

// The same task appears in three text forms: "{ID:7}" in the Got task and Incoming lines, "{7}" in
// the Moved line, and a hex address followed by "{7}" in Received task.
TEST(WorkerPoolTest, TaskTextFormsInRecords) {
  Lines lines;
  Record record;
  Pool cal = StartPool(Workers(1));
  ASSERT_EQ(cal.CollectorBrokers->AddTask(record.Task(7)), nullptr);
  cal.Stop();
  EXPECT_THAT(lines.With("Got task"),
              ElementsAre("level=\"debug\" msg=\"Got task {ID:7} on pool collector "
                          "Brokers:\\n\"\n"));
  EXPECT_THAT(lines.With("Incoming task"),
              ElementsAre("level=\"debug\" msg=\"PendingQManager: Incoming task: {ID:7} on pool "
                          "collector Brokers\\n\"\n"));
  EXPECT_THAT(lines.With("Moved task out"),
              ElementsAre("level=\"debug\" msg=\"PendingQManager: Moved task out of pending to "
                          "taskQ. task={7} Outgoing=1 and pending is 0 of pool collector "
                          "Brokers\"\n"));
  auto received = lines.With("Received task:");
  ASSERT_EQ(received.size(), 1u);
  // The address differs from run to run, so that line is matched by pattern.
  EXPECT_THAT(received[0],
              ::testing::MatchesRegex("level=\"debug\" msg=\"collector Brokers#1: Received "
                                      "task:0x[0-9a-f]+ \\*task=\\{7\\}\\\\n\"\n"));
  EXPECT_THAT(lines.With("Elapsed time:"), ::testing::SizeIs(1));
}

// With zero workers AddTask still accepts; Stop then reports all four dropped in one DATALOSS
// line.
TEST(WorkerPoolTest, NoWorkersDropsEveryAcceptedTaskWithDataLoss) {
  Lines lines;
  Record record;
  Pool cal = StartPool(Workers(0));
  for (int i = 0; i < 4; ++i) ASSERT_EQ(cal.CollectorBrokers->AddTask(record.Task(i)), nullptr);
  // After four adds the pending length is 3, the first task being held outside the pending queue
  // as in the one-worker test.
  ASSERT_TRUE(lines.WaitFor("Queued the task in pending. len=3", 1));
  cal.Stop();
  EXPECT_THAT(record.Ran(), ::testing::IsEmpty());
  EXPECT_THAT(lines.With("DATALOSS"),
              ElementsAre("level=\"error\" msg=\"DATALOSS: 4 tasks pending in the in-memory "
                          "queue of collector Brokers. But, shutting down..\"\n"));
  EXPECT_EQ(lines.Count("Running: "), 0u);
}

// A negative count behaves like zero: the task is accepted, never run, and reported as lost.
TEST(WorkerPoolTest, NegativeCountStartsNoWorker) {
  Lines lines;
  Pool cal = StartPool(Workers(-2));
  Record record;
  ASSERT_EQ(cal.CollectorBrokers->AddTask(record.Task(1)), nullptr);
  cal.Stop();
  EXPECT_THAT(record.Ran(), ::testing::IsEmpty());
  EXPECT_EQ(lines.Count("DATALOSS: 1 tasks pending"), 1u);
}

// Three workers give no fixed order, so the ids are sorted and each of the 200 must appear once;
// each worker logs the closed queue once, three in all.
TEST(WorkerPoolTest, StopFinishesABacklogOnManyWorkers) {
  Lines lines;
  Record record;
  Pool cal = StartPool(Workers(3));
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(
        cal.CollectorBrokers->AddTask(record.Task(i, [] { std::this_thread::sleep_for(100us); })),
        nullptr);
  }
  cal.Stop();
  std::vector<int> ran = record.Ran();
  std::sort(ran.begin(), ran.end());
  ASSERT_EQ(ran.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(ran[i], i);
  EXPECT_EQ(lines.Count("DATALOSS"), 0u);
  EXPECT_EQ(lines.Count("taskQ closed. Out!"), 3u);
}

// Four producers make 800 attempts while Stop runs; every attempt must be either accepted or
// refused, and every accepted task must have run exactly once by the time Stop returns.
TEST(WorkerPoolTest, AddTaskRacingStopRunsEveryAcceptedTaskOnce) {
  Lines lines;
  std::atomic<int> accepted{0}, refused{0}, ran{0};
  Pool cal = StartPool(Workers(2));
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto t = std::make_shared<FnTask>(i, [&] { ran.fetch_add(1); });
        if (cal.CollectorBrokers->AddTask(t) == nullptr) {
          accepted.fetch_add(1);
        } else {
          refused.fetch_add(1);
        }
      }
    });
  }
  // The short sleep lets the producers start, so some adds land before Stop and some after.
  std::this_thread::sleep_for(1ms);
  cal.Stop();
  for (auto& t : producers) t.join();
  EXPECT_EQ(accepted.load() + refused.load(), 800);
  EXPECT_EQ(ran.load(), accepted.load());
  EXPECT_EQ(lines.Count("DATALOSS"), 0u);
}

// Two Stop calls racing: both log the request and both wait for the running task, but the shutdown
// itself happens once.
TEST(WorkerPoolTest, ConcurrentStopsShutDownOnce) {
  Lines lines;
  Gate gate;
  Record record;
  Pool cal = StartPool(Workers(1));
  ASSERT_EQ(cal.CollectorBrokers->AddTask(record.Task(1, [&] { gate.Wait(); })), nullptr);
  ASSERT_TRUE(lines.WaitFor("Received task:", 1));
  std::atomic<int> returned{0};
  std::jthread a([&] {
    cal.CollectorBrokers->Stop();
    returned.fetch_add(1);
  });
  std::jthread b([&] {
    cal.CollectorBrokers->Stop();
    returned.fetch_add(1);
  });
  ASSERT_TRUE(lines.WaitFor("Received stop request", 2));
  // Gives an early return time to show before the count is checked.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(returned.load(), 0);  // both wait: the running task has not finished
  gate.Open();
  a.join();
  b.join();
  EXPECT_EQ(lines.Count("Everyone stopped!!"), 1u);
  EXPECT_THAT(record.Ran(), ElementsAre(1));
  cal.CollectorBrokers->Stop();  // after completion: only the record
  // The third Stop, after completion, only logs the request and does not shut down again.
  EXPECT_EQ(lines.Count("Received stop request"), 3u);
  EXPECT_EQ(lines.Count("Everyone stopped!!"), 1u);
}

// The figures the metrics read: tasks waiting for a worker and workers busy, as tasks are
// taken and finish; both back at zero once the pool has ended (also when it dropped tasks).
TEST(WorkerPoolTest, QueueDepthAndBusyWorkersFollowTheTasks) {
  const struct {
    const char* name;
    bool abort;
  } cases[] = {{"stop runs the backlog", false}, {"abort drops it", true}};
  // Each case builds its own Lines, Gate, Record and pool, so the counts of one case cannot reach
  // the other.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Lines lines;
    Gate gate;
    Record record;
    Pool cal = StartPool(Workers(2));
    workpool::WorkerPool& pool = *cal.CollectorBrokers;
    EXPECT_EQ(pool.QueueDepth(), 0);
    EXPECT_EQ(pool.BusyWorkers(), 0);
    // Two gate-blocked tasks occupy both workers.
    for (int i = 0; i < 2; ++i)
      ASSERT_EQ(pool.AddTask(record.Task(i, [&] { gate.Wait(); })), nullptr);
    ASSERT_TRUE(lines.WaitFor("Received task:", 2));
    for (int i = 2; i < 7; ++i) ASSERT_EQ(pool.AddTask(record.Task(i)), nullptr);
    EXPECT_EQ(pool.BusyWorkers(), 2);
    // QueueDepth counts all five waiting tasks while the two workers are busy.
    EXPECT_EQ(pool.QueueDepth(), 5);
    std::jthread ender([&] { c.abort ? pool.Abort() : pool.Stop(); });
    // Dropping starts before the running tasks return, so none of the five is taken.
    if (c.abort) {
      ASSERT_TRUE(lines.WaitFor("Received kill request! Out!!", 1));
    }
    gate.Open();
    ender.join();
    // Abort runs only the two tasks already on the workers; Stop runs all seven.
    EXPECT_EQ(record.Ran().size(), c.abort ? 2u : 7u);
    EXPECT_EQ(pool.QueueDepth(), 0);
    EXPECT_EQ(pool.BusyWorkers(), 0);
  }
}

// Abort lets the running task finish, drops the three pending ones with one DATALOSS line, refuses
// new tasks, and ends the worker through the kill path, so no worker logs the closed queue.
TEST(WorkerPoolTest, AbortDropsPendingTasksAfterTheRunningOne) {
  Lines lines;
  Gate gate;
  Record record;
  Pool cal = StartPool(Workers(1));
  workpool::WorkerPool& pool = *cal.CollectorBrokers;
  ASSERT_EQ(pool.AddTask(record.Task(0, [&] { gate.Wait(); })), nullptr);
  ASSERT_TRUE(lines.WaitFor("Received task:", 1));
  for (int i = 1; i <= 3; ++i) ASSERT_EQ(pool.AddTask(record.Task(i)), nullptr);
  ASSERT_TRUE(lines.WaitFor("Queued the task in pending. len=2", 1));
  std::jthread aborter([&] { pool.Abort(); });
  ASSERT_TRUE(lines.WaitFor("Received kill request! Out!!", 1));
  EXPECT_NE(pool.AddTask(record.Task(4)), nullptr);
  gate.Open();
  aborter.join();
  EXPECT_THAT(record.Ran(), ElementsAre(0));
  EXPECT_EQ(lines.Count("DATALOSS: 3 tasks pending"), 1u);
  EXPECT_EQ(lines.Count("kill channel! Bailing out..."), 1u);
  EXPECT_EQ(lines.Count("taskQ closed"), 0u);
  EXPECT_EQ(pool.State(), 1 | 2 | 4);
  // Abort already finished the shutdown, so this Stop writes no second "Everyone stopped!!".
  pool.Stop();  // nothing left to stop
  EXPECT_EQ(lines.Count("Everyone stopped!!"), 1u);
}

// The keep-alive lines appear only for an interval in which the counts changed: nothing while idle
// at the start, one each after three tasks, and nothing for later idle intervals.
TEST(WorkerPoolTest, KeepAliveOnlyForChangedIntervals) {
  Lines lines;
  auto clock = std::make_shared<qeltest::ManualClock>();
  workpool::WorkerPool::Options o = Workers(1);  // keep-alive every 30 s (manager), 60 s (worker)
  o.clock = clock;
  Pool cal = StartPool(o);
  // Both the manager and the worker must be waiting on the manual clock before time is moved on.
  ASSERT_TRUE(clock->AwaitWaiters(2));  // the manager and the worker
  // Moves the clock on by `d`; true once both have looked at it and wait again.
  auto pass = [&](std::chrono::seconds d) {
    const uint64_t before = clock->WaitsStarted();
    clock->Advance(d);
    // Waiting for two new waits shows that both threads have seen the new time, so counting lines
    // right after is not racy.
    return clock->AwaitWaitsStarted(before + 2);
  };
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(pass(30s));  // several idle intervals
  EXPECT_EQ(lines.Count("Waiting for work"), 0u);
  EXPECT_EQ(lines.Count("Total jobs processed:"), 0u);

  Record record;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(cal.CollectorBrokers->AddTask(record.Task(i)), nullptr);
  // Tasks finished and handed over before the interval passes, so the keep-alive lines carry the
  // final counts of 3.
  ASSERT_TRUE(lines.WaitFor("Elapsed time", 3));
  ASSERT_TRUE(lines.WaitFor("Moved task out of pending", 3));
  // 60 s covers both the manager's 30 s and the worker's 60 s interval.
  ASSERT_TRUE(pass(60s));
  ASSERT_TRUE(lines.WaitFor("Total jobs processed: 3", 1));
  ASSERT_TRUE(lines.WaitFor("inTaskCnt: 3, outTaskCnt: 3", 1));
  size_t manager = lines.Count("Waiting for work");
  size_t worker = lines.Count("Total jobs processed:");
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(pass(60s));  // more idle intervals: nothing new
  EXPECT_EQ(lines.Count("Waiting for work"), manager);
  EXPECT_EQ(lines.Count("Total jobs processed:"), worker);
  EXPECT_THAT(lines.With("inTaskCnt: 3, outTaskCnt: 3"),
              ElementsAre("level=\"debug\" msg=\"PendingQManager: Waiting for work in the "
                          "InternalQ..., inTaskCnt: 3, outTaskCnt: 3, pending in q 0 on pool "
                          "collector Brokers\"\n"));
  EXPECT_THAT(lines.With("Total jobs processed: 3"),
              ElementsAre("level=\"debug\" msg=\"collector Brokers#1: Total jobs processed: "
                          "3\\n\"\n"));
  cal.Stop();
}

// This pool is built from a worker count and never started with Do; the task is accepted, Stop
// drops it with DATALOSS, and later adds are refused.
TEST(WorkerPoolTest, StopBeforeDoDropsWithDataLoss) {
  Lines lines;
  Record record;
  auto pool = std::make_shared<workpool::WorkerPool>(2);
  ASSERT_EQ(pool->AddTask(record.Task(1)), nullptr);
  pool->Stop();
  EXPECT_EQ(lines.Count("DATALOSS: 1 tasks pending"), 1u);
  EXPECT_NE(pool->AddTask(record.Task(2)), nullptr);
}

TEST(WorkerPoolDeathTest, DoAfterStopIsAProgrammingError) {
  // The pool has threads running, and the threadsafe style runs the death check in a fresh
  // process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto pool = std::make_shared<workpool::WorkerPool>(1);
  pool->Do("p");
  pool->Stop();
  EXPECT_DEATH(pool->Do("p"), "WorkerPool in Shutdown progress/complete mode. Cant start now");
}

// Remove on an empty queue returns nullopt, and order stays first in, first out across interleaved
// Append and Remove.
TEST(QueueTest, FifoWithLength) {
  workpool::Queue<int> q;
  EXPECT_EQ(q.Len(), 0);
  EXPECT_EQ(q.Remove(), std::nullopt);
  q.Append(1);
  q.Append(2);
  EXPECT_EQ(q.Len(), 2);
  EXPECT_EQ(q.Remove(), 1);
  q.Append(3);
  EXPECT_EQ(q.Remove(), 2);
  EXPECT_EQ(q.Remove(), 3);
  EXPECT_TRUE(q.Empty());
}

}  // namespace
