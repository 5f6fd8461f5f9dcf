// In-memory doubles of the volume seams the collector's summary, status and epoch logic depends
// on: the volume records (datastore/volume_store.h), the per-volume file tables' reset
// (datastore/file_table_store.h) and the run history (datastore/agent_store.h). They keep rows as
// the tables do (run identifiers from 1 in insertion order, one epoch pair per volume, status
// rows found by volume and run) and let a test make any operation fail. Safe to share between
// threads; nothing blocks.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "datastore/agent_store.h"
#include "datastore/file_table_store.h"
#include "datastore/volume_store.h"

namespace qeltest {

// Operation names a test can make fail, by the interface's own names ("AddToVolumeSummary",
// "GetEpoch", ...), each failing with the given error from then on (null: succeed again).
class FailureTable {
 public:
  void FailOn(const std::string& operation, apperr::Error err);

 protected:
  apperr::Error failure(const std::string& operation) const;  // mu_ held
  mutable std::mutex mu_;

 private:
  std::map<std::string, apperr::Error> failures_;
};

// The summaries, scan status rows, epochs and run identifiers of volumes, kept together as the
// tables are (a status report finds the run its volume's summary opened).
class MemVolumes final : public datastore::VolumeSummaryStore,
                         public datastore::ScanStatusStore,
                         public datastore::EpochStore,
                         public datastore::VolumeRunIdStore,
                         public FailureTable {
 public:
  struct SummaryRow {
    uint32_t RunID = 0;
    datastore::TierIDT ResID = 0;
    datastore::VolMetadataJSON Vol;
  };
  struct StatusRow {
    datastore::TierIDT ResID = 0;
    datastore::VolumeScanStatus Status;
  };

  apperr::Result<uint32_t> AddToVolumeSummary(datastore::TierIDT resid,
                                              const datastore::VolMetadataJSON& vol) override;
  apperr::Result<uint32_t> UpdateVolSummaryV1(datastore::TierIDT resid,
                                              const datastore::VolMetadataJSON& vol) override;
  apperr::Result<std::pair<uint32_t, std::string>> UpdateVolSummaryAndGetLastScanStatus(
      datastore::TierIDT resid, const datastore::VolMetadataJSON& vol) override;
  apperr::Result<std::pair<std::string, std::string>> GetEpoch(
      const std::string& volume_id) override;
  apperr::Error UpdateEpochInfo(const std::string& active, const std::string& inactive,
                                const std::string& volume_id) override;
  apperr::Error DeleteEpochByVolume(const std::string& volume_id) override;
  apperr::Error AddVolumeScanSummary(datastore::TierIDT resid,
                                     const datastore::VolumeScanStatus& status) override;
  apperr::Error UpdateVolumeScanSummary(const datastore::VolumeScanStatus& status) override;
  apperr::Result<std::pair<uint32_t, uint32_t>> GetRunIDsFromLastScanTime(
      const std::string& volume_id, int64_t last_scanned_time) override;
  apperr::Result<std::pair<uint32_t, uint32_t>> GetRunIDsFromVolID(
      const std::string& volume_id) override;
  apperr::Result<uint32_t> GetCurrentScanID(datastore::TierIDT resid,
                                            int64_t last_scanned_time) override;
  apperr::Result<std::vector<std::string>> GetAllVolumes() override;

  // ---- for tests ----
  void PutEpoch(const std::string& volume_id, const std::string& active,
                const std::string& inactive);
  // The volume's pair; nullopt when it has none.
  std::optional<std::pair<std::string, std::string>> Epoch(const std::string& volume_id) const;
  std::vector<SummaryRow> Summaries() const;
  std::vector<StatusRow> StatusRows() const;
  // Run history entries GetCurrentScanID opened (scanner run identifiers from 1).
  int RunsOpened() const;

 private:
  uint32_t addSummary(datastore::TierIDT resid, const datastore::VolMetadataJSON& vol);  // mu_

  std::vector<SummaryRow> summaries_;
  std::vector<StatusRow> status_;
  std::map<std::string, std::pair<std::string, std::string>> epochs_;
  uint32_t next_run_id_ = 1;
  uint32_t next_scanner_run_ = 1;
};

// The file tables' reset; the other operations are not kept and fail.
class MemFileTables final : public datastore::FileTableStore, public FailureTable {
 public:
  apperr::Error CreateFileInfoTableByVolumeId(const std::string& table) override;
  apperr::Error DropFileInfoByVolumeId(const std::string& table) override;
  apperr::Error DropAndCreateFileInfoV2ByVolumeId(const std::string& volume_id) override;
  apperr::Result<std::vector<datastore::FileJSON>> UpsertFileInfo(
      bool is_v1, uint32_t run_id, const std::string& volume_id, int64_t scanner_run_id,
      const std::vector<datastore::FileJSON>& files) override;
  apperr::Result<std::vector<datastore::FileJSON>> UpsertFileInfoOnce(
      const datastore::BatchKey& key, bool is_inc, uint32_t run_id, const std::string& volume_id,
      int64_t chunk, const std::vector<datastore::FileJSON>& files) override;
  apperr::Error InsertFileInfoByVolume(const std::vector<datastore::FileInfoJSON>& files) override;

  // The volumes whose file table was dropped and created again, in order.
  std::vector<std::string> Resets() const;

 private:
  std::vector<std::string> resets_;
};

// The run history's update by scanner run; the other operations are not kept and fail.
class MemRunHistory final : public datastore::RunHistory, public FailureTable {
 public:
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

  // Every update UpdateScannerRunHistory took, in order.
  std::vector<datastore::ScannerRun> Updates() const;

 private:
  std::vector<datastore::ScannerRun> updates_;
};

}  // namespace qeltest
