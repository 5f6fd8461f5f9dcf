// The durable intake of file batches: a detailed-data route answers 200 only once its batch is in
// the journal (journal/journal.h), so a batch the agent was told is taken survives a crash of the
// collector. Accepted batches wait in one FIFO per volume; each volume has at most one task on
// the worker pool at a time, so a volume's batches are stored and published in the order they
// were taken while different volumes run in parallel. A batch is released from the journal once
// its "fileInfo" event was acknowledged (or it failed for good); after a crash the next start
// replays whatever was not released, before the REST server serves.
//
// Memory is bounded: the FIFOs hold decoded batches up to `MemoryBytes`; a batch taken beyond
// that is kept only on disk and read back from the journal when its turn comes. The journal has
// its own bound on disk; when it is full or cannot be written, batches are refused with 503 and
// a "Retry-After", and taken again once it can.
//
// A volume's status report is published only after the batches of that volume taken before it
// (AwaitVolume, bounded), so the aggregator never sees "completed" ahead of the volume's files.
//
// Safe to share between threads. Accept blocks on the journal's write; Replay and AwaitVolume
// block as they say.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "apperr/error.h"
#include "collector/ingest.h"
#include "collector/reply.h"
#include "journal/journal.h"
#include "timing/clock.h"
#include "workpool/workpool.h"

namespace msgqueue {
class Producer;
}  // namespace msgqueue

namespace collector {

struct IntakeOptions {
  // Bound on the decoded batches held in memory (approximate bytes, ApproxBatchBytes).
  uint64_t MemoryBytes = uint64_t{256} << 20;
  // How long a status report waits for its volume's earlier batches before it goes anyway.
  std::chrono::milliseconds StatusWait = std::chrono::seconds(30);
  // The wait an agent is asked for ("Retry-After") when a batch is refused.
  std::chrono::seconds RetryAfter = std::chrono::seconds(30);
  // The clock of the status wait; none: the real one.
  std::shared_ptr<timing::Clock> clock;
};

// Journal entry states the intake records (they only rise).
inline constexpr uint8_t kEntryStored = 1;  // applied to the file table; the event may be owed

// The instance id of the journal in `dir` (its file "INSTANCE"): made once, at random, the first
// time, and kept with the directory, so a copy of the directory replayed by another machine still
// names the batches as the datastore recorded them. Call with the journal open (it holds the
// directory's lock).
apperr::Result<std::string> JournalInstance(const std::string& dir);

class Intake : public std::enable_shared_from_this<Intake> {
 public:
  // `journal` null: the journal could not be opened (`unavailable` says why); every batch is
  // then refused with 503. `instance` names the journal in the keys of stored batches.
  Intake(std::shared_ptr<journal::Journal> journal, std::string instance,
         std::shared_ptr<Ingestion> ingest, IntakeOptions options,
         apperr::Error unavailable = nullptr);

  // What a detailed-data route answers for a decoded `batch`: 200 once the batch is durable in
  // the journal (a version-0 batch gets its identifiers first), its turn then queued on `pool`
  // to be stored and published through `producer`; 503 with "Retry-After" while the intake is
  // stopping or the journal is full or cannot be written.
  Reply Accept(APIVersion version, datastore::FilesBulkDataJSON batch,
               const std::shared_ptr<msgqueue::Producer>& producer,
               const std::shared_ptr<workpool::WorkerPool>& pool);

  // Stores and publishes every entry of `pending` (the unreleased entries Open reported, in
  // sequence order), one after the other, and releases each. An entry recorded as stored is not
  // applied again, only its event sent. Blocks until all are done; an entry that cannot be read
  // or decoded is logged and released. Returns the number of batches replayed.
  uint64_t Replay(const std::vector<journal::EntryInfo>& pending, msgqueue::Producer* producer);

  // Waits until every batch of `volume` taken before the call has been published or given up,
  // at most StatusWait; false (logged) when the wait ran out.
  bool AwaitVolume(const std::string& volume);

  // Refuses new batches and lets no further turn start; a turn under way finishes its batch.
  // What is left stays in the journal for the next start.
  void Stop();

  // Figures for the metrics.
  struct Figures {
    uint64_t MemoryBytes = 0;  // decoded batches held
    uint64_t OnDiskOnly = 0;   // batches waiting in the journal only
    uint64_t Replayed = 0;     // batches replayed at start-up
    bool Refusing = false;     // the journal refuses writes now
  };
  Figures GetFigures() const;
  const std::shared_ptr<journal::Journal>& Journal() const { return journal_; }
  const std::string& Instance() const { return instance_; }

 private:
  class Turn;
  struct Item {
    uint64_t Seq = 0;
    APIVersion Version = kAPIVersion2;
    std::optional<datastore::FilesBulkDataJSON> Batch;  // none: read it back from the journal
    size_t Bytes = 0;                                   // counted against the memory bound
    bool Stored = false;
  };
  struct Volume {
    std::deque<Item> Items;  // by sequence; the head is the one being worked on
    bool Scheduled = false;  // a turn of this volume is on the pool
  };

  // One batch of `volume`: the oldest one. Runs on a pool worker.
  void runTurn(const std::string& volume, const std::shared_ptr<msgqueue::Producer>& producer,
               const std::shared_ptr<workpool::WorkerPool>& pool);
  // Puts a turn of `volume` on the pool; false when the pool refuses it. mu_ not held.
  bool schedule(const std::string& volume, const std::shared_ptr<msgqueue::Producer>& producer,
                const std::shared_ptr<workpool::WorkerPool>& pool);
  // The batch of `seq` read back from the journal.
  apperr::Result<std::pair<APIVersion, datastore::FilesBulkDataJSON>> readBack(uint64_t seq);
  void release(uint64_t seq);
  // The journal refused (err) or took (null) a batch: logged when that changes.
  void noteJournal(const apperr::Error& err);
  Reply refuse(std::string_view text);

  const std::shared_ptr<journal::Journal> journal_;
  const std::string instance_;
  const std::shared_ptr<Ingestion> ingest_;
  const IntakeOptions options_;
  const std::shared_ptr<timing::Clock> clock_;
  const apperr::Error unavailable_;

  mutable std::mutex mu_;
  std::condition_variable done_cv_;  // a batch left its volume's FIFO
  std::map<std::string, Volume> volumes_;
  uint64_t memory_bytes_ = 0;
  uint64_t on_disk_only_ = 0;
  uint64_t replayed_ = 0;
  bool stopping_ = false;
  bool refusing_ = false;  // the last write to the journal failed
};

}  // namespace collector
