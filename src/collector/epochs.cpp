#include "collector/epochs.h"

#include "internal.h"

namespace collector {

Epochs::Epochs(std::shared_ptr<datastore::VolumeStore> volumes) : volumes_(std::move(volumes)) {}


apperr::Error Epochs::UpdateEpochInVolSummaryTable(const std::string& active,
                                                   const std::string& inactive,
                                                   const std::string& volume_id) {
  if (apperr::Error cause = volumes_->UpdateEpochInfo(active, inactive, volume_id)) {
    return dbFailure("Error while trying to update epoch into volume Summary Table %v\n", cause);
  }
  return nullptr;
}

apperr::Error Epochs::RemoveEpoch(const std::string& volume_id) {
  if (apperr::Error cause = volumes_->DeleteEpochByVolume(volume_id)) {
    return dbFailure("Error while trying to remove epoch from epoch info %v\n", cause);
  }
  return nullptr;
}

}  // namespace collector
