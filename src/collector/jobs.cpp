#include "collector/jobs.h"

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "applog/log.h"
#include "collector/counts.h"
#include "collector/events.h"
#include "collector/runs.h"

namespace collector {
namespace {

constexpr std::string_view kUnableToContact = "unable to contact scanner";
constexpr std::string_view kScannerFailed = "scanner could not update status";

// The volume statuses of a run that are still open.
const std::vector<std::string>& openVolumeStatuses() {
  static const std::vector<std::string> kOpen = {"queued", "running"};
  return kOpen;
}

}  // namespace

// The listing names the agent's host alone. A host without a port would send the question to
// the default port even for an agent that listens on another one and was started there, and its
// run would be settled as "failed" although the agent answers. So such a question goes where the
// run was started (the agent row's host and port). A host that names its port already, or an
// agent row that cannot be read, leaves the listed host as it is.
std::string JobManager::statusAddress(const datastore::ScannerJobStatusReq& job) {
  if (job.AgentHost.find(':') != std::string::npos) return job.AgentHost;
  auto agent = deps_.registry->GetAgentByResId(job.ResID);
  if (!agent.ok() || agent->Port.empty() || agent->Host != job.AgentHost) return job.AgentHost;
  return AgentAddress(*agent);
}

JobManager::JobManager(JobManagerDeps deps)
    : deps_(std::move(deps)),
      clock_(deps_.clock ? deps_.clock : scheduler::ClockFromFunction(deps_.now)),
      counts_(deps_.counts ? deps_.counts : DefaultCounts()),
      calls_(deps_.call_threads) {}

JobManager::~JobManager() {
  Stop();
  calls_.WaitIdle();
}

int64_t JobManager::nowSeconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_->Now().time_since_epoch()).count();
}

bool JobManager::silent(const datastore::ScannerJobStatusReq& job, int64_t now) const {
  return job.Status == kRunRunning && now - job.LastUpdatedTime >= kSilenceSeconds;
}

bool JobManager::stopped() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return true;
  }
  return deps_.gate && !deps_.gate();
}

void JobManager::Resume() {
  std::lock_guard lock(mu_);
  stopped_ = false;
}

void JobManager::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

void JobManager::Run() {
  applog::LogFields{"COLLECTOR", "JOBRUN"}.Debug("Started Job Manager in Collector ");
  // Ticks on a steady schedule, like a ticker: a slow pass delays the next one, never shifts the
  // ones after it.
  auto next = clock_->Monotonic() + kPollPeriod;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      if (clock_->WaitUntil(lock, cv_, next, [this] { return stopped_; })) break;
    }
    Pass();
    const auto now = clock_->Monotonic();
    while (next <= now) next += kPollPeriod;
  }
  calls_.WaitIdle();
}

void JobManager::WaitIdle() { calls_.WaitIdle(); }

void JobManager::Pass() {
  if (stopped()) return;
  counts_->JobPass();
  auto jobs = deps_.history->GetScannerRunDetailsWithStatus(std::string(kRunRunning));
  if (!jobs.ok()) return;  // the next tick tries again
  const int64_t now = nowSeconds();
  for (datastore::ScannerJobStatusReq& job : *jobs) {
    if (!silent(job, now)) continue;
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      // Still being asked about since an earlier pass: one question per run at a time.
      if (!busy_.insert(job.RunID).second) continue;
    }
    calls_.Submit([this, job = std::move(job)] {
      if (!stopped()) settle(job);
      std::lock_guard lock(mu_);
      busy_.erase(job.RunID);
    });
  }
}

// On a call thread. The clock is read again here: a question that waited for a thread records
// the time it was really asked.
void JobManager::settle(const datastore::ScannerJobStatusReq& job) {
  const int64_t now = nowSeconds();
  if (!silent(job, now)) return;

  applog::LogFields log{"COLLECTOR", "JOBRUN"};
  auto answer =
      deps_.agent_client->GetJobStatusScanner(job.AgentName, statusAddress(job), job.RunID);

  datastore::RunUpdateParams run;
  run.ScannerRunID = job.RunID;
  run.SetLastUpdatedTime = true;
  run.LastUpdatedTime = now;
  if (!answer.ok()) {
    applog::LogFields{"COLLECTOR", "JOBRUN", answer.error()}.Errorf(
        "Error returned while trying to communicate with qel agent %v", answer.error());
    run.SetStatus = run.SetDescription = run.SetEndTime = true;
    run.Status = kRunFailed;
    run.Description = kUnableToContact;
    run.EndTime = now;
    counts_->JobSettled(JobOutcome::kUnreachable);
  } else if (answer->Status == kRunFailed) {
    log.Infof("Job: %d has failed for res: %d, agnet: %s", job.RunID, job.ResID, job.AgentName);
    run.SetStatus = run.SetDescription = run.SetEndTime = true;
    run.Status = kRunFailed;
    run.Description = kScannerFailed;
    run.EndTime = now;
    counts_->JobSettled(JobOutcome::kFailed);
  } else if (answer->Status == kRunRunning) {
    log.Infof("Job: %d still running for res: %d, agnet: %s", job.RunID, job.ResID, job.AgentName);
    counts_->JobSettled(JobOutcome::kRunning);
  } else {
    // Any other answer, an empty one included, is a final state recorded as it stands.
    log.Infof("Job: %d is in %s status for res: %d, agnet: %s", job.RunID, job.Status, job.ResID,
              job.AgentName);
    run.SetStatus = run.SetEndTime = true;
    run.Status = answer->Status;
    run.EndTime = now;
    counts_->JobSettled(JobOutcome::kFinished);
  }

  if (apperr::Error err = deps_.history->UpdateScannerRunHistoryWithParams(run)) {
    applog::LogFields{"COLLECTOR", "JOBRUN", err}.Warnf("Error updating status for runID: %d",
                                                        job.RunID);
  }
  if (!run.SetStatus) return;  // still running: nothing is closed, nothing is told

  // The run's volumes still open take the run's end; the last-update time is the run's own.
  datastore::RunUpdateParams volumes = run;
  volumes.SetLastUpdatedTime = false;
  if (apperr::Error err =
          deps_.volumes->UpdateVolumeScanSummaryWithParams(openVolumeStatuses(), volumes)) {
    applog::LogFields{"COLLECTOR", "JOBRUN", err}.Warnf(
        "Error updating volume status for runID: %d", job.RunID);
  }

  const VolumeScanStatusUpdate update{.AgentName = job.AgentName,
                                      .ScannerRunID = job.RunID,
                                      .EndTime = now,
                                      .Status = run.Status,
                                      .Description = run.Description};
  (void)PublishEvent(deps_.producer.get(), kStatusUpdateEvent, EncodeEvent(update),
                     "Error while sending status summary update to aggregator: %v");
}

}  // namespace collector
