// The progress table of the start-up upgrades: one row per finished step of an upgrade, so that
// a start that finds an upgrade unfinished does only what is left of it.
#include "datastore/datastore.h"
#include "internal.h"
#include "wire/format.h"

namespace datastore {

using internal::dbError;

namespace {

constexpr std::string_view kProgressMySQL =
    "CREATE TABLE IF NOT EXISTS qel_migration_progress(upgrade VARCHAR(16) NOT NULL, volume "
    "VARCHAR(128) NOT NULL, phase VARCHAR(64) NOT NULL, done BIGINT NOT NULL, PRIMARY KEY "
    "(upgrade, volume, phase))";
constexpr std::string_view kProgressMSSQL =
    "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='qel_migration_progress' AND xtype='U') "
    "BEGIN CREATE TABLE qel_migration_progress(upgrade NVARCHAR(16) NOT NULL, volume "
    "NVARCHAR(128) NOT NULL, phase NVARCHAR(64) NOT NULL, done BIGINT NOT NULL, PRIMARY KEY "
    "(upgrade, volume, phase)) END";

}  // namespace

apperr::Error SqlDb::CreateMigrationProgressTable() {
  auto r = db_->Exec(db_type_ == DatastoreMSSQL ? kProgressMSSQL : kProgressMySQL);
  if (!r.ok()) {
    return apperr::New(
        apperr::ErrInitDBFailed,
        wire::Sprintf("Unable to create table %s, %v\n", "qel_migration_progress", r.error()),
        r.error());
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
  static constexpr std::string_view kFailed = "Error while recording the migration progress";
  // Update, else insert: the same statements in both dialects. The upgrades run alone on the
  // start-up thread, so nothing writes the row in between.
  auto updated =
      db_->Exec("UPDATE qel_migration_progress SET done=? WHERE upgrade=? AND volume=? AND phase=?",
                MakeArgs(step.Done, upgrade, step.Volume, step.Phase));
  if (!updated.ok()) return dbError(std::string(kFailed), updated.error());
  if (updated->RowsAffected > 0) return nullptr;
  // MySQL counts changed rows only: a row that already holds the value reads as 0 affected.
  auto row = db_->QueryRow(
      "SELECT COUNT(*) FROM qel_migration_progress WHERE upgrade=? AND volume=? AND phase=?",
      MakeArgs(upgrade, step.Volume, step.Phase));
  int64_t n = 0;
  apperr::Error err = row.ok() ? row->Scan(n) : row.error();
  if (err) return dbError(std::string(kFailed), err);
  if (n > 0) return nullptr;
  auto inserted =
      db_->Exec("INSERT INTO qel_migration_progress(upgrade,volume,phase,done) VALUES(?,?,?,?)",
                MakeArgs(upgrade, step.Volume, step.Phase, step.Done));
  if (!inserted.ok()) return dbError(std::string(kFailed), inserted.error());
  return nullptr;
}

apperr::Error SqlDb::ClearMigrationProgress(const std::string& upgrade) {
  auto r = db_->Exec("DELETE FROM qel_migration_progress WHERE upgrade=?", MakeArgs(upgrade));
  if (!r.ok()) return dbError("Error while clearing the migration progress", r.error());
  return nullptr;
}

}  // namespace datastore
