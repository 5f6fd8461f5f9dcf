#include "collector/agents.h"

#include "applog/log.h"
#include "model/schedule.h"
#include "wire/format.h"

namespace collector {
namespace {

// An ErrInvalidInputFormat "Unable to register agent in collector : %v" wrapping `cause`, logged.
apperr::Error registrationFailed(const apperr::Error& cause) {
  auto err = apperr::New(apperr::ErrInvalidInputFormat,
                         wire::Sprintf("Unable to register agent in collector : %v", cause), cause);
  applog::LogFields{"COLLECTOR", "EXECUTE", err}.Errorf(
      "Unable to register agent in collector : %v", cause);
  return err;
}

}  // namespace

AgentResolver::AgentResolver(std::shared_ptr<datastore::AgentRegistry> agents,
                             std::shared_ptr<AgentLookup> policy)
    : agents_(std::move(agents)), policy_(std::move(policy)) {}

apperr::Result<datastore::TierIDT> AgentResolver::getAgentID(const std::string& name) {
  // Any failure of the look-up, an unknown name or a database error alike, goes on to the
  // policy service.
  if (auto id = agents_->GetAgentIdByName(name); id.ok()) return *id;
  if (!policy_) return registrationFailed(apperr::Plain("no policy service configured"));
  QEL_TRY_ASSIGN(AgentT found, policy_->GetAgentFromPolicy(name));

  const size_t colon = found.Host.rfind(':');
  if (colon == std::string::npos) {
    return registrationFailed(apperr::Plain("No port in host URI from policy"));
  }
  if (found.Fdn.empty()) {
    return registrationFailed(apperr::Plain("No fnd found in agent response from policy"));
  }
  datastore::ServerMetadataJSON agent;
  agent.Name = found.Name;
  agent.Host = found.Host.substr(0, colon);
  agent.Port = found.Host.substr(colon + 1);
  agent.FDN = found.Fdn;
  agent.IsCluster = found.IsCluster;
  agent.Schedule.Type = std::string(model::kScheduleNone);
  agent.NextRunTime = model::kUnsetTime;
  agent.NextStopTime = model::kUnsetTime;
  // "Agent Already Registered": a row with this FDN and host exists under another name (the agent
  // was renamed in the policy service). It is the same agent: its stored id.
  apperr::Error err = agents_->AddAgent(agent);
  if (err == datastore::ErrAgentAlreadyRegistered && agent.ID != 0) {
    applog::LogFields{"COLLECTOR", "EXECUTE"}.Infof(
        "Agent %s is known by its fdn %s under another name, as resource %d", name, agent.FDN,
        agent.ID);
    return agent.ID;
  }
  if (err) return registrationFailed(err);
  return agent.ID;
}

}  // namespace collector
