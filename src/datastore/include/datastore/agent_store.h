// The agents (scanner_agents) and their scan runs (runhistory, run_latest), as the logic above
// the datastore sees them, split by use: the registry of agents (registration and look-ups), the
// agents' stored schedules, and the run history. `SqlDb` implements all three (as `AgentStore`);
// logic depends on the ones it uses and is tested with small in-memory doubles of those.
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

// The agent rows by identity: registration, look-ups by name, host and resource id, and the
// start-up repair of rows without a name or an FDN. Implementations are safe to call from any
// thread; every call blocks on the database.
class AgentRegistry {
 public:
  virtual ~AgentRegistry() = default;

  // Registers or refreshes `agent` by its FDN and fills its ID. Returns
  // ErrAgentAlreadyRegistered (ID filled) when nothing changed, also when a registration of the
  // same FDN running at the same time inserted the row first.
  virtual apperr::Error AddAgent(ServerMetadataJSON& agent) = 0;
  virtual apperr::Result<TierIDT> GetAgentIdByName(const std::string& name) = 0;
  virtual apperr::Result<ServerMetadataJSON> GetAgentByResId(TierIDT resid) = 0;
  virtual apperr::Result<TierIDT> GetResIdByHost(const std::string& host) = 0;
  virtual apperr::Result<TierIDT> GetResIdByPhysicalHost(const std::string& host) = 0;
  virtual apperr::Result<std::string> GetHostFromName(const std::string& name) = 0;
  virtual apperr::Result<std::vector<std::string>> GetAgentFdnIsEmpty() = 0;
  virtual apperr::Error UpdateAgentFDN(const std::string& fdn, const std::string& name) = 0;
  virtual apperr::Error DeleteAllHostsIfEmpty() = 0;
};

// The agents' stored schedules and their next start and stop. Safe to call from any thread;
// every call blocks on the database.
class AgentSchedules {
 public:
  virtual ~AgentSchedules() = default;

  virtual apperr::Result<std::vector<ServerMetadataJSON>> GetAllResAndSchedule() = 0;
  virtual apperr::Error UpdateAgentScheduleById(TierIDT resid, TimePoint next_run,
                                                TimePoint next_stop, const ScheduleT& schedule) = 0;
  virtual apperr::Result<std::vector<TierIDT>> GetUnconfiguredResID(
      const std::vector<std::string>& hosts) = 0;
};

// The run history. Safe to call from any thread; every call blocks on the database.
class RunHistory {
 public:
  virtual ~RunHistory() = default;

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

// All three, for the few parts that use them together (scan runs, the job manager) and for the
// wiring.
class AgentStore : public AgentRegistry, public AgentSchedules, public RunHistory {};

}  // namespace datastore
