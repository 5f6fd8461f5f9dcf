// Agent registration: an agent registering itself gets the default scan schedule from the
// configuration store, a row in the agent table and (one) scheduler entry. Also the start-up
// repair of agents stored without an FDN and the look-up of a server agent by host name, both
// filled in from the policy service.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "apperr/error.h"
#include "apperr/result.h"
#include "collector/policy.h"
#include "datastore/agent_store.h"
#include "datastore/records.h"
#include "scheduler/scheduler.h"
#include "zkstore/zkstore.h"

namespace collector {

// The registration request's JSON form of an agent record, keys in this order: "resid",
// "servername", "port", "host_uri", "fqdn", "iscluster", "isserver", "schedule", "nextrun",
// "nextstoprun", "IsIncremental" (every key matched without regard to letter case, as all
// records are read). "schedule" follows the schedule's own reading rules (its "type" must be one
// of the five frequencies). "nextrun" and "nextstoprun" are RFC 3339 texts
// ("2024-03-05T01:00:00Z", "2024-03-05T01:00:00.5+01:00"); null or absent leaves the time as it
// was, any other text (the empty one included) or a value that is not a string fails. On
// failure the first error met is returned and `out` holds what was read.
apperr::Error UnmarshalServerMetadataJSON(std::string_view json,
                                          datastore::ServerMetadataJSON& out);
// The same form written out; times in UTC with the fraction's trailing zeros dropped.
std::string MarshalServerMetadataJSON(const datastore::ServerMetadataJSON& agent);

// Refuses (ErrInvalidInput) an agent record that registration could store but nothing could use:
// one without an FDN (its identity), a host or a port (its address). The name has its own check.
apperr::Error CheckRegistrationFields(const datastore::ServerMetadataJSON& agent);

// Registration and the FDN repairs. Safe to share between threads; every call blocks on the
// configuration store, the database or the policy service. It takes "now" from the scheduler's
// clock. `schedule_changed` (optional) is called after each change of a scheduler entry, so that
// the instance that runs the scheduler's passes learns of it when it is another one.
class Registration {
 public:
  Registration(std::shared_ptr<datastore::AgentRegistry> agents,
               std::shared_ptr<datastore::AgentSchedules> schedules,
               std::shared_ptr<zkstore::Store> config, std::shared_ptr<AgentLookup> policy,
               std::shared_ptr<scheduler::Scheduler> scheduler,
               std::function<void()> schedule_changed = {});

  // Registers `agent` with the default settings: a server gets the default schedule and its
  // next start and stop, any other agent type "none" and unset times; `IsIncremental` is false
  // only for a default "is_incremental" of exactly "no". The agent is stored (or its host
  // refreshed) by FDN, `ID` filled, and the scheduler's entry for the id set to the times the
  // agent's row holds afterwards (one entry per id, however often the agent registers); a row
  // time that has passed is computed afresh and written back first. An unchanged registration
  // succeeds and touches nothing. Fails without storing anything when the record lacks its FDN,
  // host or port (CheckRegistrationFields), the default settings cannot be read or are missing,
  // or the schedule does not compute.
  apperr::Error RegisterAgent(datastore::ServerMetadataJSON& agent);

  // Start-up repair: deletes agent rows without a name, then fills the FDN of every agent row
  // without one from the policy service. An agent that cannot be repaired (the policy service
  // fails or does not know it) is logged and skipped; only a failure to list the agents is
  // returned.
  apperr::Error CheckMissingFDN();

  // The resource id of the server agent on `hostName`. When there is none the policy service is
  // asked for an agent of that name and the FDN of the rows of that name is filled in; the call
  // still fails, with the look-up's error (or the policy or update failure).
  apperr::Result<datastore::TierIDT> GetPhysicalResourceIdByHostName(const std::string& hostName);

 private:
  std::shared_ptr<datastore::AgentRegistry> agents_;
  std::shared_ptr<datastore::AgentSchedules> schedules_;
  std::shared_ptr<zkstore::Store> config_;
  std::shared_ptr<AgentLookup> policy_;
  std::shared_ptr<scheduler::Scheduler> scheduler_;
  std::function<void()> schedule_changed_;
};

}  // namespace collector
