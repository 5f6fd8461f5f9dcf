// In-memory doubles of the agent seams the collector's logic depends on: the agent registry, the
// agents' schedules and their run history (datastore/agent_store.h), and the policy service's
// look-up by name (collector/policy.h). They keep rows as the agent and run tables do (resource
// ids and scanner run ids from 1, one agent row per FDN, names unique, an agent's newest run is
// the one with the highest id) and let a test make any operation fail. Safe to share between
// threads; nothing blocks.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "collector/policy.h"
#include "collector/runs.h"
#include "datastore/agent_store.h"
#include "timing/clock.h"

namespace qeltest {

// One row of the run history.
struct MemRun {
  uint32_t ScannerRunID = 0;
  datastore::TierIDT ResID = 0;
  std::string Source;  // "scheduler" or "manual"
  int64_t StartTime = 0;
  int64_t EndTime = 0;
  int64_t LastUpdatedTime = 0;
  std::string Status;
  std::string Description;
  std::optional<bool> Incremental;  // unset until the run type is written
};

class MemAgents final : public datastore::AgentRegistry,
                        public datastore::AgentSchedules,
                        public datastore::RunHistory {
 public:
  // New runs take their start and last-update times from `clock` (none: 0).
  explicit MemAgents(std::shared_ptr<timing::Clock> clock = nullptr) : clock_(std::move(clock)) {}

  // ---- AgentRegistry ----
  apperr::Error AddAgent(datastore::ServerMetadataJSON& agent) override;
  apperr::Result<datastore::TierIDT> GetAgentIdByName(const std::string& name) override;
  apperr::Result<datastore::ServerMetadataJSON> GetAgentByResId(datastore::TierIDT resid) override;
  apperr::Result<datastore::TierIDT> GetResIdByHost(const std::string& host) override;
  apperr::Result<datastore::TierIDT> GetResIdByPhysicalHost(const std::string& host) override;
  apperr::Result<std::string> GetHostFromName(const std::string& name) override;
  apperr::Result<std::vector<std::string>> GetAgentFdnIsEmpty() override;
  apperr::Error UpdateAgentFDN(const std::string& fdn, const std::string& name) override;
  apperr::Error DeleteAllHostsIfEmpty() override;

  // ---- AgentSchedules ----
  apperr::Result<std::vector<datastore::ServerMetadataJSON>> GetAllResAndSchedule() override;
  apperr::Error UpdateAgentScheduleById(datastore::TierIDT resid, datastore::TimePoint next_run,
                                        datastore::TimePoint next_stop,
                                        const datastore::ScheduleT& schedule) override;
  apperr::Result<std::vector<datastore::TierIDT>> GetUnconfiguredResID(
      const std::vector<std::string>& hosts) override;

  // ---- RunHistory ----
  apperr::Result<uint32_t> AddToRunHistory(datastore::TierIDT resid,
                                           const std::string& run_source) override;
  apperr::Result<std::optional<uint32_t>> AddToRunHistoryUnlessRunning(
      datastore::TierIDT resid, const std::string& run_source) override;
  apperr::Error UpdateScannerRunHistoryWithRunType(uint32_t scanner_run_id,
                                                   bool incremental) override;
  apperr::Error UpdateScannerRunHistory(const datastore::ScannerRun& run) override;
  apperr::Error UpdateScannerRunHistoryWithParams(
      const datastore::RunUpdateParams& params) override;
  apperr::Result<datastore::ScannerRunStatusResp> GetScannerStatusByRunID(
      uint32_t scanner_run_id) override;
  apperr::Result<uint32_t> GetScanStatusOnAgent(datastore::TierIDT resid,
                                                const std::string& status) override;
  apperr::Result<std::vector<datastore::ScannerRunStatusResp>> GetScanStatusForAllAgents() override;
  apperr::Result<std::vector<datastore::ScannerJobStatusReq>> GetScannerRunDetailsWithStatus(
      const std::string& status) override;

  // ---- for tests ----
  // Stores `run` as it is (its id assigned when 0); returns the id.
  uint32_t PutRun(MemRun run);
  // The run `id`, if there is one.
  std::optional<MemRun> Run(uint32_t id);
  // Every run, by id.
  std::vector<MemRun> Runs();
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
  apperr::Error failure(const std::string& operation);                      // mu_ held
  uint32_t insertRun(datastore::TierIDT resid, const std::string& source);  // mu_ held
  const MemRun* newestRun(datastore::TierIDT resid) const;                  // mu_ held

  std::mutex mu_;
  std::map<datastore::TierIDT, datastore::ServerMetadataJSON> rows_;
  std::map<std::string, apperr::Error> failures_;
  datastore::TierIDT next_id_ = 1;
  int schedule_writes_ = 0;
  std::shared_ptr<timing::Clock> clock_;
  std::map<uint32_t, MemRun> runs_;
  uint32_t next_run_ = 1;
};

// The volume scan records of runs: each agent's last scanned volumes as a test sets them, and
// the updates that close a run's volumes, recorded as they come.
class MemRunVolumes final : public collector::RunVolumes {
 public:
  struct Update {
    std::vector<std::string> Statuses;
    datastore::RunUpdateParams Params;
  };

  apperr::Result<std::optional<model::VolumeScanInfoMap>> GetLastScannedVolumes(
      datastore::TierIDT resid) override;
  apperr::Error UpdateVolumeScanSummaryWithParams(
      const std::vector<std::string>& statuses, const datastore::RunUpdateParams& params) override;

  void SetLastScanned(datastore::TierIDT resid, model::VolumeScanInfoMap volumes);
  // Makes the named operation fail with `err` from now on (null: succeed again).
  void FailOn(const std::string& operation, apperr::Error err);
  std::vector<Update> Updates();

 private:
  std::mutex mu_;
  std::map<datastore::TierIDT, model::VolumeScanInfoMap> last_;
  std::map<std::string, apperr::Error> failures_;
  std::vector<Update> updates_;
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
