// Scanner settings: the default setting and the agents' own ones in the configuration store, and
// the re-planning that follows a change: each affected server agent's next start and stop are
// recomputed and written to the agent table and to the scheduler.
#pragma once

#include <memory>
#include <string_view>

#include "apperr/error.h"
#include "apperr/result.h"
#include "datastore/agent_store.h"
#include "datastore/records.h"
#include "model/agt_scan_info.h"
#include "model/schedule.h"
#include "scheduler/scheduler.h"
#include "zkstore/zkstore.h"

namespace collector {

// Safe to share between threads (the store, the database and the scheduler are used without a
// lock of its own); every call blocks on the configuration store or the database. It takes
// "now" from the scheduler's clock.
class ScannerSettings {
 public:
  ScannerSettings(std::shared_ptr<zkstore::Store> config,
                  std::shared_ptr<datastore::AgentStore> agents,
                  std::shared_ptr<scheduler::Scheduler> scheduler);

  // The default setting; "default scanner schedule not found in ZK" when there is none.
  apperr::Result<model::AgtScanInfo> GetDefaultScannerSettings();

  // Stores `settings` as the default, then re-plans, in the database's order, every agent whose
  // host has no setting of its own. The first re-planning failure ends the loop and is returned;
  // the default stays stored and the agents after it keep their schedule.
  apperr::Error SetDefaultScannerSettings(const model::AgtScanInfo& settings);

  // Re-plans agent `resid` with `schedule`. Only a server agent whose stored schedule is not
  // entirely empty and differs from `schedule` changes: its next start and stop are computed,
  // written to its row, and its scheduler entry moved (added when missing; removed for type
  // "none"). Otherwise nothing changes and the agent's read error, if any, is returned.
  apperr::Error UpdateAgentScanSchedule(datastore::TierIDT resid, const model::ScheduleT& schedule);

  // The configuration store's settings, for the routes that read, write and delete them.
  zkstore::Store& Config() { return *config_; }

 private:
  std::shared_ptr<zkstore::Store> config_;
  std::shared_ptr<datastore::AgentStore> agents_;
  std::shared_ptr<scheduler::Scheduler> scheduler_;
};

}  // namespace collector
