#include "collector/status.h"

#include "internal.h"

namespace collector {
namespace {

constexpr std::string_view kInsertFailed =
    "Error while trying to insert Data into status Summary Table %v\n";
constexpr std::string_view kUpdateFailed =
    "Error while trying to update Data into status Summary Table %v\n";
constexpr std::string_view kRunIDFailed = "Error while trying to get runid: %v\n";

// The run history entry of a v1 agent's scanner run follows its last status report.
datastore::ScannerRun runOf(const datastore::VolumeScanStatus& status) {
  return datastore::ScannerRun{.ScannerRunID = status.ScannerRunID,
                               .EndTime = status.EndTime,
                               .Status = status.Status,
                               .Description = status.Description};
}

}  // namespace

ScanStatus::ScanStatus(std::shared_ptr<datastore::AgentStore> agents,
                       std::shared_ptr<datastore::VolumeStore> volumes,
                       std::shared_ptr<AgentResolver> resolver)
    : agents_(std::move(agents)), volumes_(std::move(volumes)), resolver_(std::move(resolver)) {}

apperr::Error ScanStatus::PopulateStatusSummaryTable(const datastore::VolumeScanStatus& status) {
  auto resid = agents_->GetAgentIdByName(status.AgentName);
  if (!resid.ok()) return dbFailure(kInsertFailed, resid.error());
  if (apperr::Error err = volumes_->AddVolumeScanSummary(*resid, status)) {
    return dbFailure(kInsertFailed, err);
  }
  return nullptr;
}

apperr::Error ScanStatus::UpdateStatusSummaryTable(const datastore::VolumeScanStatus& status) {
  if (apperr::Error err = volumes_->UpdateVolumeScanSummary(status)) {
    return dbFailure(kUpdateFailed, err);
  }
  return nullptr;
}

apperr::Error ScanStatus::InsertStatusSummaryV1(datastore::VolumeScanStatus& status) {
  auto resid = resolver_->getAgentID(status.AgentName);
  if (!resid.ok()) {
    if (resid.error() == UnknownAgent) {
      applog::LogFields{"COLLECTOR", "EXECUTE", resid.error()}.Errorf(
          "Error while trying to get agent resid: %v\n", resid.error());
      return resid.error();
    }
    return dbFailure("Error while trying to get agent resid: %v\n", resid.error());
  }
  auto ids = volumes_->GetRunIDsFromLastScanTime(status.VolumeID, status.LastScannedTime);
  if (!ids.ok()) return dbFailure(kRunIDFailed, ids.error());
  status.RunID = ids->first;
  status.ScannerRunID = ids->second;
  if (apperr::Error err = volumes_->AddVolumeScanSummary(*resid, status)) {
    return dbFailure(kInsertFailed, err);
  }
  if (apperr::Error err = agents_->UpdateScannerRunHistory(runOf(status))) {
    return dbFailure(kInsertFailed, err);
  }
  return nullptr;
}

apperr::Error ScanStatus::UpdateStatusSummaryV1(datastore::VolumeScanStatus& status) {
  auto ids = volumes_->GetRunIDsFromLastScanTime(status.VolumeID, status.LastScannedTime);
  if (!ids.ok()) return dbFailure(kRunIDFailed, ids.error());
  status.RunID = ids->first;
  status.ScannerRunID = ids->second;
  if (apperr::Error err = volumes_->UpdateVolumeScanSummary(status)) {
    return dbFailure(kUpdateFailed, err);
  }
  if (apperr::Error err = agents_->UpdateScannerRunHistory(runOf(status))) {
    return dbFailure(kInsertFailed, err);
  }
  return nullptr;
}

}  // namespace collector
