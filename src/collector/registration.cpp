#include "collector/registration.h"

#include <chrono>
#include <cstdint>
#include <optional>

#include "applog/log.h"
#include "collector/schedule_load.h"
#include "model/schedule.h"
#include "wire/format.h"
#include "wire/json.h"
#include "wire/time_text.h"

namespace collector {
namespace {

using datastore::ServerMetadataJSON;
using datastore::TimePoint;

}  // namespace

apperr::Error UnmarshalServerMetadataJSON(std::string_view json, ServerMetadataJSON& out) {
  return wire::Unmarshal(json, out);
}

std::string MarshalServerMetadataJSON(const ServerMetadataJSON& agent) {
  return wire::Marshal(agent);
}

apperr::Error CheckRegistrationFields(const ServerMetadataJSON& agent) {
  // The row is found by its FDN and the agent reached at host and port: without them it is
  // stored but can never be used.
  const char* missing = agent.FDN.empty()    ? "fqdn"
                        : agent.Host.empty() ? "host_uri"
                        : agent.Port.empty() ? "port"
                                             : nullptr;
  if (missing == nullptr) return nullptr;
  return apperr::New(apperr::ErrInvalidInput,
                     wire::Sprintf("Agent registration without %s: %v", missing, agent));
}

Registration::Registration(std::shared_ptr<datastore::AgentRegistry> agents,
                           std::shared_ptr<datastore::AgentSchedules> schedules,
                           std::shared_ptr<zkstore::Store> config,
                           std::shared_ptr<AgentLookup> policy,
                           std::shared_ptr<scheduler::Scheduler> scheduler,
                           std::function<void()> schedule_changed)
    : agents_(std::move(agents)),
      schedules_(std::move(schedules)),
      config_(std::move(config)),
      policy_(std::move(policy)),
      scheduler_(std::move(scheduler)),
      schedule_changed_(std::move(schedule_changed)) {}

apperr::Error Registration::RegisterAgent(ServerMetadataJSON& agent) {
  applog::LogFields log{"POLICY", "INIT"};
  QEL_TRY(CheckRegistrationFields(agent));
  auto def = [&]() -> apperr::Result<model::AgtScanInfo> {
    QEL_TRY_ASSIGN(std::optional<model::AgtScanInfo> stored, config_->GetDefaultScanInfo());
    if (!stored) return apperr::Plain("default scanner schedule not found in ZK");
    return *std::move(stored);
  }();
  if (!def.ok()) {
    log.Err = def.error();
    log.Errorf("Error while getting default scanner schedule from ZK: %v", def.error());
    return def.error();
  }
  const model::AgtScanInfo& defaults = *def;
  agent.IsIncremental = defaults.IncrementalScan != "no";

  if (agent.IsServer) {
    agent.Schedule = defaults.Schedule;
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
  // changed and keeps the schedule and times it had, which may have passed meanwhile (the
  // start-up load does not write the times it computes): those are computed afresh and written
  // back, so the entry never fires a start or stop that is long gone. The entry follows the row
  // either way, and SetJob keeps it to one per id even when the same agent registers on two
  // threads at once.
  TimePoint next = agent.NextRunTime;
  TimePoint stop = agent.NextStopTime;
  if (auto row = agents_->GetAgentByResId(agent.ID); row.ok()) {
    auto plan = PlanFromRow(*row, scheduler_->Now());
    if (!plan.ok()) {
      log.Err = plan.error();
      log.Errorf("Error while computing next run time from schedule %+v: %v", row->Schedule,
                 plan.error());
      return plan.error();
    }
    next = plan->start;
    stop = plan->stop;
    if (plan->changed) {
      if (apperr::Error err =
              schedules_->UpdateAgentScheduleById(agent.ID, next, stop, row->Schedule)) {
        log.Err = err;
        log.Errorf("error updating next run time for agent with id %d: %v", agent.ID, err);
        return err;
      }
    }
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
  (void)agents_->DeleteAllHostsIfEmpty();
  QEL_TRY_ASSIGN(std::vector<std::string> names, agents_->GetAgentFdnIsEmpty());
  // One agent that cannot be repaired (the policy service is down or does not know it) must not
  // keep the whole service from starting: it is logged and left as it is, to be tried again at
  // the next start.
  auto repair = [&](const std::string& name) -> apperr::Error {
    if (!policy_) return apperr::Plain("no policy service configured");
    QEL_TRY_ASSIGN(AgentT found, policy_->GetAgentFromPolicy(name));
    if (found.Fdn.empty()) return apperr::Plain("No fnd found in agent response from policy");
    log.Debugf("Agent %s fetched from policy and updating with fdn %s ", name, found.Fdn);
    return agents_->UpdateAgentFDN(found.Fdn, name);
  };
  for (const std::string& name : names) {
    log.Debugf("Agent %s has empty fdn hence fetching from policy ", name);
    if (apperr::Error err = repair(name)) {
      applog::LogFields{"COLLECTOR", "EXECUTE", err}.Errorf(
          "Agent %s is left without an fdn, continuing: %v", name, err);
    }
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
