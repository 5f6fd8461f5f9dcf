// Scan runs: starting and stopping an agent's runs (for the scheduler through the trigger object,
// and for REST callers by the agent's host), moving the agent's schedule on after each scheduled
// start and stop, loading the scheduler at service start, and the run-status operations that
// record an agent's report of a run's end and answer the status queries.
//
// A run is a row of the run history; its scanner run id is what the agent stamps on everything
// it sends for that run. A start inserts the row ("running") before the agent is told, so a start
// the agent refuses leaves a "failed" row behind; a stop does not touch the row.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "agentclient/agentclient.h"
#include "apperr/error.h"
#include "apperr/result.h"
#include "collector/counts.h"
#include "datastore/agent_store.h"
#include "datastore/records.h"
#include "datastore/volume_store.h"
#include "model/volume_scan_info.h"
#include "scheduler/scheduler.h"
#include "wire/record.h"
#include "zkstore/zkstore.h"

namespace collector {

// Body of the start and stop routes: the agent's host as the agent table stores it.
struct AgentReq {
  std::string HostName;
  static constexpr auto kFields =
      std::make_tuple(wire::F("hostname", "HostName", &AgentReq::HostName));
};

// Body of the run-status query.
struct ScannerRunStatusReq {
  uint32_t ScannerRunID = 0;
  static constexpr auto kFields =
      std::make_tuple(wire::F("scannerrunID", "ScannerRunID", &ScannerRunStatusReq::ScannerRunID));
};

// The run statuses this code writes or reads.
inline constexpr std::string_view kRunRunning = "running";
inline constexpr std::string_view kRunFailed = "failed";

// The volume scan records a run reads when it starts and closes when the job manager settles it.
using RunVolumes = datastore::RunVolumeStore;

struct ScanRunsDeps {
  std::shared_ptr<datastore::AgentRegistry> registry;
  std::shared_ptr<datastore::AgentSchedules> schedules;
  std::shared_ptr<datastore::RunHistory> history;
  std::shared_ptr<RunVolumes> volumes;
  std::shared_ptr<zkstore::Store> config;
  std::shared_ptr<agentclient::AgentClient> agent_client;
  // The process's scheduler; its clock is the "now" of every schedule computation here.
  std::shared_ptr<scheduler::Scheduler> scheduler;
  // Where the scheduler's starts and stops are counted; none: the process's default registry.
  std::shared_ptr<Counts> counts;
};

// Where an agent's REST service listens: its stored host, a colon and its stored port. Starts,
// stops and status questions all go there.
std::string AgentAddress(const datastore::ServerMetadataJSON& agent);

// Safe to share between threads: it keeps no state of its own besides its dependencies. The
// scheduler's thread (scheduled starts and stops) and REST threads (manual ones) may act on the
// same agent at once; nothing serialises them. Every operation blocks on the database, on
// ZooKeeper and on the agent (up to the agent client's time-out). Build it with make_shared:
// SchedulerInit hands the scheduler a trigger that refers back to it.
class ScanRuns : public std::enable_shared_from_this<ScanRuns> {
 public:
  using TierIDT = datastore::TierIDT;
  using TimePoint = scheduler::TimePoint;

  explicit ScanRuns(ScanRunsDeps deps);

  // Starts a run of `resid` unless one is running (a scheduled start then skips this occurrence
  // and moves the schedule on; a manual one does nothing). A start the agent refuses or cannot
  // receive marks the new row "failed" and returns the error, leaving the schedule where it is.
  apperr::Error StartRun(TierIDT resid, bool fromScheduler);
  // Tells the agent to stop its running run. Nothing running: a scheduled stop moves the stop
  // time on, a manual one does nothing. `nextTrigger` (the entry's next start) is used only when
  // `fromScheduler`.
  apperr::Error StopRun(TierIDT resid, TimePoint nextTrigger, bool fromScheduler);
  // The same for the agent whose stored host is `host`.
  apperr::Error StartRunByHostName(const std::string& host, bool fromScheduler);
  apperr::Error StopRunByHostName(const std::string& host, TimePoint nextTrigger,
                                  bool fromScheduler);

  // The media volume path of the agent at `host`: `servers` and `paths` are comma-separated
  // lists whose i-th path belongs to the agent named by the i-th name. Empty when none matches.
  std::string GetMediaForHost(const std::string& paths, const std::string& servers,
                              const std::string& host);

  // Moves the agent's next start (after a scheduled start) or next stop (after a scheduled
  // stop) to the following occurrence, in the agent row and in the scheduler. `agent` is the
  // agent row as read at the start of the operation.
  apperr::Error ModifyScheduleForStart(TierIDT resid, const datastore::ServerMetadataJSON& agent);
  apperr::Error ModifyScheduleForStop(TierIDT resid, TimePoint nextTrigger,
                                      const datastore::ServerMetadataJSON& agent);

  // Gives the scheduler its trigger and loads it with every stored agent's next start. Does not
  // start the scheduler's loop: the service runs StartScheduler on a thread of its own.
  apperr::Error SchedulerInit();
  apperr::Error AddAllExistingScannerJobs();
  // Replaces every scheduler entry by those the agent table gives now (an instance that starts
  // running the passes, or learns that another instance changed a schedule), keeping the stored
  // times that lie ahead and the retries waiting in the list (see ScheduleLoader::Reload).
  apperr::Error ReloadScheduler();
  // An entry for `agent` when its stored or next start, or its stored stop, lies ahead; the
  // agent row is not written.
  apperr::Error AddScannerSchedule(const datastore::ServerMetadataJSON& agent);

  // After the last of a start's (or stop's) failed attempts: the regular occurrence after now,
  // written to the agent row when it differs from the stored one. For the trigger object.
  apperr::Result<TimePoint> NextStartAfterFailures(TierIDT resid);
  apperr::Result<TimePoint> NextStopAfterFailures(TierIDT resid, TimePoint nextTrigger);

  // ---- run status ----

  // An agent's report of a run's end: end time, status and description written as given (the
  // last-update time stays). A run id without a row changes nothing and is no error.
  apperr::Error UpdateScannerRunStatus(uint32_t scannerRunID, int64_t endTime,
                                       const std::string& status, const std::string& description);
  // The run's agent host, start, end, status and description; a zero record for an unknown id.
  apperr::Result<datastore::ScannerRunStatusResp> GetScannerRunStatus(uint32_t scannerRunID);
  // Every agent with its newest run (zero times and empty texts when it never ran).
  apperr::Result<std::vector<datastore::ScannerRunStatusResp>> GetAgentsScanStatus();

 private:
  TimePoint now() const {
    return deps_.scheduler ? deps_.scheduler->Now() : scheduler::SystemNow();
  }
  // The scanner settings that decide whether the run is incremental: the agent's own, else
  // the default.
  apperr::Result<bool> incrementalSetting(const std::string& host);

  ScanRunsDeps deps_;
};

// The collector's scheduler trigger: starts and stops runs through ScanRuns. Keeps no state; it
// refers to ScanRuns weakly (the scheduler it is handed to outlives nothing it needs), and fails
// its calls once ScanRuns is gone. Safe to share between threads.
class RunTrigger final : public scheduler::Trigger {
 public:
  RunTrigger(std::weak_ptr<ScanRuns> runs, std::shared_ptr<Counts> counts)
      : runs_(std::move(runs)), counts_(std::move(counts)) {}
  apperr::Error StopMethod(scheduler::TierIDT id, scheduler::TimePoint nextTriggerTime) override;
  apperr::Error TriggerMethod(scheduler::TierIDT id) override;
  apperr::Result<scheduler::TimePoint> NextStartAfterFailures(scheduler::TierIDT id) override;
  apperr::Result<scheduler::TimePoint> NextStopAfterFailures(
      scheduler::TierIDT id, scheduler::TimePoint nextTriggerTime) override;

 private:
  std::weak_ptr<ScanRuns> runs_;
  std::shared_ptr<Counts> counts_;
};

}  // namespace collector
