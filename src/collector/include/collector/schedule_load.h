// Loading the scheduler from the agent table: at start-up, and again whenever this instance takes
// over the passes or another instance changed a schedule. The agent row keeps the next start and
// stop the scheduler last moved to; a load keeps those that still lie ahead, so a stop due for a
// run already started, or a start the scheduler moved on, survives, and computes from the schedule
// only the times that have passed.
#pragma once

#include <memory>

#include "apperr/error.h"
#include "apperr/result.h"
#include "datastore/agent_store.h"
#include "datastore/records.h"
#include "scheduler/scheduler.h"

namespace collector {

// An agent's next start and stop as its row gives them at `now`.
struct PlannedTimes {
  scheduler::TimePoint start = scheduler::kUnsetTime;
  scheduler::TimePoint stop = scheduler::kUnsetTime;
  // Whether either differs from the row's (a time that had passed was computed afresh).
  bool changed = false;
};

// A time read back from the agent table as the scheduler takes it: a missing time, or the unset
// time as the table's whole-second column keeps it (cut or rounded), is the unset time.
scheduler::TimePoint StoredTime(scheduler::TimePoint t);

// The row's next start and stop where they lie after `now`; a start that does not is the next
// occurrence of the schedule after `now`, a stop that does not is the one belonging to the
// start. Fails (ErrInvalidSchedule) only when a time must be computed and the schedule does not
// compute.
apperr::Result<PlannedTimes> PlanFromRow(const datastore::ServerMetadataJSON& agent,
                                         scheduler::TimePoint now);

// Fills the scheduler from the agent table. Safe to share between threads; each call blocks on
// the database.
class ScheduleLoader {
 public:
  ScheduleLoader(std::shared_ptr<datastore::AgentSchedules> schedules,
                 std::shared_ptr<scheduler::Scheduler> scheduler);

  // The start-up load: an entry for every agent with a start or a stop ahead, in the table's
  // order. The first agent whose schedule does not compute ends the load with its error.
  apperr::Error LoadAll();
  // An entry for `agent` when it has a start or a stop ahead (appended; the row is not written).
  apperr::Error AddScannerSchedule(const datastore::ServerMetadataJSON& agent);
  // Replaces every entry by those the agent table gives now. An entry of this list that is
  // waiting to retry a failed start or stop keeps its time and attempt count while the row
  // still holds the time it failed at (the row moves only once the start or stop succeeded, or
  // was given up, or the schedule changed). An agent whose schedule does not compute is left out
  // and logged; a failed read leaves the entries as they are and is returned.
  apperr::Error Reload();

 private:
  std::shared_ptr<datastore::AgentSchedules> schedules_;
  std::shared_ptr<scheduler::Scheduler> scheduler_;
};

}  // namespace collector
