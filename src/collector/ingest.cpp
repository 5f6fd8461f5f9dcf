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
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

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
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0f]);
  }
  return out;
}

// The tries of one batch: whether a failure is worth another try, and the wait before it.
class Ingestion::Attempts {
 public:
  Attempts(Ingestion& owner, const datastore::FilesBulkDataJSON& batch)
      : owner_(owner),
        volume_(batch.VolID),
        chunk_(batch.ChunkNo),
        records_(batch.Files.size()),
        deadline_(Clock::now() + owner.deps_.retry.give_up_after),
        wait_(owner.deps_.retry.first_wait) {}

  // After a failed try: true (having waited) when the failure is a database outage and the
  // batch may be tried again; false when the failure stands.
  bool Again(const apperr::Error& err) {
    if (!datastore::IsConnectionFailure(err)) return false;
    applog::LogFields log{"COLLECTOR", "HANDLER", err};
    if (Clock::now() + wait_ > deadline_) {
      log.Errorf("Giving up batch %d of volume %s (%d records): the database stayed unreachable",
                 chunk_, volume_, records_);
      return false;
    }
    log.Warnf("Database unreachable while storing batch %d of volume %s, trying again in %s",
              chunk_, volume_, wire::FormatDuration(wait_));
    if (!owner_.sleep(wait_)) {
      log.Errorf("Service stopping: batch %d of volume %s (%d records) is given up", chunk_,
                 volume_, records_);
      return false;
    }
    wait_ = std::min(wait_ * 2, owner_.deps_.retry.max_wait);
    counts::BatchRetried();
    return true;
  }

 private:
  Ingestion& owner_;
  const std::string volume_;
  const int64_t chunk_;
  const size_t records_;
  const Clock::time_point deadline_;
  std::chrono::milliseconds wait_;
};

Ingestion::Ingestion(Deps deps) : deps_(std::move(deps)) {}

bool Ingestion::sleep(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  return !stop_cv_.wait_for(lock, d, [this] { return stopping_; });
}

void Ingestion::StopRetries() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
}

apperr::Result<datastore::FilesBulkDataJSON> Ingestion::PopulateFileInfo(
    const datastore::FilesBulkDataJSON& batch) {
  return populate(batch, nullptr);
}

apperr::Result<datastore::FilesBulkDataJSON> Ingestion::PopulateFileInfoV1(
    datastore::FilesBulkDataJSON batch) {
  return populateV1(std::move(batch), nullptr);
}

apperr::Result<datastore::FilesBulkDataJSON> Ingestion::populate(
    const datastore::FilesBulkDataJSON& batch, Attempts* attempts) {
  for (;;) {
    auto stored = deps_.files->UpsertFileInfo(batch.IsInc, batch.RunID, batch.VolID, batch.ChunkNo,
                                              batch.Files);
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
  const auto [run_id, scanner_run_id] = *ids;
  // The identifiers are made once: a later try stores the same records.
  for (datastore::FileJSON& f : batch.Files) {
    QEL_TRY_ASSIGN(f.FileID, deps_.new_id());
    QEL_TRY_ASSIGN(f.ParentID, deps_.new_id());
    f.VolumeID = batch.VolID;
    f.RunID = run_id;
    f.LastFullRunID = run_id;
    f.ScannerRunID = scanner_run_id;
  }
  return populate(batch, attempts);
}

void Ingestion::Process(APIVersion version, datastore::FilesBulkDataJSON& batch,
                        msgqueue::Producer* producer) {
  applog::LogFields log{"COLLECTOR", "HANDLER"};
  Attempts attempts(*this, batch);
  auto stored = version == kAPIVersion1 ? populateV1(std::move(batch), &attempts)
                                        : populate(batch, &attempts);
  if (!stored.ok()) {
    auto err =
        apperr::New(apperr::ErrDBUpdateFailed, "Error while populating fileinfo", stored.error());
    log.Err = err;
    log.Error(err);
    counts::BatchFailed();
    return;
  }
  counts::BatchStored();
  batch = std::move(stored).value();
  // The encoding cannot fail: every field of the batch has a JSON form.
  (void)PublishEvent(producer, kFileInfoEvent, EncodeEvent(batch));
}

MetadataTask::MetadataTask(APIVersion version, datastore::FilesBulkDataJSON files,
                           std::shared_ptr<msgqueue::Producer> producer,
                           std::shared_ptr<Ingestion> ingest)
    : Version(version),
      Files(std::move(files)),
      Producer(std::move(producer)),
      ingest_(std::move(ingest)) {}

void MetadataTask::Execute() { ingest_->Process(Version, Files, Producer.get()); }

void MetadataTask::FormatValue(wire::Printer& p, wire::Verb /*verb*/) const {
  p.Write(wire::Sprintf("&{%d %s %d %d}", Version, Files.VolID, Files.ChunkNo, Files.Files.size()));
}

namespace {

// How long an agent is asked to wait before sending a refused batch again: the service is
// stopping, and a restart takes about this long.
constexpr const char* kRetryAfterSeconds = "30";

}  // namespace

Reply AcceptFileBatch(APIVersion version, datastore::FilesBulkDataJSON batch,
                      std::shared_ptr<Ingestion> ingest,
                      std::shared_ptr<msgqueue::Producer> producer, workpool::WorkerPool& pool) {
  applog::LogFields{"COLLECTOR", "HANDLER"}.Infof("Adding file info for %v", batch);
  auto task = std::make_shared<MetadataTask>(version, std::move(batch), std::move(producer),
                                             std::move(ingest));
  if (apperr::Error refused = pool.AddTask(std::move(task))) {
    // The batch is not taken (the pool has logged its refusal): the agent must keep it.
    counts::BatchRefused();
    Reply reply = Reply::Failed(
        503, "Collector is shutting down, batch not accepted; send it again later", nullptr);
    reply.Headers.emplace_back("Retry-After", kRetryAfterSeconds);
    return reply;
  }
  counts::BatchAccepted();
  return Reply::OK();
}

}  // namespace collector
