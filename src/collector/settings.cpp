/*
 * Stores per-agent and default scanner settings in the configuration store and replans agent
 * schedules from them. Every per-agent read, write or delete first passes checkAgentName, and
 * IsRefusedSettingName lets callers recognise that refusal by its code and message prefix.
 * UpdateAgentScanSchedule writes a new next run and stop time to the schedules datastore, then
 * updates the in-memory scheduler and calls schedule_changed_. SetDefaultScannerSettings applies
 * it to agents without their own setting. The AndReplan methods apply it after storing or deleting
 * an agent's own setting and report the failing step as a SettingFailure.
 */
#include "collector/settings.h"

#include <string>
#include <vector>

#include "applog/log.h"
#include "collector/registration.h"
#include "wire/format.h"

namespace collector {
namespace {

// IsRefusedSettingName matches on this prefix, so changing the text changes which errors it
// recognises.
constexpr std::string_view kRefusedNamePrefix = "Invalid agent name for scanner settings: ";

// A schedule with all four fields empty counts as never set, and UpdateAgentScanSchedule leaves
// such agents untouched.
bool allEmpty(const model::ScheduleT& s) {
  return s.Type.empty() && s.StartDate.empty() && s.StartTime.empty() && s.Duration.empty();
}

// Refuses a setting name that is not one plain node name of its own below the agents' node.
apperr::Error checkAgentName(std::string_view name) {
  // Refused: the names of the shared default and global entries, the dot entries, and anything
  // holding a path separator or a NUL byte.
  const bool reserved = name.empty() || name == "." || name == ".." ||
                        name == zkstore::kDefaultScanInfoName || name == "agtglobalinfo" ||
                        name == "agtdefaultinfo" || name.find('/') != std::string_view::npos ||
                        name.find('\0') != std::string_view::npos;
  if (!reserved) return nullptr;
  return apperr::New(apperr::ErrInvalidInput,
                     std::string(kRefusedNamePrefix) + wire::Sprintf("%q", name));
}

}  // namespace

// A parse error is returned before the schedule type is checked.
apperr::Error DecodeScanSettings(std::string_view body, model::AgtScanInfo& out) {
  QEL_TRY(model::UnmarshalAgtScanInfo(body, out));
  return model::CheckScheduleFrequency(out.Schedule.Type);
}

bool IsRefusedSettingName(const apperr::Error& err) {
  // As yields null for errors of another type, which then count as not refused.
  const auto* e = apperr::As<apperr::ErrorT>(err);
  return e != nullptr && e->Code() == apperr::ErrInvalidInput &&
         e->Message().starts_with(kRefusedNamePrefix);
}

ScannerSettings::ScannerSettings(std::shared_ptr<zkstore::Store> config,
                                 std::shared_ptr<datastore::AgentRegistry> agents,
                                 std::shared_ptr<datastore::AgentSchedules> schedules,
                                 std::shared_ptr<scheduler::Scheduler> scheduler,
                                 std::function<void()> schedule_changed)
    : config_(std::move(config)),
      agents_(std::move(agents)),
      schedules_(std::move(schedules)),
      scheduler_(std::move(scheduler)),
      schedule_changed_(std::move(schedule_changed)) {}

// Two failures are possible: a store read error, and an absent default entry, which becomes a
// plain error.
apperr::Result<model::AgtScanInfo> ScannerSettings::GetDefaultScannerSettings() {
  applog::LogFields log{"COLLECTOR", "EXECUTE"};
  auto def = config_->GetDefaultScanInfo();
  if (!def.ok()) {
    log.Err = def.error();
    log.Errorf("Error while getting default scanner settings from ZK: %v", def.error());
    return def.error();
  }
  const std::optional<model::AgtScanInfo>& stored = *def;
  if (!stored) {
    auto err = apperr::Plain("default scanner schedule not found in ZK");
    log.Err = err;
    log.Errorf("Error while getting default scanner schedule from ZK: %v", err);
    return err;
  }
  log.Debugf("Default scan settings is %v", *stored);
  return *stored;
}

apperr::Error ScannerSettings::SetDefaultScannerSettings(const model::AgtScanInfo& settings) {
  applog::LogFields log{"COLLECTOR", "EXECUTE"};
  // Every registration plans with the default: one that does not plan is not stored.
  auto next =
      scheduler::CalcNextTriggerTimeForSchedule(false, settings.Schedule, scheduler_->Now());
  // Both the start and the stop time must plan before anything is stored, so a schedule that
  // cannot plan never becomes the default.
  apperr::Error plan_err = next.ok() ? nullptr : next.error();
  if (!plan_err) {
    plan_err = scheduler::CalcNextStopRunTimeForSchedule(*next, settings.Schedule.Duration).error();
  }
  if (plan_err) {
    log.Err = plan_err;
    log.Errorf("Error while computing next run time from schedule %+v: %v", settings.Schedule,
               plan_err);
    return plan_err;
  }
  // The default is stored before agents are replanned; if a later step fails, the new default
  // stays stored while some agents keep their old times.
  if (apperr::Error err = config_->zkSetScanConfig(zkstore::kDefaultScanInfoName, settings)) {
    log.Err = err;
    log.Errorf("Error while setting default scanner schedule to ZK: %v %v", settings, err);
    return err;
  }
  auto all = config_->GetAllAgtScanSettings();
  if (!all.ok()) {
    log.Err = all.error();
    log.Errorf("Error while getting all configured scanagents ZK: %v %v",
               std::vector<model::AgtScanInfo>{}, all.error());
    return all.error();
  }
  std::vector<std::string> hosts;
  hosts.reserve(all->size());
  // Hosts with their own setting are collected so the datastore can return the resource ids
  // outside this list.
  for (const model::AgtScanInfo& info : *all) hosts.push_back(info.Fdn);
  log.Debugf("configured hostnames %v", hosts);

  auto ids = schedules_->GetUnconfiguredResID(hosts);
  if (!ids.ok()) {
    log.Err = ids.error();
    log.Errorf("Error while getting all configured scanagents ZK: %v %v", hosts, ids.error());
    return ids.error();
  }
  log.Debugf("Unconfigured resIDs %v", *ids);
  for (datastore::TierIDT id : *ids) {
    log.Debugf("Sending resId %v for UpdateAgentSchedule", id);
    // The first agent that fails stops the loop; agents already replanned keep their new times.
    QEL_TRY(UpdateAgentScanSchedule(id, settings.Schedule));
  }
  return nullptr;
}

apperr::Error ScannerSettings::UpdateAgentScanSchedule(datastore::TierIDT resid,
                                                       const model::ScheduleT& schedule) {
  applog::LogFields log{"COLLECTOR", "EXECUTE"};
  auto agent = agents_->GetAgentByResId(resid);
  // A failed read is logged and returned, and no update is attempted.
  apperr::Error read_err = agent.ok() ? nullptr : agent.error();
  const model::ScheduleT existing = agent.ok() ? agent->Schedule : model::ScheduleT{};
  log.Debugf("Updating schedule of %d with %v with existing schedule %v with error %v", resid,
             schedule, existing, read_err);
  // Example: an agent whose stored schedule has all fields empty, or equals the new one, is
  // skipped with no error.
  const bool changes = agent.ok() && !allEmpty(existing) && existing != schedule;
  // The short-circuit matters: when the read failed, changes is false and agent is never
  // dereferenced.
  if (!changes || !agent->IsServer) {
    log.Debugf("Will not update schedule for %d ", resid);
    return read_err;
  }

  auto next = scheduler::CalcNextTriggerTimeForSchedule(false, schedule, scheduler_->Now());
  if (!next.ok()) {
    log.Err = next.error();
    log.Errorf("Error while computing next run time from schedule %+v in for agent %d: %v",
               schedule, resid, next.error());
    return next.error();
  }
  auto stop = scheduler::CalcNextStopRunTimeForSchedule(*next, schedule.Duration);
  if (!stop.ok()) {
    log.Err = stop.error();
    log.Errorf("Error while computing next stop time from schedule %+v in for agent %d: %v",
               schedule, resid, stop.error());
    return stop.error();
  }
  // The datastore is written before the scheduler, so on a write failure the scheduler is left as
  // it was.
  if (apperr::Error err = schedules_->UpdateAgentScheduleById(resid, *next, *stop, schedule)) {
    log.Err = err;
    log.Errorf("error updating next run time for agent with id %d: %v", resid, err);
    return err;
  }
  if (schedule.Type == model::kScheduleNone) {
    // An agent without an entry has nothing to remove.
    (void)scheduler_->DeleteSchedule(resid);
  } else {
    scheduler_->SetJob(resid, *next, *stop);
  }
  // The callback is optional and runs only after both stores are updated.
  if (schedule_changed_) schedule_changed_();
  return nullptr;
}

apperr::Result<std::optional<model::AgtScanInfo>> ScannerSettings::GetAgentScanSettings(
    std::string_view name) {
  // A refused name returns before the configuration store is touched; the same holds for the
  // setter and delete below.
  QEL_TRY(checkAgentName(name));
  return config_->GetAgtScanInfobyName(name);
}

apperr::Error ScannerSettings::SetAgentScanSettings(const model::AgtScanInfo& settings) {
  QEL_TRY(checkAgentName(settings.Fdn));
  return config_->zkSetScanConfig(settings.Fdn, settings);
}

apperr::Error ScannerSettings::DeleteAgentScanSettings(std::string_view name) {
  QEL_TRY(checkAgentName(name));
  return config_->zkDeleteScanConfig(name);
}

std::optional<SettingFailure> ScannerSettings::SetAgentSettingAndReplan(
    const model::AgtScanInfo& settings, Registration& registration) {
  if (apperr::Error err = SetAgentScanSettings(settings)) {
    // The failure carries the schedule being applied, for the caller to report.
    return SettingFailure{SettingStep::kStore, std::move(err), settings.Schedule};
  }
  // An agent not found keeps its schedule; the setting is stored all the same.
  auto resid = registration.GetPhysicalResourceIdByHostName(settings.Fdn);
  if (!resid.ok()) return std::nullopt;
  apperr::Error err = UpdateAgentScanSchedule(*resid, settings.Schedule);
  const auto* coded = apperr::As<apperr::ErrorT>(err);
  // ErrUnknownClTier counts as success: the setting is stored and no failure is returned.
  if (err && !(coded && coded->Code() == apperr::ErrUnknownClTier)) {
    return SettingFailure{SettingStep::kReplan, std::move(err), settings.Schedule};
  }
  applog::LogFields{"COLLECTOR", "HANDLER"}.Debugf("Setting Schedule to : %+v\n", settings);
  return std::nullopt;
}

std::optional<SettingFailure> ScannerSettings::DeleteAgentSettingAndReplan(
    const AgentFdnInfo& req, Registration& registration) {
  applog::LogFields log{"COLLECTOR", "HANDLER"};
  log.Debugf("Deleting Schedule of : %+v\n", req);
  auto found = GetAgentScanSettings(req.AgtFdn);
  // A read failure, including a refused name, is reported as the read step.
  if (!found.ok()) return SettingFailure{SettingStep::kRead, found.error(), {}};
  log.Debugf("There is scan info of : %+v, %t\n", req.AgtFdn, found->has_value());
  const std::optional<model::AgtScanInfo>& own_setting = *found;
  // An agent without its own setting has nothing to delete or replan.
  if (!own_setting) return std::nullopt;
  // Copied before the delete, because own_setting refers to the earlier read result.
  const model::ScheduleT own = own_setting->Schedule;

  if (apperr::Error err = DeleteAgentScanSettings(req.AgtFdn)) {
    return SettingFailure{SettingStep::kStore, std::move(err), {}};
  }
  auto def = GetDefaultScannerSettings();
  // From here on the agent's own setting is already deleted, even when a later step fails.
  if (!def.ok()) return SettingFailure{SettingStep::kDefault, def.error(), {}};
  log.Debugf("Default Schedule is : %+v\n", *def);

  auto resid = registration.GetPhysicalResourceIdByHostName(req.AgtFdn);
  if (!resid.ok()) return SettingFailure{SettingStep::kResourceId, resid.error(), def->Schedule};
  log.Debugf("The resource id is %u\n", *resid);
  // Example: own schedule type none and default type none, so the agent's times would not change.
  if (own.Type == def->Schedule.Type && def->Schedule.Type == model::kScheduleNone) {
    log.Debugf("Schedule update unnecessary\n");
    return std::nullopt;
  }
  // Reuses the same update path, so its skip rules apply: an unchanged or never-set existing
  // schedule is left alone.
  if (apperr::Error err = UpdateAgentScanSchedule(*resid, def->Schedule)) {
    return SettingFailure{SettingStep::kReplan, std::move(err), def->Schedule};
  }
  log.Debugf("Setting Schedule to : %+v\n", def->Schedule);
  return std::nullopt;
}

apperr::Result<std::vector<model::AgtScanInfo>> ScannerSettings::GetAllAgentScanSettings() {
  return config_->GetAllAgtScanSettings();
}

}  // namespace collector
