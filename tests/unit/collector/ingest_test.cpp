// The ingestion worker's logic with small doubles for the database and the broker: stamping of
// v1 batches, and what a database outage, a refused statement and a stopping service do to a
// journaled batch.
#include "collector/ingest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <future>
#include <mutex>

#include "applog/log.h"
#include "datastore/pool.h"
#include "msgqueue/producer.h"
#include "qeltest/manual_clock.h"

namespace {

using std::chrono::milliseconds;
using ::testing::HasSubstr;
using ::testing::Not;

// A database whose failures are scripted: each call takes the next scripted error, and succeeds
// once there is none left.
struct Script {
  // The lock is needed because a test runs ingestion on another thread while the fixture reads the
  // count.
  std::mutex mu;
  std::deque<apperr::Error> errors;
  int calls = 0;
  // Counts every call, whether it succeeds or fails. For example, two queued errors mean the first
  // two calls fail, the third returns null (success) and calls ends at 3.
  apperr::Error Next() {
    std::lock_guard lock(mu);
    ++calls;
    if (errors.empty()) return nullptr;
    auto e = errors.front();
    errors.pop_front();
    return e;
  }
};

// Records each upsert's records before consulting the script, so failed tries are recorded too.
class FakeFiles final : public datastore::FileTableStore {
 public:
  Script script;
  std::vector<std::vector<datastore::FileJSON>> seen;  // the records of every call

  apperr::Error CreateFileInfoTableByVolumeId(const std::string&) override { return nullptr; }
  apperr::Error DropFileInfoByVolumeId(const std::string&) override { return nullptr; }
  apperr::Error DropAndCreateFileInfoV2ByVolumeId(const std::string&) override { return nullptr; }
  apperr::Result<std::vector<datastore::FileJSON>> UpsertFileInfo(
      bool, uint32_t, const std::string&, int64_t,
      const std::vector<datastore::FileJSON>& files) override {
    seen.push_back(files);
    QEL_TRY(script.Next());
    // On success it returns the input plus an extra Delete record, so a test can see that
    // publishing uses the store's returned list rather than the batch it sent.
    std::vector<datastore::FileJSON> out = files;
    out.emplace_back().Action = "Delete";
    out.back().FileID = "removed-on-its-own";
    return out;
  }
  // Ignores the batch key and forwards, so both upsert paths share one script and one record of
  // calls.
  apperr::Result<std::vector<datastore::FileJSON>> UpsertFileInfoOnce(
      const datastore::BatchKey&, bool is_inc, uint32_t run_id, const std::string& volume,
      int64_t chunk, const std::vector<datastore::FileJSON>& files) override {
    return UpsertFileInfo(is_inc, run_id, volume, chunk, files);
  }
  apperr::Error InsertFileInfoByVolume(const std::vector<datastore::FileInfoJSON>&) override {
    return nullptr;
  }
};

class FakeVolumes final : public datastore::VolumeRunIdStore {
 public:
  Script script;
  // After the scripted errors run out it yields 41 and 42; the v1 test expects these as
  // RunID/LastFullRunID and ScannerRunID.
  apperr::Result<std::pair<uint32_t, uint32_t>> GetRunIDsFromVolID(const std::string&) override {
    QEL_TRY(script.Next());
    return std::make_pair(uint32_t{41}, uint32_t{42});
  }

  // Not used by ingestion.
  apperr::Result<std::vector<std::string>> GetAllVolumes() override { return unused(); }

 private:
  static apperr::Error unused() { return apperr::Plain("not used by ingestion"); }
};

// Keeps each send as topic, key, value, guarded because sends may come from a worker thread.
class RecordingProducer final : public msgqueue::Producer {
 public:
  apperr::Error Send(std::string_view topic, std::string_view key,
                     std::string_view value) override {
    std::lock_guard lock(mu);
    sent.push_back({std::string(topic), std::string(key), std::string(value)});
    return nullptr;
  }
  apperr::Error Close() override { return nullptr; }
  std::mutex mu;
  std::vector<std::array<std::string, 3>> sent;
};

// A failure of the kind a database outage produces (the link was dead), wrapped as the datastore
// wraps it.
apperr::Error Outage() {
  // An outage and a refusal carry the same code and message; they differ only in the wrapped
  // cause, so any choice between retrying and dropping must rest on that cause.
  return apperr::New(apperr::ErrDBAccessFailed, "Bulk Insert into file info table failed",
                     datastore::ErrBadConn);
}
// A statement the server refused.
apperr::Error Refused() {
  return apperr::New(apperr::ErrDBAccessFailed, "Bulk Insert into file info table failed",
                     apperr::Plain("Error 1062 (23000): Duplicate entry 'a' for key 'PRIMARY'"));
}

class IngestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Collects every log line for assertions. TearDown clears the output so later tests do not
    // write into a destroyed fixture.
    applog::SetOutput([this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      log_ += line;
    });
  }
  void TearDown() override { applog::SetOutput(nullptr); }

  std::shared_ptr<collector::Ingestion> Make(collector::RetryPolicy retry,
                                             collector::IdSource ids = collector::NewRandomUUID,
                                             std::shared_ptr<timing::Clock> clock = nullptr) {
    // Builds the ingestion over the fixture's current fakes, which a test may have replaced
    // beforehand.
    return std::make_shared<collector::Ingestion>(
        collector::Ingestion::Deps{.volumes = volumes_,
                                   .files = files_,
                                   .new_id = std::move(ids),
                                   .retry = retry,
                                   .clock = std::move(clock)});
  }
  // Chunk 3 of vol-1 with two records; these numbers appear in the expected log text, as in "batch
  // 3 of volume vol-1 (2 records)".
  static datastore::FilesBulkDataJSON Batch() {
    datastore::FilesBulkDataJSON b;
    b.VolID = "vol-1";
    b.ChunkNo = 3;
    b.Files.resize(2);
    b.Files[0].FileID = "a";
    b.Files[1].FileID = "b";
    return b;
  }
  std::string Log() {
    std::lock_guard lock(log_mu_);
    return log_;
  }
  // One journaled batch through `ingest`, as a pool worker runs it.
  collector::Ingestion::Fate Run(collector::Ingestion& ingest, collector::APIVersion version,
                                 datastore::FilesBulkDataJSON batch) {
    collector::Ingestion::JournaledBatch journaled{
        .Key = {"instance-1", 1}, .Version = version, .Files = std::move(batch)};
    return ingest.Process(journaled, &producer_, nullptr);
  }

  std::shared_ptr<FakeFiles> files_ = std::make_shared<FakeFiles>();
  std::shared_ptr<FakeVolumes> volumes_ = std::make_shared<FakeVolumes>();
  RecordingProducer producer_;
  std::mutex log_mu_;
  std::string log_;
};

// As the tests read them, the fields are the first wait, the longest wait and the give-up time:
// the outage test logs a 5ms wait and then a 10ms wait.
const collector::RetryPolicy kFast{milliseconds(5), milliseconds(10), milliseconds(5000)};

TEST_F(IngestTest, AnOutageIsWaitedOutAndTheBatchPublishedOnce) {
  // Two outages, then success: three upsert calls and a single publish carrying the fake's extra
  // Delete record.
  files_->script.errors = {Outage(), Outage()};
  EXPECT_EQ(Run(*Make(kFast), collector::kAPIVersion2, Batch()),
            collector::Ingestion::Fate::kPublished);
  EXPECT_EQ(files_->script.calls, 3);
  ASSERT_EQ(producer_.sent.size(), 1u);
  EXPECT_EQ(producer_.sent[0][0], "InsightsEvents");
  EXPECT_EQ(producer_.sent[0][1], "fileInfo");
  EXPECT_THAT(producer_.sent[0][2], HasSubstr(R"("fileid":"removed-on-its-own")"));
  EXPECT_THAT(Log(), HasSubstr("Database unreachable while storing batch 3 of volume vol-1, "
                               "trying again in 5ms"));
  EXPECT_THAT(Log(), HasSubstr("trying again in 10ms"));
  EXPECT_THAT(Log(), Not(HasSubstr("Error while populating fileinfo")));
}

TEST_F(IngestTest, FailuresThatStandAreNotRetriedAndNothingIsPublished) {
  struct Case {
    const char* name;
    apperr::Error (*error)();
    collector::RetryPolicy retry;
    const char* log;
    // A refused statement fails for good; an outage only for this turn: the batch stays in the
    // journal and is tried again.
    collector::Ingestion::Fate fate;
  } cases[] = {
      {"refused statement", Refused, kFast, "Bulk Insert of data into table failed ",
       collector::Ingestion::Fate::kDropped},
      {"outage beyond the give-up time",
       Outage,
       {milliseconds(20), milliseconds(20), milliseconds(50)},
       "the database stayed unreachable",
       collector::Ingestion::Fate::kKept},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    files_ = std::make_shared<FakeFiles>();
    // A hundred errors, so the script never runs out and only the policy ends the tries.
    for (int i = 0; i < 100; ++i) files_->script.errors.push_back(c.error());
    // A refused statement is dropped; an outage outlasting the 50 ms give-up time leaves the batch
    // kept for a later turn. Both cases log the populating error.
    EXPECT_EQ(Run(*Make(c.retry), collector::kAPIVersion2, Batch()), c.fate);
    // producer_ is shared across the cases, so emptiness here covers both of them.
    EXPECT_TRUE(producer_.sent.empty());
    EXPECT_THAT(Log(), HasSubstr(c.log));
    EXPECT_THAT(Log(), HasSubstr("ErrDBUpdateFailed: Error while populating fileinfo"));
  }
  // files_ now holds the last case's store; with 20 ms waits inside a 50 ms give-up time, only a
  // few tries fit.
  EXPECT_LE(files_->script.calls, 5);  // the outage case: a few tries within 50 ms
}

TEST_F(IngestTest, StoppingEndsTheWaitAtOnce) {
  files_->script.errors = {Outage(), Outage()};
  auto clock = std::make_shared<qeltest::ManualClock>();
  auto ingest = Make({std::chrono::minutes(1), std::chrono::minutes(1), std::chrono::minutes(5)},
                     collector::NewRandomUUID, clock);
  auto done = std::async(std::launch::async,
                         [&] { return Run(*ingest, collector::kAPIVersion2, Batch()); });
  // The batch waits a minute on the clock, which does not move: only the stop ends the wait.
  ASSERT_TRUE(clock->AwaitWaiters(1));
  ingest->StopRetries();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(done.get(), collector::Ingestion::Fate::kKept);
  EXPECT_THAT(Log(),
              HasSubstr("Service stopping: batch 3 of volume vol-1 (2 records) is given up"));
  EXPECT_TRUE(producer_.sent.empty());
  // Only the first try ran; the stop ended the wait before a second one.
  EXPECT_EQ(files_->script.calls, 1);
}

TEST_F(IngestTest, AV1BatchIsStampedOnceAcrossTries) {
  volumes_->script.errors = {Outage()};
  files_->script.errors = {Outage()};
  // The generator ends each id with made modulo 10, so the first file gets ...000 as FileID and
  // ...001 as ParentID.
  int made = 0;
  auto ids = [&made]() -> apperr::Result<std::string> {
    return "00000000-0000-4000-8000-" + std::string(11, '0') + std::to_string(made++ % 10);
  };
  auto batch = Batch();
  // The preset run id 99 must be replaced by the looked-up 41.
  batch.Files[0].RunID = 99;
  auto ingest = Make(kFast, ids);
  // Stamping happens once, before Run. One outage on the run-id lookup and one on the upsert then
  // force retries.
  ASSERT_EQ(ingest->StampIdentifiers(batch), nullptr);
  EXPECT_EQ(Run(*ingest, collector::kAPIVersion1, batch), collector::Ingestion::Fate::kPublished);
  ASSERT_EQ(files_->seen.size(), 2u);
  // Identical records on both tries, with made staying at 4 (two ids for each of two records),
  // show that a retry does not stamp again.
  EXPECT_EQ(files_->seen[0], files_->seen[1]);  // the same stamped records both times
  EXPECT_EQ(made, 4);
  const datastore::FileJSON& f = files_->seen[1][0];
  EXPECT_EQ(f.FileID, "00000000-0000-4000-8000-000000000000");
  EXPECT_EQ(f.ParentID, "00000000-0000-4000-8000-000000000001");
  EXPECT_EQ(f.VolumeID, "vol-1");
  EXPECT_EQ(f.RunID, 41u);
  EXPECT_EQ(f.LastFullRunID, 41u);
  EXPECT_EQ(f.ScannerRunID, 42u);
  EXPECT_EQ(producer_.sent.size(), 1u);
}

TEST_F(IngestTest, AV1BatchWithoutIdentifiersIsNotStored) {
  // A failing id source makes StampIdentifiers return an error carrying its text; Run is never
  // reached, so nothing is stored or sent.
  auto ids = []() -> apperr::Result<std::string> { return apperr::Plain("no entropy"); };
  auto batch = Batch();
  apperr::Error err = Make(kFast, ids)->StampIdentifiers(batch);
  ASSERT_NE(err, nullptr);
  EXPECT_THAT(apperr::Text(err), HasSubstr("no entropy"));
  EXPECT_TRUE(files_->seen.empty());
  EXPECT_TRUE(producer_.sent.empty());
}

TEST(NewRandomUUID, IsAFreshVersion4Text) {
  auto a = collector::NewRandomUUID();
  auto b = collector::NewRandomUUID();
  ASSERT_TRUE(a.ok() && b.ok());
  // Lowercase hex, with version digit 4 and variant digit 8, 9, a or b; two calls must differ.
  EXPECT_THAT(*a, ::testing::MatchesRegex(
                      "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  EXPECT_NE(*a, *b);
}

}  // namespace
