// The per-volume file tables: create, drop, bulk insert, and the upsert that applies one batch of
// file records (renames and deletions resolved by path against the stored rows, whole directory
// trees deleted, duplicates collapsed in memory, then as few multi-row statements as the dialect
// allows), each batch inside one transaction on one connection.
#include "datastore/upsert.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "applog/log.h"
#include "datastore/datastore.h"
#include "datastore/file_info.h"
#include "internal.h"
#include "metrics/metrics.h"
#include "wire/format.h"
#include "wire/json.h"
#include "wire/path.h"

namespace datastore {
namespace {

constexpr std::string_view kModule = "COLLECTOR";
constexpr std::string_view kCreate = "CREATE";

metrics::Counter& records_upserted =
    metrics::Default().AddCounter("qel_file_records_upserted_total",
                                  "File records of the batches committed to their volume's table.");

applog::LogFields Log(std::string_view operation, apperr::Error err = nullptr) {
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
std::string BasePath(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  const size_t slash = p.rfind('/');
  if (slash != std::string_view::npos) p.remove_prefix(slash + 1);
  return std::string(p);
}

// All but the last element of `p`, cleaned.
std::string DirPath(std::string_view p) {
  const size_t slash = p.rfind('/');
  return wire::CleanPath(slash == std::string_view::npos ? std::string_view()
                                                         : p.substr(0, slash + 1));
}

// The non-empty elements joined by "/" and cleaned; "" when both are empty.
std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return wire::CleanPath(b);
  if (b.empty()) return wire::CleanPath(a);
  std::string joined(a);
  joined.push_back('/');
  joined.append(b);
  return wire::CleanPath(joined);
}

apperr::Error execStatement(Conn& conn, const std::string& text, const Args& args,
                            bool in_transaction);

// ---- path look-ups and recursive collection ----

struct PathLookup {
  std::string id;       // the last component found ("" when none)
  bool is_dir = false;  // its directory flag
  std::string rest;     // the path from the first component not found
  apperr::Error err;    // ErrNoRows when a component is missing
};

// Walks `path` component by component below `parent`.
PathLookup getFileID(Conn& conn, const FileTableSQL& sql, std::string_view parent,
                     std::string_view path) {
  PathLookup out;
  if (path.empty()) return out;
  std::string current(parent);
  size_t pos = 0;
  for (;;) {
    const size_t slash = path.find('/', pos);
    const std::string_view component =
        path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    Args args;
    args.reserve(2);
    args.emplace_back(std::move(current));
    args.emplace_back(std::string(component));
    auto row = conn.QueryRow(sql.lookup, args);
    std::string id;
    int64_t is_dir = 0;
    apperr::Error err = row.ok() ? row->Scan(id, is_dir) : row.error();
    if (err) {
      out.rest = std::string(path.substr(pos));
      out.err = std::move(err);
      return out;
    }
    out.id = id;
    out.is_dir = is_dir != 0;
    current = std::move(id);
    if (slash == std::string_view::npos) return out;
    pos = slash + 1;
  }
}

apperr::Error scanFailure(apperr::Error cause) {
  static constexpr std::string_view kMsg = "error while scanning from row";
  auto err = apperr::New(apperr::ErrDBAccessFailed, std::string(kMsg), std::move(cause));
  Log(kCreate, err).Errorf("%s", kMsg);
  return err;
}

// Collects the whole subtree below directory `dir` into `st`, depth first: a directory's
// descendants precede it, children keep the order the database lists them, and `dir` itself is
// not added. Each level is read completely (and its result released) before its subdirectories
// are visited, so one connection serves the whole walk. `entered` holds the directories already
// walked, so a stored cycle (a directory listed below itself) ends instead of recursing forever.
apperr::Error collectChildren(Conn& conn, const FileTableSQL& sql, const std::string& dir,
                              DeleteState& st, std::unordered_set<std::string>& entered) {
  entered.insert(dir);
  std::vector<std::pair<std::string, bool>> children;
  {
    Args args;
    args.emplace_back(dir);
    auto rows = conn.Query(sql.children, args);
    if (!rows.ok()) {
      const std::string msg = "children with parentid " + dir + "could not be found";
      auto err = apperr::New(apperr::ErrDBAccessFailed, msg, rows.error());
      Log(kCreate, err).Errorf("%s", msg);
      return err;
    }
    Rows& r = **rows;
    while (r.Next()) {
      std::string id;
      int64_t is_dir = 0;
      if (auto err = r.Current().Scan(id, is_dir)) return scanFailure(std::move(err));
      children.emplace_back(std::move(id), is_dir != 0);
    }
    if (auto err = r.Err()) return scanFailure(std::move(err));
  }
  for (const auto& [id, is_dir] : children) {
    if (is_dir && !entered.contains(id)) {
      QEL_TRY(collectChildren(conn, sql, id, st, entered));
    }
    st.Add(id);
  }
  return nullptr;
}

apperr::Error addAllChildren(Conn& conn, const FileTableSQL& sql, const std::string& dir,
                             DeleteState& st) {
  std::unordered_set<std::string> entered;
  return collectChildren(conn, sql, dir, st, entered);
}

// A "Delete" record: the row found along `old_name` below `old_parent`, and for a directory its
// whole subtree, go to the delete list. A path that is not in the table changes nothing.
apperr::Error DeleteFilesRecursive(Conn& conn, const FileTableSQL& sql, std::string_view old_parent,
                                   const std::string& old_name, DeleteState& st) {
  PathLookup found = getFileID(conn, sql, old_parent, old_name);
  if (found.err == ErrNoRows) return nullptr;
  if (found.err) {
    const std::string msg =
        "Update to file info table failed as " + old_name + " could not be checked";
    auto err = apperr::New(apperr::ErrDBAccessFailed, msg, found.err);
    Log(kCreate, err).Errorf("%s", msg);
    return err;
  }
  // An empty path names no row (the look-up ran no statement).
  if (old_name.empty()) return nullptr;
  apperr::Error remembered;
  if (found.is_dir) remembered = addAllChildren(conn, sql, found.id, st);
  st.Add(found.id);
  return remembered;
}

// A "Rename" record without a file identifier: the row is found by its old path and renamed in
// place at once. When its new directory is not in the table, the row (with its subtree) is deleted
// by the batch's bulk delete and reported as deleted.
void renameByPath(Conn& conn, const FileTableSQL& sql, const FileJSON& f,
                  const std::string& old_name, DeleteState& st) {
  PathLookup found = getFileID(conn, sql, f.OldParentID, old_name);
  if (found.err == ErrNoRows || (!found.err && old_name.empty())) return;
  if (found.err) {
    Log(kCreate, found.err)
        .Errorf("%s", "Update to file info table failed as fileID for" + old_name +
                          " with parentID " + f.ParentID + " could not be checked");
    return;
  }
  const std::string file_id = std::move(found.id);
  std::string parent_id = f.ParentID;
  std::string name = f.Name;
  const std::string base = BasePath(name);
  if (base != name) {
    PathLookup dir = getFileID(conn, sql, parent_id, DirPath(name));
    parent_id = std::move(dir.id);
    if (dir.err && dir.err != ErrNoRows) {
      Log(kCreate, dir.err)
          .Errorf("%s", "Update to file info table failed as fileID for" + name +
                            " with parentID " + parent_id + " could not be checked");
      return;
    }
    if (dir.err == ErrNoRows) {
      if (found.is_dir) {
        if (auto err = addAllChildren(conn, sql, file_id, st)) {
          Log(kCreate, err)
              .Errorf("%s", "Recursive deletion of file with FileID" + file_id + " with parentID " +
                                parent_id + " failed");
          return;
        }
      }
      st.Add(file_id);
    }
    name = JoinPath(dir.rest, base);
  }
  Args args;
  args.reserve(4);
  args.emplace_back(parent_id);
  args.emplace_back(name);
  args.emplace_back(f.Action);
  args.emplace_back(file_id);
  if (auto err = execStatement(conn, sql.rename, args, true)) {
    Log(kCreate, err)
        .Errorf("%s", "Update to file info table failed as " + old_name +
                          " could not be renamed to " + name);
  }
}

// ---- multi-row statements ----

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

// Whether `err` (or an error it wraps) is the server's verdict on a deadlock victim (SQLSTATE 40001
// in both dialects): the server rolled back the victim's whole transaction, or, outside a
// transaction, its one statement.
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

// Executes one multi-row insert.
apperr::Error doBulkInsert(Conn& conn, const std::string& text, const Args& values,
                           bool in_transaction) {
  return execStatement(conn, text, values, in_transaction);
}

// Writes every row of `values` (ten values per row) with as few statements as the dialect allows,
// in order; stops at the first failure (outside a transaction, slices already written stay).
// Consumes `values`.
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

// Executes one multi-identifier delete, inside the batch's transaction.
apperr::Error doBulkDelete(Conn& conn, const std::string& text, const Args& ids) {
  return execStatement(conn, text, ids, true);
}

// Deletes the rows of every identifier, in order, with as few statements as the dialect allows;
// stops at the first failure. Runs inside the batch's transaction.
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

// The stat record of a file as stored in `statinfo`.
std::string statInfoJSON(const FileJSON& f) {
  Blob b;
  b.DeviceID = f.DeviceID;
  b.Inode = f.Inode;
  b.NumLink = f.NumLink;
  b.Mode = f.Mode;
  b.UID = f.UID;
  b.UserName = f.UserName;
  b.GID = f.GID;
  b.RDeviceID = f.RDeviceID;
  b.BlockSize = f.BlockSize;
  b.Blocks = f.Blocks;
  b.Type = f.Type;
  b.AccessTime = f.AccessTime;
  b.ModifiedTime = f.ModifiedTime;
  b.CTime = f.CTime;
  std::string out;
  out.reserve(256 + b.UID.size() + b.UserName.size() + b.Type.size());
  wire::MarshalTo(out, b);
  return out;
}

// Writes the ten values of `f` at `values[at...]` (overwriting) or appends them (at == npos).
void putFileRow(std::vector<Value>& values, size_t at, const FileJSON& f, std::string stat) {
  Value row[kFileRowValues] = {
      Value(f.FileID),
      Value(f.ParentID),
      Value(f.Name),
      Value(int64_t{f.IsDir ? 1 : 0}),
      Value(f.VolumeID),
      Value(uint64_t{f.RunID}),
      Value(uint64_t{f.ScannerRunID}),
      Value(f.Action),
      Value(int64_t{f.Size}),
      Value(std::move(stat)),
  };
  if (at == std::string::npos) {
    for (auto& v : row) values.push_back(std::move(v));
  } else {
    for (size_t i = 0; i < kFileRowValues; ++i) values[at + i] = std::move(row[i]);
  }
}

// ---- the batch's transaction ----

// Whether a failure leaves the batch's transaction unusable: the link is gone, or the server
// rolled the transaction back (a deadlock victim). A statement after it would run on nothing, or
// outside any transaction.
bool endsTransaction(const apperr::Error& err) {
  return IsConnectionFailure(err) || isDeadlock(err);
}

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

bool BatchRows::Next() {
  if (inner_->Next()) return true;
  if (auto err = inner_->Err()) conn_.Note(err);
  return false;
}

// The failure of the batch once its transaction ended under a record whose own failure is only
// logged; null while the transaction lasts.
apperr::Error brokenBatch(const BatchConn& conn) {
  if (!conn.Broken()) return nullptr;
  static constexpr std::string_view kMsg = "Update to file info table failed";
  auto err = apperr::New(apperr::ErrDBAccessFailed, std::string(kMsg), conn.Broken());
  Log(kCreate, err).Errorf("%s", kMsg);
  return err;
}

// One attempt at the batch, inside the transaction `conn` holds: look-ups and renames by path
// record by record, then the bulk delete and the bulk insert. Returns the records as sent followed
// by one "Delete" record per file removed and not brought back by the batch.
apperr::Result<std::vector<FileJSON>> applyBatch(BatchConn& conn, const FileTableSQL& sql,
                                                 bool IsInc, const std::vector<FileJSON>& files) {
  std::vector<Value> values;  // the insert list
  values.reserve(files.size() * kFileRowValues);
  // File identifier -> position of its first value in `values`; the keys view the caller's
  // records, which outlive the call.
  std::unordered_map<std::string_view, size_t> index;
  index.reserve(files.size());
  DeleteState deletes;

  for (const FileJSON& f : files) {
    const std::string& old_name = f.OldName.empty() ? f.Name : f.OldName;
    if (f.Action == "Delete") {
      if (auto err = DeleteFilesRecursive(conn, sql, f.OldParentID, old_name, deletes)) {
        Log(kCreate, err).Errorf("%s", "Deletion of file " + old_name + " failed");
      }
      QEL_TRY(brokenBatch(conn));
      continue;
    }
    if (f.FileID.empty()) {
      if (f.Action == "Rename") {
        renameByPath(conn, sql, f, old_name, deletes);
        QEL_TRY(brokenBatch(conn));
      } else {
        Log(kCreate).Errorf("%s", "Update of file " + old_name + " failed: FileID can't be empty");
      }
      continue;
    }
    // The stat record's encoding cannot fail: every field has a JSON form.
    std::string stat = statInfoJSON(f);
    if (!deletes.pending.empty() && (f.Action == "Create" || f.Action == "UnDelete")) {
      if (auto it = deletes.pending.find(f.FileID); it != deletes.pending.end()) {
        // The identifier stays in the delete list: the old row goes before the new one is written.
        Log(kCreate).Errorf("found fileID: %s, undoing delete...", f.FileID);
        deletes.pending.erase(it);
      }
    }
    if (auto it = index.find(f.FileID); it != index.end()) {
      Log(kCreate).Debugf("found fileID: %s in index %d, replacing...", f.FileID, it->second);
      putFileRow(values, it->second, f, std::move(stat));
      continue;
    }
    if (IsInc) {
      Log(kCreate).Infof("Will delete File Info with records %v", f.Name);
      deletes.list.push_back(f.FileID);
    }
    index.emplace(f.FileID, values.size());
    putFileRow(values, std::string::npos, f, std::move(stat));
    Log(kCreate).Infof("Added File Info with records %v", f.Name);
  }

  if (!deletes.list.empty()) {
    if (auto err = bulkDeleteFileInfo(conn, sql.delete_prefix, deletes.list)) {
      static constexpr std::string_view kMsg = "Bulk Delete in file info table failed";
      Log(kCreate, err).Errorf("%s", kMsg);
      return apperr::New(apperr::ErrDBAccessFailed, std::string(kMsg), err);
    }
  }
  if (!values.empty()) {
    if (auto err = bulkInsertFileInfo(conn, sql.insert_first_row, values, true)) {
      static constexpr std::string_view kMsg = "Bulk Insert into file info table failed";
      Log(kCreate, err).Errorf("%s", kMsg);
      return apperr::New(apperr::ErrDBAccessFailed, std::string(kMsg), err);
    }
  }

  std::vector<FileJSON> out;
  out.reserve(files.size() + deletes.pending.size());
  out.assign(files.begin(), files.end());
  // One "Delete" record per file still pending, in the order the files were first removed.
  for (const std::string& id : deletes.list) {
    if (deletes.pending.erase(id) == 0) continue;
    FileJSON& d = out.emplace_back();
    d.FileID = id;
    d.Action = "Delete";
  }
  return out;
}

// An ErrDBAccessFailed error with `msg` wrapping `cause`, logged.
apperr::Error batchFailure(std::string_view msg, apperr::Error cause) {
  auto err = apperr::New(apperr::ErrDBAccessFailed, std::string(msg), std::move(cause));
  Log(kCreate, err).Errorf("%s", msg);
  return err;
}

apperr::Error notInitialised() {
  return apperr::New(apperr::ErrDBAccessFailed, "Datastore is not initialized");
}

apperr::Error emptyTableName() {
  static constexpr std::string_view kMsg = "Insufficient information provided. Table Name empty.";
  return apperr::New(apperr::ErrDBAccessFailed, std::string(kMsg),
                     apperr::Plain(std::string(kMsg)));
}

}  // namespace

apperr::Error SqlDb::CreateFileInfoTableByVolumeId(const std::string& table) {
  if (table.empty()) return emptyTableName();
  QEL_TRY(CheckTableName(table));
  if (!db_) return notInitialised();
  Conn& conn = *db_;
  const DatastoreType dialect = conn.Dialect();
  if (auto res = conn.Exec(getCreateFileInfoByVolIdQuery(dialect, table)); !res.ok()) {
    return apperr::New(apperr::ErrDBAccessFailed,
                       "DB Table Creation failed . Unable to create table " + table, res.error());
  }
  Log(kCreate).Infof("Table %v created successfully.", table);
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
  if (files.empty()) return nullptr;
  QEL_TRY(CheckVolumeID(files.front().VolumeID));
  const FileTableSQL sql(FileTableName(files.front().VolumeID));
  Log("INIT").Debugf("Query for insert is %s", sql.insert_first_row);
  std::vector<Value> values;
  values.reserve(files.size() * kFileRowValues);
  for (const FileInfoJSON& f : files) {
    values.emplace_back(f.FileID);
    values.emplace_back(f.ParentID);
    values.emplace_back(f.Filename);
    values.emplace_back(int64_t{f.IsDir ? 1 : 0});
    values.emplace_back(f.VolumeID);
    values.emplace_back(uint64_t{f.RunID});
    values.emplace_back(uint64_t{f.ScannerRunId});
    values.emplace_back(f.Action);
    values.emplace_back(uint64_t{f.Size});
    values.emplace_back(f.StatInfo);
    Log(kCreate).Debugf("Added File Info with records %v", f.Filename);
  }
  if (auto err = bulkInsertFileInfo(conn, sql.insert_first_row, values, in_transaction)) {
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
  return internal::InsertFileInfoRows(*db_, files, false);
}

apperr::Result<std::vector<FileJSON>> SqlDb::UpsertFileInfo(bool IsInc, uint32_t /*RunID*/,
                                                            const std::string& VolID,
                                                            int64_t /*ChunkNo*/,
                                                            const std::vector<FileJSON>& files) {
  QEL_TRY(CheckVolumeID(VolID));
  if (files.empty()) return std::vector<FileJSON>{};
  if (!db_) return notInitialised();

  // The whole batch runs on one connection, in one transaction: a break or a refused statement
  // leaves nothing of it behind, so the batch can be tried again as it is. Statements of one
  // batch never spread over several connections: without a connection from the pool there is
  // no batch. Without a pool (a connection given to UseConn) that connection is used directly.
  std::shared_ptr<Pool> pool = pool_ ? pool_ : std::dynamic_pointer_cast<Pool>(db_);
  std::optional<PooledConn> held;
  if (pool) {
    auto acquired = pool->Acquire();
    if (!acquired.ok()) {
      return batchFailure("Update to file info table failed as no connection could be taken",
                          acquired.error());
    }
    held.emplace(std::move(acquired).value());
  }
  BatchConn conn(held ? static_cast<Conn&>(*held) : *db_, held ? &*held : nullptr);
  const FileTableSQL sql(FileTableName(VolID));

  // A deadlock victim's transaction is rolled back whole by the server (concurrent batches of
  // one volume lock index gaps around the identifiers they delete and insert): the batch starts
  // again, a few times, after a short pause.
  constexpr int kAttempts = 5;
  for (int attempt = 1;; ++attempt) {
    if (auto err = conn.Begin()) {
      return batchFailure(
          "Update to file info table failed as the transaction could not be started", err);
    }
    auto out = applyBatch(conn, sql, IsInc, files);
    apperr::Error err = out.ok() ? conn.Commit() : out.error();
    if (!err) {
      records_upserted.Add(files.size());
      return out;
    }
    if (out.ok()) {
      err = batchFailure(
          "Update to file info table failed as the transaction could not be committed", err);
    }
    conn.Rollback();
    if (attempt == kAttempts || !isDeadlock(err)) return err;
    Log(kCreate, err)
        .Infof("Batch of %d records chosen as a deadlock victim; applying it again", files.size());
    std::this_thread::sleep_for(std::chrono::milliseconds(4 << attempt));
  }
}

}  // namespace datastore
