/*
 * In-memory doubles for the volume summary, file table and run history stores, each keeping rows
 * in vectors and maps under mu_. Every kept operation first consults the failure table under its
 * own name and returns a registered error before changing anything. MemVolumes numbers summary
 * rows from one counter, so vector order is also run identifier order, and several lookups depend
 * on that. Operations a double does not keep return a fixed error naming the operation, and
 * accessors such as Summaries, StatusRows, Resets and Updates return copies for tests to inspect.
 */
#include "qeltest/mem_volumes.h"

#include <algorithm>
#include <set>

#include "datastore/conn.h"

namespace qeltest {

using datastore::TierIDT;
using datastore::VolMetadataJSON;
using datastore::VolumeScanStatus;

namespace {

// Returned by the unkept operations; it names the operation so a failing test shows which call was
// reached.
apperr::Error notKept(const std::string& operation) {
  return apperr::Plain("the in-memory double does not keep " + operation);
}

}  // namespace

void FailureTable::FailOn(const std::string& operation, apperr::Error err) {
  std::lock_guard lock(mu_);
  // A later registration for the same name replaces the earlier one.
  failures_[operation] = std::move(err);
}

apperr::Error FailureTable::failure(const std::string& operation) const {
  // Takes no lock of its own; each caller in this file holds mu_ while calling it. A name with no
  // entry yields a null error, which QEL_TRY passes over.
  auto it = failures_.find(operation);
  return it == failures_.end() ? nullptr : it->second;
}

// ---- MemVolumes ----

uint32_t MemVolumes::addSummary(TierIDT resid, const VolMetadataJSON& vol) {
  // Caller must hold mu_. The post-increment hands out the current value, so consecutive rows get
  // consecutive ids and summaries_ stays sorted by RunID.
  const uint32_t id = next_run_id_++;
  summaries_.push_back(SummaryRow{.RunID = id, .ResID = resid, .Vol = vol});
  return id;
}

apperr::Result<uint32_t> MemVolumes::AddToVolumeSummary(TierIDT resid, const VolMetadataJSON& vol) {
  std::lock_guard lock(mu_);
  QEL_TRY(failure("AddToVolumeSummary"));
  return addSummary(resid, vol);
}

apperr::Result<uint32_t> MemVolumes::UpdateVolSummaryV1(TierIDT resid, const VolMetadataJSON& vol) {
  std::lock_guard lock(mu_);
  QEL_TRY(failure("UpdateVolSummaryV1"));
  // Appends a new row just as AddToVolumeSummary does; no earlier row is changed.
  return addSummary(resid, vol);
}

apperr::Result<std::pair<uint32_t, std::string>> MemVolumes::UpdateVolSummaryAndGetLastScanStatus(
    TierIDT resid, const VolMetadataJSON& vol) {
  std::lock_guard lock(mu_);
  QEL_TRY(failure("UpdateVolSummaryAndGetLastScanStatus"));
  // Highest run id among this volume's rows, found before the new row is added; stays 0 when the
  // volume has none.
  uint32_t last_run = 0;
  for (const SummaryRow& row : summaries_) {
    if (row.Vol.VolumeID == vol.VolumeID) last_run = std::max(last_run, row.RunID);
  }
  // Default when no status row matches; where several match, the last one in status_ wins. Runs 3
  // and 5 with a status row for run 5 saying failed give failed, paired with the new row's id.
  std::string status = "completed";
  for (const StatusRow& row : status_) {
    if (row.Status.VolumeID == vol.VolumeID && row.Status.RunID == last_run) {
      status = row.Status.Status;
    }
  }
  return std::pair<uint32_t, std::string>{addSummary(resid, vol), status};
}

apperr::Result<std::pair<std::string, std::string>> MemVolumes::GetEpoch(
    const std::string& volume_id) {
  std::lock_guard lock(mu_);
  QEL_TRY(failure("GetEpoch"));
  auto it = epochs_.find(volume_id);
  // An unknown volume yields a pair of empty strings rather than an error; the Epoch accessor
  // tells the two apart.
  if (it == epochs_.end()) return std::pair<std::string, std::string>{};
  return it->second;
}

apperr::Error MemVolumes::UpdateEpochInfo(const std::string& active, const std::string& inactive,
                                          const std::string& volume_id) {
  std::lock_guard lock(mu_);
  QEL_TRY(failure("UpdateEpochInfo"));
  // Overwrites any previous pair for the volume.
  epochs_[volume_id] = {active, inactive};
  return nullptr;
}

apperr::Error MemVolumes::DeleteEpochByVolume(const std::string& volume_id) {
  std::lock_guard lock(mu_);
  QEL_TRY(failure("DeleteEpochByVolume"));
  // Erasing an absent volume is no failure.
  epochs_.erase(volume_id);
  return nullptr;
}

apperr::Error MemVolumes::AddVolumeScanSummary(TierIDT resid, const VolumeScanStatus& status) {
  std::lock_guard lock(mu_);
  QEL_TRY(failure("AddVolumeScanSummary"));
  // Appended without a duplicate check, so one volume and run may have several rows.
  status_.push_back(StatusRow{.ResID = resid, .Status = status});
  return nullptr;
}

apperr::Error MemVolumes::UpdateVolumeScanSummary(const VolumeScanStatus& status) {
  std::lock_guard lock(mu_);
  QEL_TRY(failure("UpdateVolumeScanSummary"));
  // A report for a row that does not exist changes nothing and is no failure.
  for (StatusRow& row : status_) {
    // Every matching row is updated, and only Status, Description and EndTime; its other fields
    // stay as first added.
    if (row.Status.VolumeID == status.VolumeID && row.Status.RunID == status.RunID) {
      row.Status.Status = status.Status;
      row.Status.Description = status.Description;
      row.Status.EndTime = status.EndTime;
    }
  }
  return nullptr;
}

apperr::Result<std::pair<uint32_t, uint32_t>> MemVolumes::GetRunIDsFromLastScanTime(
    const std::string& volume_id, int64_t last_scanned_time) {
  std::lock_guard lock(mu_);
  QEL_TRY(failure("GetRunIDsFromLastScanTime"));
  // The last match in vector order is the one with the highest RunID.
  const SummaryRow* newest = nullptr;
  for (const SummaryRow& row : summaries_) {
    if (row.Vol.VolumeID == volume_id && row.Vol.LastScannedTime == last_scanned_time) {
      newest = &row;  // rows are kept in run identifier order
    }
  }
  // No row for that volume and scan time gives ErrNoRows.
  if (!newest) return datastore::ErrNoRows;
  return std::pair<uint32_t, uint32_t>{newest->RunID, newest->Vol.ScannerRunId};
}

apperr::Result<std::pair<uint32_t, uint32_t>> MemVolumes::GetRunIDsFromVolID(
    const std::string& volume_id) {
  std::lock_guard lock(mu_);
  QEL_TRY(failure("GetRunIDsFromVolID"));
  const SummaryRow* newest = nullptr;
  for (const SummaryRow& row : summaries_) {
    // Keeps the row with the highest ScannerRunId; with >= a tie goes to the later row, so scanner
    // ids 4, 6, 6 pick the third row.
    if (row.Vol.VolumeID == volume_id &&
        (!newest || row.Vol.ScannerRunId >= newest->Vol.ScannerRunId)) {
      newest = &row;
    }
  }
  if (!newest) return datastore::ErrNoRows;
  return std::pair<uint32_t, uint32_t>{newest->RunID, newest->Vol.ScannerRunId};
}

apperr::Result<uint32_t> MemVolumes::GetCurrentScanID(TierIDT resid, int64_t last_scanned_time) {
  std::lock_guard lock(mu_);
  QEL_TRY(failure("GetCurrentScanID"));
  // Searched newest first, so the most recent row for this residency and scan time decides.
  for (auto it = summaries_.rbegin(); it != summaries_.rend(); ++it) {
    if (it->ResID == resid && it->Vol.LastScannedTime == last_scanned_time) {
      return it->Vol.ScannerRunId;
    }
  }
  // No match opens a new scanner run: the post-increment hands out the counter and advances it, so
  // repeated unmatched calls get distinct ids.
  return next_scanner_run_++;
}

apperr::Result<std::vector<std::string>> MemVolumes::GetAllVolumes() {
  std::lock_guard lock(mu_);
  QEL_TRY(failure("GetAllVolumes"));
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const SummaryRow& row : summaries_) {
    // insert reports true only the first time a volume is seen, so each volume appears once, in
    // the order of its first row.
    if (seen.insert(row.Vol.VolumeID).second) out.push_back(row.Vol.VolumeID);
  }
  return out;
}

void MemVolumes::PutEpoch(const std::string& volume_id, const std::string& active,
                          const std::string& inactive) {
  std::lock_guard lock(mu_);
  // Sets an epoch without going through the failure table, for test setup.
  epochs_[volume_id] = {active, inactive};
}

std::optional<std::pair<std::string, std::string>> MemVolumes::Epoch(
    const std::string& volume_id) const {
  std::lock_guard lock(mu_);
  auto it = epochs_.find(volume_id);
  // Unlike GetEpoch, an unknown volume is distinguishable here.
  if (it == epochs_.end()) return std::nullopt;
  return it->second;
}

std::vector<MemVolumes::SummaryRow> MemVolumes::Summaries() const {
  std::lock_guard lock(mu_);
  return summaries_;
}

std::vector<MemVolumes::StatusRow> MemVolumes::StatusRows() const {
  std::lock_guard lock(mu_);
  return status_;
}

int MemVolumes::RunsOpened() const {
  std::lock_guard lock(mu_);
  // One less than the next id GetCurrentScanID would hand out.
  return static_cast<int>(next_scanner_run_ - 1);
}

// ---- MemFileTables ----

apperr::Error MemFileTables::CreateFileInfoTableByVolumeId(const std::string&) {
  // The file-table double keeps only resets; the other operations fail with notKept.
  return notKept("CreateFileInfoTableByVolumeId");
}

apperr::Error MemFileTables::DropFileInfoByVolumeId(const std::string&) {
  return notKept("DropFileInfoByVolumeId");
}

apperr::Error MemFileTables::DropAndCreateFileInfoV2ByVolumeId(const std::string& volume_id) {
  std::lock_guard lock(mu_);
  QEL_TRY(failure("DropAndCreateFileInfoV2ByVolumeId"));
  // Recorded in call order, repeats included; no table contents are kept.
  resets_.push_back(volume_id);
  return nullptr;
}

apperr::Result<std::vector<datastore::FileJSON>> MemFileTables::UpsertFileInfo(
    bool, uint32_t, const std::string&, int64_t, const std::vector<datastore::FileJSON>&) {
  return notKept("UpsertFileInfo");
}

apperr::Result<std::vector<datastore::FileJSON>> MemFileTables::UpsertFileInfoOnce(
    const datastore::BatchKey&, bool, uint32_t, const std::string&, int64_t,
    const std::vector<datastore::FileJSON>&) {
  return notKept("UpsertFileInfoOnce");
}

apperr::Error MemFileTables::InsertFileInfoByVolume(const std::vector<datastore::FileInfoJSON>&) {
  return notKept("InsertFileInfoByVolume");
}

std::vector<std::string> MemFileTables::Resets() const {
  std::lock_guard lock(mu_);
  return resets_;
}

// ---- MemRunHistory ----

apperr::Result<uint32_t> MemRunHistory::AddToRunHistory(TierIDT, const std::string&) {
  // Of the run-history operations, only UpdateScannerRunHistory is kept.
  return notKept("AddToRunHistory");
}

apperr::Result<std::optional<uint32_t>> MemRunHistory::AddToRunHistoryUnlessRunning(
    TierIDT, const std::string&) {
  return notKept("AddToRunHistoryUnlessRunning");
}

apperr::Error MemRunHistory::UpdateScannerRunHistoryWithRunType(uint32_t, bool) {
  return notKept("UpdateScannerRunHistoryWithRunType");
}

apperr::Error MemRunHistory::UpdateScannerRunHistory(const datastore::ScannerRun& run) {
  std::lock_guard lock(mu_);
  QEL_TRY(failure("UpdateScannerRunHistory"));
  // Each update is stored whole, in call order; nothing is merged.
  updates_.push_back(run);
  return nullptr;
}

apperr::Error MemRunHistory::UpdateScannerRunHistoryWithParams(const datastore::RunUpdateParams&) {
  return notKept("UpdateScannerRunHistoryWithParams");
}

apperr::Result<datastore::ScannerRunStatusResp> MemRunHistory::GetScannerStatusByRunID(uint32_t) {
  return notKept("GetScannerStatusByRunID");
}

apperr::Result<uint32_t> MemRunHistory::GetScanStatusOnAgent(TierIDT, const std::string&) {
  return notKept("GetScanStatusOnAgent");
}

apperr::Result<std::vector<datastore::ScannerRunStatusResp>>
MemRunHistory::GetScanStatusForAllAgents() {
  return notKept("GetScanStatusForAllAgents");
}

apperr::Result<std::vector<datastore::ScannerJobStatusReq>>
MemRunHistory::GetScannerRunDetailsWithStatus(const std::string&) {
  return notKept("GetScannerRunDetailsWithStatus");
}

std::vector<datastore::ScannerRun> MemRunHistory::Updates() const {
  std::lock_guard lock(mu_);
  return updates_;
}

}  // namespace qeltest
