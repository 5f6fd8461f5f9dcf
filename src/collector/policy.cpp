#include "collector/policy.h"

#include "applog/log.h"
#include "wire/json.h"

namespace collector {
namespace {

// The error reply of the policy service: {"error": {"code", "message", "detail"}}.
struct PolicyErrorBody {
  std::string Code;
  std::string Message;
  std::string Detail;
  static constexpr auto kFields =
      std::make_tuple(wire::F("code", "Code", &PolicyErrorBody::Code),
                      wire::F("message", "Message", &PolicyErrorBody::Message),
                      wire::F("detail", "Detail", &PolicyErrorBody::Detail));
};
struct PolicyErrorReply {
  PolicyErrorBody Error;
  static constexpr auto kFields =
      std::make_tuple(wire::F("error", "Error", &PolicyErrorReply::Error));
};

// Whether `err` is the policy service's answer that it does not know the agent.
bool isUnknownAgentReply(const apperr::Error& err) {
  const auto* peer = apperr::As<apperr::PeerServiceErrorT>(err);
  if (!peer) return false;
  PolicyErrorReply reply;
  if (wire::Unmarshal(peer->PeerError(), reply)) return false;
  return reply.Error.Code == apperr::ErrUnknownAgent.String();
}

}  // namespace

const apperr::Error UnknownAgent = apperr::Plain("Unknown Agent");

apperr::Result<AgentT> PolicyClient::GetAgentFromPolicy(const std::string& name) {
  applog::LogFields log{"COLLECTOR", "EXECUTE"};
  auto body = MakeRequest(kGetAgentsByNamePath, wire::Marshal(GetAgentRequestT{name}));
  if (!body.ok()) {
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
