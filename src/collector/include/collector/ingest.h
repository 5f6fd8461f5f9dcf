// File metadata ingestion: a batch of file records accepted by a detailed-data route is stored in
// its volume's file table by a pool worker and then published as a "fileInfo" event.
//
// A batch from the v1 route (version 0) first gets collector-made identifiers: fresh random
// file and parent identifiers and the run identifiers of the volume's newest summary. A batch
// from the v2 route (version 1) is stored as sent.
//
// A batch that meets a database that cannot be reached, or a connection that broke under it, is
// tried again with growing waits for a while instead of being lost; the upsert applies a batch
// as a whole or not at all, so a later try reaches the same rows and publishes the batch once.
//
// Batches taken through the journal (collector/intake.h) carry their identity there: they are
// stored with UpsertFileInfoOnce, so a try whose commit reply was lost, or a replay after a
// crash, does not apply them twice, and their event is sent again until the broker takes it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "apperr/error.h"
#include "apperr/result.h"
#include "collector/reply.h"
#include "datastore/file_info.h"
#include "datastore/file_table_store.h"
#include "datastore/volume_store.h"
#include "timing/clock.h"

namespace msgqueue {
class Producer;
}  // namespace msgqueue

namespace collector {

// Which route a batch came from.
using APIVersion = uint8_t;
inline constexpr APIVersion kAPIVersion1 = 0;  // /api/v1/collector/detaileddata
inline constexpr APIVersion kAPIVersion2 = 1;  // /api/v2/collector/detaileddata

// Makes one fresh random (version 4) UUID in its 36-character lowercase hyphenated form.
using IdSource = std::function<apperr::Result<std::string>()>;

// UUIDs from the operating system's random source (through OpenSSL). Safe from any thread.
apperr::Result<std::string> NewRandomUUID();

// Gives each record of a version-0 batch (or a first-layout page) a fresh file and parent
// identifier from `new_id`.
apperr::Error StampFileIDs(datastore::FilesBulkDataJSON& batch, const IdSource& new_id);

// Gives each record of a version-0 batch its volume (the batch's) and the run identifiers of that
// volume's newest summary.
void StampRunIDs(datastore::FilesBulkDataJSON& batch, uint32_t run_id, uint32_t scanner_run_id);

// How long and how often a batch is tried again while the database cannot be reached: waits
// start at `first_wait` and double up to `max_wait`; no try starts later than `give_up_after`
// after the first.
struct RetryPolicy {
  std::chrono::milliseconds first_wait{1000};
  std::chrono::milliseconds max_wait{30'000};
  std::chrono::milliseconds give_up_after{std::chrono::minutes(5)};
};

// Stores and publishes batches. Safe to share between the pool's workers; each call blocks on
// the database and the broker, and a batch meeting a database outage waits between tries
// (until StopRetries).
class Ingestion {
 public:
  struct Deps {
    std::shared_ptr<datastore::VolumeRunIdStore> volumes;
    std::shared_ptr<datastore::FileTableStore> files;
    IdSource new_id = NewRandomUUID;
    RetryPolicy retry;
    // The clock the waits between tries are measured on; none: the real one.
    std::shared_ptr<timing::Clock> clock;
  };

  // A batch as the journal holds it: its identity there, its route, the records (a version-0
  // batch already carries its collector-made fileid and parentid), and whether a store of it
  // was recorded before.
  struct JournaledBatch {
    datastore::BatchKey Key;
    APIVersion Version = kAPIVersion2;
    datastore::FilesBulkDataJSON Files;
    bool Stored = false;
  };
  // What became of a journaled batch: stored and published; given up for good (a statement the
  // database refused, a v1 volume without a summary: trying again cannot help); or kept for a
  // later try (the database or the broker stayed unreachable, or the service is stopping).
  enum class Fate { kPublished, kDropped, kKept };
  explicit Ingestion(Deps deps);

  // Stores `batch` as sent with UpsertFileInfo; returns the batch to publish: the records as
  // sent followed by a "Delete" record for every file the upsert removed on its own account.
  apperr::Result<datastore::FilesBulkDataJSON> PopulateFileInfo(
      const datastore::FilesBulkDataJSON& batch);

  // Stamps a version-0 batch (fresh fileid and parentid per record, volid from the batch, runid,
  // lastfullrunid and scannerrunid of the volume's newest summary), then PopulateFileInfo.
  apperr::Result<datastore::FilesBulkDataJSON> PopulateFileInfoV1(
      datastore::FilesBulkDataJSON batch);

  // Gives every record of a version-0 batch its fresh fileid and parentid, before the batch is
  // journaled, so that every try and every replay stores the same identifiers.
  apperr::Error StampIdentifiers(datastore::FilesBulkDataJSON& batch);

  // The whole work of one journaled batch: (version 0, not stored before) the run identifiers,
  // then UpsertFileInfoOnce with the batch's key, `stored` once that succeeded, and the
  // "fileInfo" event, sent again while the broker refuses it. On return `batch.Files` is the
  // batch as published (or to publish) and `batch.Stored` says whether it was stored. Every
  // failure ends in the log; nothing is published for a batch that was not stored.
  Fate Process(JournaledBatch& batch, msgqueue::Producer* producer,
               const std::function<void()>& stored);

  // Ends every wait between tries at once and turns retrying off for good: the service is
  // stopping. Each batch given up this way is logged.
  void StopRetries();

 private:
  class Attempts;
  apperr::Result<datastore::FilesBulkDataJSON> populate(const datastore::FilesBulkDataJSON& batch,
                                                        Attempts* attempts,
                                                        const datastore::BatchKey* key = nullptr);
  apperr::Result<datastore::FilesBulkDataJSON> populateV1(datastore::FilesBulkDataJSON batch,
                                                          Attempts* attempts);
  // Waits `d` unless stopping; false when the wait was cut short.
  bool sleep(std::chrono::milliseconds d);

  Deps deps_;
  const std::shared_ptr<timing::Clock> clock_;
  std::mutex mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;  // guarded by mu_
};

}  // namespace collector
