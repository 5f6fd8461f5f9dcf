/*
 * Builds scheduler entries from the schedule rows the datastore returns for each agent.
 * PlanFromRow keeps a stored start or stop time that is still ahead of now and otherwise computes
 * one from the row's schedule. LoadAll adds one job per row whose plan has a time ahead and stops
 * at the first failure. Reload rebuilds the whole job list and hands it over in a single
 * ReplaceJobs call, skipping rows that fail to plan. During a reload, an entry the scheduler
 * already holds keeps its attempt counts, and keeps a retry time later than the row's stored time,
 * so a pending retry survives.
 */
#include "collector/schedule_load.h"

#include <chrono>
#include <vector>

#include "applog/log.h"
#include "wire/time_text.h"

namespace collector {
namespace {

using datastore::ServerMetadataJSON;
using scheduler::JobSchedule;
using scheduler::kUnsetTime;
using scheduler::TimePoint;

applog::LogFields loadLog(apperr::Error err = nullptr) {
  return applog::LogFields{"COLLECTOR", "JOBRUN", std::move(err)};
}

// Whether an entry with these times has anything to fire: a time ahead, or (`retrying`) one
// kept for a retry that is due now or soon.
bool wanted(TimePoint t, TimePoint now, bool retrying) {
  // Only a strictly later time counts without a retry: with t equal to now and retrying false the
  // entry is not wanted, while an unset time is never wanted.
  return t != kUnsetTime && (t > now || retrying);
}

// One side (start or stop) of a reloaded entry: its time, its attempt count, and whether it
// waits to retry a time that failed.
struct Side {
  TimePoint time;
  // Carried over from the scheduler's current entry; zero for a freshly planned time.
  unsigned attempts = 0;
  // Lets wanted accept a time that is not ahead of now.
  bool retrying = false;
};

// The planned time, unless the current entry waits to retry the time the row still holds.
Side keepRetry(TimePoint stored, TimePoint planned, const JobSchedule* current,
               TimePoint JobSchedule::*time, unsigned JobSchedule::*attempts) {
  // With no current entry the plan starts fresh, with zero attempts.
  if (current == nullptr) return Side{planned};
  // Same time as planned: the attempt count carries over, so a reload does not reset it.
  if (current->*time == planned) return Side{planned, current->*attempts};
  // The row still holds the time that failed (it moves only after success or giving up), the
  // entry has moved on to its retry.
  if (current->*attempts > 0 && stored != kUnsetTime && planned != stored &&
      current->*time != kUnsetTime && current->*time > stored) {
    return Side{current->*time, current->*attempts, true};
  }
  // Any other case takes the planned time and resets attempts to zero.
  return Side{planned};
}

}  // namespace

// Normalises a row time, so that both a default-constructed time point and a value near kUnsetTime
// compare equal to kUnsetTime.
TimePoint StoredTime(TimePoint t) {
  if (t == TimePoint{}) return kUnsetTime;
  const auto from_unset = t - kUnsetTime;
  // The window is open at both ends: a time exactly one second from kUnsetTime stays a real time.
  if (from_unset < std::chrono::seconds(1) && from_unset > -std::chrono::seconds(1)) {
    return kUnsetTime;
  }
  return t;
}

apperr::Result<PlannedTimes> PlanFromRow(const ServerMetadataJSON& agent, TimePoint now) {
  const TimePoint stored_start = StoredTime(agent.NextRunTime);
  const TimePoint stored_stop = StoredTime(agent.NextStopTime);
  PlannedTimes out;
  // A stored start is kept only if strictly after now; otherwise the next trigger is computed from
  // the schedule at now.
  if (stored_start != kUnsetTime && stored_start > now) {
    out.start = stored_start;
  } else {
    QEL_TRY_ASSIGN(out.start,
                   scheduler::CalcNextTriggerTimeForSchedule(false, agent.Schedule, now));
  }
  // A missing or past stop is computed from out.start, which may be the kept stored start or the
  // new one, plus the schedule's duration.
  if (stored_stop != kUnsetTime && stored_stop > now) {
    out.stop = stored_stop;
  } else {
    QEL_TRY_ASSIGN(out.stop,
                   scheduler::CalcNextStopRunTimeForSchedule(out.start, agent.Schedule.Duration));
  }
  // Compared with the normalised stored times, so, for example, a past stored start that was
  // recomputed marks the plan as changed.
  out.changed = out.start != stored_start || out.stop != stored_stop;
  return out;
}

ScheduleLoader::ScheduleLoader(std::shared_ptr<datastore::AgentSchedules> schedules,
                               std::shared_ptr<scheduler::Scheduler> scheduler)
    : schedules_(std::move(schedules)), scheduler_(std::move(scheduler)) {}

apperr::Error ScheduleLoader::LoadAll() {
  auto agents = schedules_->GetAllResAndSchedule();
  if (!agents.ok()) {
    loadLog(agents.error()).Error("Error fetching jobs from DB");
    return agents.error();
  }
  loadLog().Debugf("Number of jobs: %d\n", agents->size());
  for (const ServerMetadataJSON& agent : *agents) {
    // The first failing row ends the load; jobs already added for earlier rows stay in the
    // scheduler.
    if (apperr::Error err = AddScannerSchedule(agent)) {
      loadLog(err).Errorf("Error adding schedule for job: %d, err: %s", agent.ID, err);
      return err;
    }
  }
  return nullptr;
}

apperr::Error ScheduleLoader::AddScannerSchedule(const ServerMetadataJSON& agent) {
  const TimePoint now = scheduler_->Now();
  // A planning error is returned to LoadAll, which logs it and stops.
  QEL_TRY_ASSIGN(PlannedTimes plan, PlanFromRow(agent, now));
  // No retry state exists at first load, so only times strictly after now qualify.
  if (wanted(plan.start, now, false) || wanted(plan.stop, now, false)) {
    loadLog().Debugf("Adding a new schedule %d with trigger time %s and stop time %s", agent.ID,
                     wire::TimeText(plan.start), wire::TimeText(plan.stop));
    // Both times are passed even when one of them is kUnsetTime.
    scheduler_->AddJob(agent.ID, plan.start, plan.stop);
  } else {
    // Type "none", and a "once" schedule whose day has passed.
    loadLog().Infof("Cannot add new schedule %d with trigger time %s and stop time %s", agent.ID,
                    wire::TimeText(plan.start), wire::TimeText(plan.stop));
  }
  return nullptr;
}

apperr::Error ScheduleLoader::Reload() {
  auto agents = schedules_->GetAllResAndSchedule();
  if (!agents.ok()) {
    loadLog(agents.error()).Errorf("Error fetching jobs from DB: %v", agents.error());
    return agents.error();
  }
  const TimePoint now = scheduler_->Now();
  // A snapshot taken before ReplaceJobs; currentOf does a linear search and returns the first
  // entry with the agent's id.
  const std::vector<JobSchedule> current = scheduler_->Jobs();
  auto currentOf = [&](scheduler::TierIDT id) -> const JobSchedule* {
    for (const JobSchedule& job : current) {
      if (job.clTierID == id) return &job;
    }
    return nullptr;
  };
  std::vector<JobSchedule> jobs;
  jobs.reserve(agents->size());
  for (const ServerMetadataJSON& agent : *agents) {
    auto plan = PlanFromRow(agent, now);
    if (!plan.ok()) {
      loadLog(plan.error())
          .Errorf("Error adding schedule for job: %d, err: %s", agent.ID, plan.error());
      // A row that fails to plan is logged and left out, so ReplaceJobs drops any entry it had.
      continue;
    }
    const JobSchedule* was = currentOf(agent.ID);
    // The stored time is normalised exactly as PlanFromRow does, so the comparisons in keepRetry
    // match its own.
    const Side start = keepRetry(StoredTime(agent.NextRunTime), plan->start, was,
                                 &JobSchedule::nextTriggerTime, &JobSchedule::runAttemptCount);
    const Side stop = keepRetry(StoredTime(agent.NextStopTime), plan->stop, was,
                                &JobSchedule::nextStopTime, &JobSchedule::stopRunAttemptCount);
    if (wanted(start.time, now, start.retrying) || wanted(stop.time, now, stop.retrying)) {
      jobs.push_back(JobSchedule{.nextTriggerTime = start.time,
                                 .nextStopTime = stop.time,
                                 .clTierID = agent.ID,
                                 .runAttemptCount = start.attempts,
                                 .stopRunAttemptCount = stop.attempts});
    }
  }
  // The new list replaces every entry at once; agents whose rows produced no wanted time lose
  // their entry.
  scheduler_->ReplaceJobs(jobs);
  loadLog().Debugf("Scheduler reloaded with %d jobs", jobs.size());
  return nullptr;
}

}  // namespace collector
