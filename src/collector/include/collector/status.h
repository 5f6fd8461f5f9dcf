// The scan status of each volume in each run: v2 agents name the run themselves; for v1 agents
// the run is found from the volume and its last scanned time, and the scanner run's entry in the
// run history follows every report.
#pragma once

#include <memory>

#include "apperr/error.h"
#include "collector/agents.h"
#include "datastore/agent_store.h"
#include "datastore/records.h"
#include "datastore/volume_store.h"

namespace collector {

// Safe to share between threads; every call blocks on the database (and, for v1, the policy
// service). Steps done before a failure stay done.
class ScanStatus {
 public:
  ScanStatus(std::shared_ptr<datastore::AgentStore> agents,
             std::shared_ptr<datastore::VolumeStore> volumes,
             std::shared_ptr<AgentResolver> resolver);

  apperr::Error PopulateStatusSummaryTable(const datastore::VolumeScanStatus& status);
  apperr::Error UpdateStatusSummaryTable(const datastore::VolumeScanStatus& status);
  // Both fill `status.RunID` and `status.ScannerRunID` with the run found.
  apperr::Error InsertStatusSummaryV1(datastore::VolumeScanStatus& status);
  apperr::Error UpdateStatusSummaryV1(datastore::VolumeScanStatus& status);

 private:
  std::shared_ptr<datastore::AgentStore> agents_;
  std::shared_ptr<datastore::VolumeStore> volumes_;
  std::shared_ptr<AgentResolver> resolver_;
};

}  // namespace collector
