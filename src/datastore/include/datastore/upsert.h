// Statement limits of the per-volume file tables' multi-row statements. The operations
// themselves (`UpsertFileInfo`, `InsertFileInfoByVolume`, the table create and drop) are members
// of `SqlDb` (datastore.h); these constants say how a long list of rows or identifiers is cut
// into statements. Compile-time data only.
#pragma once

#include <cstddef>
#include <string_view>

namespace datastore {

// The placeholders of one further row of a multi-row insert; a row always carries these ten
// values (fileid, parentid, filename, isdirectory, volumeid, runid, scannerrunid, action, size,
// statinfo).
inline constexpr std::string_view kFileRowTemplate = ", (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

constexpr std::size_t CountPlaceholders(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) n += c == '?' ? 1 : 0;
  return n;
}

// Values per row, counted from the row template.
inline constexpr std::size_t kFileRowValues = CountPlaceholders(kFileRowTemplate);

// SQL Server takes at most 2100 parameters per statement: an insert carries at most 2090 values
// (209 rows) and a delete at most 2099 identifiers.
inline constexpr std::size_t kMSSQLMaxParams = 2099;
inline constexpr std::size_t kMSSQLInsertRows = kMSSQLMaxParams / kFileRowValues;
inline constexpr std::size_t kMSSQLDeleteIDs = kMSSQLMaxParams;

// MySQL: a batch goes as one statement when it fits, else as several. A statement prepared on
// the server takes at most 65,535 placeholders (6553 rows, 65,535 identifiers); slices respect
// that even though the MariaDB driver writes the values into the statement text.
inline constexpr std::size_t kMySQLMaxParams = 65535;
inline constexpr std::size_t kMySQLInsertRows = kMySQLMaxParams / kFileRowValues;
inline constexpr std::size_t kMySQLDeleteIDs = kMySQLMaxParams;
// The statement text must also fit the server's packet limit (max_allowed_packet: 16 MiB by
// default on MariaDB, 4 MiB on older MySQL servers): a slice ends before its values, counted as
// if every byte needed escaping, would pass this many bytes.
inline constexpr std::size_t kMySQLMaxStatementBytes = 4u << 20;

static_assert(kFileRowValues == 10);
static_assert(kMSSQLInsertRows == 209);

}  // namespace datastore
