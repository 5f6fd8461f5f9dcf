// The job manager: settles scan runs whose agent has gone quiet. Agents report a run's end
// themselves; a run still "running" whose row was last updated 30 minutes ago or more is asked
// about at its agent, and the answer (or the agent's silence) is recorded in the run history and
// the volume scan summary and, when the run is over, told to the aggregator with a
// "statusUpdate" event.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "agentclient/agentclient.h"
#include "datastore/agent_store.h"
#include "datastore/records.h"
#include "datastore/volume_store.h"
#include "scheduler/scheduler.h"

namespace msgqueue {
class Producer;
}  // namespace msgqueue

namespace collector {

struct JobManagerDeps {
  std::shared_ptr<datastore::AgentStore> agents;
  std::shared_ptr<datastore::VolumeStore> volumes;
  std::shared_ptr<agentclient::AgentClient> agent_client;
  std::shared_ptr<msgqueue::Producer> producer;
  scheduler::Clock now = scheduler::SystemNow;
};

// One loop on a thread of the service's (Run), and Stop from another. A pass asks the agents one
// after another, each call blocking up to the agent client's time-out. Pass, Run and Stop may be
// called from different threads; passes themselves are meant to run one at a time.
class JobManager {
 public:
  // Time between passes; the first pass runs one period after Run starts.
  static constexpr std::chrono::seconds kPollPeriod{30};
  // A run is asked about when its last update is at least this old.
  static constexpr int64_t kSilenceSeconds = 1800;

  explicit JobManager(JobManagerDeps deps);

  // One pass over the runs in status "running", at the clock's now. Returns early, after the
  // agent call in progress, once Stop has been called.
  void Pass();
  // Logs "Started Job Manager in Collector " and makes a pass every kPollPeriod until Stop.
  void Run();
  // Ends Run (waking its wait) and any pass in progress after its current agent call.
  void Stop();

 private:
  bool stopped();
  void settle(const datastore::ScannerJobStatusReq& job);
  std::string statusAddress(const datastore::ScannerJobStatusReq& job);

  JobManagerDeps deps_;
  std::mutex mu_;  // guards stopped_
  std::condition_variable cv_;
  bool stopped_ = false;
};

}  // namespace collector
