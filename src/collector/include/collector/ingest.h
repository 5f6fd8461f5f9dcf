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
#include "workpool/workpool.h"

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
  };
  explicit Ingestion(Deps deps);

  // Stores `batch` as sent with UpsertFileInfo; returns the batch to publish: the records as
  // sent followed by a "Delete" record for every file the upsert removed on its own account.
  apperr::Result<datastore::FilesBulkDataJSON> PopulateFileInfo(
      const datastore::FilesBulkDataJSON& batch);

  // Stamps a version-0 batch (fresh fileid and parentid per record, volid from the batch, runid,
  // lastfullrunid and scannerrunid of the volume's newest summary), then PopulateFileInfo.
  apperr::Result<datastore::FilesBulkDataJSON> PopulateFileInfoV1(
      datastore::FilesBulkDataJSON batch);

  // The whole work of one task: stamp (version 0), store, publish with key "fileInfo". Every
  // failure ends in the log; nothing is published for a batch that was not stored.
  void Process(APIVersion version, datastore::FilesBulkDataJSON& batch,
               msgqueue::Producer* producer);

  // Ends every wait between tries at once and turns retrying off for good: the service is
  // stopping. Each batch given up this way is logged.
  void StopRetries();

 private:
  class Attempts;
  apperr::Result<datastore::FilesBulkDataJSON> populate(const datastore::FilesBulkDataJSON& batch,
                                                        Attempts* attempts);
  apperr::Result<datastore::FilesBulkDataJSON> populateV1(datastore::FilesBulkDataJSON batch,
                                                          Attempts* attempts);
  // Waits `d` unless stopping; false when the wait was cut short.
  bool sleep(std::chrono::milliseconds d);

  Deps deps_;
  std::mutex mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;  // guarded by mu_
};

// One accepted batch waiting for a pool worker. It owns its batch; the producer and the
// ingestion logic are shared.
class MetadataTask final : public workpool::Task {
 public:
  MetadataTask(APIVersion version, datastore::FilesBulkDataJSON files,
               std::shared_ptr<msgqueue::Producer> producer, std::shared_ptr<Ingestion> ingest);

  void Execute() override;
  // "&{<version> <volume> <chunk> <record count>}": never the records themselves.
  void FormatValue(wire::Printer& p, wire::Verb verb) const override;

  APIVersion Version;
  datastore::FilesBulkDataJSON Files;
  std::shared_ptr<msgqueue::Producer> Producer;

 private:
  std::shared_ptr<Ingestion> ingest_;
};

// What a detailed-data route answers for a decoded `batch`: it is queued for a worker of `pool`
// (to be stored by `ingest` and published through `producer`) and answered 200 at once. A pool
// that is stopping refuses it; the agent then gets 503 with a "Retry-After", so it keeps the
// batch and sends it again. Blocks only for the pool's short lock.
Reply AcceptFileBatch(APIVersion version, datastore::FilesBulkDataJSON batch,
                      std::shared_ptr<Ingestion> ingest,
                      std::shared_ptr<msgqueue::Producer> producer, workpool::WorkerPool& pool);

}  // namespace collector
