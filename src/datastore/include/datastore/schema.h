// Statement texts of the schema in both dialects, and the checks that every
// name written into statement text passes first. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "apperr/error.h"
#include "datastore/conn.h"

namespace datastore {

// The service's database.
inline constexpr std::string_view kDatabaseName = "QELInsights";

// The dialect of a database address: SQL Server when it holds no ":".
DatastoreType DialectOfURI(std::string_view uri);

// Create-database statement (the name must have passed CheckDatabaseName).
std::string getCreateDBQuery(DatastoreType t, std::string_view db_name);

// The shared objects in creation order.
std::string CreateScannerAgentsQuery(DatastoreType t);
std::string CreateRunHistoryQuery(DatastoreType t);
std::string CreateRunLatestViewQuery(DatastoreType t);
std::string DropRunLatestViewQuery();  // SQL Server only
std::string CreateVolumeInfoQuery(DatastoreType t);
std::string CreateEpochInfoQuery(DatastoreType t);
std::string CreateVolumeScanSummaryQuery(DatastoreType t);
// The record of applied batches ("qel_applied_batches"), created after the shared objects.
std::string CreateAppliedBatchesQuery(DatastoreType t);

// The per-volume file table: its create statement, the index statements
// that follow it (SQL Server only; MySQL declares the indexes inside the
// table), and its drop statement. `table` must have passed CheckTableName.
std::string getCreateFileInfoByVolIdQuery(DatastoreType t, std::string_view table);
std::vector<std::string> getCreateFileInfoIndexQueries(DatastoreType t, std::string_view table);
std::string getDropFileInfoByVolIdQuery(DatastoreType t, std::string_view table);

// "v2_vol_" + the volume identifier with every "-" removed (no check).
std::string FileTableName(std::string_view volume_id);

// A volume identifier may hold only ASCII letters, digits, "-" and "_";
// otherwise an ErrInvalidInput error.
apperr::Error CheckVolumeID(std::string_view volume_id);
// A table name may hold only ASCII letters, digits and "_" (and is not empty);
// otherwise an ErrInvalidInput error.
apperr::Error CheckTableName(std::string_view name);
// A database name: as a table name.
apperr::Error CheckDatabaseName(std::string_view name);

}  // namespace datastore
