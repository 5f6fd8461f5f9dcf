// The per-volume file tables themselves: create (with the SQL Server indexes), drop, drop and
// create again, and the plain bulk insert outside any transaction.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "datastore/datastore.h"
#include "datastore/file_info.h"
#include "datastore/upsert.h"
#include "internal.h"
#include "upsert_internal.h"
#include "wire/format.h"

namespace datastore {
namespace upsert_internal {

// Shared error for a call made while db_ is null, that is, before the connection exists.
apperr::Error notInitialised() {
  return apperr::New(apperr::ErrDBAccessFailed, "Datastore is not initialized");
}

}  // namespace upsert_internal

namespace {

using upsert_internal::kCreate;
using upsert_internal::Log;
using upsert_internal::notInitialised;

// The same message is passed twice: once as the error's text and once wrapped by apperr::Plain as
// its cause.
apperr::Error emptyTableName() {
  static constexpr std::string_view kMsg = "Insufficient information provided. Table Name empty.";
  return apperr::New(apperr::ErrDBAccessFailed, std::string(kMsg),
                     apperr::Plain(std::string(kMsg)));
}

}  // namespace

apperr::Error SqlDb::CreateFileInfoTableByVolumeId(const std::string& table) {
  // The checks run in a fixed order. An empty name gets its own message before CheckTableName
  // runs, and before the db_ check, so it gets that message even when the datastore is not
  // initialised.
  if (table.empty()) return emptyTableName();
  QEL_TRY(CheckTableName(table));
  if (!db_) return notInitialised();
  Conn& conn = *db_;
  const DatastoreType dialect = conn.Dialect();
  // The CREATE text depends on the connection's dialect. If the CREATE fails, the driver error is
  // wrapped with the table name and no indexes are attempted.
  if (auto res = conn.Exec(getCreateFileInfoByVolIdQuery(dialect, table)); !res.ok()) {
    return apperr::New(apperr::ErrDBAccessFailed,
                       "DB Table Creation failed . Unable to create table " + table, res.error());
  }
  Log(kCreate).Infof("Table %v created successfully.", table);
  // Index statements run only on SQL Server. If an index fails, the table already exists and stays
  // without that index; the error is returned.
  if (dialect == DatastoreMSSQL) {
    const std::vector<std::string> indexes = getCreateFileInfoIndexQueries(dialect, table);
    static constexpr std::string_view kFailures[] = {
        "Error while indexing file info table. %v\n",  // name_index
        "Error while creating file info table. %v\n",  // parent_index
    };
    for (size_t i = 0; i < indexes.size(); ++i) {
      if (auto res = conn.Exec(indexes[i]); !res.ok()) {
        return apperr::New(apperr::ErrDBAccessFailed,
                           wire::Sprintf(kFailures[std::min<size_t>(i, 1)], res.error()));
      }
    }
  }
  Log(kCreate).Infof("Created/Updated File info DB tables.");
  return nullptr;
}

apperr::Error SqlDb::DropFileInfoByVolumeId(const std::string& table) {
  if (table.empty()) return emptyTableName();
  QEL_TRY(CheckTableName(table));
  if (!db_) return notInitialised();
  const std::string stmt = getDropFileInfoByVolIdQuery(db_->Dialect(), table);
  Log(kCreate).Debugf("Query to delete table is %s", stmt);
  if (auto res = db_->Exec(stmt); !res.ok()) {
    return apperr::New(apperr::ErrDBAccessFailed,
                       "DB Table deletion failed . Unable to delete table " + table, res.error());
  }
  Log(kCreate).Infof("Table %v deleted successfully.", table);
  return nullptr;
}

apperr::Error SqlDb::DropAndCreateFileInfoV2ByVolumeId(const std::string& volume_id) {
  QEL_TRY(CheckVolumeID(volume_id));
  const std::string table = FileTableName(volume_id);
  // If the drop fails, the create is never attempted. That failure is wrapped, logged under
  // "EXECUTE" and returned. A create failure is returned unwrapped.
  if (auto err = DropFileInfoByVolumeId(table)) {
    const std::string msg =
        wire::Sprintf("Error while trying to delete old data from file info Table %v\n", err);
    auto wrapped = apperr::New(apperr::ErrDBAccessFailed, msg, err);
    Log("EXECUTE", wrapped).Errorf("%s", msg);
    return wrapped;
  }
  if (auto err = CreateFileInfoTableByVolumeId(table)) {
    Log(kCreate, err).Errorf("%s", "Error while creating table for Individual volume " + table);
    return err;
  }
  return nullptr;
}

apperr::Error internal::InsertFileInfoRows(Conn& conn, const std::vector<FileInfoJSON>& files,
                                           bool in_transaction) {
  // An empty list succeeds before any check runs.
  if (files.empty()) return nullptr;
  QEL_TRY(CheckVolumeID(files.front().VolumeID));
  // The table comes from the first entry's VolumeID alone, and every row in `files` is written to
  // it.
  const upsert_internal::FileTableSQL sql(FileTableName(files.front().VolumeID));
  Log("INIT").Debugf("Query for insert is %s", sql.insert_first_row);
  std::vector<Value> values;
  // Values are laid out flat, row after row, ten per file in the order below. That order has to
  // match the placeholders of sql.insert_first_row.
  values.reserve(files.size() * kFileRowValues);
  for (const FileInfoJSON& f : files) {
    values.emplace_back(f.FileID);
    values.emplace_back(f.ParentID);
    values.emplace_back(f.Filename);
    // IsDir is stored as the integer 1 or 0.
    values.emplace_back(int64_t{f.IsDir ? 1 : 0});
    values.emplace_back(f.VolumeID);
    values.emplace_back(uint64_t{f.RunID});
    values.emplace_back(uint64_t{f.ScannerRunId});
    values.emplace_back(f.Action);
    values.emplace_back(uint64_t{f.Size});
    values.emplace_back(f.StatInfo);
    Log(kCreate).Debugf("Added File Info with records %v", f.Filename);
  }
  if (auto err =
          upsert_internal::bulkInsertFileInfo(conn, sql.insert_first_row, values, in_transaction)) {
    static constexpr std::string_view kMsg = "Bulk Insert into file info table failed";
    Log(kCreate, err).Errorf("%s", kMsg);
    return apperr::New(apperr::ErrDBAccessFailed, std::string(kMsg), err);
  }
  return nullptr;
}

apperr::Error SqlDb::InsertFileInfoByVolume(const std::vector<FileInfoJSON>& files) {
  if (files.empty()) return nullptr;
  QEL_TRY(CheckVolumeID(files.front().VolumeID));
  if (!db_) return notInitialised();
  // Always outside a transaction: in_transaction is false.
  return internal::InsertFileInfoRows(*db_, files, false);
}

}  // namespace datastore
