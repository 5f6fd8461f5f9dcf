// The upsert that applies one batch of file records to its volume's table (renames and deletions
// resolved by path against the stored rows, whole directory trees deleted, duplicates collapsed in
// memory, then as few multi-row statements as the dialect allows), each batch inside one
// transaction on one connection.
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
#include "metrics/metrics.h"
#include "upsert_internal.h"
#include "wire/json.h"

namespace datastore {
namespace upsert_internal {
namespace {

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
  // Records without a file identifier are skipped; the first is named in one record for the
  // whole batch, so a batch of many such records does not write as many log lines.
  const std::string* first_nameless = nullptr;
  size_t nameless = 0;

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
      } else if (nameless++ == 0) {
        first_nameless = &old_name;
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

  if (first_nameless != nullptr) {
    std::string msg = "Update of file " + *first_nameless + " failed: FileID can't be empty";
    if (nameless > 1) {
      msg += " (and " + std::to_string(nameless - 1) + " more records of this batch without one)";
    }
    Log(kCreate).Errorf("%s", msg);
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

}  // namespace

// An ErrDBAccessFailed error with `msg` wrapping `cause`, logged.
apperr::Error batchFailure(std::string_view msg, apperr::Error cause) {
  auto err = apperr::New(apperr::ErrDBAccessFailed, std::string(msg), std::move(cause));
  Log(kCreate, err).Errorf("%s", msg);
  return err;
}

namespace {

// The result of a batch whose identity was recorded by an earlier application: the batch as
// sent, followed by the "Delete" records that application returned. Nothing is stored again.
apperr::Result<std::vector<FileJSON>> appliedBefore(Conn& conn, const BatchKey& key,
                                                    const std::vector<FileJSON>& files) {
  std::vector<FileJSON> out(files.begin(), files.end());
  if (auto err = appliedDeletes(conn, key, out)) {
    return batchFailure(
        "Update to file info table failed as the record of the batch could not "
        "be read",
        err);
  }
  Log(kCreate).Infof("Batch %s/%d was applied before; it is not stored again", key.Instance,
                     key.Seq);
  return out;
}

}  // namespace

}  // namespace upsert_internal

namespace {

using upsert_internal::appliedBefore;
using upsert_internal::applyBatch;
using upsert_internal::BatchConn;
using upsert_internal::batchFailure;
using upsert_internal::checkBatchKey;
using upsert_internal::FileTableSQL;
using upsert_internal::isDeadlock;
using upsert_internal::isDuplicateKey;
using upsert_internal::kCreate;
using upsert_internal::Log;
using upsert_internal::notInitialised;
using upsert_internal::recordBatch;
using upsert_internal::recordDeletes;

}  // namespace

apperr::Result<std::vector<FileJSON>> SqlDb::UpsertFileInfo(bool IsInc, uint32_t /*RunID*/,
                                                            const std::string& VolID,
                                                            int64_t /*ChunkNo*/,
                                                            const std::vector<FileJSON>& files) {
  return upsertBatch(nullptr, IsInc, VolID, files);
}

apperr::Result<std::vector<FileJSON>> SqlDb::UpsertFileInfoOnce(
    const BatchKey& key, bool IsInc, uint32_t /*RunID*/, const std::string& VolID,
    int64_t /*ChunkNo*/, const std::vector<FileJSON>& files) {
  QEL_TRY(checkBatchKey(key));
  return upsertBatch(&key, IsInc, VolID, files);
}

apperr::Result<std::vector<FileJSON>> SqlDb::upsertBatch(const BatchKey* key, bool IsInc,
                                                         const std::string& VolID,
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
  static constexpr std::string_view kNotRecorded =
      "Update to file info table failed as the batch could not be recorded";

  // A deadlock victim's transaction is rolled back whole by the server (concurrent batches of
  // one volume lock index gaps around the identifiers they delete and insert): the batch starts
  // again, a few times, after a short pause.
  constexpr int kAttempts = 5;
  for (int attempt = 1;; ++attempt) {
    if (auto err = conn.Begin()) {
      return batchFailure(
          "Update to file info table failed as the transaction could not be started", err);
    }
    // A batch with an identity records it first: the record's key is what makes a second
    // application of the batch fail, and it fails before any of the batch's work is done.
    apperr::Error err = key ? recordBatch(conn, *key, now_()) : nullptr;
    if (err && isDuplicateKey(err)) {
      conn.Rollback();
      return appliedBefore(conn, *key, files);
    }
    if (err) {
      err = batchFailure(kNotRecorded, err);
    } else {
      auto out = applyBatch(conn, sql, IsInc, files);
      err = out.error();
      // Only the "Delete" records after the input are kept: the rest of the result is the batch.
      if (!err && key && out->size() > files.size()) {
        if (auto recorded = recordDeletes(conn, *key, *out, files.size())) {
          err = batchFailure(kNotRecorded, recorded);
        }
      }
      if (!err) {
        if (auto committed = conn.Commit()) {
          err = batchFailure(
              "Update to file info table failed as the transaction could not be committed",
              committed);
        } else {
          records_upserted_->Add(files.size());
          return out;
        }
      }
    }
    conn.Rollback();
    if (attempt == kAttempts || !isDeadlock(err)) return err;
    Log(kCreate, err)
        .Infof("Batch of %d records chosen as a deadlock victim; applying it again", files.size());
    std::this_thread::sleep_for(std::chrono::milliseconds(4 << attempt));
  }
}

}  // namespace datastore
