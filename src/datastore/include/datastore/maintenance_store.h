// What the start-up migrations need: readers of the two earlier layouts (sp1: volumesummary,
// statussummary and v1vol_ file tables; sp2: one fileinfo table) and table maintenance. `SqlDb`
// implements it; the migrations depend on this and are tested with a small double.
#pragma once

#include <cstdint>
#include <optional>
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

// Where a first-layout file table is read from next: after the row with this inode and this file
// name. Rows are read in inode order, then name order, so hard links (rows sharing an inode) are
// never split from one another by a page boundary. The start of a table is inode 0 with no name.
struct LegacyFileCursor {
  uint64_t Inode = 0;
  std::string Name;
  bool operator==(const LegacyFileCursor&) const = default;
};

// One page of a first-layout file table: the rows as file records, and the cursor after its last
// row (the start of a table when the page is empty).
struct LegacyFilePage {
  FilesBulkDataJSON Batch;
  LegacyFileCursor Last;
};

// The event of a converted record that the broker has not acknowledged yet. `Seq` orders an
// upgrade's events as they were meant to be sent.
struct PendingEvent {
  int64_t Seq = 0;
  std::string Volume;
  std::string Key;
  std::string Body;
  bool operator==(const PendingEvent&) const = default;
};

// What storing one converted record leaves behind, written together: the progress steps that
// say it is stored (or, for a page of files, the volume's new file cursor), and its event, kept
// until the broker acknowledges it.
struct StoredRecord {
  std::vector<MigrationStep> Steps;
  std::optional<LegacyFileCursor> Cursor;  // of the event's volume
  PendingEvent Event;
};

// Implementations are safe to call from any thread; every call blocks on the database.
class MaintenanceStore {
 public:
  virtual ~MaintenanceStore() = default;

  // Every row of the table; an error that ends the result early fails the whole read.
  virtual apperr::Result<std::vector<VolMetadataJSON>> GetVolSummaryV1() = 0;
  virtual apperr::Result<std::vector<VolumeScanStatus>> GetVolScanSummaryV1() = 0;
  // The page of a v1vol_ table that follows `after`: at most 1000 rows.
  virtual apperr::Result<LegacyFilePage> GetFileInfoV1(const std::string& table,
                                                       const LegacyFileCursor& after) = 0;
  // Page `page_no` of one volume's rows of the sp2 fileinfo table.
  virtual apperr::Result<std::vector<FileInfoJSON>> GetFileInfoV2(const std::string& volume_id,
                                                                  int64_t page_no) = 0;

  virtual apperr::Result<bool> TableExists(const std::string& table) = 0;
  virtual apperr::Error DropTable(const std::string& table) = 0;
  virtual apperr::Error TruncateTable(const std::string& table) = 0;
  virtual apperr::Error RenameV1Table(const std::string& old_name, const std::string& new_name) = 0;

  // The progress of the upgrades, kept in the tables "qel_migration_progress" (finished steps),
  // "qel_migration_cursor" (where each first-layout file table is read from next) and
  // "qel_migration_events" (events of stored records not yet acknowledged), so that an upgrade
  // left unfinished by one start is resumed, not repeated, by the next. Every value is bound.
  // Creates the tables that are missing.
  virtual apperr::Error CreateMigrationProgressTable() = 0;
  // Every step recorded for `upgrade`.
  virtual apperr::Result<std::vector<MigrationStep>> GetMigrationProgress(
      const std::string& upgrade) = 0;
  // Records (or overwrites) one step.
  virtual apperr::Error SetMigrationProgress(const std::string& upgrade,
                                             const MigrationStep& step) = 0;
  // Forgets every step, cursor and event of `upgrade`: it is finished.
  virtual apperr::Error ClearMigrationProgress(const std::string& upgrade) = 0;

  // Where the volume's first-layout file table is read from next; none before its first page.
  virtual apperr::Result<std::optional<LegacyFileCursor>> GetFileCursor(
      const std::string& upgrade, const std::string& volume) = 0;
  // Records one stored record, all of it or nothing (one transaction).
  virtual apperr::Error RecordStored(const std::string& upgrade, const StoredRecord& record) = 0;
  // Whether the volume's current file table holds the row `file_id`.
  virtual apperr::Result<bool> FileStored(const std::string& volume_id,
                                          const std::string& file_id) = 0;
  // The events of `upgrade` not yet acknowledged, in `Seq` order.
  virtual apperr::Result<std::vector<PendingEvent>> GetPendingEvents(
      const std::string& upgrade) = 0;
  // The broker acknowledged the event.
  virtual apperr::Error DeletePendingEvent(const std::string& upgrade, int64_t seq) = 0;
  // Writes one page of "fileinfo" rows into their volume's file table (as
  // InsertFileInfoByVolume) together with `step`: both or neither (one transaction).
  virtual apperr::Error InsertFileInfoPage(const std::vector<FileInfoJSON>& files,
                                           const std::string& upgrade,
                                           const MigrationStep& step) = 0;
};

}  // namespace datastore
