/*
 * Stores batches of file records and publishes each stored batch as a file-info event, retrying
 * database outages and broker failures with a doubling wait until a deadline. For v1 batches the
 * volume's current run and scanner run are looked up and stamped on every record, and each file
 * gets fresh random identifiers. Process takes one journaled batch through the lookup, a keyed
 * store and the publish. Its Fate tells the caller whether to release the batch or keep it for a
 * later try. One Attempts object per batch carries the deadline and the growing wait across all
 * these steps, and StopRetries cuts any wait short.
 */
#include "collector/ingest.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>

#include "applog/log.h"
#include "collector/counts.h"
#include "collector/events.h"
#include "datastore/conn.h"
#include "wire/duration.h"
#include "wire/format.h"
#include "wire/printer.h"

namespace collector {

// Builds a random version 4 UUID text, 36 characters, from 16 bytes of the OpenSSL random source;
// a failing source yields an error, never an identifier.
apperr::Result<std::string> NewRandomUUID() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    return apperr::Plain("the random source failed while making a file identifier");
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // variant 10
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    // Dashes go before bytes 4, 6, 8 and 10, so the groups hold 4, 2, 2, 2 and 6 bytes, giving
    // 8-4-4-4-12 hex digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0f]);
  }
  return out;
}

// Calls new_id twice per record, once for FileID and once for ParentID. The first failing call
// stops the loop and is returned, and the records before it stay stamped.
apperr::Error StampFileIDs(datastore::FilesBulkDataJSON& batch, const IdSource& new_id) {
  for (datastore::FileJSON& f : batch.Files) {
    QEL_TRY_ASSIGN(f.FileID, new_id());
    QEL_TRY_ASSIGN(f.ParentID, new_id());
  }
  return nullptr;
}

// RunID and LastFullRunID both get run_id, and the batch's VolID is copied onto every record.
void StampRunIDs(datastore::FilesBulkDataJSON& batch, uint32_t run_id, uint32_t scanner_run_id) {
  for (datastore::FileJSON& f : batch.Files) {
    f.VolumeID = batch.VolID;
    f.RunID = run_id;
    f.LastFullRunID = run_id;
    f.ScannerRunID = scanner_run_id;
  }
}

// The tries of one batch: whether a failure is worth another try, and the wait before it.
class Ingestion::Attempts {
 public:
  // The deadline is fixed here, so give_up_after bounds the whole life of the batch: the run
  // lookup, the store and every send share it.
  Attempts(Ingestion& owner, const datastore::FilesBulkDataJSON& batch)
      : owner_(owner),
        volume_(batch.VolID),
        chunk_(batch.ChunkNo),
        records_(batch.Files.size()),
        deadline_(owner.clock_->Monotonic() + owner.deps_.retry.give_up_after),
        wait_(owner.deps_.retry.first_wait) {}

  // After a failed try: true (having waited) when the failure is a database outage and the
  // batch may be tried again; false when the failure stands.
  bool Again(const apperr::Error& err) {
    // Only connection failures are retried. Any other database error returns false with GaveUp()
    // still false, which Process turns into a dropped batch.
    if (!datastore::IsConnectionFailure(err)) return false;
    return wait(err, "Database unreachable while storing", "the database stayed unreachable");
  }

  // After a failed send of the batch's event: true (having waited) while another send may go.
  bool AgainSend(const apperr::Error& err) {
    return wait(err, "The broker refused the event of", "the broker stayed unreachable");
  }

  // Whether the tries ended for a passing reason (time ran out, the service is stopping).
  bool GaveUp() const { return gave_up_; }

 private:
  // Gives up when the next wait would end past the deadline, or when StopRetries cuts the sleep
  // short; either way GaveUp() turns true so the batch is kept. Otherwise the wait doubles up to
  // max_wait: with first_wait 1s and max_wait 5s the waits run 1s, 2s, 4s, 5s, 5s.
  bool wait(const apperr::Error& err, std::string_view doing, std::string_view why) {
    applog::LogFields log{"COLLECTOR", "HANDLER", err};
    if (owner_.clock_->Monotonic() + wait_ > deadline_) {
      log.Errorf("Giving up batch %d of volume %s (%d records) for now: %s", chunk_, volume_,
                 records_, why);
      gave_up_ = true;
      return false;
    }
    log.Warnf("%s batch %d of volume %s, trying again in %s", doing, chunk_, volume_,
              wire::FormatDuration(wait_));
    if (!owner_.sleep(wait_)) {
      log.Errorf("Service stopping: batch %d of volume %s (%d records) is given up", chunk_,
                 volume_, records_);
      gave_up_ = true;
      return false;
    }
    wait_ = std::min(wait_ * 2, owner_.deps_.retry.max_wait);
    counts::BatchRetried();
    return true;
  }

  Ingestion& owner_;
  const std::string volume_;
  const int64_t chunk_;
  const size_t records_;
  const timing::Clock::Instant deadline_;
  std::chrono::milliseconds wait_;
  bool gave_up_ = false;
};

Ingestion::Ingestion(Deps deps)
    : deps_(std::move(deps)), clock_(deps_.clock ? deps_.clock : timing::SystemClock()) {}

// Returns the negation of WaitFor, whose predicate is stopping_, so a wait ended by StopRetries
// returns false and the retry gives up.
bool Ingestion::sleep(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  return !clock_->WaitFor(lock, stop_cv_, d, [this] { return stopping_; });
}

// stopping_ is set under the lock before notifying, so a sleeper cannot check it and then miss the
// wake-up.
void Ingestion::StopRetries() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
}

// With no Attempts and no key, the batch gets one try with no retries and no guard against being
// stored twice.
apperr::Result<datastore::FilesBulkDataJSON> Ingestion::PopulateFileInfo(
    const datastore::FilesBulkDataJSON& batch) {
  return populate(batch, nullptr);
}

apperr::Result<datastore::FilesBulkDataJSON> Ingestion::PopulateFileInfoV1(
    datastore::FilesBulkDataJSON batch) {
  return populateV1(std::move(batch), nullptr);
}

// With a key the store applies the batch at most once and hands back the records of its first
// application. The result copies the batch's header but takes its records from the store, not from
// the input. Connection failures loop back for another try while attempts allows it.
apperr::Result<datastore::FilesBulkDataJSON> Ingestion::populate(
    const datastore::FilesBulkDataJSON& batch, Attempts* attempts, const datastore::BatchKey* key) {
  for (;;) {
    auto stored = key != nullptr
                      ? deps_.files->UpsertFileInfoOnce(*key, batch.IsInc, batch.RunID, batch.VolID,
                                                        batch.ChunkNo, batch.Files)
                      : deps_.files->UpsertFileInfo(batch.IsInc, batch.RunID, batch.VolID,
                                                    batch.ChunkNo, batch.Files);
    if (stored.ok()) {
      applog::LogFields{"COLLECTOR", "HANDLER"}.Info(
          "Successfully inserted the file metadata information.");
      datastore::FilesBulkDataJSON out;
      out.IsInc = batch.IsInc;
      out.RunID = batch.RunID;
      out.VolID = batch.VolID;
      out.ChunkNo = batch.ChunkNo;
      out.Files = std::move(stored).value();
      return out;
    }
    if (attempts && attempts->Again(stored.error())) continue;
    static constexpr std::string_view kMsg = "Bulk Insert of data into table failed ";
    auto err = apperr::New(apperr::ErrDBAccessFailed, std::string(kMsg), stored.error());
    applog::LogFields{"COLLECTOR", "MODIFY", err}.Error(kMsg);
    return err;
  }
}

apperr::Result<datastore::FilesBulkDataJSON> Ingestion::populateV1(
    datastore::FilesBulkDataJSON batch, Attempts* attempts) {
  // The volume's current run and scanner run come back as first and second, and outages here are
  // retried like store failures.
  auto ids = deps_.volumes->GetRunIDsFromVolID(batch.VolID);
  while (!ids.ok() && attempts && attempts->Again(ids.error())) {
    ids = deps_.volumes->GetRunIDsFromVolID(batch.VolID);
  }
  if (!ids.ok()) {
    const std::string msg =
        "getting runid and scannerrunid for current run failed for vol " + batch.VolID;
    auto err = apperr::New(apperr::ErrDBAccessFailed, msg, ids.error());
    applog::LogFields{"COLLECTOR", "MODIFY", err}.Error(msg);
    return err;
  }
  // The identifiers are made once: a later try stores the same records.
  QEL_TRY(StampFileIDs(batch, deps_.new_id));
  StampRunIDs(batch, ids->first, ids->second);
  return populate(batch, attempts);
}

apperr::Error Ingestion::StampIdentifiers(datastore::FilesBulkDataJSON& batch) {
  return StampFileIDs(batch, deps_.new_id);
}

// Returns kPublished once the event is out and kDropped for a failure that stands. It returns
// kKept when the tries ran out or the service is stopping, and then the caller must keep the
// batch. `stored` runs only the first time the batch is stored.
Ingestion::Fate Ingestion::Process(JournaledBatch& batch, msgqueue::Producer* producer,
                                   const std::function<void()>& stored) {
  applog::LogFields log{"COLLECTOR", "HANDLER"};
  Attempts attempts(*this, batch.Files);
  // A batch stored before is not applied again: the store below only hands back the records of
  // its first application, so the run identifiers it had then are the ones published.
  if (batch.Version == kAPIVersion1 && !batch.Stored) {
    auto ids = deps_.volumes->GetRunIDsFromVolID(batch.Files.VolID);
    while (!ids.ok() && attempts.Again(ids.error())) {
      ids = deps_.volumes->GetRunIDsFromVolID(batch.Files.VolID);
    }
    if (!ids.ok()) {
      const std::string msg =
          "getting runid and scannerrunid for current run failed for vol " + batch.Files.VolID;
      auto err = apperr::New(apperr::ErrDBAccessFailed, msg, ids.error());
      applog::LogFields{"COLLECTOR", "MODIFY", err}.Error(msg);
      auto failed = apperr::New(apperr::ErrDBUpdateFailed, "Error while populating fileinfo", err);
      log.Err = failed;
      log.Error(failed);
      counts::BatchFailed();
      return attempts.GaveUp() ? Fate::kKept : Fate::kDropped;
    }
    StampRunIDs(batch.Files, ids->first, ids->second);
  }
  auto result = populate(batch.Files, &attempts, &batch.Key);
  if (!result.ok()) {
    auto err =
        apperr::New(apperr::ErrDBUpdateFailed, "Error while populating fileinfo", result.error());
    log.Err = err;
    log.Error(err);
    counts::BatchFailed();
    return attempts.GaveUp() ? Fate::kKept : Fate::kDropped;
  }
  batch.Files = std::move(result).value();
  // A kept batch comes back with Stored set, so its next Process skips the run lookup and does not
  // call `stored` again.
  if (!batch.Stored) {
    batch.Stored = true;
    counts::BatchStored();
    if (stored) stored();
  }
  // The encoding cannot fail: every field of the batch has a JSON form.
  const std::string event = EncodeEvent(batch.Files);
  for (;;) {
    apperr::Error sent = PublishEvent(producer, kFileInfoEvent, event);
    if (!sent) return Fate::kPublished;
    // A send that stops being retried keeps the batch even though it is stored; the next try goes
    // through the keyed store again and resends.
    if (!attempts.AgainSend(sent)) return Fate::kKept;
  }
}

}  // namespace collector
