/*
 * Asks the policy service for an agent by name: the name is posted through MakeRequest to the
 * get-agents-by-name path, and the reply body is decoded as AgentT. A failure whose peer error
 * body decodes as the REST error record with the unknown-agent code becomes UnknownAgent. Any
 * other request or decode failure is wrapped as invalid input format, logged and returned.
 */
#include "collector/policy.h"

#include "applog/log.h"
#include "restkit/rest.h"
#include "wire/json.h"

namespace collector {
namespace {

// Whether `err` is the policy service's answer that it does not know the agent.
bool isUnknownAgentReply(const apperr::Error& err) {
  const auto* peer = apperr::As<apperr::PeerServiceErrorT>(err);
  if (!peer) return false;
  // The policy service answers failures with the suite's REST error body.
  restkit::ErrResponse reply;
  // A body that does not decode as that record is treated as some other failure.
  if (wire::Unmarshal(peer->PeerError(), reply)) return false;
  return reply.Error.Code == apperr::ErrUnknownAgent.String();
}

}  // namespace

const apperr::Error UnknownAgent = apperr::Plain("Unknown Agent");

apperr::Result<AgentT> PolicyClient::GetAgentFromPolicy(const std::string& name) {
  applog::LogFields log{"COLLECTOR", "EXECUTE"};
  auto body = MakeRequest(kGetAgentsByNamePath, wire::Marshal(GetAgentRequestT{name}));
  if (!body.ok()) {
    // Returned unlogged and unwrapped, so callers can compare it with UnknownAgent.
    if (isUnknownAgentReply(body.error())) return UnknownAgent;
    auto err = apperr::New(apperr::ErrInvalidInputFormat,
                           wire::Sprintf("Unable to request agent from policy : %v", body.error()),
                           body.error());
    log.Err = err;
    log.Errorf("Unable to request agent from policy : %v", body.error());
    return err;
  }
  AgentT agent;
  if (apperr::Error cause = wire::Unmarshal(*body, agent)) {
    auto err =
        apperr::New(apperr::ErrInvalidInputFormat,
                    wire::Sprintf("Unable to unmarshal to AgentT struct : %v", cause), cause);
    log.Err = err;
    log.Errorf("Unable to unmarshal to AgentT struct : %v", cause);
    return err;
  }
  return agent;
}

}  // namespace collector
