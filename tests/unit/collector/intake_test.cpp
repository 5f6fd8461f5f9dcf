// The journaled intake of file batches over a real journal in a temporary directory and
// in-memory doubles of the file tables and the broker: what a 200 promises (the batch is in the
// journal), order per volume with volumes in parallel, the memory bound, a full journal, replay
// after a crash, and what a stop leaves for the next start.
#include "collector/intake.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <map>

#include "collector/batch_codec.h"
#include "journal/journal.h"
#include "qeltest/log_capture.h"
#include "qeltest/manual_clock.h"
#include "qeltest/mem_file_batches.h"
#include "qeltest/mem_volumes.h"
#include "qeltest/recording_producer.h"
#include "wire/json.h"
#include "workpool/workpool.h"

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

// Batch builds two files whose identifiers, names and sizes come from the volume and chunk, so
// every batch differs and can be matched after a round trip. For example, Batch("vol-1", 3) gives
// FileIDs "vol-1-3-0" and "vol-1-3-1" with sizes 30 and 31.
datastore::FilesBulkDataJSON Batch(const std::string& volume, int64_t chunk) {
  datastore::FilesBulkDataJSON b;
  b.VolID = volume;
  b.ChunkNo = chunk;
  b.RunID = 7;
  for (int i = 0; i < 2; ++i) {
    datastore::FileJSON& f = b.Files.emplace_back();
    f.FileID = volume + "-" + std::to_string(chunk) + "-" + std::to_string(i);
    f.ParentID = "p";
    f.Name = "name-" + std::to_string(i);
    f.Size = chunk * 10 + i;
    f.Action = "Create";
  }
  return b;
}

class IntakeTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the XXXXXX in place, and each test's journal lives under this fresh
  // directory. No test sees another's entries, and TearDown removes the whole tree.
  void SetUp() override {
    char tmpl[] = "/tmp/intake-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Opening a second journal over the same directory is how these tests model the next start; the
  // entries left from before are handed back through pending. EXPECT_TRUE does not end the test,
  // so a failed open returns a null pointer to the caller.
  std::shared_ptr<journal::Journal> OpenJournal(std::vector<journal::EntryInfo>* pending = nullptr,
                                                uint64_t max_bytes = 0,
                                                uint64_t segment_bytes = 64 << 20) {
    journal::Options o;
    o.Dir = dir_ + "/journal";
    o.MaxBytes = max_bytes;
    o.SegmentBytes = segment_bytes;
    auto j = journal::Journal::Open(o, pending);
    EXPECT_TRUE(j.ok()) << apperr::Text(j.error());
    return j.ok() ? std::shared_ptr<journal::Journal>(std::move(*j)) : nullptr;
  }

  std::shared_ptr<collector::Intake> MakeIntake(std::shared_ptr<journal::Journal> j,
                                                collector::IntakeOptions options = {}) {
    // A fresh Ingestion is built over the shared doubles on each call and kept in ingest_, so a
    // test can stop its retries. Its clock is the manual one, so a retry wait ends only when the
    // test advances or stops it.
    ingest_ = std::make_shared<collector::Ingestion>(collector::Ingestion::Deps{
        .volumes = volumes_,
        .files = files_,
        .new_id = collector::NewRandomUUID,
        .retry = {std::chrono::seconds(1), std::chrono::seconds(1), std::chrono::minutes(5)},
        .clock = clock_});
    return std::make_shared<collector::Intake>(std::move(j), "instance-1", ingest_,
                                               std::move(options));
  }

  // The pool runs nothing until a test calls Do. Work submitted before that waits, which lets a
  // test look at what is journaled before any store.
  static std::shared_ptr<workpool::WorkerPool> Pool(int workers) {
    return std::make_shared<workpool::WorkerPool>(workers);
  }

  // The "fileInfo" events sent, decoded, in the order they were sent.
  std::vector<datastore::FilesBulkDataJSON> Events() const {
    // out.emplace_back() gives each message a fresh slot, so the decoded events keep send order.
    // Each message must carry the "fileInfo" key and decode without error.
    std::vector<datastore::FilesBulkDataJSON> out;
    for (const auto& m : producer_->Sent()) {
      EXPECT_EQ(m.Key, "fileInfo");
      EXPECT_EQ(wire::Unmarshal(m.Value, out.emplace_back()), nullptr);
    }
    return out;
  }

  std::string dir_;
  // Captures the log lines written during the test; the journal-full and writes-resumed records
  // are read from here.
  qeltest::LogCapture log_;
  // Time moves only on Advance. AwaitWaiters blocks until the given count of waits is pending on
  // this clock.
  std::shared_ptr<qeltest::ManualClock> clock_ = std::make_shared<qeltest::ManualClock>();
  std::shared_ptr<qeltest::MemFileBatches> files_ = std::make_shared<qeltest::MemFileBatches>();
  std::shared_ptr<qeltest::MemVolumes> volumes_ = std::make_shared<qeltest::MemVolumes>();
  std::shared_ptr<qeltest::RecordingProducer> producer_ =
      std::make_shared<qeltest::RecordingProducer>();
  std::shared_ptr<collector::Ingestion> ingest_;
};

// The pool is not started: the answer came before any store, so it rests on the journal alone.
TEST_F(IntakeTest, ABatchIsInTheJournalWhenItIsAnswered) {
  // One worker that is never started: no store or publish can run before the reply.
  auto pool = Pool(1);
  {
    auto intake = MakeIntake(OpenJournal());
    collector::Reply reply =
        intake->Accept(collector::kAPIVersion1, Batch("vol-1", 3), producer_, pool);
    EXPECT_EQ(reply.Status, 200);
    EXPECT_TRUE(reply.Body.empty());
    EXPECT_TRUE(reply.Headers.empty());
    // Nothing was offered to the broker, so the 200 rests on the journal write alone.
    EXPECT_EQ(producer_->Attempts(), 0);
  }
  // The intake was destroyed at the end of the block and the pool is now dropped without Do. Its
  // queued work never ran, and the reopen below finds that entry pending.
  pool.reset();  // the crash: nothing ran the batch

  std::vector<journal::EntryInfo> pending;
  auto j = OpenJournal(&pending);
  ASSERT_EQ(pending.size(), 1u);
  auto entry = collector::DecodeJournalBatch(*j->Read(pending[0].Seq));
  ASSERT_TRUE(entry.ok()) << apperr::Text(entry.error());
  EXPECT_EQ(entry->first, collector::kAPIVersion1);
  EXPECT_EQ(entry->second.ChunkNo, 3);
  // A v1 batch is journaled with its collector-made identifiers, so a replay stores the same.
  ASSERT_EQ(entry->second.Files.size(), 2u);
  // The batch was sent with FileID "vol-1-3-0", yet the journaled copy holds a version-4 UUID. The
  // identifier is therefore replaced before the batch is journaled.
  EXPECT_THAT(entry->second.Files[0].FileID,
              ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                      "[0-9a-f]{12}"));
  EXPECT_NE(entry->second.Files[0].FileID, entry->second.Files[0].ParentID);
}

TEST_F(IntakeTest, EachVolumeIsStoredAndPublishedInOrderWhileVolumesRunInParallel) {
  auto pool = Pool(4);
  // Four workers are started before any batch, so the three volumes can be worked at the same
  // time.
  pool->Do("test");
  auto intake = MakeIntake(OpenJournal());
  // The file-table double blocks storing vol-a until Release. AwaitHeld returns once a vol-a store
  // is actually blocked there.
  files_->Hold("vol-a");
  // Twenty-four batches go in chunk-major order, so each volume's chunks 0 to 7 arrive in order
  // but interleaved with the other volumes.
  for (int64_t chunk = 0; chunk < 8; ++chunk) {
    for (const char* volume : {"vol-a", "vol-b", "vol-c"}) {
      ASSERT_EQ(
          intake->Accept(collector::kAPIVersion2, Batch(volume, chunk), producer_, pool).Status,
          200);
    }
  }
  // vol-a's first batch is held in the table: vol-b and vol-c finish meanwhile, and no other
  // batch of vol-a overtakes it.
  ASSERT_TRUE(files_->AwaitHeld("vol-a"));
  EXPECT_TRUE(intake->AwaitVolume("vol-b"));
  EXPECT_TRUE(intake->AwaitVolume("vol-c"));
  // While vol-a's first store is held, no vol-a application is recorded. The block holds back only
  // that volume.
  for (const auto& applied : files_->Applications()) EXPECT_NE(applied.Volume, "vol-a");
  files_->Release("vol-a");
  EXPECT_TRUE(intake->AwaitVolume("vol-a"));

  std::map<std::string, std::vector<int64_t>> stored;
  for (const auto& applied : files_->Applications()) {
    stored[applied.Volume].push_back(applied.Chunk);
    // Each stored key carries the instance name given to the intake.
    EXPECT_EQ(applied.Key.Instance, "instance-1");
  }
  std::map<std::string, std::vector<int64_t>> published;
  for (const auto& event : Events()) published[event.VolID].push_back(event.ChunkNo);
  const std::vector<int64_t> in_order{0, 1, 2, 3, 4, 5, 6, 7};
  for (const char* volume : {"vol-a", "vol-b", "vol-c"}) {
    SCOPED_TRACE(volume);
    EXPECT_EQ(stored[volume], in_order);
    EXPECT_EQ(published[volume], in_order);
  }
  // The double saw at most one store in flight for any volume at any moment.
  EXPECT_EQ(files_->MaxConcurrentPerVolume(), 1);
  // Every entry was released once its batch was stored and published.
  EXPECT_EQ(intake->Journal()->GetStats().Entries, 0u);
  pool->Stop();
}

TEST_F(IntakeTest, BatchesBeyondTheMemoryBoundWaitOnDiskAndAreReadBackWhole) {
  auto pool = Pool(2);
  std::vector<datastore::FilesBulkDataJSON> sent;
  for (int64_t chunk = 0; chunk < 5; ++chunk) {
    auto b = Batch("vol-1", chunk);
    // Bytes that are not UTF-8 and extended attributes must come back as they went.
    b.Files[0].Name = std::string("bad-\xff\xfe-utf8-") + std::to_string(chunk);
    b.Files[1].EA["user.tag"] = wire::Bytes{0, 1, 2, 0xff};
    b.Files[1].EFLID = {1, -2, 3};
    sent.push_back(b);
  }
  // The five batches are about the same size, so a bound of two batches plus eight bytes keeps two
  // in memory. The other three are left on disk only.
  const size_t one = collector::ApproxBatchBytes(sent[0]);
  auto intake = MakeIntake(OpenJournal(), collector::IntakeOptions{.MemoryBytes = 2 * one + 8});
  for (const auto& b : sent) {
    ASSERT_EQ(intake->Accept(collector::kAPIVersion2, b, producer_, pool).Status, 200);
  }
  // The pool is not started yet, so all five batches are still waiting.
  collector::Intake::Figures waiting = intake->GetFigures();
  EXPECT_LE(waiting.MemoryBytes, 2 * one + 8);
  EXPECT_EQ(waiting.OnDiskOnly, 3u);

  pool->Do("test");
  EXPECT_TRUE(intake->AwaitVolume("vol-1"));
  auto applied = files_->Applications();
  ASSERT_EQ(applied.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(applied[i].Chunk, sent[i].ChunkNo);
    EXPECT_EQ(applied[i].Files, sent[i].Files);
  }
  EXPECT_EQ(Events().size(), sent.size());
  collector::Intake::Figures after = intake->GetFigures();
  // Both figures return to zero once everything is published.
  EXPECT_EQ(after.MemoryBytes, 0u);
  EXPECT_EQ(after.OnDiskOnly, 0u);
  pool->Stop();
}

TEST_F(IntakeTest, AFullJournalRefusesWith503AndRetryAfterUntilRoomFrees) {
  // The size of one entry on disk, from a journal of its own.
  const std::string payload =
      collector::EncodeJournalBatch(collector::kAPIVersion2, Batch("vol-1", 0));
  // One payload is appended to a separate journal so the on-disk size of an entry can be read from
  // its stats.
  uint64_t entry_bytes = 0;
  {
    journal::Options o;
    o.Dir = dir_ + "/measure";
    auto j = journal::Journal::Open(o, nullptr);
    ASSERT_TRUE(j.ok());
    ASSERT_TRUE((*j)->Append(payload).ok());
    entry_bytes = (*j)->GetStats().Bytes;
  }
  // Room for two entries; each in a segment of its own, so a released one frees its space.
  auto pool = Pool(1);
  // MaxBytes is two and a half entries: an entry of 1000 bytes gives 2500, so two fit (2000) and a
  // third (3000) does not. A segment size of 1 puts each entry in its own segment.
  auto intake = MakeIntake(OpenJournal(nullptr, entry_bytes * 5 / 2, 1));
  for (int64_t chunk = 0; chunk < 2; ++chunk) {
    ASSERT_EQ(
        intake->Accept(collector::kAPIVersion2, Batch("vol-1", chunk), producer_, pool).Status,
        200);
  }
  // The pool is not started, so the two accepted entries stay. Each of the four tries for chunk 9
  // is refused.
  for (int i = 0; i < 4; ++i) {
    collector::Reply reply =
        intake->Accept(collector::kAPIVersion2, Batch("vol-1", 9), producer_, pool);
    EXPECT_EQ(reply.Status, 503);
    EXPECT_EQ(reply.Body, "Collector journal is full, batch not accepted; send it again later");
    EXPECT_THAT(reply.Headers, ElementsAre(Pair("Retry-After", "30")));
    // A refusal is a reply, not an error.
    EXPECT_FALSE(reply.Err);
  }
  // One record for the flood, saying why.
  auto errors = log_.Errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], HasSubstr("journal is full"));
  EXPECT_THAT(errors[0], HasSubstr("refused (503)"));

  // Once the two batches are stored and published, their entries and segments are freed and chunk
  // 2 fits.
  pool->Do("test");
  EXPECT_TRUE(intake->AwaitVolume("vol-1"));
  EXPECT_EQ(intake->Accept(collector::kAPIVersion2, Batch("vol-1", 2), producer_, pool).Status,
            200);
  EXPECT_TRUE(intake->AwaitVolume("vol-1"));
  std::vector<int64_t> published;
  for (const auto& e : Events()) published.push_back(e.ChunkNo);
  // Chunk 9 never appears: a refused batch is not kept anywhere.
  EXPECT_THAT(published, ElementsAre(0, 1, 2));
  bool said_again = false;
  for (const auto& line : log_.Lines()) {
    said_again |= line.find("takes writes again") != std::string::npos;
  }
  EXPECT_TRUE(said_again);
  pool->Stop();
}

// What the last process left: an entry it did not store, and one it stored without the event
// being acknowledged.
TEST_F(IntakeTest, ReplayStoresWhatWasNotStoredAndRepublishesWhatWas) {
  struct Case {
    const char* name;
    collector::APIVersion version;
    bool stored_before;
  } cases[] = {
      {"not stored", collector::kAPIVersion2, false},
      {"stored, v2", collector::kAPIVersion2, true},
      // A stored v1 batch needs no run identifiers again (this volume has no summary).
      {"stored, v1", collector::kAPIVersion1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh directory, file tables and producer, so counts start at zero. The
    // clock and volumes are kept.
    TearDown();
    SetUp();
    files_ = std::make_shared<qeltest::MemFileBatches>();
    producer_ = std::make_shared<qeltest::RecordingProducer>();
    const auto batch = Batch("vol-1", 4);
    // The extra file tells apart a republish of the stored result from a second application of the
    // journaled batch.
    std::vector<datastore::FileJSON> first_result = batch.Files;
    first_result.emplace_back().FileID = "deleted-by-the-first-store";
    uint64_t seq = 0;
    {
      auto j = OpenJournal();
      // The entry is written straight into the journal, bypassing Accept, as a previous process
      // would have left it.
      seq = *j->Append(collector::EncodeJournalBatch(c.version, batch));
      if (c.stored_before) {
        // The stored result is filed under the key (instance-1, seq), which replay must build the
        // same way to find it.
        ASSERT_EQ(j->Mark(seq, collector::kEntryStored), nullptr);
        files_->PutApplied({"instance-1", seq}, first_result);
      }
    }
    std::vector<journal::EntryInfo> pending;
    auto intake = MakeIntake(OpenJournal(&pending));
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(intake->Replay(pending, producer_.get()), 1u);

    auto applied = files_->Applications();
    auto events = Events();
    ASSERT_EQ(events.size(), 1u);
    if (c.stored_before) {
      // An entry already stored is not applied again. Its event carries the first store's result,
      // extra file included.
      EXPECT_TRUE(applied.empty());
      EXPECT_EQ(events[0].Files, first_result);
    } else {
      ASSERT_EQ(applied.size(), 1u);
      // An unstored entry is applied under its own journal sequence.
      EXPECT_EQ(applied[0].Key.Seq, seq);
      EXPECT_EQ(applied[0].Files, batch.Files);
    }
    EXPECT_EQ(intake->GetFigures().Replayed, 1u);
    EXPECT_EQ(intake->Journal()->GetStats().Entries, 0u);
  }
}

TEST_F(IntakeTest, AStoredBatchWhoseEventWasNotTakenIsLeftMarkedStoredForTheNextStart) {
  // Every send fails, so the event's retry waits on the manual clock.
  producer_->FailWith(apperr::Plain("broker down"));
  auto pool = Pool(1);
  pool->Do("test");
  {
    auto intake = MakeIntake(OpenJournal());
    ASSERT_EQ(intake->Accept(collector::kAPIVersion2, Batch("vol-1", 0), producer_, pool).Status,
              200);
    // The event's send failed and its next try waits on the clock: the service stops then.
    ASSERT_TRUE(clock_->AwaitWaiters(1));
    // The order matters. Stopping the intake and then the retries ends the pending wait, and only
    // then can the pool's workers be joined.
    intake->Stop();
    ingest_->StopRetries();
    pool->Stop();
  }
  std::vector<journal::EntryInfo> pending;
  auto j = OpenJournal(&pending);
  ASSERT_EQ(pending.size(), 1u);
  // The entry stays marked stored and the batch was applied once, so the next start republishes
  // without storing it again.
  EXPECT_EQ(pending[0].State, collector::kEntryStored);
  EXPECT_EQ(files_->Applications().size(), 1u);
}

TEST_F(IntakeTest, AStoppedIntakeRefusesBatchesAndLeavesTheUnstartedOnesInTheJournal) {
  auto pool = Pool(1);
  pool->Do("test");
  {
    auto intake = MakeIntake(OpenJournal());
    // Chunk 0 is held in the store while chunks 1 and 2 queue behind it.
    files_->Hold("vol-1");
    for (int64_t chunk = 0; chunk < 3; ++chunk) {
      ASSERT_EQ(
          intake->Accept(collector::kAPIVersion2, Batch("vol-1", chunk), producer_, pool).Status,
          200);
    }
    ASSERT_TRUE(files_->AwaitHeld("vol-1"));
    intake->Stop();
    collector::Reply refused =
        intake->Accept(collector::kAPIVersion2, Batch("vol-1", 3), producer_, pool);
    EXPECT_EQ(refused.Status, 503);
    EXPECT_EQ(refused.Body, "Collector is shutting down, batch not accepted; send it again later");
    EXPECT_THAT(refused.Headers, ElementsAre(Pair("Retry-After", "30")));
    // The batch being stored finishes.
    files_->Release("vol-1");
    pool->Stop();
  }
  std::vector<int64_t> published;
  for (const auto& e : Events()) published.push_back(e.ChunkNo);
  EXPECT_THAT(published, ElementsAre(0));
  std::vector<journal::EntryInfo> pending;
  auto j = OpenJournal(&pending);
  // The two unstarted batches remain in the journal in their original order.
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(collector::DecodeJournalBatch(*j->Read(pending[0].Seq))->second.ChunkNo, 1);
  EXPECT_EQ(collector::DecodeJournalBatch(*j->Read(pending[1].Seq))->second.ChunkNo, 2);
}

TEST_F(IntakeTest, WithoutAJournalEveryBatchIsRefused) {
  auto pool = Pool(1);
  // The intake is built with no journal, an empty instance and empty deps, and is given the error
  // that explains why.
  auto intake = std::make_shared<collector::Intake>(
      nullptr, "", std::make_shared<collector::Ingestion>(collector::Ingestion::Deps{}),
      collector::IntakeOptions{}, apperr::Plain("journal directory is not writable"));
  collector::Reply reply =
      intake->Accept(collector::kAPIVersion2, Batch("vol-1", 0), producer_, pool);
  EXPECT_EQ(reply.Status, 503);
  EXPECT_THAT(reply.Headers, ElementsAre(Pair("Retry-After", "30")));
  EXPECT_TRUE(intake->GetFigures().Refusing);
}

TEST_F(IntakeTest, AStatusWaitsForTheVolumesEarlierBatchesAndNoLonger) {
  auto pool = Pool(1);
  auto intake =
      MakeIntake(OpenJournal(),
                 collector::IntakeOptions{.StatusWait = std::chrono::seconds(30), .clock = clock_});
  ASSERT_EQ(intake->Accept(collector::kAPIVersion2, Batch("vol-1", 0), producer_, pool).Status,
            200);
  // Another volume's status does not wait.
  EXPECT_TRUE(intake->AwaitVolume("vol-2"));
  // The wait blocks, so it runs on another thread. AwaitWaiters confirms it is waiting on the
  // manual clock before the pool starts.
  auto waited = std::async(std::launch::async, [&] { return intake->AwaitVolume("vol-1"); });
  ASSERT_TRUE(clock_->AwaitWaiters(1));
  pool->Do("test");  // the batch is stored and published: the wait ends
  // The five seconds are real time and only guard against a hang.
  ASSERT_EQ(waited.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(waited.get());
  EXPECT_EQ(Events().size(), 1u);

  // A batch that is not published in time lets the status go after the bound.
  files_->Hold("vol-1");
  ASSERT_EQ(intake->Accept(collector::kAPIVersion2, Batch("vol-1", 1), producer_, pool).Status,
            200);
  ASSERT_TRUE(files_->AwaitHeld("vol-1"));
  auto timed_out = std::async(std::launch::async, [&] { return intake->AwaitVolume("vol-1"); });
  ASSERT_TRUE(clock_->AwaitWaiters(1));
  // Thirty-one seconds passes the 30-second bound while chunk 1 is still held, so the wait returns
  // false.
  clock_->Advance(std::chrono::seconds(31));
  ASSERT_EQ(timed_out.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_FALSE(timed_out.get());
  // The held store is released so the pool can stop.
  files_->Release("vol-1");
  pool->Stop();
}

TEST(JournalInstance, IsMadeOnceAndKeptWithTheDirectory) {
  char tmpl[] = "/tmp/intake-instance-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  auto first = collector::JournalInstance(tmpl);
  auto again = collector::JournalInstance(tmpl);
  ASSERT_TRUE(first.ok() && again.ok());
  // Thirty-six characters is the length of a hyphenated UUID. The second call reads back the same
  // value from the directory.
  EXPECT_EQ(first->size(), 36u);
  EXPECT_EQ(*first, *again);
  fs::remove_all(tmpl);
}

}  // namespace
