// Resolving an agent's name to its resource identifier for the v1 summary and status routes:
// from the agent table, or else from the policy service, registering the agent on the way.
#pragma once

#include <memory>
#include <string>

#include "apperr/result.h"
#include "collector/policy.h"
#include "datastore/agent_store.h"
#include "datastore/records.h"

namespace collector {

// Safe to share between threads; calls block on the database and the policy service.
class AgentResolver {
 public:
  AgentResolver(std::shared_ptr<datastore::AgentRegistry> agents,
                std::shared_ptr<AgentLookup> policy);

  // The agent's resource identifier. An agent the agent table does not know by `name` is asked
  // from the policy service and stored without a schedule (not a server, not incremental,
  // schedule type "none", both times unset); one the agent table knows by its FDN and host under
  // another name (renamed in the policy service) resolves to its stored id. Fails with
  // UnknownAgent, unwrapped, when the policy service does not know the agent either; any other
  // failure is an ErrInvalidInputFormat error.
  apperr::Result<datastore::TierIDT> getAgentID(const std::string& name);

 private:
  std::shared_ptr<datastore::AgentRegistry> agents_;
  std::shared_ptr<AgentLookup> policy_;
};

}  // namespace collector
