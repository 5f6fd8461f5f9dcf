// Pieces of the per-volume file-table operations shared by their files: the statement texts of
// one table, the delete list of a batch, the path rules, the multi-row statements and the
// connection a batch runs on inside its transaction. Private to the datastore module.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "apperr/error.h"
#include "apperr/result.h"
#include "applog/log.h"
#include "datastore/conn.h"
#include "datastore/file_info.h"
#include "datastore/file_table_store.h"
#include "datastore/pool.h"
#include "datastore/schema.h"

namespace datastore::upsert_internal {

inline constexpr std::string_view kModule = "COLLECTOR";
inline constexpr std::string_view kCreate = "CREATE";

inline applog::LogFields Log(std::string_view operation, apperr::Error err = nullptr) {
  return applog::LogFields{kModule, operation, std::move(err)};
}

// The statement texts of one file table, built once per call.
struct FileTableSQL {
  explicit FileTableSQL(const std::string& table)
      : lookup("SELECT fileid, isdirectory FROM " + table + " WHERE parentid=? AND filename=?"),
        children("SELECT fileid, isdirectory FROM " + table + " WHERE parentid=?"),
        rename("UPDATE " + table + " SET parentid=?, filename=?, action=? WHERE fileid=?"),
        insert_first_row("INSERT INTO " + table +
                         " (fileid, parentid, filename, isdirectory, volumeid, runid, "
                         "scannerrunid, action, size, statinfo) VALUES (?, ?, ?, ?, ?, ?, ?, ?, "
                         "?, ?)"),
        delete_prefix("DELETE FROM " + table + " WHERE fileid IN ") {}

  std::string lookup;            // one path component below a parent
  std::string children;          // the children of a directory
  std::string rename;            // rename in place
  std::string insert_first_row;  // bulk insert, first row
  std::string delete_prefix;     // bulk delete, before the placeholder list
};

// The rows an upsert removes: the delete list (in order, duplicates allowed) and the pending-delete
// set (removed on the collector's own account and not brought back by the batch).
struct DeleteState {
  std::vector<std::string> list;
  std::unordered_set<std::string> pending;

  void Add(const std::string& id) {
    list.push_back(id);
    pending.insert(id);
  }
};

// ---- path rules of the agents' relative names (slash-separated, "." and ".." elements;
// cleaning by wire::CleanPath) ----

// The last element of `p` (trailing slashes ignored); "." for an empty path, "/" for slashes only.
std::string BasePath(std::string_view p);
// All but the last element of `p`, cleaned.
std::string DirPath(std::string_view p);
// The non-empty elements joined by "/" and cleaned; "" when both are empty.
std::string JoinPath(std::string_view a, std::string_view b);

// ---- multi-row statements ----

// Whether `err` (or an error it wraps) is the server's verdict on a deadlock victim (SQLSTATE 40001
// in both dialects): the server rolled back the victim's whole transaction, or, outside a
// transaction, its one statement.
bool isDeadlock(const apperr::Error& err);

// Executes one statement; outside a transaction a deadlock victim statement is run again a few
// times.
apperr::Error execStatement(Conn& conn, const std::string& text, const Args& args,
                            bool in_transaction);

// Writes every row of `values` (ten values per row) with as few statements as the dialect allows,
// in order; stops at the first failure (outside a transaction, slices already written stay).
// Consumes `values`.
apperr::Error bulkInsertFileInfo(Conn& conn, const std::string& first_row,
                                 std::vector<Value>& values, bool in_transaction);

// Deletes the rows of every identifier, in order, with as few statements as the dialect allows;
// stops at the first failure. Runs inside the batch's transaction.
apperr::Error bulkDeleteFileInfo(Conn& conn, const std::string& prefix,
                                 const std::vector<std::string>& ids);

// ---- the batch's transaction ----

// Whether a failure leaves the batch's transaction unusable: the link is gone, or the server
// rolled the transaction back (a deadlock victim). A statement after it would run on nothing, or
// outside any transaction.
bool endsTransaction(const apperr::Error& err);

class BatchConn;

// Rows of a batch's query: a failure while reading them is noted by the batch's connection like
// the failure of a statement.
class BatchRows final : public Rows {
 public:
  BatchRows(std::unique_ptr<Rows> inner, BatchConn& conn) : inner_(std::move(inner)), conn_(conn) {}
  bool Next() override;
  const Row& Current() const override { return inner_->Current(); }
  apperr::Error Err() const override { return inner_->Err(); }

 private:
  std::unique_ptr<Rows> inner_;
  BatchConn& conn_;
};

// The connection one batch runs on, inside one transaction: a connection held from the pool, or
// the single connection given to UseConn. It keeps the first failure that ended the transaction
// (endsTransaction), also one whose record is only logged, and answers every later statement with
// that failure, so no part of the batch runs outside the transaction. Used by one thread; every
// call blocks on the database.
class BatchConn final : public Conn {
 public:
  // `pooled` is `conn` when it is a pooled connection, else null.
  BatchConn(Conn& conn, PooledConn* pooled) : conn_(conn), pooled_(pooled) {}

  DatastoreType Dialect() const override { return conn_.Dialect(); }

  apperr::Result<ExecResult> Exec(std::string_view query, const Args& args) override {
    if (broken_) return broken_;
    auto res = conn_.Exec(query, args);
    if (!res.ok()) Note(res.error());
    return res;
  }
  using Conn::Exec;

  apperr::Result<std::unique_ptr<Rows>> Query(std::string_view query, const Args& args) override {
    if (broken_) return broken_;
    auto res = conn_.Query(query, args);
    if (!res.ok()) {
      Note(res.error());
      return res.error();
    }
    return std::unique_ptr<Rows>(std::make_unique<BatchRows>(std::move(*res), *this));
  }

  apperr::Error Ping() override { return conn_.Ping(); }

  apperr::Error Begin() {
    broken_ = nullptr;
    if (pooled_) return pooled_->Begin();
    return conn_.Exec(TransactionStatementsOf(Dialect()).Begin).error();
  }
  apperr::Error Commit() {
    if (pooled_) return pooled_->Commit();
    return conn_.Exec(TransactionStatementsOf(Dialect()).Commit).error();
  }
  // Best effort: on a dead link there is nothing left to roll back (the server drops the
  // transaction with the connection, which the pooled connection then closes).
  void Rollback() {
    if (pooled_) {
      (void)pooled_->Rollback();
    } else {
      (void)conn_.Exec(TransactionStatementsOf(Dialect()).Rollback);
    }
  }

  // The failure that ended the transaction, or null.
  const apperr::Error& Broken() const { return broken_; }

  void Note(const apperr::Error& err) {
    if (!broken_ && endsTransaction(err)) broken_ = err;
  }

 private:
  Conn& conn_;
  PooledConn* pooled_;
  apperr::Error broken_;
};
// The failure of the batch once its transaction ended under a record whose own failure is only
// logged; null while the transaction lasts.
apperr::Error brokenBatch(const BatchConn& conn);

// ---- the record of applied batches (applied_batches.cpp) ----

// The longest instance name of a batch's identity, in bytes: the width of the record's key column.
inline constexpr size_t kBatchInstanceMaxBytes = 255;

// An ErrInvalidInput error for an identity the record cannot hold.
apperr::Error checkBatchKey(const BatchKey& key);

// Whether `err` (or an error it wraps) is the server's refusal of a duplicate key.
bool isDuplicateKey(const apperr::Error& err);

// Records `key`, applied at `now`, inside the batch's transaction. Fails with the duplicate-key
// refusal (isDuplicateKey) when the key is recorded already; on InnoDB a record not yet committed
// by another transaction makes this wait for that one's end.
apperr::Error recordBatch(Conn& conn, const BatchKey& key, TimePoint now);

// Adds to the record of `key` the identifiers of the "Delete" records `out[first...]`.
apperr::Error recordDeletes(Conn& conn, const BatchKey& key, const std::vector<FileJSON>& out,
                            size_t first);

// Appends to `out` the "Delete" records kept in the record of `key`; ErrNoRows when there is no
// such record.
apperr::Error appliedDeletes(Conn& conn, const BatchKey& key, std::vector<FileJSON>& out);

// An ErrDBAccessFailed error with `msg` wrapping `cause`, logged.
apperr::Error batchFailure(std::string_view msg, apperr::Error cause);

// The failure of an operation on a datastore that was never initialised.
apperr::Error notInitialised();

}  // namespace datastore::upsert_internal
