// The collector's client side of the suite's policy service: one POST route that looks an agent
// up by name. Agents the collector does not know by name are fetched from there (see
// AgentResolver).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "apperr/error.h"
#include "apperr/result.h"
#include "wire/record.h"

namespace collector {

// The value the policy look-ups return when the policy service does not know the agent (it
// answered with the code "ErrUnknownAgent"). Compared by identity; text "Unknown Agent".
extern const apperr::Error UnknownAgent;

// The look-up request.
struct GetAgentRequestT {
  std::string AgentName;
  static constexpr auto kFields =
      std::make_tuple(wire::F("name", "AgentName", &GetAgentRequestT::AgentName));
};

// An agent as the policy service describes it. `Host` is "host:port".
struct AgentT {
  std::string ID;
  std::string Name;
  bool IsCluster = false;
  std::string Host;
  std::string Fdn;
  std::vector<std::string> Capabilities;
  static constexpr auto kFields =
      std::make_tuple(wire::F("ID", "ID", &AgentT::ID), wire::F("Name", "Name", &AgentT::Name),
                      wire::F("IsCluster", "IsCluster", &AgentT::IsCluster),
                      wire::F("Host", "Host", &AgentT::Host), wire::F("Fdn", "Fdn", &AgentT::Fdn),
                      wire::F("Capabilities", "Capabilities", &AgentT::Capabilities));
  bool operator==(const AgentT&) const = default;
};

// The path of the look-up route below the base URL.
inline constexpr std::string_view kGetAgentsByNamePath =
    "/api/v1/policy/collector/get_agents_by_name";

// What the collector's logic asks of the policy service: an agent by its name. Implementations
// are safe to share between threads; calls block (for the HTTP exchange, at most the client's
// time-out).
class AgentLookup {
 public:
  virtual ~AgentLookup() = default;

  // Looks `name` up. UnknownAgent when the policy service answers with the code
  // "ErrUnknownAgent"; any other failure is an ErrInvalidInputFormat error ("Unable to request
  // agent from policy : %v", "Unable to unmarshal to AgentT struct : %v"), logged.
  virtual apperr::Result<AgentT> GetAgentFromPolicy(const std::string& name) = 0;
};

// The policy service over its REST route. Implementations are safe to share between threads;
// calls block for the HTTP exchange (at most the client's time-out).
class PolicyClient : public AgentLookup {
 public:
  // POSTs `body` (JSON) to the base URL followed by `path`. Returns the reply body for status
  // 200; a PeerServiceErrorT with the status and the body for any other status; an
  // ErrInvalidInputFormat error "Unable to create post request : %v" when the request could not
  // be sent, "Unable to read from policy, unable to get agent list : %v" when the reply could
  // not be read.
  virtual apperr::Result<std::string> MakeRequest(std::string_view path, std::string_view body) = 0;

  // The look-up over MakeRequest and kGetAgentsByNamePath.
  apperr::Result<AgentT> GetAgentFromPolicy(const std::string& name) override;
};

struct PolicySettings {
  std::string BaseURL = "http://localhost:7000";  // POLICY_URL
  std::chrono::seconds Timeout{300};              // per request, connection included
};

// The process's policy client over plain HTTP (libcurl), reusing connections.
std::shared_ptr<PolicyClient> NewPolicyClient(PolicySettings settings);

}  // namespace collector
