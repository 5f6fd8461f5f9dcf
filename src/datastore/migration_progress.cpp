// The progress tables of the start-up upgrades: one row per finished step of an upgrade, the
// cursor of each first-layout file table being read, and the events of stored records that the
// broker has not acknowledged yet, so that a start that finds an upgrade unfinished does only
// what is left of it and sends what was not sent.
#include <optional>

#include "datastore/datastore.h"
#include "datastore/pool.h"
#include "internal.h"
#include "wire/format.h"

namespace datastore {

using internal::dbError;

namespace {

struct TableDDL {
  std::string_view name;
  std::string_view mysql;
  std::string_view mssql;
};

constexpr TableDDL kTables[] = {
    {"qel_migration_progress",
     "CREATE TABLE IF NOT EXISTS qel_migration_progress(upgrade VARCHAR(16) NOT NULL, volume "
     "VARCHAR(128) NOT NULL, phase VARCHAR(64) NOT NULL, done BIGINT NOT NULL, PRIMARY KEY "
     "(upgrade, volume, phase))",
     "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='qel_migration_progress' AND xtype='U') "
     "BEGIN CREATE TABLE qel_migration_progress(upgrade NVARCHAR(16) NOT NULL, volume "
     "NVARCHAR(128) NOT NULL, phase NVARCHAR(64) NOT NULL, done BIGINT NOT NULL, PRIMARY KEY "
     "(upgrade, volume, phase)) END"},
    // The inode is kept as the BIGINT with the same 64 bits: SQL Server has no unsigned type.
    {"qel_migration_cursor",
     "CREATE TABLE IF NOT EXISTS qel_migration_cursor(upgrade VARCHAR(16) NOT NULL, volume "
     "VARCHAR(128) NOT NULL, inode BIGINT NOT NULL, filename TEXT NOT NULL, PRIMARY KEY "
     "(upgrade, volume))",
     "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='qel_migration_cursor' AND xtype='U') "
     "BEGIN CREATE TABLE qel_migration_cursor(upgrade NVARCHAR(16) NOT NULL, volume NVARCHAR(128) "
     "NOT NULL, inode BIGINT NOT NULL, filename NVARCHAR(MAX) NOT NULL, PRIMARY KEY (upgrade, "
     "volume)) END"},
    {"qel_migration_events",
     "CREATE TABLE IF NOT EXISTS qel_migration_events(upgrade VARCHAR(16) NOT NULL, seq BIGINT "
     "NOT NULL, volume VARCHAR(128) NOT NULL, eventkey VARCHAR(32) NOT NULL, body LONGBLOB NOT "
     "NULL, PRIMARY KEY (upgrade, seq))",
     "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='qel_migration_events' AND xtype='U') "
     "BEGIN CREATE TABLE qel_migration_events(upgrade NVARCHAR(16) NOT NULL, seq BIGINT NOT NULL, "
     "volume NVARCHAR(128) NOT NULL, eventkey NVARCHAR(32) NOT NULL, body NVARCHAR(MAX) NOT NULL, "
     "PRIMARY KEY (upgrade, seq)) END"},
};

constexpr std::string_view kRecordFailed = "Error while recording the migration progress";

// Runs `work` on one connection inside one transaction and commits it; rolls back when `work`
// fails. The connection is one held from `pool`, or `conn` itself when there is no pool (a
// connection given to UseConn).
template <class Work>
apperr::Error inTransaction(const std::shared_ptr<Pool>& pool, Conn& conn, Work work) {
  if (pool) {
    QEL_TRY_ASSIGN(PooledConn held, pool->Acquire());
    QEL_TRY(held.Begin());
    if (apperr::Error err = work(held, true)) {
      (void)held.Rollback();
      return err;
    }
    return held.Commit();
  }
  const TransactionStatements& tx = TransactionStatementsOf(conn.Dialect());
  QEL_TRY(conn.Exec(tx.Begin).error());
  if (apperr::Error err = work(conn, false)) {
    (void)conn.Exec(tx.Rollback);
    return err;
  }
  return conn.Exec(tx.Commit).error();
}

// Update, else insert: the same statements in both dialects. The upgrades run alone on the
// start-up thread, so nothing writes the row in between.
apperr::Error setStep(Conn& conn, const std::string& upgrade, const MigrationStep& step) {
  QEL_TRY_ASSIGN(
      Conn::ExecResult updated,
      conn.Exec("UPDATE qel_migration_progress SET done=? WHERE upgrade=? AND volume=? AND phase=?",
                MakeArgs(step.Done, upgrade, step.Volume, step.Phase)));
  if (updated.RowsAffected > 0) return nullptr;
  // MySQL counts changed rows only: a row that already holds the value reads as 0 affected.
  QEL_TRY_ASSIGN(
      Row row,
      conn.QueryRow(
          "SELECT COUNT(*) FROM qel_migration_progress WHERE upgrade=? AND volume=? AND phase=?",
          MakeArgs(upgrade, step.Volume, step.Phase)));
  int64_t n = 0;
  QEL_TRY(row.Scan(n));
  if (n > 0) return nullptr;
  return conn
      .Exec("INSERT INTO qel_migration_progress(upgrade,volume,phase,done) VALUES(?,?,?,?)",
            MakeArgs(upgrade, step.Volume, step.Phase, step.Done))
      .error();
}

apperr::Error setCursor(Conn& conn, const std::string& upgrade, const std::string& volume,
                        const LegacyFileCursor& cursor) {
  const auto inode = static_cast<int64_t>(cursor.Inode);
  QEL_TRY(conn.Exec("DELETE FROM qel_migration_cursor WHERE upgrade=? AND volume=?",
                    MakeArgs(upgrade, volume))
              .error());
  return conn
      .Exec("INSERT INTO qel_migration_cursor(upgrade,volume,inode,filename) VALUES(?,?,?,?)",
            MakeArgs(upgrade, volume, inode, cursor.Name))
      .error();
}

}  // namespace

apperr::Error SqlDb::CreateMigrationProgressTable() {
  for (const TableDDL& t : kTables) {
    auto r = db_->Exec(db_type_ == DatastoreMSSQL ? t.mssql : t.mysql);
    if (!r.ok()) {
      return apperr::New(apperr::ErrInitDBFailed,
                         wire::Sprintf("Unable to create table %s, %v\n", t.name, r.error()),
                         r.error());
    }
  }
  return nullptr;
}

apperr::Result<std::vector<MigrationStep>> SqlDb::GetMigrationProgress(const std::string& upgrade) {
  auto rows = db_->Query("SELECT volume,phase,done FROM qel_migration_progress WHERE upgrade=?",
                         MakeArgs(upgrade));
  if (!rows.ok()) return dbError("Error while reading the migration progress", rows.error());
  std::vector<MigrationStep> out;
  while ((*rows)->Next()) {
    MigrationStep s;
    if (auto err = (*rows)->Current().Scan(s.Volume, s.Phase, s.Done)) {
      return dbError("Error while reading the migration progress", err);
    }
    out.push_back(std::move(s));
  }
  if (auto err = (*rows)->Err()) return dbError("Error while reading the migration progress", err);
  return out;
}

apperr::Error SqlDb::SetMigrationProgress(const std::string& upgrade, const MigrationStep& step) {
  if (auto err = setStep(*db_, upgrade, step)) return dbError(std::string(kRecordFailed), err);
  return nullptr;
}

apperr::Error SqlDb::ClearMigrationProgress(const std::string& upgrade) {
  for (std::string_view table :
       {"qel_migration_progress", "qel_migration_cursor", "qel_migration_events"}) {
    auto r = db_->Exec("DELETE FROM " + std::string(table) + " WHERE upgrade=?", MakeArgs(upgrade));
    if (!r.ok()) return dbError("Error while clearing the migration progress", r.error());
  }
  return nullptr;
}

apperr::Result<std::optional<LegacyFileCursor>> SqlDb::GetFileCursor(const std::string& upgrade,
                                                                     const std::string& volume) {
  auto row =
      db_->QueryRow("SELECT inode,filename FROM qel_migration_cursor WHERE upgrade=? AND volume=?",
                    MakeArgs(upgrade, volume));
  if (!row.ok() && row.error() == ErrNoRows) return std::optional<LegacyFileCursor>();
  int64_t inode = 0;
  LegacyFileCursor cursor;
  apperr::Error err = row.ok() ? row->Scan(inode, cursor.Name) : row.error();
  if (err) return dbError("Error while reading the migration progress", err);
  cursor.Inode = static_cast<uint64_t>(inode);
  return std::optional<LegacyFileCursor>(std::move(cursor));
}

apperr::Error SqlDb::RecordStored(const std::string& upgrade, const StoredRecord& record) {
  if (!db_) return apperr::Plain("datastore not initialised");
  apperr::Error err = inTransaction(pool_, *db_, [&](Conn& conn, bool) -> apperr::Error {
    for (const MigrationStep& step : record.Steps) QEL_TRY(setStep(conn, upgrade, step));
    if (record.Cursor) QEL_TRY(setCursor(conn, upgrade, record.Event.Volume, *record.Cursor));
    const PendingEvent& e = record.Event;
    return conn
        .Exec(
            "INSERT INTO qel_migration_events(upgrade,seq,volume,eventkey,body) VALUES(?,?,?,?,?)",
            MakeArgs(upgrade, e.Seq, e.Volume, e.Key, e.Body))
        .error();
  });
  if (err) return dbError(std::string(kRecordFailed), err);
  return nullptr;
}

apperr::Result<std::vector<PendingEvent>> SqlDb::GetPendingEvents(const std::string& upgrade) {
  static constexpr std::string_view kFailed = "Error while reading the unsent migration events";
  auto rows = db_->Query(
      "SELECT seq,volume,eventkey,body FROM qel_migration_events WHERE upgrade=? ORDER BY seq",
      MakeArgs(upgrade));
  if (!rows.ok()) return dbError(std::string(kFailed), rows.error());
  std::vector<PendingEvent> out;
  while ((*rows)->Next()) {
    PendingEvent e;
    if (auto err = (*rows)->Current().Scan(e.Seq, e.Volume, e.Key, e.Body)) {
      return dbError(std::string(kFailed), err);
    }
    out.push_back(std::move(e));
  }
  if (auto err = (*rows)->Err()) return dbError(std::string(kFailed), err);
  return out;
}

apperr::Error SqlDb::DeletePendingEvent(const std::string& upgrade, int64_t seq) {
  auto r = db_->Exec("DELETE FROM qel_migration_events WHERE upgrade=? AND seq=?",
                     MakeArgs(upgrade, seq));
  if (!r.ok()) return dbError(std::string(kRecordFailed), r.error());
  return nullptr;
}

apperr::Error SqlDb::InsertFileInfoPage(const std::vector<FileInfoJSON>& files,
                                        const std::string& upgrade, const MigrationStep& step) {
  if (!files.empty()) QEL_TRY(CheckVolumeID(files.front().VolumeID));
  if (!db_) return apperr::Plain("datastore not initialised");
  // The page's rows and its progress row go together: a page cut short, or a stop before its
  // progress row, leaves nothing, and the next attempt writes the same page again.
  return inTransaction(pool_, *db_, [&](Conn& conn, bool in_tx) -> apperr::Error {
    QEL_TRY(internal::InsertFileInfoRows(conn, files, in_tx));
    if (auto err = setStep(conn, upgrade, step)) return dbError(std::string(kRecordFailed), err);
    return nullptr;
  });
}

}  // namespace datastore
