// Readers of the two earlier layouts (sp1: volumesummary, statussummary and
// v1vol_ file tables; sp2: one fileinfo table) and table maintenance, used
// by the start-up migrations.
#include "applog/log.h"
#include "datastore/datastore.h"
#include "datastore/file_info.h"
#include "internal.h"
#include "wire/format.h"

namespace datastore {

using internal::dbError;

namespace {

constexpr int64_t kLegacyPageSize = 1000;

// Reads every row of `rows` with `scan_row` (which returns the row's error);
// a row that cannot be read is logged with `row_msg` and left out. Returns
// the error that ended the result early, logged as `end_msg`.
template <class T, class ScanRow>
apperr::Error readAll(Rows& rows, std::vector<T>& out, std::string_view row_msg,
                      std::string_view end_msg, ScanRow scan_row) {
  while (rows.Next()) {
    T item{};
    if (auto err = scan_row(rows.Current(), item)) {
      dbError(std::string(row_msg), err);
      continue;
    }
    out.push_back(std::move(item));
  }
  if (auto err = rows.Err()) return dbError(std::string(end_msg), err);
  return nullptr;
}

}  // namespace

apperr::Result<std::vector<VolMetadataJSON>> SqlDb::GetVolSummaryV1() {
  auto rows = db_->Query(
      "SELECT "
      "volumename,servername,volumeid,poolname,files,size,notinusesize,usedsize,lastscannedtime "
      "FROM volumesummary ORDER BY lastscannedtime ASC",
      Args{});
  if (!rows.ok()) {
    return dbError("Getting existing volume run summary from sp1 DB failed", rows.error());
  }
  std::vector<VolMetadataJSON> out;
  auto err =
      readAll(**rows, out, "Error scanning volumesummary rows in sp1 DB",
              "Error consuming volumesummary from sp1 DB", [](const Row& r, VolMetadataJSON& v) {
                return r.Scan(v.VolumeName, v.ServerName, v.VolumeID, v.PoolName, v.FilesCount,
                              v.Size, v.NotInUseSize, v.UsedSize, v.LastScannedTime);
              });
  if (err) return err;
  return out;
}

apperr::Result<std::vector<VolumeScanStatus>> SqlDb::GetVolScanSummaryV1() {
  auto rows = db_->Query(
      "SELECT agentname,volumeid,volumename,lastscannedtime,starttime,endtime,status,description "
      "FROM statussummary",
      Args{});
  if (!rows.ok()) {
    return dbError("Getting existing status summary from sp1 DB failed", rows.error());
  }
  std::vector<VolumeScanStatus> out;
  auto err =
      readAll(**rows, out, "Error scanning statussummary rows in sp1 DB",
              "Error consuming statussummary from sp1 DB", [](const Row& r, VolumeScanStatus& s) {
                return r.Scan(s.AgentName, s.VolumeID, s.VolumeName, s.LastScannedTime, s.StartTime,
                              s.EndTime, s.Status, s.Description);
              });
  if (err) return err;
  return out;
}

apperr::Result<LegacyFilePage> SqlDb::GetFileInfoV1(const std::string& table,
                                                    const LegacyFileCursor& after) {
  QEL_TRY(CheckTableName(table));
  // Keyset paging on (inode, filename): an inode alone is not unique, since hard links share it,
  // and a page ending inside such a group would lose the rest of it. A cursor without a name
  // reads from after its inode: the start of a table is inode 0, which no file has. Names are
  // ordered and compared by their bytes: under the table's collation two links whose names
  // differ only in letter case (or trailing spaces) are equal, and the one after a page boundary
  // would never come after the cursor.
  const bool first = after.Name.empty();
  const bool mssql = db_type_ == DatastoreMSSQL;
  const std::string name =
      mssql ? "filename COLLATE Latin1_General_BIN2" : "CAST(filename AS BINARY)";
  const std::string where =
      first ? " WHERE inode > ?" : " WHERE inode > ? OR (inode = ? AND " + name + " > ?)";
  Args args;
  if (!first) args = MakeArgs(after.Inode, after.Inode, after.Name);
  std::string query;
  if (mssql) {
    query = "SELECT TOP(?) filename,accesstime,modifiedtime,size,filetype,isdirectory,inode FROM " +
            table + where + " ORDER BY inode ASC, " + name + " ASC";
    args.insert(args.begin(), ToValue(kLegacyPageSize));
    if (first) args.push_back(ToValue(after.Inode));
  } else {
    query = "SELECT filename,accesstime,modifiedtime,size,filetype,isdirectory,inode FROM " +
            table + where + " ORDER BY inode ASC, " + name + " ASC LIMIT ?";
    if (first) args.push_back(ToValue(after.Inode));
    args.push_back(ToValue(kLegacyPageSize));
  }
  auto rows = db_->Query(query, args);
  if (!rows.ok()) return dbError("Getting existing file info from sp1 DB failed", rows.error());
  LegacyFilePage page;
  // The cursor follows every row read, also one left out because it could not be converted, so
  // that such a row cannot hold the paging in place.
  LegacyFileCursor last;
  QEL_TRY(readAll(**rows, page.Batch.Files, "Error scanning fileinfo rows in sp1 DB",
                  "Error consuming fileinfo from sp1 DB", [&](const Row& r, FileJSON& f) {
                    if (r.Size() == 7) {
                      (void)ConvertValue(r[0], last.Name);
                      (void)ConvertValue(r[6], last.Inode);
                    }
                    int64_t is_dir = 0;
                    if (auto e = r.Scan(f.Name, f.AccessTime, f.ModifiedTime, f.Size, f.Type,
                                        is_dir, f.Inode)) {
                      return e;
                    }
                    f.IsDir = is_dir != 0;
                    return apperr::Error();
                  }));
  if (!page.Batch.Files.empty()) page.Last = std::move(last);
  return page;
}

apperr::Result<bool> SqlDb::FileStored(const std::string& volume_id, const std::string& file_id) {
  QEL_TRY(CheckVolumeID(volume_id));
  auto row = db_->QueryRow("SELECT COUNT(*) FROM " + FileTableName(volume_id) + " WHERE fileid=?",
                           MakeArgs(file_id));
  int64_t n = 0;
  apperr::Error err = row.ok() ? row->Scan(n) : row.error();
  if (err) return dbError("Error while looking for file " + file_id + " of " + volume_id, err);
  return n > 0;
}

apperr::Result<std::vector<FileInfoJSON>> SqlDb::GetFileInfoV2(const std::string& volume_id,
                                                               int64_t page_no) {
  const int64_t offset = page_no * kLegacyPageSize;
  std::string query;
  if (db_type_ == DatastoreMSSQL) {
    query =
        "SELECT * FROM fileinfo WHERE volumeid=? ORDER BY fileid OFFSET ? ROWS FETCH NEXT ? ROWS "
        "ONLY";
  } else {
    query = "SELECT * FROM fileinfo WHERE volumeid=? ORDER BY fileid LIMIT ?, ?";
  }
  auto rows = db_->Query(query, MakeArgs(volume_id, offset, kLegacyPageSize));
  if (!rows.ok()) return dbError("Getting existing file info from sp2 db failed", rows.error());
  std::vector<FileInfoJSON> out;
  QEL_TRY(readAll(**rows, out, "Error scanning fileinfo rows in sp2 DB",
                  "Error consuming fileinfo from sp2 DB", [](const Row& r, FileInfoJSON& f) {
                    std::optional<std::string> action, stat;
                    auto err = r.Scan(f.FileID, f.ParentID, f.Filename, f.IsDir, f.VolumeID,
                                      f.RunID, f.ScannerRunId, action, f.Size, stat);
                    if (err) return err;
                    f.Action = action.value_or("");
                    f.StatInfo = stat.value_or("");
                    applog::LogFields{"COLLECTOR", "INIT"}.Debugf("Getting file inf %v", f);
                    return apperr::Error();
                  }));
  return out;
}

apperr::Result<bool> SqlDb::TableExists(const std::string& table) {
  QEL_TRY(CheckTableName(table));
  apperr::Result<Row> row = ErrNoRows;
  if (db_type_ == DatastoreMSSQL) {
    row = db_->QueryRow(
        "IF EXISTS (SELECT * FROM sysobjects WHERE name=? AND xtype='U') SELECT 1 ELSE SELECT 0;",
        MakeArgs(table));
  } else {
    // Only the service's own database counts: a table of that name in
    // another database of the server is not ours to migrate.
    row = db_->QueryRow(
        "SELECT EXISTS (SELECT * FROM information_schema.tables WHERE table_name=? AND "
        "table_schema=DATABASE())",
        MakeArgs(table));
  }
  int64_t n = 0;
  apperr::Error err = row.ok() ? row->Scan(n) : row.error();
  if (err) {
    return dbError(wire::Sprintf("Error while trying to find if %s table exists", table), err);
  }
  return n != 0;
}

apperr::Error SqlDb::DropTable(const std::string& table) {
  QEL_TRY(CheckTableName(table));
  std::string query = db_type_ == DatastoreMSSQL
                          ? "IF EXISTS(SELECT * FROM sysobjects WHERE name='" + table +
                                "' AND xtype='U') BEGIN DROP TABLE " + table + " END"
                          : "DROP TABLE IF EXISTS " + table;
  auto r = db_->Exec(query);
  if (!r.ok()) {
    return apperr::New(apperr::ErrInitDBFailed,
                       wire::Sprintf("Unable to drop table %s, %v\n", table, r.error()), r.error());
  }
  return nullptr;
}

apperr::Error SqlDb::TruncateTable(const std::string& table) {
  QEL_TRY(CheckTableName(table));
  auto r = db_->Exec("DELETE FROM " + table);
  apperr::Error err;
  if (!r.ok()) {
    err = apperr::New(apperr::ErrInitDBFailed,
                      wire::Sprintf("Unable to truncate table %s, %v\n", table, r.error()));
  }
  applog::LogFields{"POLICY", "INIT", err}.Debugf("Successfuy Truncated Tabe %s ", table);
  return err;
}

apperr::Error SqlDb::RenameV1Table(const std::string& old_name, const std::string& new_name) {
  QEL_TRY(CheckTableName(old_name));
  QEL_TRY(CheckTableName(new_name));
  std::string query = db_type_ == DatastoreMSSQL ? "EXEC sp_rename " + old_name + ", " + new_name
                                                 : "RENAME TABLE " + old_name + " TO " + new_name;
  auto r = db_->Exec(query);
  if (!r.ok()) {
    return apperr::New(apperr::ErrInitDBFailed,
                       wire::Sprintf("Unable to rename table %s, %v\n", old_name, r.error()));
  }
  return nullptr;
}

}  // namespace datastore
