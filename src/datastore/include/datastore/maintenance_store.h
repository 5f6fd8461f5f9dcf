// What the start-up migrations need: readers of the two earlier layouts (sp1: volumesummary,
// statussummary and v1vol_ file tables; sp2: one fileinfo table) and table maintenance. `SqlDb`
// implements it; the migrations depend on this and are tested with a small double.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "apperr/error.h"
#include "apperr/result.h"
#include "datastore/file_info.h"
#include "datastore/records.h"

namespace datastore {

// One step of an upgrade's progress: `Done` is the step's own count or cursor (1 for a step that
// is simply done).
struct MigrationStep {
  std::string Volume;  // "" for a step of the whole upgrade
  std::string Phase;
  int64_t Done = 0;
  bool operator==(const MigrationStep&) const = default;
};

// Implementations are safe to call from any thread; every call blocks on the database.
class MaintenanceStore {
 public:
  virtual ~MaintenanceStore() = default;

  // Each reader returns the rows read so far in `*partial` with an error
  // that ended the result early.
  virtual apperr::Result<std::vector<VolMetadataJSON>> GetVolSummaryV1(
      std::vector<VolMetadataJSON>* partial) = 0;
  virtual apperr::Result<std::vector<VolumeScanStatus>> GetVolScanSummaryV1(
      std::vector<VolumeScanStatus>* partial) = 0;
  // One page of a v1vol_ table after `last_inode`, and the highest inode in it.
  virtual apperr::Error GetFileInfoV1(const std::string& table, uint64_t last_inode,
                                      FilesBulkDataJSON& page, uint64_t& highest_inode) = 0;
  // Page `page_no` of one volume's rows of the sp2 fileinfo table.
  virtual apperr::Error GetFileInfoV2(const std::string& volume_id, int64_t page_no,
                                      std::vector<FileInfoJSON>& out) = 0;

  virtual apperr::Result<bool> TableExists(const std::string& table) = 0;
  virtual apperr::Error DropTable(const std::string& table) = 0;
  virtual apperr::Error TruncateTable(const std::string& table) = 0;
  virtual apperr::Error RenameV1Table(const std::string& old_name, const std::string& new_name) = 0;

  // The progress of the upgrades, kept in the table "qel_migration_progress" so that an upgrade
  // left unfinished by one start is resumed, not repeated, by the next. Every value is bound.
  // Creates the table when it is missing.
  virtual apperr::Error CreateMigrationProgressTable() = 0;
  // Every step recorded for `upgrade`.
  virtual apperr::Result<std::vector<MigrationStep>> GetMigrationProgress(
      const std::string& upgrade) = 0;
  // Records (or overwrites) one step.
  virtual apperr::Error SetMigrationProgress(const std::string& upgrade,
                                             const MigrationStep& step) = 0;
  // Forgets every step of `upgrade`: it is finished.
  virtual apperr::Error ClearMigrationProgress(const std::string& upgrade) = 0;
};

}  // namespace datastore
