// The collector's logic as the REST handlers reach it: one object per concern, built once at
// start-up from the datastore, the policy client and the sources of identifiers.
#pragma once

#include <functional>
#include <memory>

#include "collector/agents.h"
#include "collector/epochs.h"
#include "collector/ingest.h"
#include "collector/intake.h"
#include "collector/jobs.h"
#include "collector/policy.h"
#include "collector/registration.h"
#include "collector/runs.h"
#include "collector/settings.h"
#include "collector/status.h"
#include "collector/summaries.h"
#include "datastore/agent_store.h"
#include "datastore/file_table_store.h"
#include "datastore/volume_store.h"
#include "scheduler/scheduler.h"
#include "zkstore/zkstore.h"

namespace collector {

// Every part is safe to share between threads.
struct Collector {
  std::shared_ptr<AgentResolver> Agents;
  std::shared_ptr<Ingestion> Ingest;
  // The durable intake of file batches over the journal (refusing every batch when the deps
  // name no journal).
  std::shared_ptr<collector::Intake> Intake;
  std::shared_ptr<Summaries> Summary;
  std::shared_ptr<ScanStatus> Status;
  std::shared_ptr<Epochs> Epoch;
  // Registration and scanner settings (null unless the deps name a configuration store and a
  // scheduler).
  std::shared_ptr<Registration> Register;
  std::shared_ptr<ScannerSettings> ScanSettings;
  // Scan runs, the scheduler's trigger and the run-status operations; the job manager (null
  // unless the deps also name an agent client).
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
  // The journal accepted batches are kept in, and its instance id; none: batches are refused
  // with 503, `journal_unavailable` saying why.
  std::shared_ptr<journal::Journal> journal;
  std::string journal_instance;
  apperr::Error journal_unavailable;
  IntakeOptions intake;
  // The clock of the ingestion's retry waits; none: the real one.
  std::shared_ptr<timing::Clock> clock;
  std::shared_ptr<zkstore::Store> config;
  std::shared_ptr<scheduler::Scheduler> scheduler;
  std::shared_ptr<agentclient::AgentClient> agent_client;
  std::shared_ptr<msgqueue::Producer> producer;
  scheduler::Clock now = scheduler::SystemNow;
  // The job manager's status questions asked at once.
  size_t agent_call_threads = scheduler::Scheduler::kDefaultCallThreads;
  // Called after registration or a settings change moved a scheduler entry (none: nothing).
  std::function<void()> schedule_changed;
  // The job manager's gate (see JobManagerDeps::gate; none: always open).
  std::function<bool()> job_gate;
  // Where the scheduler's starts and stops and the job manager's passes are counted; none: the
  // process's default registry.
  std::shared_ptr<Counts> counts;
};

std::shared_ptr<Collector> NewCollector(const CollectorDeps& deps);

}  // namespace collector
