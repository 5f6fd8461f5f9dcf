// In-memory doubles of the agent seams the collector's logic depends on: the agent registry and
// the agents' schedules (datastore/agent_store.h), and the policy service's look-up by name
// (collector/policy.h). They keep rows as the agent table does (resource ids from 1, one row per
// FDN, names unique) and let a test make any operation fail. Safe to share between threads; nothing
// blocks.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "collector/policy.h"
#include "datastore/agent_store.h"

namespace qeltest {

class MemAgents final : public datastore::AgentRegistry, public datastore::AgentSchedules {
 public:
  // ---- AgentRegistry ----
  apperr::Error AddAgent(datastore::ServerMetadataJSON& agent) override;
  apperr::Result<datastore::TierIDT> GetAgentIdByName(const std::string& name) override;
  apperr::Result<datastore::ServerMetadataJSON> GetAgentByResId(datastore::TierIDT resid) override;
  apperr::Result<datastore::TierIDT> GetResIdByHost(const std::string& host) override;
  apperr::Result<datastore::TierIDT> GetResIdByPhysicalHost(const std::string& host) override;
  apperr::Result<std::string> GetHostFromName(const std::string& name) override;
  apperr::Result<std::vector<std::string>> GetAgentFdnIsEmpty(
      std::vector<std::string>* partial) override;
  apperr::Error UpdateAgentFDN(const std::string& fdn, const std::string& name) override;
  apperr::Error DeleteAllHostsIfEmpty() override;

  // ---- AgentSchedules ----
  apperr::Result<std::vector<datastore::ServerMetadataJSON>> GetAllResAndSchedule() override;
  apperr::Error UpdateAgentScheduleById(datastore::TierIDT resid, datastore::TimePoint next_run,
                                        datastore::TimePoint next_stop,
                                        const datastore::ScheduleT& schedule) override;
  apperr::Result<std::vector<datastore::TierIDT>> GetUnconfiguredResID(
      const std::vector<std::string>& hosts, std::vector<datastore::TierIDT>* partial) override;

  // ---- for tests ----
  // Stores `agent` as it is (its ID assigned when 0); returns the ID.
  datastore::TierIDT Put(datastore::ServerMetadataJSON agent);
  // Every row, by resource id.
  std::vector<datastore::ServerMetadataJSON> Rows();
  // Makes the named operation ("AddAgent", "UpdateAgentScheduleById", ...) fail with `err` from
  // now on (null: succeed again).
  void FailOn(const std::string& operation, apperr::Error err);
  // How often UpdateAgentScheduleById wrote a row.
  int ScheduleWrites();

 private:
  apperr::Error failure(const std::string& operation);  // mu_ held

  std::mutex mu_;
  std::map<datastore::TierIDT, datastore::ServerMetadataJSON> rows_;
  std::map<std::string, apperr::Error> failures_;
  datastore::TierIDT next_id_ = 1;
  int schedule_writes_ = 0;
};

// The policy service's look-up over a table of names. A name without an entry is UnknownAgent.
class FakeAgentLookup final : public collector::AgentLookup {
 public:
  apperr::Result<collector::AgentT> GetAgentFromPolicy(const std::string& name) override;

  void Set(const std::string& name, apperr::Result<collector::AgentT> reply);
  // The names asked so far, in order.
  std::vector<std::string> Asked();

 private:
  std::mutex mu_;
  std::map<std::string, apperr::Result<collector::AgentT>> replies_;
  std::vector<std::string> asked_;
};

}  // namespace qeltest
