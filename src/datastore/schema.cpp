/*
 * Builds the SQL text that creates and drops the database, the shared tables, the run_latest view
 * and the per-volume file tables, each in a MySQL and a SQL Server form, and checks the names that
 * get spliced into that text. Fixed statements are stored constants chosen by dialect. Statements
 * that name a database or table go through fill, which puts the name in place of each %s without
 * quoting it. FileTableName derives a volume's table name, and the Check functions limit names to
 * ASCII letters, digits and a few separators. The table statements carry an existence test (IF NOT
 * EXISTS, or a sysobjects test on SQL Server), so running them again changes nothing.
 */
#include "datastore/schema.h"

#include "apperr/error.h"

namespace datastore {
namespace {

// The shared objects, as the two dialects create them.
constexpr std::string_view kAgentsMySQL =
    "CREATE TABLE IF NOT EXISTS scanner_agents(resid INT UNSIGNED NOT NULL AUTO_INCREMENT,name "
    "VARCHAR(128) NOT NULL, host VARCHAR(512) NOT NULL, port VARCHAR(5) NOT NULL, isserver "
    "TINYINT, iscluster TINYINT, fdn VARCHAR(512) NOT NULL,isincremental TINYINT DEFAULT 0, "
    "schedule VARCHAR(256) NOT NULL, nextrun DATETIME, nextstoprun DATETIME, PRIMARY KEY (resid), "
    "CONSTRAINT uc_sched UNIQUE (name))";
// SQL Server takes no CREATE TABLE IF NOT EXISTS, so the statement tests sysobjects for a user
// table ('U') of that name first. IDENTITY(1,1) and NVARCHAR take the place of MySQL's
// AUTO_INCREMENT and VARCHAR.
constexpr std::string_view kAgentsMSSQL =
    "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='scanner_agents' AND xtype='U') BEGIN "
    "CREATE TABLE scanner_agents(resid INT NOT NULL IDENTITY(1,1),name NVARCHAR(128) NOT NULL, "
    "port NVARCHAR(5) NOT NULL, host NVARCHAR(512) NOT NULL, isserver TINYINT, iscluster TINYINT, "
    "fdn NVARCHAR(512) NOT NULL, isincremental TINYINT DEFAULT 0, schedule NVARCHAR(256) NOT NULL, "
    "nextrun DATETIME, nextstoprun DATETIME, PRIMARY KEY (resid), CONSTRAINT uc_sched UNIQUE "
    "(name)) END";
// runhistory references scanner_agents, and volumeinfo and volumescansummary reference both of
// them, so the tables have to be created in that order.
constexpr std::string_view kRunHistoryMySQL =
    "CREATE TABLE IF NOT EXISTS runhistory(scannerrunid INT UNSIGNED NOT NULL AUTO_INCREMENT, "
    "incrementalscan TINYINT, resid INT UNSIGNED NOT NULL,starttime  BIGINT NOT NULL, endtime  "
    "BIGINT NOT NULL, lastupdatedtime BIGINT NOT NULL, status VARCHAR(255) NOT NULL,description "
    "VARCHAR(255), runsource VARCHAR(10) NOT NULL,stopsource VARCHAR(10) NOT NULL,PRIMARY KEY "
    "(scannerrunid), FOREIGN KEY (resid) REFERENCES scanner_agents(resid))";
constexpr std::string_view kRunHistoryMSSQL =
    "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='runhistory' AND xtype='U') BEGIN CREATE "
    "TABLE runhistory(scannerrunid INT NOT NULL IDENTITY(1,1), incrementalscan TINYINT, resid INT "
    "NOT NULL, starttime  BIGINT NOT NULL, endtime  BIGINT NOT NULL, lastupdatedtime BIGINT NOT "
    "NULL, status NVARCHAR(255) NOT NULL, description NVARCHAR(255), runsource NVARCHAR(10) NOT "
    "NULL,stopsource NVARCHAR(10) NOT NULL,PRIMARY KEY (scannerrunid), FOREIGN KEY (resid) "
    "REFERENCES scanner_agents(resid)) END";
// Keeps, for each resid, the runhistory row with the highest scannerrunid. OR REPLACE lets the
// statement run again over an existing view.
constexpr std::string_view kRunLatestMySQL =
    "CREATE OR REPLACE VIEW run_latest AS SELECT * FROM runhistory where scannerrunid in (SELECT "
    "MAX(scannerrunid) from runhistory GROUP BY resid)";
// Selects the same rows by numbering each resid's runs from the newest and keeping every row
// numbered 1 (TOP 1 WITH TIES). It lists named columns, leaving out incrementalscan, runsource and
// stopsource. It has no existence test, so it fails if the view already exists;
// kDropRunLatestMSSQL is the statement that removes the view.
constexpr std::string_view kRunLatestMSSQL =
    "CREATE VIEW run_latest AS SELECT TOP 1 WITH TIES scannerrunid, resid, starttime, endtime, "
    "status, description, lastupdatedtime from runhistory order by ROW_NUMBER() OVER(PARTITION BY "
    "resid ORDER BY [scannerrunid] DESC)";
constexpr std::string_view kDropRunLatestMSSQL =
    "IF EXISTS (SELECT * FROM sys.views WHERE name = 'run_latest') BEGIN DROP VIEW run_latest END";
constexpr std::string_view kVolumeInfoMySQL =
    "CREATE TABLE IF NOT EXISTS volumeinfo(resid INT UNSIGNED NOT NULL, runid INT UNSIGNED NOT "
    "NULL AUTO_INCREMENT, scannerrunid INT UNSIGNED NOT NULL, volumeid VARCHAR(128) NOT NULL, "
    "fileid VARCHAR(36), volumename VARCHAR(36) NOT NULL, poolname VARCHAR(36) NOT NULL, files "
    "BIGINT NOT NULL,  size BIGINT NOT NULL, notinusesize BIGINT NOT NULL, usedsize BIGINT NOT "
    "NULL, lastscannedtime BIGINT NOT NULL, PRIMARY KEY (runid), FOREIGN KEY (scannerrunid) "
    "REFERENCES runhistory(scannerrunid), FOREIGN KEY (resid) REFERENCES scanner_agents(resid))";
constexpr std::string_view kVolumeInfoMSSQL =
    "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='volumeinfo' AND xtype='U') BEGIN CREATE "
    "TABLE volumeinfo(resid INT NOT NULL, runid INT NOT NULL IDENTITY(1,1), scannerrunid INT NOT "
    "NULL, volumeid VARCHAR(128) NOT NULL, fileid VARCHAR(36), volumename NVARCHAR(36) NOT NULL, "
    "poolname NVARCHAR(36) NOT NULL, files BIGINT NOT NULL,  size BIGINT NOT NULL, notinusesize "
    "BIGINT NOT NULL, usedsize BIGINT NOT NULL, lastscannedtime BIGINT NOT NULL, PRIMARY KEY "
    "(runid), FOREIGN KEY (scannerrunid) REFERENCES runhistory(scannerrunid), FOREIGN KEY (resid) "
    "REFERENCES scanner_agents(resid)) END";
constexpr std::string_view kEpochInfoMySQL =
    "CREATE TABLE IF NOT EXISTS epochinfo(volumeid VARCHAR(128) NOT NULL, activeepoch VARCHAR(37), "
    "inactiveepoch VARCHAR(37), PRIMARY KEY (volumeid) )";
constexpr std::string_view kEpochInfoMSSQL =
    "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='epochinfo' AND xtype='U') BEGIN CREATE "
    "TABLE epochinfo(volumeid VARCHAR(128) NOT NULL PRIMARY KEY, activeepoch VARCHAR(37), "
    "inactiveepoch VARCHAR(37), ) END";
constexpr std::string_view kScanSummaryMySQL =
    "CREATE TABLE IF NOT EXISTS volumescansummary(resid INT UNSIGNED NOT NULL, scannerrunid INT "
    "UNSIGNED NOT NULL, volumeid VARCHAR(128) NOT NULL, volumename VARCHAR(255) NOT NULL, runid "
    "INT UNSIGNED NOT NULL, starttime  BIGINT NOT NULL, endtime  BIGINT NOT NULL, status "
    "VARCHAR(255) NOT NULL,description VARCHAR(255) NOT NULL, FOREIGN KEY (scannerrunid) "
    "REFERENCES runhistory(scannerrunid), FOREIGN KEY (resid) REFERENCES scanner_agents(resid))";
constexpr std::string_view kScanSummaryMSSQL =
    "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='volumescansummary' AND xtype='U') BEGIN "
    "CREATE TABLE volumescansummary(resid INT NOT NULL, scannerrunid INT NOT NULL, volumeid "
    "NVARCHAR(128) NOT NULL, volumename NVARCHAR(255) NOT NULL, runid INT NOT NULL, starttime  "
    "BIGINT NOT NULL, endtime  BIGINT NOT NULL, status NVARCHAR(255) NOT NULL, description "
    "NVARCHAR(255) NOT NULL, FOREIGN KEY (scannerrunid) REFERENCES "
    "runhistory(scannerrunid),FOREIGN KEY (resid) REFERENCES scanner_agents(resid)) END";
// The record of applied batches: one row per batch stored with an identity, and, when the batch
// removed files on its own account, their identifiers as a JSON list of strings (NULL otherwise,
// which most rows are). Rows are dropped by age, hence the index on the time applied (Unix
// seconds).
constexpr std::string_view kAppliedBatchesMySQL =
    "CREATE TABLE IF NOT EXISTS qel_applied_batches(instance VARCHAR(255) NOT NULL, seq BIGINT NOT "
    "NULL, appliedat BIGINT NOT NULL, deletes LONGTEXT, PRIMARY KEY (instance, seq), INDEX "
    "applied_index (appliedat))";
// SQL Server declares the index inside CREATE TABLE here, and NVARCHAR(MAX) holds the JSON list
// that MySQL keeps in LONGTEXT.
constexpr std::string_view kAppliedBatchesMSSQL =
    "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='qel_applied_batches' AND xtype='U') "
    "BEGIN CREATE TABLE qel_applied_batches(instance NVARCHAR(255) NOT NULL, seq BIGINT NOT NULL, "
    "appliedat BIGINT NOT NULL, deletes NVARCHAR(MAX), PRIMARY KEY (instance, seq), INDEX "
    "applied_index (appliedat)) END";

// Replaces every "%s" of `format` with `arg`.
std::string fill(std::string_view format, std::string_view arg) {
  std::string out;
  // The reserve leaves room for two substitutions, because the SQL Server templates hold two %s. A
  // template with more only costs a reallocation.
  out.reserve(format.size() + 2 * arg.size());
  for (std::size_t i = 0; i < format.size(); ++i) {
    // Only the pair "%s" is replaced. A '%' followed by anything else, or at the end of the
    // string, is copied as it is. Example: "DROP TABLE IF EXISTS %s" with arg v2_vol_ab gives
    // "DROP TABLE IF EXISTS v2_vol_ab".
    if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == 's') {
      out.append(arg);
      ++i;
    } else {
      out.push_back(format[i]);
    }
  }
  return out;
}

// Checks ASCII only. Unlike std::isalnum it ignores the locale and takes a plain char, so bytes
// above 127, such as those in UTF-8 names, never count as alphanumeric.
bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

// Only the presence of a ':' decides the dialect. A URI containing one is taken as MySQL, and one
// without (including an empty URI) as SQL Server.
DatastoreType DialectOfURI(std::string_view uri) {
  return uri.find(':') == std::string_view::npos ? DatastoreMSSQL : DatastoreMySQL;
}

// db_name is spliced in as it is. The SQL Server form uses it twice: as an N'' literal for the
// test and in brackets for CREATE DATABASE. The name is expected to have passed CheckDatabaseName
// first.
std::string getCreateDBQuery(DatastoreType t, std::string_view db_name) {
  if (t == DatastoreMSSQL) {
    return fill(
        "IF NOT EXISTS (SELECT 1 FROM sys.databases WHERE name = N'%s') BEGIN CREATE "
        "DATABASE [%s] END",
        db_name);
  }
  return fill("CREATE DATABASE IF NOT EXISTS %s", db_name);
}

std::string CreateScannerAgentsQuery(DatastoreType t) {
  return std::string(t == DatastoreMSSQL ? kAgentsMSSQL : kAgentsMySQL);
}
std::string CreateRunHistoryQuery(DatastoreType t) {
  return std::string(t == DatastoreMSSQL ? kRunHistoryMSSQL : kRunHistoryMySQL);
}
std::string CreateRunLatestViewQuery(DatastoreType t) {
  return std::string(t == DatastoreMSSQL ? kRunLatestMSSQL : kRunLatestMySQL);
}
// Takes no dialect and always returns the SQL Server statement, because MySQL's view statement
// replaces an existing view by itself.
std::string DropRunLatestViewQuery() { return std::string(kDropRunLatestMSSQL); }
std::string CreateVolumeInfoQuery(DatastoreType t) {
  return std::string(t == DatastoreMSSQL ? kVolumeInfoMSSQL : kVolumeInfoMySQL);
}
std::string CreateEpochInfoQuery(DatastoreType t) {
  return std::string(t == DatastoreMSSQL ? kEpochInfoMSSQL : kEpochInfoMySQL);
}
std::string CreateVolumeScanSummaryQuery(DatastoreType t) {
  return std::string(t == DatastoreMSSQL ? kScanSummaryMSSQL : kScanSummaryMySQL);
}

std::string CreateAppliedBatchesQuery(DatastoreType t) {
  return std::string(t == DatastoreMSSQL ? kAppliedBatchesMSSQL : kAppliedBatchesMySQL);
}

// The MySQL form builds name_index and parent_index inside CREATE TABLE. The SQL Server form
// creates the bare table, and getCreateFileInfoIndexQueries adds its indexes. statinfo is TEXT on
// SQL Server and BLOB on MySQL.
std::string getCreateFileInfoByVolIdQuery(DatastoreType t, std::string_view table) {
  if (t == DatastoreMSSQL) {
    return fill(
        "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='%s' AND xtype='U') BEGIN CREATE "
        "TABLE %s(fileid VARCHAR(36) PRIMARY KEY NOT NULL, parentid VARCHAR(36) NOT NULL, "
        "filename NVARCHAR(255) NOT NULL, isdirectory TINYINT NOT NULL, volumeid VARCHAR(128) "
        "NOT NULL, runid INT NOT NULL, scannerrunid INT NOT NULL, action VARCHAR(32) DEFAULT "
        "NULL, size BIGINT NOT NULL, statinfo TEXT) END",
        table);
  }
  return fill(
      "CREATE TABLE IF NOT EXISTS %s(fileid VARCHAR(36) PRIMARY KEY NOT NULL, parentid "
      "VARCHAR(36) NOT NULL, filename VARCHAR(255) NOT NULL, isdirectory TINYINT NOT NULL, "
      "volumeid VARCHAR(128) NOT NULL, runid INT UNSIGNED NOT NULL, scannerrunid INT UNSIGNED "
      "NOT NULL, action VARCHAR(32) DEFAULT NULL, size BIGINT NOT NULL, statinfo BLOB, INDEX "
      "name_index (filename), INDEX parent_index (parentid))",
      table);
}

// Index names are per table in SQL Server, so each test looks for the index
// on the table being created; a test on the name alone would find the first
// volume table's index and leave every later table without its indexes.
std::vector<std::string> getCreateFileInfoIndexQueries(DatastoreType t, std::string_view table) {
  // On MySQL the indexes already came with the table, so the list of statements to run is empty.
  if (t != DatastoreMSSQL) return {};
  return {
      fill("IF NOT EXISTS (SELECT name FROM sys.indexes WHERE name ='name_index' AND object_id = "
           "OBJECT_ID('%s')) BEGIN CREATE INDEX name_index ON %s (filename) END",
           table),
      fill("IF NOT EXISTS (SELECT name FROM sys.indexes WHERE name ='parent_index' AND object_id "
           "= OBJECT_ID('%s')) BEGIN CREATE INDEX parent_index ON %s (parentid) END",
           table),
  };
}

// table is spliced in unquoted, as in the create statement, so it is expected to be a name
// accepted by CheckTableName. In both forms, dropping a table that does not exist is not an error.
std::string getDropFileInfoByVolIdQuery(DatastoreType t, std::string_view table) {
  if (t == DatastoreMSSQL) {
    return fill(
        "IF EXISTS(SELECT * FROM sysobjects WHERE name='%s' AND xtype='U') BEGIN DROP TABLE %s "
        "END",
        table);
  }
  return fill("DROP TABLE IF EXISTS %s", table);
}

// Strips every '-' and puts v2_vol_ in front, so "ab-12-cd" gives "v2_vol_ab12cd", and an empty id
// gives "v2_vol_". An id that passed CheckVolumeID therefore yields only letters, digits and '_',
// which CheckTableName accepts.
std::string FileTableName(std::string_view volume_id) {
  std::string out = "v2_vol_";
  out.reserve(out.size() + volume_id.size());
  for (char c : volume_id) {
    if (c != '-') out.push_back(c);
  }
  return out;
}

// Accepts letters, digits, '-' and '_'. An empty id passes, since the loop finds nothing to
// reject.
apperr::Error CheckVolumeID(std::string_view volume_id) {
  for (char c : volume_id) {
    if (!isAlnum(c) && c != '-' && c != '_') {
      return apperr::New(apperr::ErrInvalidInput,
                         "Invalid volume identifier " + std::string(volume_id));
    }
  }
  return nullptr;
}

apperr::Error CheckTableName(std::string_view name) {
  // An empty name is rejected. Once ok turns false, the && keeps it false for the rest of the
  // loop.
  bool ok = !name.empty();
  for (char c : name) ok = ok && (isAlnum(c) || c == '_');
  if (!ok) return apperr::New(apperr::ErrInvalidInput, "Invalid table name " + std::string(name));
  return nullptr;
}

// Same rule as CheckTableName, with its own message: the name must be non-empty and hold only
// ASCII letters, digits and '_'. Unlike a volume id, a '-' is not allowed.
apperr::Error CheckDatabaseName(std::string_view name) {
  bool ok = !name.empty();
  for (char c : name) ok = ok && (isAlnum(c) || c == '_');
  if (!ok) {
    return apperr::New(apperr::ErrInvalidInput, "Invalid database name " + std::string(name));
  }
  return nullptr;
}

}  // namespace datastore
