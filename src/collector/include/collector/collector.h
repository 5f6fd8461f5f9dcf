// The collector's logic as the REST handlers reach it: one object per concern, built once at
// start-up from the datastore, the policy client and the sources of identifiers.
#pragma once

#include <memory>

#include "collector/agents.h"
#include "collector/epochs.h"
#include "collector/ingest.h"
#include "collector/jobs.h"
#include "collector/policy.h"
#include "collector/runs.h"
#include "collector/status.h"
#include "collector/summaries.h"
#include "datastore/agent_store.h"
#include "datastore/file_table_store.h"
#include "datastore/volume_store.h"

namespace collector {

// Every part is safe to share between threads.
struct Collector {
  std::shared_ptr<AgentResolver> Agents;
  std::shared_ptr<Ingestion> Ingest;
  std::shared_ptr<Summaries> Summary;
  std::shared_ptr<ScanStatus> Status;
  std::shared_ptr<Epochs> Epoch;
  // Scan runs, the scheduler's trigger and the run-status operations; the job manager.
  std::shared_ptr<ScanRuns> Runs;
  std::shared_ptr<JobManager> Jobs;
};

struct CollectorDeps {
  std::shared_ptr<datastore::AgentStore> agents;
  std::shared_ptr<datastore::VolumeStore> volumes;
  std::shared_ptr<datastore::FileTableStore> files;
  std::shared_ptr<PolicyClient> policy;
  IdSource new_id = NewRandomUUID;
  RetryPolicy retry;
  // Scan runs and the job manager.
  std::shared_ptr<zkstore::Store> config;
  std::shared_ptr<scheduler::Scheduler> scheduler;
  std::shared_ptr<agentclient::AgentClient> agent_client;
  std::shared_ptr<msgqueue::Producer> producer;
  scheduler::Clock now = scheduler::SystemNow;
};

std::shared_ptr<Collector> NewCollector(const CollectorDeps& deps);

}  // namespace collector
