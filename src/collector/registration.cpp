#include "collector/registration.h"

#include <chrono>
#include <cstdint>

#include "applog/log.h"
#include "model/schedule.h"
#include "wire/format.h"
#include "wire/json.h"
#include "wire/time_text.h"

namespace collector {
namespace {

using datastore::ServerMetadataJSON;
using datastore::TimePoint;

// A time read back from the agent table, as the scheduler takes it: a missing time, or the
// unset time as the table's whole-second column keeps it (cut or rounded), is the unset time.
TimePoint storedTime(TimePoint t) {
  if (t == TimePoint{}) return model::kUnsetTime;
  const auto from_unset = t - model::kUnsetTime;
  if (from_unset < std::chrono::seconds(1) && from_unset > -std::chrono::seconds(1)) {
    return model::kUnsetTime;
  }
  return t;
}

}  // namespace

apperr::Error UnmarshalServerMetadataJSON(std::string_view json, ServerMetadataJSON& out) {
  return wire::Unmarshal(json, out);
}

std::string MarshalServerMetadataJSON(const ServerMetadataJSON& agent) {
  return wire::Marshal(agent);
}

Registration::Registration(std::shared_ptr<datastore::AgentStore> agents,
                           std::shared_ptr<zkstore::Store> config,
                           std::shared_ptr<PolicyClient> policy,
                           std::shared_ptr<scheduler::Scheduler> scheduler,
                           std::function<void()> schedule_changed)
    : agents_(std::move(agents)),
      config_(std::move(config)),
      policy_(std::move(policy)),
      scheduler_(std::move(scheduler)),
      schedule_changed_(std::move(schedule_changed)) {}

apperr::Error Registration::RegisterAgent(ServerMetadataJSON& agent) {
  applog::LogFields log{"POLICY", "INIT"};
  zkstore::ScanInfoResult def = config_->GetDefaultScanInfo();
  if (!def.Err && !def.Found) def.Err = apperr::Plain("default scanner schedule not found in ZK");
  if (def.Err) {
    log.Err = def.Err;
    log.Errorf("Error while getting default scanner schedule from ZK: %v", def.Err);
    return def.Err;
  }
  agent.IsIncremental = def.Info.IncrementalScan != "no";

  if (agent.IsServer) {
    agent.Schedule = def.Info.Schedule;
    auto next = scheduler::CalcNextTriggerTimeForSchedule(false, agent.Schedule, scheduler_->Now());
    if (!next.ok()) {
      log.Err = next.error();
      log.Errorf("Error while computing next run time from schedule %+v: %v", agent.Schedule,
                 next.error());
      return next.error();
    }
    auto stop = scheduler::CalcNextStopRunTimeForSchedule(*next, agent.Schedule.Duration);
    if (!stop.ok()) {
      log.Err = stop.error();
      log.Errorf("Error while computing next stop time from schedule %+v: %v", agent.Schedule,
                 stop.error());
      return stop.error();
    }
    agent.NextRunTime = *next;
    agent.NextStopTime = *stop;
  } else {
    agent.Schedule = model::ScheduleT{std::string(model::kScheduleNone), "", "", ""};
    agent.NextRunTime = model::kUnsetTime;
    agent.NextStopTime = model::kUnsetTime;
  }

  apperr::Error err = agents_->AddAgent(agent);
  if (err == datastore::ErrAgentAlreadyRegistered) {
    log.Debug(err);
    return nullptr;
  }
  if (err) {
    log.Err = err;
    log.Errorf("Error while trying to insert agent to DB: %v", err);
    return err;
  }

  // A new row holds the times just computed; a known FDN from a new host has only its host
  // changed and keeps the schedule and times it had. The entry follows the row either way, and
  // SetJob keeps it to one per id even when the same agent registers on two threads at once.
  TimePoint next = agent.NextRunTime;
  TimePoint stop = agent.NextStopTime;
  if (auto row = agents_->GetAgentByResId(agent.ID); row.ok()) {
    next = storedTime(row->NextRunTime);
    stop = storedTime(row->NextStopTime);
  } else {
    applog::LogFields{"POLICY", "INIT", row.error()}.Errorf(
        "Error while reading agent %d after registration, scheduling it as registered: %v",
        agent.ID, row.error());
  }
  applog::LogFields{"POLICY", "EXECUTE"}.Debugf(
      "Adding a new schedule %d with trigger time %s and stop time %s", agent.ID,
      wire::TimeText(next), wire::TimeText(stop));
  scheduler_->SetJob(agent.ID, next, stop);
  if (schedule_changed_) schedule_changed_();
  return nullptr;
}

apperr::Error Registration::CheckMissingFDN() {
  applog::LogFields log{"COLLECTOR", "EXECUTE"};
  (void)agents_->DeleteAllHostsIfEmptry();
  QEL_TRY_ASSIGN(std::vector<std::string> names, agents_->GetAgentFdnIsEmpty(nullptr));
  for (const std::string& name : names) {
    log.Debugf("Agent %s has empty fdn hence fetching from policy ", name);
    QEL_TRY_ASSIGN(AgentT found, policy_->GetAgentFromPolicy(name));
    log.Debugf("Agent %s fetched from policy and updating with fdn %s ", name, found.Fdn);
    QEL_TRY(agents_->UpdateAgentFDN(found.Fdn, name));
  }
  return nullptr;
}

apperr::Result<datastore::TierIDT> Registration::GetPhysicalResourceIdByHostName(
    const std::string& hostName) {
  auto id = agents_->GetResIdByPhysicalHost(hostName);
  if (id.ok()) return *id;
  QEL_TRY_ASSIGN(AgentT found, policy_->GetAgentFromPolicy(hostName));
  applog::LogFields{"COLLECTOR", "EXECUTE"}.Debugf(
      "Agent %s fetched from policy and updating with fdn %s ", hostName, found.Fdn);
  QEL_TRY(agents_->UpdateAgentFDN(found.Fdn, hostName));
  return id.error();
}

}  // namespace collector
