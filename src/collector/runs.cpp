/*
 * Starts and stops scan runs on agents, either from the scheduler through RunTrigger or by hand
 * via a resource id or host. A start reads the agent row, checks for a running run and reads the
 * last scanned volumes. It then opens a run history row under lock unless one is running, picks
 * the incremental setting and media path, and asks the agent client to start. A stop asks the
 * agent to stop the running run. On the scheduler path each success or skip moves the stored next
 * start or stop, first in the database and then in the scheduler; schedule loading is handed to
 * ScheduleLoader.
 */
#include "collector/runs.h"

#include <chrono>
#include <string_view>

#include "applog/log.h"
#include "collector/counts.h"
#include "collector/schedule_load.h"
#include "wire/format.h"
#include "wire/time_text.h"

namespace collector {
namespace {

using datastore::ServerMetadataJSON;
using TimePoint = scheduler::TimePoint;

// Log fields for run handling; err, when given, becomes the record's error.
applog::LogFields runLog(apperr::Error err = nullptr) {
  return applog::LogFields{"COLLECTOR", "JOBRUN", std::move(err)};
}

// Whole seconds since the clock's epoch, truncated by duration_cast; the run history gets end and
// update times in this form.
int64_t unixSeconds(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Strips blank characters at both ends, e.g. "  s1 \n" gives "s1"; an all-blank or empty text
// gives an empty view.
std::string_view trimBlanks(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\r\n\v\f";
  const auto first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlanks) - first + 1);
}

// The entries of a comma-separated list; an empty text is one empty entry.
std::vector<std::string_view> splitCommas(std::string_view s) {
  // The entries are views into the caller's buffer, valid only while that text lives; e.g. "a,,b"
  // gives "a", "", "b" and "a," gives "a", "".
  std::vector<std::string_view> out;
  for (;;) {
    const auto comma = s.find(',');
    out.push_back(s.substr(0, comma));
    if (comma == std::string_view::npos) return out;
    s.remove_prefix(comma + 1);
  }
}

}  // namespace

// The agent client is reached at host and port joined by a colon, e.g. host scan1 and port 9000
// give scan1:9000.
std::string AgentAddress(const datastore::ServerMetadataJSON& agent) {
  return agent.Host + ":" + agent.Port;
}

ScanRuns::ScanRuns(ScanRunsDeps deps) : deps_(std::move(deps)) {}

// Returns true only when IncrementalScan is exactly "yes". The setting is logged before the error
// check, so a failed read still logs an empty setting before the error is returned.
apperr::Result<bool> ScanRuns::incrementalSetting(const std::string& host) {
  // An own setting that cannot be read is a failure (not a reason to scan by the default).
  auto chosen = deps_.config->GetAgtScanInfobyName(host);
  if (chosen.ok() && !chosen->has_value()) {
    runLog().Debugf("agent specific setting for %s missing, falling back to default", host);
    // A default that was never written is an empty setting, not a failure.
    chosen = deps_.config->GetDefaultScanInfo();
  }
  const model::AgtScanInfo setting =
      chosen.ok() ? chosen->value_or(model::AgtScanInfo{}) : model::AgtScanInfo{};
  runLog().Infof("The setting for agent %s is %v", host, setting);
  if (!chosen.ok()) return chosen.error();
  return setting.IncrementalScan == "yes";
}

apperr::Error ScanRuns::StartRun(TierIDT resid, bool fromScheduler) {
  // Every later step needs this row: its host and port to reach the agent, and its schedule and
  // stored times to move the schedule.
  auto agent = deps_.registry->GetAgentByResId(resid);
  if (!agent.ok()) {
    runLog(agent.error()).Errorf("Error while reading agent %d: %v", resid, agent.error());
    return agent.error();
  }
  // Zero means no run of this agent is recorded as running; StopRun passes the non-zero value to
  // the agent as the run to stop.
  auto running = deps_.history->GetScanStatusOnAgent(resid, std::string(kRunRunning));
  if (!running.ok()) {
    runLog(running.error()).Error("Error while trying to find run status");
    return running.error();
  }
  // A scheduled occurrence that finds its run still going is skipped, not retried; a manual
  // start does nothing.
  auto alreadyRunning = [&]() -> apperr::Error {
    runLog().Errorf("Scan Job already running for resid: %d", resid);
    // On the scheduler path the schedule is moved to the next occurrence so the skipped one does
    // not fire again; the log is at error level either way.
    return fromScheduler ? ModifyScheduleForStart(resid, *agent) : nullptr;
  };
  if (*running != 0) return alreadyRunning();

  auto last = deps_.volumes->GetLastScannedVolumes(resid);
  if (!last.ok()) {
    runLog(last.error())
        .Errorf("Error getting summary of last scanned volumes %v for resource %d", last.error(),
                resid);
    return last.error();
  }
  // Absent for an agent without a previous run (sent as null); present and empty when that
  // run's volumes were all deleted (sent as {}).
  const std::optional<agentclient::VolumeScanInfoMap>& volumes = *last;
  runLog().Debugf("Getting last scanned volumes: %d as %v", resid, volumes);

  // The check above is repeated here under the agent row's lock, together with the insert:
  // concurrent starts (the scheduler's and manual ones, on this instance or another) that all
  // passed it open one run, and the others find it running.
  auto opened =
      deps_.history->AddToRunHistoryUnlessRunning(resid, fromScheduler ? "scheduler" : "manual");
  if (!opened.ok()) {
    runLog(opened.error())
        .Errorf("Error while inserting scan in run history %d %v", resid, opened.error());
    return opened.error();
  }
  const std::optional<uint32_t>& opened_run = *opened;
  // No id means another start opened a run between the check above and this insert, so this start
  // takes the already-running path.
  if (!opened_run) return alreadyRunning();
  const uint32_t run = *opened_run;
  runLog().Infof("Scan Job for resid: %d is %v", resid, run);

  auto incremental = incrementalSetting(agent->Host);
  if (!incremental.ok()) {
    // The row stays "running"; the job manager settles it once the agent says otherwise.
    runLog(incremental.error())
        .Errorf("Error while starting scan on server %d: %v", resid, incremental.error());
    return incremental.error();
  }
  (void)deps_.history->UpdateScannerRunHistoryWithRunType(run, *incremental);  // logs itself

  std::string paths, servers;
  // A failed read is not fatal; both lists stay empty.
  if (auto media = deps_.config->GetMediaVolume(); media.ok()) {
    paths = media->Path;
    servers = media->ServerName;
  }
  const std::string media_path = GetMediaForHost(paths, servers, agent->Host);

  // The fifth argument is true exactly when no media path was found for this host.
  if (apperr::Error err = deps_.agent_client->StartScanRun(
          AgentAddress(*agent), run, *incremental, volumes, media_path.empty(), media_path)) {
    runLog(err).Errorf(
        "Could not initiate scan run on scanner: %s with error %v , marking job as failed",
        agent->Host, err);
    // The run row is closed as failed, with end and update time both set to now in Unix seconds
    // and the error text as description; the Set flags choose which columns are written.
    const int64_t t = unixSeconds(now());
    datastore::RunUpdateParams failed{.ScannerRunID = run,
                                      .SetEndTime = true,
                                      .SetLastUpdatedTime = true,
                                      .SetDescription = true,
                                      .SetStatus = true,
                                      .EndTime = t,
                                      .LastUpdatedTime = t,
                                      .Description = apperr::Text(err),
                                      .Status = std::string(kRunFailed)};
    (void)deps_.history->UpdateScannerRunHistoryWithParams(failed);  // logs itself
    // The schedule stays where it is, so the scheduler tries again.
    return err;
  }

  // Only after the agent accepted the start; a manual start never moves the schedule.
  if (fromScheduler) {
    if (apperr::Error err = ModifyScheduleForStart(resid, *agent)) {
      runLog(err).Errorf("Error while modifying start schedule for resid %d ", resid);
      return err;
    }
  }
  return nullptr;
}

apperr::Error ScanRuns::StopRun(TierIDT resid, TimePoint nextTrigger, bool fromScheduler) {
  auto agent = deps_.registry->GetAgentByResId(resid);
  if (!agent.ok()) {
    runLog(agent.error()).Errorf("Error while reading agent %d: %v", resid, agent.error());
    return agent.error();
  }
  auto running = deps_.history->GetScanStatusOnAgent(resid, std::string(kRunRunning));
  if (!running.ok()) {
    runLog(running.error()).Error("Error while trying to find run status");
    return running.error();
  }
  // Nothing to stop; a scheduler stop still moves the stop time to the one belonging to
  // nextTrigger, so it does not fire again.
  if (*running == 0) {
    runLog().Errorf("Attempting to stop a non running Scan Job for resid: %d", resid);
    return fromScheduler ? ModifyScheduleForStop(resid, nextTrigger, *agent) : nullptr;
  }

  runLog().Debugf("Submitted stop scan run to agent %u, %u", resid, *running);
  if (apperr::Error err = deps_.agent_client->StopScanRun(AgentAddress(*agent), *running)) {
    // The stop time stays where it is, so the scheduler tries again.
    runLog(err).Errorf("Error while stopping scan on server %d: %v", resid, err);
    return err;
  }
  if (fromScheduler) {
    if (apperr::Error err = ModifyScheduleForStop(resid, nextTrigger, *agent)) {
      runLog(err).Errorf("Error while modifying stop schedule for resid %d ", resid);
      return err;
    }
  }
  return nullptr;
}

apperr::Error ScanRuns::StartRunByHostName(const std::string& host, bool fromScheduler) {
  // Host to resource id, then the same path as a start by id; an unknown host fails before any run
  // is looked at.
  auto resid = deps_.registry->GetResIdByHost(host);
  if (!resid.ok()) {
    runLog(resid.error()).Errorf("Error getting resource id %v", resid.error());
    return resid.error();
  }
  return StartRun(*resid, fromScheduler);
}

apperr::Error ScanRuns::StopRunByHostName(const std::string& host, TimePoint nextTrigger,
                                          bool fromScheduler) {
  // Same lookup as StartRunByHostName, then StopRun.
  auto resid = deps_.registry->GetResIdByHost(host);
  if (!resid.ok()) {
    runLog(resid.error()).Errorf("Error getting resource id %v", resid.error());
    return resid.error();
  }
  return StopRun(*resid, nextTrigger, fromScheduler);
}

// Pairs the i-th server name with the i-th path: e.g. servers "s1, s2" and paths "/m1,/m2", with
// s2 naming this host, give "/m2". Names are trimmed and resolved in order. A failed lookup ends
// the search with an empty result, as do no match or too few paths.
std::string ScanRuns::GetMediaForHost(const std::string& paths, const std::string& servers,
                                      const std::string& host) {
  const std::vector<std::string_view> names = splitCommas(servers);
  for (size_t i = 0; i < names.size(); ++i) {
    auto named_host = deps_.registry->GetHostFromName(std::string(trimBlanks(names[i])));
    if (!named_host.ok()) return {};
    if (*named_host != host) continue;
    const std::vector<std::string_view> entries = splitCommas(paths);
    return i < entries.size() ? std::string(trimBlanks(entries[i])) : std::string();
  }
  return {};
}

apperr::Error ScanRuns::ModifyScheduleForStart(TierIDT resid, const ServerMetadataJSON& agent) {
  auto next = scheduler::CalcNextTriggerTimeForSchedule(true, agent.Schedule, now());
  if (!next.ok()) {
    runLog(next.error())
        .Errorf("Error while getting next run time for schedule: %v: %v", agent.Schedule,
                next.error());
    return next.error();
  }
  // An unchanged next start writes nothing. Otherwise the row is written first, keeping stop time
  // and schedule, and then the scheduler's entry, so a failed scheduler update leaves the database
  // already moved.
  if (*next == agent.NextRunTime) {
    runLog().Debugf("Next run time has not changed (%v), no update required.",
                    wire::TimeText(*next));
    return nullptr;
  }
  if (apperr::Error err = deps_.schedules->UpdateAgentScheduleById(resid, *next, agent.NextStopTime,
                                                                   agent.Schedule)) {
    runLog(err).Errorf("error updating next run time for agent %v: %v", resid, err);
    return err;
  }
  if (apperr::Error err = deps_.scheduler->ModifyScheduleForTrigger(resid, *next)) {
    runLog(err).Errorf("Error updating schedule for agent: %d", resid);
    return err;
  }
  return nullptr;
}

apperr::Error ScanRuns::ModifyScheduleForStop(TierIDT resid, TimePoint nextTrigger,
                                              const ServerMetadataJSON& agent) {
  // The stop that belongs to the next start, which the scheduled start has already moved.
  auto next = scheduler::CalcNextStopRunTimeForSchedule(nextTrigger, agent.Schedule.Duration);
  if (!next.ok()) {
    runLog(next.error())
        .Errorf("Error while getting next run time for schedule: %v: %v", agent.Schedule,
                next.error());
    return next.error();
  }
  // Same pattern as the start: no write when unchanged, else the row (keeping the stored next
  // start) and then the scheduler's stop entry.
  if (*next == agent.NextStopTime) {
    runLog().Infof("Next stop time has not changed (%v), no update required.",
                   wire::TimeText(*next));
    return nullptr;
  }
  if (apperr::Error err = deps_.schedules->UpdateAgentScheduleById(resid, agent.NextRunTime, *next,
                                                                   agent.Schedule)) {
    runLog(err).Errorf("error updating next run time for agent %v: %v", resid, err);
    return err;
  }
  if (apperr::Error err = deps_.scheduler->ModifyScheduleForStopRun(resid, *next)) {
    runLog(err).Errorf("Error updating schedule for agent: %d", resid);
    return err;
  }
  return nullptr;
}

apperr::Error ScanRuns::SchedulerInit() {
  // weak_from_this is empty unless this object is already owned by a shared_ptr, and then every
  // trigger call returns gone(). The trigger is installed before existing jobs are loaded, and
  // counts fall back to DefaultCounts when none were given.
  deps_.scheduler->SetTrigger(std::make_shared<RunTrigger>(
      weak_from_this(), deps_.counts ? deps_.counts : DefaultCounts()));
  if (apperr::Error cause = AddAllExistingScannerJobs()) {
    auto err = apperr::Plain(wire::Sprintf("Error during scheduler initialization: %v", cause));
    runLog(err).Error(apperr::Text(err));
    return err;
  }
  return nullptr;
}

apperr::Error ScanRuns::AddAllExistingScannerJobs() {
  // Each of these builds a fresh ScheduleLoader over the same schedules store and scheduler; no
  // loader state outlives the call.
  return ScheduleLoader(deps_.schedules, deps_.scheduler).LoadAll();
}

apperr::Error ScanRuns::ReloadScheduler() {
  return ScheduleLoader(deps_.schedules, deps_.scheduler).Reload();
}

apperr::Error ScanRuns::AddScannerSchedule(const ServerMetadataJSON& agent) {
  return ScheduleLoader(deps_.schedules, deps_.scheduler).AddScannerSchedule(agent);
}

// Moves the stored next start past the failed one and returns it, instead of updating the
// scheduler as ModifyScheduleForStart does. The row is written only when the time changed; the
// warning is logged either way.
apperr::Result<TimePoint> ScanRuns::NextStartAfterFailures(TierIDT resid) {
  QEL_TRY_ASSIGN(ServerMetadataJSON agent, deps_.registry->GetAgentByResId(resid));
  QEL_TRY_ASSIGN(TimePoint next,
                 scheduler::CalcNextTriggerTimeForSchedule(true, agent.Schedule, now()));
  if (next != agent.NextRunTime) {
    QEL_TRY(
        deps_.schedules->UpdateAgentScheduleById(resid, next, agent.NextStopTime, agent.Schedule));
  }
  runLog().Warnf(
      "Giving up scan start of agent %s (resid %d, host %s) after %d failed attempts; next "
      "start %s",
      agent.Name, resid, agent.Host, scheduler::Scheduler::kMaxAttempts, wire::TimeText(next));
  return next;
}

// Stop counterpart of NextStartAfterFailures: the stop is derived from nextTrigger and the
// schedule's duration, keeping the stored next start.
apperr::Result<TimePoint> ScanRuns::NextStopAfterFailures(TierIDT resid, TimePoint nextTrigger) {
  QEL_TRY_ASSIGN(ServerMetadataJSON agent, deps_.registry->GetAgentByResId(resid));
  QEL_TRY_ASSIGN(TimePoint next,
                 scheduler::CalcNextStopRunTimeForSchedule(nextTrigger, agent.Schedule.Duration));
  if (next != agent.NextStopTime) {
    QEL_TRY(
        deps_.schedules->UpdateAgentScheduleById(resid, agent.NextRunTime, next, agent.Schedule));
  }
  runLog().Warnf(
      "Giving up scan stop of agent %s (resid %d, host %s) after %d failed attempts; next stop "
      "%s",
      agent.Name, resid, agent.Host, scheduler::Scheduler::kMaxAttempts, wire::TimeText(next));
  return next;
}

apperr::Error ScanRuns::UpdateScannerRunStatus(uint32_t scannerRunID, int64_t endTime,
                                               const std::string& status,
                                               const std::string& description) {
  // Fields not named here take their default values in the ScannerRun passed on.
  return deps_.history->UpdateScannerRunHistory(datastore::ScannerRun{.ScannerRunID = scannerRunID,
                                                                      .EndTime = endTime,
                                                                      .Status = status,
                                                                      .Description = description});
}

apperr::Result<datastore::ScannerRunStatusResp> ScanRuns::GetScannerRunStatus(
    uint32_t scannerRunID) {
  return deps_.history->GetScannerStatusByRunID(scannerRunID);
}

apperr::Result<std::vector<datastore::ScannerRunStatusResp>> ScanRuns::GetAgentsScanStatus() {
  return deps_.history->GetScanStatusForAllAgents();
}

// ---- the trigger ----

namespace {

// Returned when the ScanRuns behind a trigger no longer exists.
apperr::Error gone() {
  return apperr::New(apperr::ErrInternalError, "The scan runs of the scheduler are gone");
}

}  // namespace

apperr::Error RunTrigger::TriggerMethod(scheduler::TierIDT id) {
  // The weak reference keeps the scheduler from holding ScanRuns alive; once it is gone, the call
  // fails instead of running.
  auto runs = runs_.lock();
  apperr::Error err = runs ? runs->StartRun(id, true) : gone();
  // Counted whatever the outcome, failure meaning any returned error, gone() included.
  counts_->ScheduledStart(err != nullptr);
  return err;
}

apperr::Error RunTrigger::StopMethod(scheduler::TierIDT id, scheduler::TimePoint nextTriggerTime) {
  auto runs = runs_.lock();
  apperr::Error err = runs ? runs->StopRun(id, nextTriggerTime, true) : gone();
  counts_->ScheduledStop(err != nullptr);
  return err;
}

apperr::Result<scheduler::TimePoint> RunTrigger::NextStartAfterFailures(scheduler::TierIDT id) {
  auto runs = runs_.lock();
  // No counting here, unlike the start and stop calls.
  if (!runs) return gone();
  return runs->NextStartAfterFailures(id);
}

apperr::Result<scheduler::TimePoint> RunTrigger::NextStopAfterFailures(
    scheduler::TierIDT id, scheduler::TimePoint nextTriggerTime) {
  auto runs = runs_.lock();
  if (!runs) return gone();
  return runs->NextStopAfterFailures(id, nextTriggerTime);
}

}  // namespace collector
