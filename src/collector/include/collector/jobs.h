// The job manager: settles scan runs whose agent has gone quiet. Agents report a run's end
// themselves; a run still "running" whose row was last updated 30 minutes ago or more is asked
// about at its agent, and the answer (or the agent's silence) is recorded in the run history and
// the volume scan summary and, when the run is over, told to the aggregator with a
// "statusUpdate" event.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "agentclient/agentclient.h"
#include "collector/counts.h"
#include "collector/runs.h"
#include "datastore/agent_store.h"
#include "datastore/records.h"
#include "scheduler/call_pool.h"
#include "scheduler/scheduler.h"
#include "timing/clock.h"

namespace msgqueue {
class Producer;
}  // namespace msgqueue

namespace collector {

struct JobManagerDeps {
  // Where an agent listens, when the run listing names its host without a port.
  std::shared_ptr<datastore::AgentRegistry> registry;
  std::shared_ptr<datastore::RunHistory> history;
  std::shared_ptr<RunVolumes> volumes;
  std::shared_ptr<agentclient::AgentClient> agent_client;
  std::shared_ptr<msgqueue::Producer> producer;
  scheduler::Clock now = scheduler::SystemNow;
  // "Now" and the wait between passes; when set, it replaces `now`.
  std::shared_ptr<timing::Clock> clock;
  // Status questions asked at once.
  size_t call_threads = scheduler::Scheduler::kDefaultCallThreads;
  // Runs are listed and questions asked only while it answers true (looked at before each);
  // none: always.
  std::function<bool()> gate;
  // Where passes and outcomes are counted; none: the process's default registry.
  std::shared_ptr<Counts> counts;
};

// One loop on a thread of the service's (Run), and Stop from another. A pass lists the runs and
// hands each silent one to a bounded set of call threads, which ask the agents at once (each
// question blocking up to the agent client's time-out) and record the answers; the pass itself
// does not wait for them, and a later pass skips a run whose question is still in flight. Pass,
// Run, WaitIdle and Stop may be called from different threads; passes themselves are meant to
// run one at a time.
class JobManager {
 public:
  // Time between passes; the first pass runs one period after Run starts.
  static constexpr std::chrono::seconds kPollPeriod{30};
  // A run is asked about when its last update is at least this old.
  static constexpr int64_t kSilenceSeconds = 1800;

  explicit JobManager(JobManagerDeps deps);
  // Stops, and waits for the questions in flight.
  ~JobManager();
  JobManager(const JobManager&) = delete;
  JobManager& operator=(const JobManager&) = delete;

  // One pass over the runs in status "running", at the clock's now: hands out the silent ones
  // and returns. After Stop it asks nothing.
  void Pass();
  // Blocks until every question handed out so far is answered (or failed) and recorded. Not from
  // within one of them.
  void WaitIdle();
  // Logs "Started Job Manager in Collector " and makes a pass every kPollPeriod until Stop; then
  // waits for the questions in flight and returns.
  void Run();
  // Ends Run (waking its wait): no question is asked after it; those in flight finish and record
  // their answer. Does not block.
  void Stop();
  // Undoes Stop, for an owner that runs the loop again later: Run may be called again once the
  // loop that Stop ended has returned.
  void Resume();

 private:
  bool stopped();
  bool silent(const datastore::ScannerJobStatusReq& job, int64_t now) const;
  void settle(const datastore::ScannerJobStatusReq& job);
  std::string statusAddress(const datastore::ScannerJobStatusReq& job);
  int64_t nowSeconds() const;

  JobManagerDeps deps_;
  std::shared_ptr<timing::Clock> clock_;
  std::shared_ptr<Counts> counts_;
  std::mutex mu_;  // guards stopped_ and busy_
  std::condition_variable cv_;
  bool stopped_ = false;
  std::set<uint32_t> busy_;    // runs whose question is handed out and not yet recorded
  scheduler::CallPool calls_;  // last: destroyed first, while everything its calls use is there
};

}  // namespace collector
