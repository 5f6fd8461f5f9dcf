// The record of applied batches ("qel_applied_batches"): the identity of every batch stored through
// UpsertFileInfoOnce, written in the batch's own transaction, with the "Delete" records of files
// that batch removed on its own account. A batch tried again after its commit reply was lost, or
// replayed after a crash, finds its identity there: it is not stored again, and its result is
// rebuilt from the row. Rows are kept for a while (a replay comes within days) and then pruned.
#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "datastore/datastore.h"
#include "internal.h"
#include "upsert_internal.h"
#include "wire/json.h"

namespace datastore {
namespace upsert_internal {
namespace {

constexpr std::string_view kRecord =
    "INSERT INTO qel_applied_batches(instance,seq,appliedat) VALUES(?,?,?)";
constexpr std::string_view kRecordDeletes =
    "UPDATE qel_applied_batches SET deletes=? WHERE instance=? AND seq=?";
constexpr std::string_view kReadDeletes =
    "SELECT deletes FROM qel_applied_batches WHERE instance=? AND seq=?";

// The sequence number as stored: SQL Server has no unsigned type, so the column is a BIGINT
// holding the same 64 bits.
int64_t storedSeq(const BatchKey& key) { return static_cast<int64_t>(key.Seq); }

}  // namespace

apperr::Error checkBatchKey(const BatchKey& key) {
  // A longer name would not fit the key column: cut short by a lenient server, two instances
  // would share one record and a batch of one would pass for a repeat of the other's.
  if (key.Instance.size() > kBatchInstanceMaxBytes) {
    return apperr::New(apperr::ErrInvalidInput,
                       "Invalid batch instance " + key.Instance.substr(0, 64) + "...");
  }
  return nullptr;
}

bool isDuplicateKey(const apperr::Error& err) {
  if (const auto* e = apperr::As<apperr::ErrorT>(err)) {
    return std::any_of(e->OrigErrs().begin(), e->OrigErrs().end(), isDuplicateKey);
  }
  // Class 23 is an integrity constraint violation; the record's insert binds every column of its
  // key and has no other constraint, so it can only be its key.
  const auto* d = apperr::As<DriverError>(err);
  return d != nullptr && d->SQLState() == "23000";
}

apperr::Error recordBatch(Conn& conn, const BatchKey& key, TimePoint now) {
  const int64_t applied_at =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return conn.Exec(kRecord, MakeArgs(key.Instance, storedSeq(key), applied_at)).error();
}

apperr::Error recordDeletes(Conn& conn, const BatchKey& key, const std::vector<FileJSON>& out,
                            size_t first) {
  std::vector<std::string> ids;
  ids.reserve(out.size() - first);
  for (size_t i = first; i < out.size(); ++i) ids.push_back(out[i].FileID);
  return conn.Exec(kRecordDeletes, MakeArgs(wire::Marshal(ids), key.Instance, storedSeq(key)))
      .error();
}

apperr::Error appliedDeletes(Conn& conn, const BatchKey& key, std::vector<FileJSON>& out) {
  QEL_TRY_ASSIGN(Row row, conn.QueryRow(kReadDeletes, MakeArgs(key.Instance, storedSeq(key))));
  std::optional<std::string> deletes;
  QEL_TRY(row.Scan(deletes));
  if (!deletes) return nullptr;
  std::vector<std::string> ids;
  QEL_TRY(wire::Unmarshal(*deletes, ids));
  out.reserve(out.size() + ids.size());
  for (std::string& id : ids) {
    FileJSON& d = out.emplace_back();
    d.FileID = std::move(id);
    d.Action = "Delete";
  }
  return nullptr;
}

}  // namespace upsert_internal

apperr::Result<int64_t> SqlDb::PruneAppliedBatches(std::chrono::seconds max_age) {
  if (!db_) return upsert_internal::notInitialised();
  const int64_t cutoff =
      std::chrono::duration_cast<std::chrono::seconds>((now_() - max_age).time_since_epoch())
          .count();
  // Chunks of bounded size, each a statement of its own: a long backlog neither holds its locks
  // for long nor grows one transaction without end. Rows recorded meanwhile are newer than the
  // cut-off, so the loop ends.
  constexpr int64_t kChunk = 1000;
  const std::string text =
      db_type_ == DatastoreMSSQL
          ? "DELETE TOP (" + std::to_string(kChunk) + ") FROM qel_applied_batches WHERE appliedat<?"
          : "DELETE FROM qel_applied_batches WHERE appliedat<? LIMIT " + std::to_string(kChunk);
  int64_t removed = 0;
  for (;;) {
    auto r = db_->Exec(text, MakeArgs(cutoff));
    if (!r.ok()) return internal::dbError("Error while pruning the applied batches", r.error());
    removed += r->RowsAffected;
    if (r->RowsAffected < kChunk) return removed;
  }
}

}  // namespace datastore
