/*
 * Accepts file batches into a durable journal and answers the agent once a batch is written there.
 * The batches are then stored and published through Ingestion on a worker pool, one volume at a
 * time in journal sequence order. Each volume has a queue of items; while a turn is scheduled, its
 * head is the batch being worked. A turn handles only that head and then puts itself back on the
 * pool, so volumes take turns. Batches stay in memory within a byte budget and are otherwise read
 * back from the journal. Entries are marked stored, released once dropped or published, and
 * replayed at start; AwaitVolume holds a caller until its volume's earlier batches are out.
 */
#include "collector/intake.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "applog/log.h"
#include "collector/batch_codec.h"
#include "collector/counts.h"
#include "wire/duration.h"
#include "wire/format.h"

namespace collector {

// A volume's turn on the pool: the oldest batch of one volume. It owns nothing but the names it
// needs to find that batch.
class Intake::Turn final : public workpool::Task {
 public:
  // Holds the Intake shared, so it outlives nothing it needs. It holds the pool only weakly, since
  // the pool holds the task; if the pool is gone, runTurn's reschedule fails.
  Turn(std::shared_ptr<Intake> intake, std::string volume,
       std::shared_ptr<msgqueue::Producer> producer, std::weak_ptr<workpool::WorkerPool> pool)
      : intake_(std::move(intake)),
        volume_(std::move(volume)),
        producer_(std::move(producer)),
        pool_(std::move(pool)) {}

  void Execute() override { intake_->runTurn(volume_, producer_, pool_.lock()); }
  // "&{<volume>}": never the records.
  void FormatValue(wire::Printer& p, wire::Verb /*verb*/) const override {
    p.Write(wire::Sprintf("&{%s}", volume_));
  }

 private:
  std::shared_ptr<Intake> intake_;
  std::string volume_;
  std::shared_ptr<msgqueue::Producer> producer_;
  std::weak_ptr<workpool::WorkerPool> pool_;  // the pool owns its tasks
};

namespace {

// Must be called right after the failing call, before anything else can change errno.
apperr::Error SysError(const std::string& what) {
  return apperr::Plain(what + ": " + std::strerror(errno));
}

// Writes `text` to `path` whole and durably: a temporary file synced, renamed over `path`, and
// the directory synced, so a crash leaves either no file or the whole one.
apperr::Error WriteFileDurably(const std::string& dir, const std::string& path,
                               const std::string& text) {
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return SysError("cannot create " + tmp);
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                  ::fsync(fd) == 0;
  // The error is made before close, so errno is still the one left by write or fsync.
  apperr::Error err = ok ? nullptr : SysError("cannot write " + tmp);
  ::close(fd);
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = SysError("cannot rename " + tmp);
  if (err) return err;
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return SysError("cannot open " + dir);
  const bool synced = ::fsync(dfd) == 0;
  ::close(dfd);
  return synced ? nullptr : SysError("cannot sync " + dir);
}

}  // namespace

// Gives the journal an identity that lasts across restarts. The id is read from dir/INSTANCE, with
// trailing newlines and spaces trimmed, and must be 36 characters long. If the file does not
// exist, a new random UUID is written durably and returned. Any other open error is an error, and
// so is a failed read, which leaves the id empty. The id pairs with each journal sequence number
// in the batch keys.
apperr::Result<std::string> JournalInstance(const std::string& dir) {
  const std::string path = dir + "/INSTANCE";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char buf[64];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    std::string id(buf, n > 0 ? static_cast<size_t>(n) : 0);
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
    if (id.size() != 36) {
      return apperr::Plain("the journal's instance file " + path + " does not hold an instance id");
    }
    return id;
  }
  if (errno != ENOENT) return SysError("cannot read " + path);
  QEL_TRY_ASSIGN(std::string id, NewRandomUUID());
  QEL_TRY(WriteFileDurably(dir, path, id + "\n"));
  return id;
}

Intake::Intake(std::shared_ptr<journal::Journal> journal, std::string instance,
               std::shared_ptr<Ingestion> ingest, IntakeOptions options, apperr::Error unavailable)
    : journal_(std::move(journal)),
      instance_(std::move(instance)),
      ingest_(std::move(ingest)),
      options_(std::move(options)),
      clock_(options_.clock ? options_.clock : timing::SystemClock()),
      unavailable_(journal_ ? nullptr
                            : (unavailable ? std::move(unavailable)
                                           : apperr::Plain("no journal is open"))) {}

// Every refusal is a 503 with a Retry-After header set to the count of options_.RetryAfter.
Reply Intake::refuse(std::string_view text) {
  counts::BatchRefused();
  Reply reply = Reply::Failed(503, text, nullptr);
  reply.Headers.emplace_back("Retry-After", std::to_string(options_.RetryAfter.count()));
  return reply;
}

// Logs only when the refusing state changes, so a journal that stays broken is logged once, not
// once per batch; the log is written outside the lock.
void Intake::noteJournal(const apperr::Error& err) {
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    changed = refusing_ != static_cast<bool>(err);
    refusing_ = static_cast<bool>(err);
  }
  if (!changed) return;
  if (err) {
    applog::LogFields{"COLLECTOR", "HANDLER", err}.Errorf(
        "File batches are refused (503) until the journal in %s takes writes again: %v",
        journal_->Dir(), err);
  } else {
    applog::LogFields{"COLLECTOR", "HANDLER"}.Infof(
        "The journal in %s takes writes again; file batches are accepted", journal_->Dir());
  }
}

// Answers OK only after the batch is in the journal; the rest of the work runs on the pool. A v1
// batch gets its file identifiers before the append, so the journaled copy and any replay of it
// store the same identifiers.
Reply Intake::Accept(APIVersion version, datastore::FilesBulkDataJSON batch,
                     const std::shared_ptr<msgqueue::Producer>& producer,
                     const std::shared_ptr<workpool::WorkerPool>& pool) {
  applog::LogFields{"COLLECTOR", "HANDLER"}.Infof("Adding file info for %v", batch);
  {
    std::lock_guard lock(mu_);
    if (stopping_) {
      return refuse("Collector is shutting down, batch not accepted; send it again later");
    }
  }
  if (!journal_) {
    // Said once at start-up, where the journal failed to open.
    return refuse("Collector cannot keep file batches now; send it again later");
  }
  if (version == kAPIVersion1) {
    if (apperr::Error err = ingest_->StampIdentifiers(batch)) {
      applog::LogFields{"COLLECTOR", "HANDLER", err}.Errorf(
          "Error while making file identifiers: %v", err);
      return refuse("Collector cannot make file identifiers now; send it again later");
    }
  }
  auto seq = journal_->Append(EncodeJournalBatch(version, batch));
  noteJournal(seq.ok() ? nullptr : seq.error());
  if (!seq.ok()) {
    return refuse(seq.error() == journal::ErrFull
                      ? "Collector journal is full, batch not accepted; send it again later"
                      : "Collector cannot write its journal, batch not accepted; send it again "
                        "later");
  }
  const std::string volume = batch.VolID;
  bool start_turn = false;
  {
    std::lock_guard lock(mu_);
    Item item;
    item.Seq = *seq;
    item.Version = version;
    const size_t bytes = ApproxBatchBytes(batch);
    // Over the budget only the journal keeps the batch, and the turn reads it back. For example,
    // with a 64 MiB budget, 60 MiB held and a 5 MiB batch, the batch is kept on disk only.
    if (memory_bytes_ + bytes <= options_.MemoryBytes) {
      item.Batch = std::move(batch);
      item.Bytes = bytes;
      memory_bytes_ += bytes;
    } else {
      ++on_disk_only_;
    }
    Volume& v = volumes_[volume];
    // Sequence order, also for two batches of one volume whose appends raced.
    auto at =
        std::upper_bound(v.Items.begin() + (v.Scheduled && !v.Items.empty() ? 1 : 0), v.Items.end(),
                         item.Seq, [](uint64_t s, const Item& i) { return s < i.Seq; });
    v.Items.insert(at, std::move(item));
    // Only a call that finds no turn scheduled starts one; later batches wait in the queue for
    // that volume's chain of turns.
    start_turn = !v.Scheduled && !stopping_;
    if (start_turn) v.Scheduled = true;
  }
  counts::BatchAccepted();
  // A refused turn (the pool is stopping) leaves the batch in the journal for the next start;
  // it was durable before this answer, so the answer stands.
  if (start_turn) schedule(volume, producer, pool);
  return Reply::OK();
}

// On refusal Scheduled is cleared, so the volume's next accepted batch starts a new turn; the
// queued items stay.
bool Intake::schedule(const std::string& volume,
                      const std::shared_ptr<msgqueue::Producer>& producer,
                      const std::shared_ptr<workpool::WorkerPool>& pool) {
  apperr::Error refused =
      pool ? pool->AddTask(std::make_shared<Turn>(shared_from_this(), volume, producer, pool))
           : apperr::Plain("no worker pool");
  if (!refused) return true;
  std::lock_guard lock(mu_);
  volumes_[volume].Scheduled = false;
  return false;
}

apperr::Result<std::pair<APIVersion, datastore::FilesBulkDataJSON>> Intake::readBack(uint64_t seq) {
  QEL_TRY_ASSIGN(std::string payload, journal_->Read(seq));
  return DecodeJournalBatch(payload);
}

void Intake::release(uint64_t seq) {
  if (apperr::Error err = journal_->Release(seq)) {
    // The entry stays; the next start replays it, and the datastore does not apply it twice.
    applog::LogFields{"COLLECTOR", "HANDLER", err}.Errorf(
        "Error while releasing journal entry %d: %v", seq, err);
  }
}

// Takes the head's batch out under the lock and works it without the lock. The head stays in the
// queue, so Accept inserts behind it and AwaitVolume still counts it. A batch that cannot be read
// back is treated as dropped, and its entry is released.
void Intake::runTurn(const std::string& volume, const std::shared_ptr<msgqueue::Producer>& producer,
                     const std::shared_ptr<workpool::WorkerPool>& pool) {
  Ingestion::JournaledBatch work;
  bool in_memory = false;
  {
    std::lock_guard lock(mu_);
    Volume& v = volumes_[volume];
    if (stopping_ || v.Items.empty()) {
      v.Scheduled = false;
      return;
    }
    Item& head = v.Items.front();
    work.Key = datastore::BatchKey{instance_, head.Seq};
    work.Version = head.Version;
    work.Stored = head.Stored;
    in_memory = head.Batch.has_value();
    if (in_memory) work.Files = std::move(*head.Batch);
    head.Batch.reset();
  }
  bool read_ok = true;
  if (!in_memory) {
    auto read = readBack(work.Key.Seq);
    if (read.ok()) {
      work.Files = std::move(read->second);
    } else {
      read_ok = false;
      applog::LogFields{"COLLECTOR", "HANDLER", read.error()}.Errorf(
          "Error while reading batch %d of volume %s back from the journal; it is lost: %v",
          work.Key.Seq, volume, read.error());
    }
  }
  Ingestion::Fate fate = Ingestion::Fate::kDropped;
  if (read_ok) {
    // The callback marks the entry stored in the journal, so a replay after a crash starts the
    // batch with Stored set.
    fate = ingest_->Process(work, producer.get(), [&] {
      if (apperr::Error err = journal_->Mark(work.Key.Seq, kEntryStored)) {
        applog::LogFields{"COLLECTOR", "HANDLER", err}.Warnf(
            "Error while recording journal entry %d as stored: %v", work.Key.Seq, err);
      }
    });
  }
  // Dropped and published entries leave the journal; a kept one stays for the next turn or the
  // next start.
  if (fate != Ingestion::Fate::kKept) release(work.Key.Seq);
  bool again = false;
  {
    std::lock_guard lock(mu_);
    Volume& v = volumes_[volume];
    Item& head = v.Items.front();
    if (fate == Ingestion::Fate::kKept) {
      // Tried again on a later turn (another volume's turns go first), in its place.
      head.Stored = work.Stored;
      if (in_memory) head.Batch = std::move(work.Files);
    } else {
      // Only a finished head leaves the queue, and its bytes and its on-disk count are taken back.
      memory_bytes_ -= head.Bytes;
      if (!in_memory) --on_disk_only_;
      v.Items.pop_front();
    }
    // Rescheduling through the pool, rather than looping, lets other volumes' turns run between
    // this volume's batches. An emptied volume is erased, so volumes_ holds only volumes that have
    // batches.
    again = !v.Items.empty() && !stopping_;
    if (!again) {
      v.Scheduled = false;
      if (v.Items.empty()) volumes_.erase(volume);
    }
  }
  done_cv_.notify_all();
  if (again) schedule(volume, producer, pool);
}

// Processes the entries of `pending` one by one on the calling thread and returns how many it
// finished. An unreadable entry is released and skipped without being counted. A kept batch is
// processed again at once, each call with a fresh deadline, until it leaves; Stop ends this early
// and leaves the entry in the journal.
uint64_t Intake::Replay(const std::vector<journal::EntryInfo>& pending,
                        msgqueue::Producer* producer) {
  applog::LogFields log{"COLLECTOR", "INIT"};
  if (!journal_ || pending.empty()) return 0;
  log.Infof("Replaying %d file batches left in the journal in %s", pending.size(), journal_->Dir());
  uint64_t done = 0;
  for (const journal::EntryInfo& entry : pending) {
    auto read = readBack(entry.Seq);
    if (!read.ok()) {
      applog::LogFields{"COLLECTOR", "INIT", read.error()}.Errorf(
          "Error while reading journal entry %d; it is lost: %v", entry.Seq, read.error());
      release(entry.Seq);
      continue;
    }
    Ingestion::JournaledBatch work{.Key = datastore::BatchKey{instance_, entry.Seq},
                                   .Version = read->first,
                                   .Files = std::move(read->second),
                                   .Stored = entry.State >= kEntryStored};
    Ingestion::Fate fate;
    // Nothing may overtake a batch of its volume, so a passing failure is waited out here.
    while ((fate = ingest_->Process(work, producer, [&] {
             (void)journal_->Mark(entry.Seq, kEntryStored);
           })) == Ingestion::Fate::kKept) {
      std::lock_guard lock(mu_);
      if (stopping_) return done;
    }
    release(entry.Seq);
    ++done;
    std::lock_guard lock(mu_);
    ++replayed_;
  }
  log.Infof("Replayed %d file batches from the journal", done);
  return done;
}

// Waits up to options_.StatusWait until every batch of the volume queued at the call has left,
// that is until the head's Seq passes the last Seq seen now. For example, with 7 and 9 queued it
// returns once the head is past 9 or the queue is empty. Returns true at once when nothing is
// queued, and true on Stop. On time-out it logs a warning and returns false.
bool Intake::AwaitVolume(const std::string& volume) {
  std::unique_lock lock(mu_);
  auto it = volumes_.find(volume);
  if (it == volumes_.end() || it->second.Items.empty()) return true;
  const uint64_t last = it->second.Items.back().Seq;
  const bool done = clock_->WaitFor(lock, done_cv_, options_.StatusWait, [&] {
    if (stopping_) return true;
    auto v = volumes_.find(volume);
    return v == volumes_.end() || v->second.Items.empty() || v->second.Items.front().Seq > last;
  });
  if (!done) {
    applog::LogFields{"COLLECTOR", "HANDLER"}.Warnf(
        "The status of volume %s goes out before its earlier file batches: they were not "
        "published within %s",
        volume, wire::FormatDuration(options_.StatusWait));
  }
  return done;
}

// Refuses new batches, starts no further turns and ends every AwaitVolume wait; a turn already
// running finishes its batch.
void Intake::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  done_cv_.notify_all();
}

// Refusing is also true when running without a journal.
Intake::Figures Intake::GetFigures() const {
  std::lock_guard lock(mu_);
  return Figures{.MemoryBytes = memory_bytes_,
                 .OnDiskOnly = on_disk_only_,
                 .Replayed = replayed_,
                 .Refusing = refusing_ || !journal_};
}

}  // namespace collector
