// Helpers shared by the datastore's operation files. Private to the module.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "apperr/error.h"
#include "applog/log.h"
#include "datastore/conn.h"
#include "datastore/file_info.h"

namespace datastore::internal {

// An ErrDBAccessFailed error with `message` wrapping `cause`, logged at error
// level under `module`/`operation` with the error attached.
inline apperr::Error dbError(const std::string& message, apperr::Error cause,
                             std::string_view module = "COLLECTOR",
                             std::string_view operation = "CREATE",
                             std::source_location loc = std::source_location::current()) {
  auto err = apperr::New(apperr::ErrDBAccessFailed, message, std::move(cause));
  // The record names the caller's line, not this helper's.
  applog::LogFields{module, operation, err}.Error(applog::Arg(message, loc));
  return err;
}

// Whether a MySQL/MariaDB error code (the client library's, or the server's) means that the
// server could not be reached or that the link is gone, rather than a statement (or a login) the
// server refused: a connection the client could not make or lost, or one the server would not
// take (too many connections) or ended (shutdown, KILL). Defined with the MySQL driver; the
// ODBC driver asks it about the native codes of a MySQL server's ODBC driver.
bool MySQLConnectionFailure(unsigned code);

// The work of `SqlDb::InsertFileInfoByVolume` on `conn`: every row into the file table of the
// first record's volume, with as few statements as the dialect allows. `in_transaction` when
// `conn` holds an open transaction (a broken link then fails the statement instead of moving it
// to another connection).
apperr::Error InsertFileInfoRows(Conn& conn, const std::vector<FileInfoJSON>& files,
                                 bool in_transaction);

}  // namespace datastore::internal
