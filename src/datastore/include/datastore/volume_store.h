// Volume summaries (volumeinfo), the scan status of each volume (volumescansummary) and the
// epochs (epochinfo), with the identifier look-ups that tie them to runs. `SqlDb` implements it;
// logic that needs only these depends on this and is tested with a small double.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "apperr/error.h"
#include "apperr/result.h"
#include "datastore/records.h"

namespace datastore {

// Implementations are safe to call from any thread; every call blocks on the database.
class VolumeStore {
 public:
  virtual ~VolumeStore() = default;

  // The new run identifier of the summary.
  virtual apperr::Result<uint32_t> AddToVolumeSummary(TierIDT resid,
                                                      const VolMetadataJSON& vol) = 0;
  virtual apperr::Result<uint32_t> UpdateVolSummaryV1(TierIDT resid,
                                                      const VolMetadataJSON& vol) = 0;
  // The new run identifier and the status of the volume's previous scan ("completed" when it
  // has none).
  virtual apperr::Result<std::pair<uint32_t, std::string>> UpdateVolSummaryAndGetLastScanStatus(
      TierIDT resid, const VolMetadataJSON& vol) = 0;

  // Active epoch, inactive epoch.
  virtual apperr::Result<std::pair<std::string, std::string>> GetEpoch(
      const std::string& volume_id) = 0;
  virtual apperr::Error UpdateEpochInfo(const std::string& active, const std::string& inactive,
                                        const std::string& volume_id) = 0;
  virtual apperr::Error DeleteEpochByVolume(const std::string& volume_id) = 0;

  virtual apperr::Error AddVolumeScanSummary(TierIDT resid, const VolumeScanStatus& status) = 0;
  virtual apperr::Error UpdateVolumeScanSummary(const VolumeScanStatus& status) = 0;
  virtual apperr::Error UpdateVolumeScanSummaryWithParams(const std::vector<std::string>& statuses,
                                                          const RunUpdateParams& params) = 0;

  // The scanner run of the agent's newest volume status row; nullopt when it has none.
  virtual apperr::Result<std::optional<uint32_t>> GetLastScannerRunIdByResId(TierIDT resid) = 0;
  // Absent (nullopt) when the agent has no scan yet.
  virtual apperr::Result<std::optional<std::map<std::string, VolumeScanInfoRequestT>>>
  GetLastScannedVolumes(TierIDT resid) = 0;
  // Run identifier, scanner run identifier.
  virtual apperr::Result<std::pair<uint32_t, uint32_t>> GetRunIDsFromLastScanTime(
      const std::string& volume_id, int64_t last_scanned_time) = 0;
  virtual apperr::Result<std::pair<uint32_t, uint32_t>> GetRunIDsFromVolID(
      const std::string& volume_id) = 0;
  virtual apperr::Result<uint32_t> GetCurrentScanID(TierIDT resid, int64_t last_scanned_time) = 0;
  // Every volume with a summary, in the database's order, without duplicates. A failure while
  // reading the rows fails the whole list.
  virtual apperr::Result<std::vector<std::string>> GetAllVolumes() = 0;
};

}  // namespace datastore
