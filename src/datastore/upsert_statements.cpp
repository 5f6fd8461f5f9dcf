// The multi-row statements of the per-volume file tables: how a long list of rows or identifiers
// is cut into statements the dialect accepts, and the run of one statement with its retry of a
// deadlock victim outside a transaction.
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "datastore/upsert.h"
#include "upsert_internal.h"

namespace datastore::upsert_internal {

namespace {

// Bytes a bound value may add to a statement's text at most (a text escaped character by
// character, quoted, and its separator), for the MySQL packet budget.
size_t valueBytes(const Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return 2 * s->size() + 5;
  return 24;
}

// The cut of a long list into statements: at most `max_items` items, and (when `max_bytes` is not
// 0) no more bound data than `max_bytes`, at least one item each.
struct SliceLimits {
  size_t max_items;
  size_t max_bytes;
};

SliceLimits insertLimits(DatastoreType dialect) {
  if (dialect == DatastoreMSSQL) return {kMSSQLInsertRows, 0};
  return {kMySQLInsertRows, kMySQLMaxStatementBytes};
}

SliceLimits deleteLimits(DatastoreType dialect) {
  if (dialect == DatastoreMSSQL) return {kMSSQLDeleteIDs, 0};
  return {kMySQLDeleteIDs, kMySQLMaxStatementBytes};
}

// Rows [first, first + n) of `values` fitting the limits.
size_t nextInsertSlice(const std::vector<Value>& values, size_t first_row, SliceLimits lim) {
  const size_t rows = values.size() / kFileRowValues;
  const size_t cap = std::min(rows - first_row, lim.max_items);
  if (lim.max_bytes == 0) return cap;
  size_t bytes = 0;
  size_t n = 0;
  while (n < cap) {
    size_t row_bytes = 0;
    const size_t base = (first_row + n) * kFileRowValues;
    for (size_t i = 0; i < kFileRowValues; ++i) row_bytes += valueBytes(values[base + i]);
    if (n > 0 && bytes + row_bytes > lim.max_bytes) break;
    bytes += row_bytes;
    ++n;
  }
  return n;
}

std::string insertStatement(const std::string& first_row, size_t rows) {
  std::string text;
  text.reserve(first_row.size() + (rows - 1) * kFileRowTemplate.size());
  text.append(first_row);
  for (size_t i = 1; i < rows; ++i) text.append(kFileRowTemplate);
  return text;
}

std::string deleteStatement(const std::string& prefix, size_t ids) {
  std::string text;
  text.reserve(prefix.size() + 2 + ids * 3);
  text.append(prefix);
  text.push_back('(');
  for (size_t i = 0; i < ids; ++i) {
    if (i > 0) text.append(", ");
    text.push_back('?');
  }
  text.push_back(')');
  return text;
}

// Executes one multi-row insert.
apperr::Error doBulkInsert(Conn& conn, const std::string& text, const Args& values,
                           bool in_transaction) {
  return execStatement(conn, text, values, in_transaction);
}

// Executes one multi-identifier delete, inside the batch's transaction.
apperr::Error doBulkDelete(Conn& conn, const std::string& text, const Args& ids) {
  return execStatement(conn, text, ids, true);
}

}  // namespace

bool isDeadlock(const apperr::Error& err) {
  if (const auto* e = apperr::As<apperr::ErrorT>(err)) {
    return std::any_of(e->OrigErrs().begin(), e->OrigErrs().end(), isDeadlock);
  }
  const auto* d = apperr::As<DriverError>(err);
  return d != nullptr && d->SQLState() == "40001";
}

// Executes one statement. Concurrent batches of one volume can deadlock on the table's index
// locks even when they touch different files (InnoDB locks the gaps around the identifiers a
// DELETE looks for). Outside a transaction the server rolls the victim statement back whole, so
// it is run again, a few times, instead of losing the rows; inside the batch's transaction the
// whole transaction is gone, and the batch starts again instead (UpsertFileInfo).
apperr::Error execStatement(Conn& conn, const std::string& text, const Args& args,
                            bool in_transaction) {
  constexpr int kAttempts = 5;
  for (int attempt = 1;; ++attempt) {
    auto res = conn.Exec(text, args);
    if (res.ok()) return nullptr;
    apperr::Error err = res.error();
    if (in_transaction || attempt == kAttempts || !isDeadlock(err)) return err;
    std::this_thread::sleep_for(std::chrono::milliseconds(2 << attempt));
  }
}

apperr::Error bulkInsertFileInfo(Conn& conn, const std::string& first_row,
                                 std::vector<Value>& values, bool in_transaction) {
  const size_t rows = values.size() / kFileRowValues;
  const SliceLimits lim = insertLimits(conn.Dialect());
  std::string text;
  size_t text_rows = 0;
  Args slice;
  for (size_t first = 0; first < rows;) {
    const size_t n = nextInsertSlice(values, first, lim);
    if (n != text_rows) {
      text = insertStatement(first_row, n);
      text_rows = n;
    }
    apperr::Error err;
    if (first == 0 && n == rows) {
      err = doBulkInsert(conn, text, values, in_transaction);
    } else {
      const auto begin = values.begin() + static_cast<ptrdiff_t>(first * kFileRowValues);
      slice.assign(std::make_move_iterator(begin),
                   std::make_move_iterator(begin + static_cast<ptrdiff_t>(n * kFileRowValues)));
      err = doBulkInsert(conn, text, slice, in_transaction);
    }
    if (err) return err;
    first += n;
  }
  return nullptr;
}

apperr::Error bulkDeleteFileInfo(Conn& conn, const std::string& prefix,
                                 const std::vector<std::string>& ids) {
  const SliceLimits lim = deleteLimits(conn.Dialect());
  std::string text;
  size_t text_ids = 0;
  Args args;
  for (size_t first = 0; first < ids.size();) {
    args.clear();
    size_t bytes = 0;
    while (first + args.size() < ids.size() && args.size() < lim.max_items) {
      const std::string& id = ids[first + args.size()];
      const size_t id_bytes = 2 * id.size() + 5;
      if (lim.max_bytes != 0 && !args.empty() && bytes + id_bytes > lim.max_bytes) break;
      bytes += id_bytes;
      args.emplace_back(id);
    }
    if (args.size() != text_ids) {
      text = deleteStatement(prefix, args.size());
      text_ids = args.size();
    }
    QEL_TRY(doBulkDelete(conn, text, args));
    first += args.size();
  }
  return nullptr;
}

}  // namespace datastore::upsert_internal
