// The agents (scanner_agents) and their scan runs (runhistory, run_latest), as the logic above
// the datastore sees them. `SqlDb` implements it; logic that needs only agents and runs depends
// on this and is tested with a small double.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "apperr/error.h"
#include "apperr/result.h"
#include "datastore/records.h"

namespace datastore {

// The error value AddAgent returns for an unchanged registration, compared by
// identity. Text "Agent Already Registered".
extern const apperr::Error ErrAgentAlreadyRegistered;

// Implementations are safe to call from any thread; every call blocks on the database.
class AgentStore {
 public:
  virtual ~AgentStore() = default;

  // Registers or refreshes `agent` by its FDN and fills its ID. Returns
  // ErrAgentAlreadyRegistered (ID filled) when nothing changed.
  virtual apperr::Error AddAgent(ServerMetadataJSON& agent) = 0;
  virtual apperr::Result<TierIDT> GetAgentIdByName(const std::string& name) = 0;
  virtual apperr::Result<ServerMetadataJSON> GetAgentByResId(TierIDT resid) = 0;
  virtual apperr::Result<TierIDT> GetResIdByHost(const std::string& host) = 0;
  virtual apperr::Result<TierIDT> GetResIdByPhysicalHost(const std::string& host) = 0;
  virtual apperr::Result<std::vector<ServerMetadataJSON>> GetAllResAndSchedule() = 0;
  virtual apperr::Error UpdateAgentScheduleById(TierIDT resid, TimePoint next_run,
                                                TimePoint next_stop, const ScheduleT& schedule) = 0;
  virtual apperr::Result<std::string> GetHostFromName(const std::string& name) = 0;
  // On a failure while reading, `*partial` (when given) receives the identifiers read so far.
  virtual apperr::Result<std::vector<TierIDT>> GetUnconfiguredResID(
      const std::vector<std::string>& hosts, std::vector<TierIDT>* partial) = 0;
  virtual apperr::Result<std::vector<std::string>> GetAgentFdnIsEmpty(
      std::vector<std::string>* partial) = 0;
  virtual apperr::Error UpdateAgentFDN(const std::string& fdn, const std::string& name) = 0;
  virtual apperr::Error DeleteAllHostsIfEmptry() = 0;

  // A new run of `resid` in status "running"; its scanner run identifier.
  virtual apperr::Result<uint32_t> AddToRunHistory(TierIDT resid,
                                                   const std::string& run_source) = 0;
  // The same, unless the agent's newest run is "running" (nullopt then, nothing written). The
  // check and the insert are one transaction holding the agent row's lock, so concurrent starts
  // of one agent, from any thread or instance, open one run.
  virtual apperr::Result<std::optional<uint32_t>> AddToRunHistoryUnlessRunning(
      TierIDT resid, const std::string& run_source) = 0;
  virtual apperr::Error UpdateScannerRunHistoryWithRunType(uint32_t scanner_run_id,
                                                           bool incremental) = 0;
  virtual apperr::Error UpdateScannerRunHistory(const ScannerRun& run) = 0;
  virtual apperr::Error UpdateScannerRunHistoryWithParams(const RunUpdateParams& params) = 0;
  // Host (in AgentName), start time, end time, status, description.
  virtual apperr::Result<ScannerRunStatusResp> GetScannerStatusByRunID(uint32_t scanner_run_id) = 0;
  virtual apperr::Result<uint32_t> GetScanStatusOnAgent(TierIDT resid,
                                                        const std::string& status) = 0;
  virtual apperr::Result<std::vector<ScannerRunStatusResp>> GetScanStatusForAllAgents() = 0;
  virtual apperr::Result<std::vector<ScannerJobStatusReq>> GetScannerRunDetailsWithStatus(
      const std::string& status) = 0;
};

}  // namespace datastore
