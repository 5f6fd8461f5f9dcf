#include "qeltest/mem_agents.h"

#include <algorithm>
#include <chrono>

#include "datastore/conn.h"

namespace qeltest {

using datastore::ServerMetadataJSON;
using datastore::TierIDT;

// The caller must hold mu_. An operation never set, or set to a null error, gives null, which
// means success.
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

// ID 0 takes the next generated ID. A given ID is kept and moves the counter past it: with
// next_id_ at 1, Put with ID 5 stores 5 and the next generated ID is 6. An existing row with the
// same ID is replaced.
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
  out.reserve(rows_.size());
  for (const auto& [id, row] : rows_) out.push_back(row);
  return out;
}

// Rows are matched on FDN first, and an empty FDN matches any row whose FDN is also empty. A match
// takes that row's ID and moves only its host, failing with ErrAgentAlreadyRegistered if the host
// is the same. A new FDN whose name is already taken fails; otherwise the row gets the next ID,
// which is also written back into agent.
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
    // Unlike GetResIdByHost, only rows flagged IsServer match.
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
  // An unknown name gives an empty host rather than ErrNoRows.
  return std::string();
}

apperr::Result<std::vector<std::string>> MemAgents::GetAgentFdnIsEmpty() {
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
    // Every row with that name is updated; when nothing matches, the call still succeeds.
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
  out.reserve(rows_.size());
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
  // This counter also rises for an unknown resid, so it counts writes that passed the failure
  // check, not rows changed.
  ++schedule_writes_;
  return nullptr;
}

apperr::Result<std::vector<TierIDT>> MemAgents::GetUnconfiguredResID(
    const std::vector<std::string>& hosts) {
  std::lock_guard lock(mu_);
  QEL_TRY(failure("GetUnconfiguredResID"));
  std::vector<TierIDT> out;
  for (const auto& [id, row] : rows_) {
    // Collects each agent whose host is not in hosts; an empty list returns every agent ID.
    if (std::find(hosts.begin(), hosts.end(), row.Host) == hosts.end()) out.push_back(id);
  }
  return out;
}

// ---- run history ----

uint32_t MemAgents::insertRun(TierIDT resid, const std::string& source) {
  // Times are whole seconds since the epoch, taken from the test's clock, or 0 when no clock is
  // set. The caller must hold mu_.
  const int64_t now =
      clock_ ? std::chrono::duration_cast<std::chrono::seconds>(clock_->Now().time_since_epoch())
                   .count()
             : 0;
  MemRun run{.ScannerRunID = next_run_++,
             .ResID = resid,
             .Source = source,
             .StartTime = now,
             .EndTime = 0,
             .LastUpdatedTime = now,
             .Status = "running"};
  runs_[run.ScannerRunID] = run;
  return run.ScannerRunID;
}

// Returns the last matching run in runs_'s iteration order, or null when resid has none. The
// pointer is valid only while mu_ is held and runs_ is unchanged.
const MemRun* MemAgents::newestRun(TierIDT resid) const {
  const MemRun* newest = nullptr;
  for (const auto& [id, run] : runs_) {
    if (run.ResID == resid) newest = &run;
  }
  return newest;
}

// ID 0 takes next_run_; a given ID raises the counter past it, as in Put.
uint32_t MemAgents::PutRun(MemRun run) {
  std::lock_guard lock(mu_);
  if (run.ScannerRunID == 0) run.ScannerRunID = next_run_;
  next_run_ = std::max(next_run_, run.ScannerRunID + 1);
  runs_[run.ScannerRunID] = run;
  return run.ScannerRunID;
}

std::optional<MemRun> MemAgents::Run(uint32_t id) {
  std::lock_guard lock(mu_);
  auto it = runs_.find(id);
  if (it == runs_.end()) return std::nullopt;
  return it->second;
}

std::vector<MemRun> MemAgents::Runs() {
  std::lock_guard lock(mu_);
  std::vector<MemRun> out;
  out.reserve(runs_.size());
  for (const auto& [id, run] : runs_) out.push_back(run);
  return out;
}

apperr::Result<uint32_t> MemAgents::AddToRunHistory(TierIDT resid, const std::string& run_source) {
  std::lock_guard lock(mu_);
  QEL_TRY(failure("AddToRunHistory"));
  // A new "running" run is inserted even while another run of the agent is still running.
  return insertRun(resid, run_source);
}

apperr::Result<std::optional<uint32_t>> MemAgents::AddToRunHistoryUnlessRunning(
    TierIDT resid, const std::string& run_source) {
  std::lock_guard lock(mu_);
  QEL_TRY(failure("AddToRunHistoryUnlessRunning"));
  const MemRun* newest = newestRun(resid);
  // Only the run found by newestRun is checked. If it is still "running", the result is an empty
  // optional and nothing is inserted; an older run left "running" does not block.
  if (newest != nullptr && newest->Status == "running") return std::optional<uint32_t>();
  return std::optional<uint32_t>(insertRun(resid, run_source));
}

apperr::Error MemAgents::UpdateScannerRunHistoryWithRunType(uint32_t scanner_run_id,
                                                            bool incremental) {
  std::lock_guard lock(mu_);
  QEL_TRY(failure("UpdateScannerRunHistoryWithRunType"));
  // An unknown run ID is ignored, and the call still reports success.
  if (auto it = runs_.find(scanner_run_id); it != runs_.end()) it->second.Incremental = incremental;
  return nullptr;
}

apperr::Error MemAgents::UpdateScannerRunHistory(const datastore::ScannerRun& run) {
  std::lock_guard lock(mu_);
  QEL_TRY(failure("UpdateScannerRunHistory"));
  if (auto it = runs_.find(run.ScannerRunID); it != runs_.end()) {
    it->second.EndTime = run.EndTime;
    it->second.Status = run.Status;
    it->second.Description = run.Description;
  }
  return nullptr;
}

apperr::Error MemAgents::UpdateScannerRunHistoryWithParams(const datastore::RunUpdateParams& p) {
  std::lock_guard lock(mu_);
  QEL_TRY(failure("UpdateScannerRunHistoryWithParams"));
  auto it = runs_.find(p.ScannerRunID);
  if (it == runs_.end()) return nullptr;
  MemRun& run = it->second;
  // Only fields whose Set flag is true change; SetStatus alone, for example, leaves
  // LastUpdatedTime and EndTime as they were.
  if (p.SetStatus) run.Status = p.Status;
  if (p.SetLastUpdatedTime) run.LastUpdatedTime = p.LastUpdatedTime;
  if (p.SetDescription) run.Description = p.Description;
  if (p.SetEndTime) run.EndTime = p.EndTime;
  return nullptr;
}

apperr::Result<datastore::ScannerRunStatusResp> MemAgents::GetScannerStatusByRunID(
    uint32_t scanner_run_id) {
  std::lock_guard lock(mu_);
  QEL_TRY(failure("GetScannerStatusByRunID"));
  auto it = runs_.find(scanner_run_id);
  // An unknown run gives an empty response, not an error. The same holds when the run's agent row
  // is gone.
  if (it == runs_.end()) return datastore::ScannerRunStatusResp{};
  auto agent = rows_.find(it->second.ResID);
  if (agent == rows_.end()) return datastore::ScannerRunStatusResp{};  // the join finds nothing
  const MemRun& run = it->second;
  return datastore::ScannerRunStatusResp{agent->second.Host, run.StartTime, run.EndTime, run.Status,
                                         run.Description};
}

apperr::Result<uint32_t> MemAgents::GetScanStatusOnAgent(TierIDT resid, const std::string& status) {
  std::lock_guard lock(mu_);
  QEL_TRY(failure("GetScanStatusOnAgent"));
  // 0 means no match: the agent is unknown, has no runs, or the run newestRun picks has another
  // status. An older run with this status is not found.
  if (!rows_.contains(resid)) return uint32_t{0};
  const MemRun* newest = newestRun(resid);
  return newest != nullptr && newest->Status == status ? newest->ScannerRunID : uint32_t{0};
}

apperr::Result<std::vector<datastore::ScannerRunStatusResp>>
MemAgents::GetScanStatusForAllAgents() {
  std::lock_guard lock(mu_);
  QEL_TRY(failure("GetScanStatusForAllAgents"));
  std::vector<datastore::ScannerRunStatusResp> out;
  for (const auto& [id, agent] : rows_) {
    // Every agent is listed, even one with no runs, and AgentName carries the host rather than
    // Name.
    datastore::ScannerRunStatusResp resp{.AgentName = agent.Host};
    if (const MemRun* run = newestRun(id)) {
      resp.StartTime = run->StartTime;
      resp.EndTime = run->EndTime;
      resp.Status = run->Status;
      resp.Description = run->Description;
    }
    out.push_back(std::move(resp));
  }
  return out;
}

apperr::Result<std::vector<datastore::ScannerJobStatusReq>>
MemAgents::GetScannerRunDetailsWithStatus(const std::string& status) {
  std::lock_guard lock(mu_);
  QEL_TRY(failure("GetScannerRunDetailsWithStatus"));
  std::vector<datastore::ScannerJobStatusReq> out;
  for (const auto& [id, run] : runs_) {
    auto agent = rows_.find(run.ResID);
    // Runs whose agent row is gone are skipped.
    if (run.Status != status || agent == rows_.end()) continue;
    out.push_back(datastore::ScannerJobStatusReq{.AgentName = agent->second.Name,
                                                 .AgentHost = agent->second.Host,
                                                 .RunID = run.ScannerRunID,
                                                 .StartTime = run.StartTime,
                                                 .ResID = run.ResID,
                                                 .Status = run.Status,
                                                 .LastUpdatedTime = run.LastUpdatedTime});
  }
  return out;
}

apperr::Result<std::optional<model::VolumeScanInfoMap>> MemRunVolumes::GetLastScannedVolumes(
    TierIDT resid) {
  std::lock_guard lock(mu_);
  // A failure set to a null error is passed over, and the lookup goes ahead.
  if (auto it = failures_.find("GetLastScannedVolumes"); it != failures_.end() && it->second) {
    return it->second;
  }
  auto it = last_.find(resid);
  // An agent with no stored volumes gives an empty optional, not an error.
  if (it == last_.end()) return std::optional<model::VolumeScanInfoMap>();
  return std::optional<model::VolumeScanInfoMap>(it->second);
}

apperr::Error MemRunVolumes::UpdateVolumeScanSummaryWithParams(
    const std::vector<std::string>& statuses, const datastore::RunUpdateParams& params) {
  std::lock_guard lock(mu_);
  // The update is recorded before the failure is returned, so Updates lists failed updates as
  // well.
  updates_.push_back(Update{statuses, params});
  auto it = failures_.find("UpdateVolumeScanSummaryWithParams");
  return it == failures_.end() ? nullptr : it->second;
}

void MemRunVolumes::SetLastScanned(TierIDT resid, model::VolumeScanInfoMap volumes) {
  std::lock_guard lock(mu_);
  last_[resid] = std::move(volumes);
}

void MemRunVolumes::FailOn(const std::string& operation, apperr::Error err) {
  std::lock_guard lock(mu_);
  failures_[operation] = std::move(err);
}

std::vector<MemRunVolumes::Update> MemRunVolumes::Updates() {
  std::lock_guard lock(mu_);
  return updates_;
}

apperr::Result<collector::AgentT> FakeAgentLookup::GetAgentFromPolicy(const std::string& name) {
  std::lock_guard lock(mu_);
  asked_.push_back(name);
  auto it = replies_.find(name);
  // A name with no reply set gets collector::UnknownAgent. Every name asked is recorded, whether
  // it was answered or not.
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
