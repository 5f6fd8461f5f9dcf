// Volume summaries (volumeinfo), the scan status of each volume (volumescansummary) and the
// epochs (epochinfo), with the identifier look-ups that tie them to runs, as the logic above the
// datastore sees them, split by use: the summaries the agents send, the scan status they report,
// the epochs, the volume records a scan run reads and settles, and the run identifiers file
// batches and the upgrades are stamped with. `SqlDb` implements all of them (as `VolumeStore`);
// logic depends on the ones it uses and is tested with small in-memory doubles of those.
//
// Implementations are safe to call from any thread; every call blocks on the database.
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

// The volume summary rows: one per summary an agent sends, each with its new run identifier.
class VolumeSummaryStore {
 public:
  virtual ~VolumeSummaryStore() = default;

  // The new run identifier of the summary.
  virtual apperr::Result<uint32_t> AddToVolumeSummary(TierIDT resid,
                                                      const VolMetadataJSON& vol) = 0;
  virtual apperr::Result<uint32_t> UpdateVolSummaryV1(TierIDT resid,
                                                      const VolMetadataJSON& vol) = 0;
  // The new run identifier and the status of the volume's previous scan ("completed" when it
  // has none).
  virtual apperr::Result<std::pair<uint32_t, std::string>> UpdateVolSummaryAndGetLastScanStatus(
      TierIDT resid, const VolMetadataJSON& vol) = 0;
  virtual apperr::Result<uint32_t> GetCurrentScanID(TierIDT resid, int64_t last_scanned_time) = 0;
};

// The scan status rows of the volumes, as the agents report them, and the run a report belongs to.
class ScanStatusStore {
 public:
  virtual ~ScanStatusStore() = default;

  virtual apperr::Error AddVolumeScanSummary(TierIDT resid, const VolumeScanStatus& status) = 0;
  virtual apperr::Error UpdateVolumeScanSummary(const VolumeScanStatus& status) = 0;
  // Run identifier, scanner run identifier.
  virtual apperr::Result<std::pair<uint32_t, uint32_t>> GetRunIDsFromLastScanTime(
      const std::string& volume_id, int64_t last_scanned_time) = 0;
};

// The epochs of each volume.
class EpochStore {
 public:
  virtual ~EpochStore() = default;

  // Active epoch, inactive epoch.
  virtual apperr::Result<std::pair<std::string, std::string>> GetEpoch(
      const std::string& volume_id) = 0;
  virtual apperr::Error UpdateEpochInfo(const std::string& active, const std::string& inactive,
                                        const std::string& volume_id) = 0;
  virtual apperr::Error DeleteEpochByVolume(const std::string& volume_id) = 0;
};

// The volume scan records a run reads when it starts (what the agent's previous run scanned) and
// closes when the job manager settles it.
class RunVolumeStore {
 public:
  virtual ~RunVolumeStore() = default;

  // Absent (nullopt) when the agent has no scan yet.
  virtual apperr::Result<std::optional<std::map<std::string, VolumeScanInfoRequestT>>>
  GetLastScannedVolumes(TierIDT resid) = 0;
  // The run's volumes whose status is one of `statuses` take the values `params` sets.
  virtual apperr::Error UpdateVolumeScanSummaryWithParams(const std::vector<std::string>& statuses,
                                                          const RunUpdateParams& params) = 0;
};

// The volumes with a summary and the run identifiers of each one's newest summary: what file
// batches without their own run identifiers, and the upgrades, are stamped with.
class VolumeRunIdStore {
 public:
  virtual ~VolumeRunIdStore() = default;

  // Run identifier, scanner run identifier of the volume's newest summary.
  virtual apperr::Result<std::pair<uint32_t, uint32_t>> GetRunIDsFromVolID(
      const std::string& volume_id) = 0;
  // Every volume with a summary, in the database's order, without duplicates. A failure while
  // reading the rows fails the whole list.
  virtual apperr::Result<std::vector<std::string>> GetAllVolumes() = 0;
};

// All of them, for the wiring.
class VolumeStore : public VolumeSummaryStore,
                    public ScanStatusStore,
                    public EpochStore,
                    public RunVolumeStore,
                    public VolumeRunIdStore {};

}  // namespace datastore
