#include "qeltest/mem_agents.h"

#include <algorithm>

#include "datastore/conn.h"

namespace qeltest {

using datastore::ServerMetadataJSON;
using datastore::TierIDT;

apperr::Error MemAgents::failure(const std::string& operation) {
  auto it = failures_.find(operation);
  return it == failures_.end() ? nullptr : it->second;
}

void MemAgents::FailOn(const std::string& operation, apperr::Error err) {
  std::lock_guard lock(mu_);
  failures_[operation] = std::move(err);
}

int MemAgents::ScheduleWrites() {
  std::lock_guard lock(mu_);
  return schedule_writes_;
}

TierIDT MemAgents::Put(ServerMetadataJSON agent) {
  std::lock_guard lock(mu_);
  if (agent.ID == 0) agent.ID = next_id_;
  next_id_ = std::max(next_id_, agent.ID + 1);
  rows_[agent.ID] = agent;
  return agent.ID;
}

std::vector<ServerMetadataJSON> MemAgents::Rows() {
  std::lock_guard lock(mu_);
  std::vector<ServerMetadataJSON> out;
  for (const auto& [id, row] : rows_) out.push_back(row);
  return out;
}

apperr::Error MemAgents::AddAgent(ServerMetadataJSON& agent) {
  std::lock_guard lock(mu_);
  QEL_TRY(failure("AddAgent"));
  for (auto& [id, row] : rows_) {
    if (row.FDN != agent.FDN) continue;
    agent.ID = id;
    if (row.Host == agent.Host) return datastore::ErrAgentAlreadyRegistered;
    row.Host = agent.Host;
    return nullptr;
  }
  for (const auto& [id, row] : rows_) {
    if (row.Name == agent.Name) return apperr::Plain("Duplicate entry for key 'uc_sched'");
  }
  agent.ID = next_id_++;
  rows_[agent.ID] = agent;
  return nullptr;
}

apperr::Result<TierIDT> MemAgents::GetAgentIdByName(const std::string& name) {
  std::lock_guard lock(mu_);
  QEL_TRY(failure("GetAgentIdByName"));
  for (const auto& [id, row] : rows_) {
    if (row.Name == name) return id;
  }
  return datastore::ErrNoRows;
}

apperr::Result<ServerMetadataJSON> MemAgents::GetAgentByResId(TierIDT resid) {
  std::lock_guard lock(mu_);
  QEL_TRY(failure("GetAgentByResId"));
  auto it = rows_.find(resid);
  if (it == rows_.end()) return datastore::ErrNoRows;
  return it->second;
}

apperr::Result<TierIDT> MemAgents::GetResIdByHost(const std::string& host) {
  std::lock_guard lock(mu_);
  QEL_TRY(failure("GetResIdByHost"));
  for (const auto& [id, row] : rows_) {
    if (row.Host == host) return id;
  }
  return datastore::ErrNoRows;
}

apperr::Result<TierIDT> MemAgents::GetResIdByPhysicalHost(const std::string& host) {
  std::lock_guard lock(mu_);
  QEL_TRY(failure("GetResIdByPhysicalHost"));
  for (const auto& [id, row] : rows_) {
    if (row.Host == host && row.IsServer) return id;
  }
  return datastore::ErrNoRows;
}

apperr::Result<std::string> MemAgents::GetHostFromName(const std::string& name) {
  std::lock_guard lock(mu_);
  QEL_TRY(failure("GetHostFromName"));
  for (const auto& [id, row] : rows_) {
    if (row.Name == name) return row.Host;
  }
  return std::string();
}

apperr::Result<std::vector<std::string>> MemAgents::GetAgentFdnIsEmpty(
    std::vector<std::string>* /*partial*/) {
  std::lock_guard lock(mu_);
  QEL_TRY(failure("GetAgentFdnIsEmpty"));
  std::vector<std::string> out;
  for (const auto& [id, row] : rows_) {
    if (row.FDN.empty()) out.push_back(row.Name);
  }
  return out;
}

apperr::Error MemAgents::UpdateAgentFDN(const std::string& fdn, const std::string& name) {
  std::lock_guard lock(mu_);
  QEL_TRY(failure("UpdateAgentFDN"));
  for (auto& [id, row] : rows_) {
    if (row.Name == name) row.FDN = fdn;
  }
  return nullptr;
}

apperr::Error MemAgents::DeleteAllHostsIfEmpty() {
  std::lock_guard lock(mu_);
  QEL_TRY(failure("DeleteAllHostsIfEmpty"));
  std::erase_if(rows_, [](const auto& entry) { return entry.second.Name.empty(); });
  return nullptr;
}

apperr::Result<std::vector<ServerMetadataJSON>> MemAgents::GetAllResAndSchedule() {
  std::lock_guard lock(mu_);
  QEL_TRY(failure("GetAllResAndSchedule"));
  std::vector<ServerMetadataJSON> out;
  for (const auto& [id, row] : rows_) out.push_back(row);
  return out;
}

apperr::Error MemAgents::UpdateAgentScheduleById(TierIDT resid, datastore::TimePoint next_run,
                                                 datastore::TimePoint next_stop,
                                                 const datastore::ScheduleT& schedule) {
  std::lock_guard lock(mu_);
  QEL_TRY(failure("UpdateAgentScheduleById"));
  auto it = rows_.find(resid);
  if (it != rows_.end()) {
    it->second.NextRunTime = next_run;
    it->second.NextStopTime = next_stop;
    it->second.Schedule = schedule;
  }
  ++schedule_writes_;
  return nullptr;
}

apperr::Result<std::vector<TierIDT>> MemAgents::GetUnconfiguredResID(
    const std::vector<std::string>& hosts, std::vector<TierIDT>* /*partial*/) {
  std::lock_guard lock(mu_);
  QEL_TRY(failure("GetUnconfiguredResID"));
  std::vector<TierIDT> out;
  for (const auto& [id, row] : rows_) {
    if (std::find(hosts.begin(), hosts.end(), row.Host) == hosts.end()) out.push_back(id);
  }
  return out;
}

apperr::Result<collector::AgentT> FakeAgentLookup::GetAgentFromPolicy(const std::string& name) {
  std::lock_guard lock(mu_);
  asked_.push_back(name);
  auto it = replies_.find(name);
  if (it == replies_.end()) return collector::UnknownAgent;
  return it->second;
}

void FakeAgentLookup::Set(const std::string& name, apperr::Result<collector::AgentT> reply) {
  std::lock_guard lock(mu_);
  replies_.insert_or_assign(name, std::move(reply));
}

std::vector<std::string> FakeAgentLookup::Asked() {
  std::lock_guard lock(mu_);
  return asked_;
}

}  // namespace qeltest
