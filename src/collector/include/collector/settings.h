// Scanner settings: the default setting and the agents' own ones in the configuration store, and
// the re-planning that follows a change: each affected server agent's next start and stop are
// recomputed and written to the agent table and to the scheduler.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "apperr/error.h"
#include "apperr/result.h"
#include "datastore/agent_store.h"
#include "datastore/records.h"
#include "model/agt_scan_info.h"
#include "model/schedule.h"
#include "scheduler/scheduler.h"
#include "wire/record.h"
#include "zkstore/zkstore.h"

namespace collector {

class Registration;

// The request naming one agent's setting.
struct AgentFdnInfo {
  std::string AgtFdn;
  static constexpr auto kFields = std::make_tuple(wire::F("fdn", "AgtFdn", &AgentFdnInfo::AgtFdn));
};

// Decodes a settings body (`AgtScanInfo`) as the set routes take it: the record's own reading
// rules, and a schedule whose "type" is one of the five frequencies; a schedule without one (a
// missing or empty "type", a missing "schedule") is refused with
// ErrInvalidScheduleFrequency, since a typeless schedule stored in the agent table could no
// longer be read.
apperr::Error DecodeScanSettings(std::string_view body, model::AgtScanInfo& out);

// Whether `err` is the refusal of a setting name that cannot be a node of its own (see
// GetAgentScanSettings): the caller's input, not a failure of the service.
bool IsRefusedSettingName(const apperr::Error& err);

// The step at which a change of an agent's own setting (SetAgentSettingAndReplan,
// DeleteAgentSettingAndReplan) stopped: each is answered differently by the caller.
enum class SettingStep {
  kRead,        // the stored setting could not be read
  kStore,       // the setting could not be stored or deleted
  kDefault,     // the default setting could not be read
  kResourceId,  // the agent's resource id could not be found
  kReplan,      // the agent's schedule could not be re-planned
};

// Why a change of an agent's own setting failed: the step, its error, and the schedule that was
// being applied (for kResourceId and kReplan).
struct SettingFailure {
  SettingStep step = SettingStep::kStore;
  apperr::Error err;
  model::ScheduleT schedule;
};

// Safe to share between threads (the store, the database and the scheduler are used without a
// lock of its own); every call blocks on the configuration store or the database. It takes
// "now" from the scheduler's clock. `schedule_changed` (optional) is called after each change of a
// scheduler entry, so that the instance that runs the scheduler's passes learns of it when it is
// another one.
class ScannerSettings {
 public:
  ScannerSettings(std::shared_ptr<zkstore::Store> config,
                  std::shared_ptr<datastore::AgentRegistry> agents,
                  std::shared_ptr<datastore::AgentSchedules> schedules,
                  std::shared_ptr<scheduler::Scheduler> scheduler,
                  std::function<void()> schedule_changed = {});

  // The default setting; "default scanner schedule not found in ZK" when there is none.
  apperr::Result<model::AgtScanInfo> GetDefaultScannerSettings();

  // Stores `settings` as the default, then re-plans, in the database's order, every agent whose
  // host has no setting of its own. A schedule whose next start or stop does not compute is
  // refused before anything is stored (every later registration would fail on it). The first
  // re-planning failure ends the loop and is returned; the default stays stored and the agents
  // after it keep their schedule.
  apperr::Error SetDefaultScannerSettings(const model::AgtScanInfo& settings);

  // Re-plans agent `resid` with `schedule`. Only a server agent whose stored schedule is not
  // entirely empty and differs from `schedule` changes: its next start and stop are computed,
  // written to its row, and its scheduler entry moved (added when missing; removed for type
  // "none"). Otherwise nothing changes and the agent's read error, if any, is returned.
  apperr::Error UpdateAgentScanSchedule(datastore::TierIDT resid, const model::ScheduleT& schedule);

  // An agent's own setting (`name`: the agent's host as the agent table keeps it), as stored.
  // The name becomes a node of the configuration tree, so it must be one plain node name that is
  // not one of the tree's fixed children ("scnrdefaultinfo", "agtglobalinfo",
  // "agtdefaultinfo"); any other is refused with ErrInvalidInput before the store is reached.
  apperr::Result<std::optional<model::AgtScanInfo>> GetAgentScanSettings(std::string_view name);
  // Stores `settings` under its `Fdn` (the same rule for the name).
  apperr::Error SetAgentScanSettings(const model::AgtScanInfo& settings);
  // Deletes the setting of `name` (absent is no error; the same rule for the name).
  apperr::Error DeleteAgentScanSettings(std::string_view name);
  // Stores an agent's own setting, then re-plans the server agent at its host with its schedule.
  // An agent that neither the agent table nor the policy service knows keeps no schedule, and
  // one that is not a server keeps its own: the setting is stored all the same. Nullopt when
  // done.
  std::optional<SettingFailure> SetAgentSettingAndReplan(const model::AgtScanInfo& settings,
                                                         Registration& registration);
  // Removes an agent's own setting and puts the agent back on the default schedule. Absent is no
  // error and changes nothing; an agent whose own and default schedules are both of type "none"
  // is not re-planned. Nullopt when done.
  std::optional<SettingFailure> DeleteAgentSettingAndReplan(const AgentFdnInfo& req,
                                                            Registration& registration);
  // Every agent's own setting, in the store's order.
  apperr::Result<std::vector<model::AgtScanInfo>> GetAllAgentScanSettings();

 private:
  std::shared_ptr<zkstore::Store> config_;
  std::shared_ptr<datastore::AgentRegistry> agents_;
  std::shared_ptr<datastore::AgentSchedules> schedules_;
  std::shared_ptr<scheduler::Scheduler> scheduler_;
  std::function<void()> schedule_changed_;
};

}  // namespace collector
