// The agent data routes served in-process over loopback HTTP, against the test MariaDB and the
// Kafka broker: reply bytes, rows, and the events read back from "InsightsEvents". The policy
// service is a peer outside the service: a fake PolicyClient answers for it here.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <regex>

#include "../datastore/fixture.h"
#include "../msgqueue/kafka_reader.h"
#include "../msgqueue/test_producer.h"
#include "api_server.h"
#include "applog/log.h"
#include "collector/collector.h"
#include "collector/events.h"
#include "collectorapi/collectorapi.h"
#include "datastore/schema.h"
#include "journal/journal.h"
#include "msgqueue/producer.h"
#include "restkit/server.h"
#include "wire/json.h"

namespace {

using msgqueue::testing::Record;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The key handed to the ApiServer together with the collector logic.
const std::string kKey = "routes-test-qel-key-0123456789ab";

// The policy service: knows the agents in `agents` (name -> reply body), answers every other
// name with its "unknown agent" error.
class FakePolicy final : public collector::PolicyClient {
 public:
  // Refuses any other path, and any body that wire::Unmarshal rejects (a non-null return), with a
  // 400 peer error. A known name gets its stored body back. Any other name gets a 404 whose body
  // carries the ErrUnknownAgent code.
  apperr::Result<std::string> MakeRequest(std::string_view path, std::string_view body) override {
    // The lock also covers the count, so `calls` counts every request, refused ones included.
    std::lock_guard lock(mu_);
    ++calls;
    collector::GetAgentRequestT req;
    if (path != collector::kGetAgentsByNamePath || wire::Unmarshal(body, req)) {
      return apperr::NewPeerServiceError(400, "bad request");
    }
    if (auto it = agents.find(req.AgentName); it != agents.end()) return it->second;
    return apperr::NewPeerServiceError(
        404, R"({"error":{"code":"ErrUnknownAgent","message":"unknown","detail":""}})");
  }
  // Guards `calls` inside MakeRequest. Tests fill `agents` before they post.
  std::mutex mu_;
  // Agent name to the exact reply body returned for it.
  std::map<std::string, std::string> agents;
  int calls = 0;
};

// Gives names that differ between tests in one process through the counter and between processes
// through the process id, since the database and the topic are shared: for example Unique("vol-b")
// yields "vol-b-<pid>-1" on its first call.
std::string Unique(std::string_view stem) {
  static int n = 0;
  return std::string(stem) + "-" + std::to_string(getpid()) + "-" + std::to_string(++n);
}

// The REST layer with the collector's logic on a database of its own, served on a free port.
class RoutesTest : public dstest::DatastoreTest {
 protected:
  // The datastore fixture goes first; on its fatal failure the rest is skipped, and TearDown copes
  // with the null members left behind.
  void SetUp() override {
    DatastoreTest::SetUp();
    if (HasFatalFailure()) return;
    brokers_ = qeltest::Env("QEL_TEST_KAFKA_BROKERS");
    auto made = msgqueue::testing::NewTestProducer();
    ASSERT_TRUE(made.ok()) << apperr::Text(made.error());
    producer_ = *made;

    // Aliases the fixture's own db_ without owning it: the no-op deleter keeps the collector's
    // shared pointers from deleting a member object.
    db_ptr_ = std::shared_ptr<datastore::SqlDb>(&db_, [](datastore::SqlDb*) {});
    policy_ = std::make_shared<FakePolicy>();
    collector::CollectorDeps cdeps;
    cdeps.agents = db_ptr_;
    cdeps.volumes = db_ptr_;
    cdeps.files = db_ptr_;
    cdeps.policy = policy_;
    // Three durations for the collector's retry settings. The outage test depends on retries
    // running while the database is down.
    cdeps.retry = {std::chrono::milliseconds(200), std::chrono::milliseconds(400),
                   std::chrono::seconds(60)};
    // File batches are taken through a journal of their own.
    char journal_dir[] = "/tmp/routes-journal-XXXXXX";
    // mkdtemp rewrites the XXXXXX in place, which is why the name sits in a writable char array
    // rather than a string literal.
    ASSERT_NE(mkdtemp(journal_dir), nullptr);
    journal_dir_ = journal_dir;
    journal::Options journal_options;
    journal_options.Dir = journal_dir_;
    auto journal = journal::Journal::Open(journal_options, nullptr);
    ASSERT_TRUE(journal.ok()) << apperr::Text(journal.error());
    cdeps.journal = std::move(*journal);
    cdeps.journal_instance = "routes-test";
    logic_ = collector::NewCollector(cdeps);
    // The server serves the collector logic on a free port and publishes through the test
    // producer.
    api_ = std::make_unique<apitest::ApiServer>(logic_, kKey, 2, producer_);
    ASSERT_TRUE(api_->Listening());
    // Per-partition end offsets taken before any request. Events() reads from here on, so records
    // from earlier tests or other processes are not seen.
    marks_ = msgqueue::testing::HighWatermarks(brokers_, "InsightsEvents");
    ASSERT_FALSE(marks_.empty());
    // Workers log from their own threads, so lines are appended under log_mu_. AwaitLog polls this
    // buffer.
    applog::SetOutput([this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      log_ += line;
    });
  }

  // Output is detached first: the callback captures `this`, and lines logged during shutdown must
  // not reach a fixture being torn down.
  void TearDown() override {
    applog::SetOutput(nullptr);
    // Retries are stopped before the server and producer go away, so a pending retry does not run
    // against them. The null check covers a SetUp that returned early.
    if (logic_) logic_->Ingest->StopRetries();
    api_.reset();
    // The close result is discarded; one test has already closed the producer itself.
    if (producer_) (void)producer_->Close();
    DatastoreTest::TearDown();
    logic_.reset();
    // Removes the temporary journal directory made in SetUp, if one was made.
    if (!journal_dir_.empty()) std::filesystem::remove_all(journal_dir_);
  }

  rawhttp::Reply Post(const std::string& path, const std::string& body) {
    return api_->Post(path, body);
  }

  // Every event published since the test began (all sends so far have been acknowledged).
  std::vector<Record> Events() {
    // Reads every partition from the marks taken in SetUp up to the current end offsets, so only
    // this test's events are returned, in partition order.
    return msgqueue::testing::ReadRange(
        brokers_, "InsightsEvents", marks_,
        msgqueue::testing::HighWatermarks(brokers_, "InsightsEvents"));
  }
  // The events since the test began whose body mentions `needle` (and whose key is `key`, when
  // given).
  std::vector<Record> EventsAbout(const std::string& needle, const std::string& key = "") {
    std::vector<Record> out;
    for (auto& r : Events()) {
      // An empty `key` means any key.
      if (!key.empty() && r.key != key) continue;
      // Records without a value are skipped.
      if (r.value && r.value->find(needle) != std::string::npos) out.push_back(std::move(r));
    }
    return out;
  }
  // Waits until `n` "fileInfo" events mention `needle` (a worker publishes them after the reply).
  std::vector<Record> AwaitEvents(const std::string& needle, size_t n) {
    std::vector<Record> got;
    // Polls up to 300 times at 100 ms, about 30 seconds. It returns whatever it has found, so a
    // shortfall shows up in the caller's size assertion, not here.
    for (int i = 0; i < 300; ++i) {
      got = EventsAbout(needle, "fileInfo");
      if (got.size() >= n) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return got;
  }

  std::string Log() {
    std::lock_guard lock(log_mu_);
    return log_;
  }
  // Same polling budget as AwaitEvents; false after about 30 seconds without the text.
  bool AwaitLog(const std::string& text) {
    for (int i = 0; i < 300; ++i) {
      if (Log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // Registers an agent row directly (registration has its own route).
  datastore::TierIDT AddAgent(const std::string& name) {
    datastore::ServerMetadataJSON a;
    a.Name = name;
    a.Host = name + ".example";
    a.Port = "8000";
    a.FDN = "fdn-" + name;
    a.Schedule.Type = "none";
    EXPECT_EQ(db_.AddAgent(a), nullptr);
    return a.ID;
  }
  // An agent row with one run in its history; the run's identifier.
  uint32_t AgentWithRun(const std::string& name) {
    // Returns 0 when the run could not be added; the failed EXPECT has already marked the test.
    auto run = db_.AddToRunHistory(AddAgent(name), "scheduler");
    EXPECT_TRUE(run.ok()) << apperr::Text(run.error());
    return run.ok() ? *run : 0;
  }

  // Broker list from the environment, used only for reading events back.
  std::string brokers_;
  std::shared_ptr<msgqueue::Producer> producer_;
  // The non-owning alias of db_ passed to the collector as its agents, volumes and files stores.
  std::shared_ptr<datastore::SqlDb> db_ptr_;
  std::shared_ptr<FakePolicy> policy_;
  std::shared_ptr<collector::Collector> logic_;
  std::string journal_dir_;
  std::unique_ptr<apitest::ApiServer> api_;
  // One start offset per partition of "InsightsEvents".
  std::vector<int64_t> marks_;
  std::mutex log_mu_;
  std::string log_;
};

// Builds a volumesummary body with no runid key. is_incremental is present only when `inc` is set.
// For example, Summary("a","v",false) ends with "lastScannedTime":1700000000,"scannerrunid":7}.
std::string Summary(const std::string& server, const std::string& volume, bool inc,
                    int64_t last_scanned = 1700000000, uint32_t scanner_run = 7) {
  return R"({"volumeID":")" + volume + R"(","volumeName":"vol one","serverName":")" + server +
         R"(","poolName":"p","files":10,"size":100,"notInUseSize":1,"usedSize":99,)" +
         R"("lastScannedTime":)" + std::to_string(last_scanned) +
         (inc ? R"(,"is_incremental":true)" : "") + R"(,"scannerrunid":)" +
         std::to_string(scanner_run) + "}";
}

TEST_F(RoutesTest, BatchStoredThenPublishedWithDirDeletes) {
  // The v2 route does not create the file table itself, so the test makes it first.
  const std::string vol = Unique("vol-b");
  ASSERT_EQ(db_.DropAndCreateFileInfoV2ByVolumeId(vol), nullptr);
  const std::string create =
      R"({"isinc":false,"runID":3,"volumeID":")" + vol + R"(","chunkNo":1,"files":[)" +
      R"({"efl_id":[1,2,3,4],"fileid":"d1","parentid":"root","volid":")" + vol +
      R"(","fileName":"dir","isDir":true,"action":"Create"},)" +
      R"({"efl_id":[5],"fileid":"f1","parentid":"d1","volid":")" + vol +
      R"(","fileName":"a<b.txt","size":12,"xattr":{"k":"AAE="},"action":"Create"}]})";
  // The reply comes before publishing, with an empty body. The event follows from a worker, which
  // is why AwaitEvents is used.
  rawhttp::Reply r = Post("/api/v2/collector/detaileddata", create);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  auto events = AwaitEvents(vol, 1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].key, "fileInfo");
  // Records as sent: efl_id cut or padded to three numbers, "<" escaped, xattr as Base64.
  EXPECT_EQ(*events[0].value,
            R"({"isinc":false,"runID":3,"volumeID":")" + vol + R"(","chunkNo":1,"files":[)" +
                R"({"efl_id":[1,2,3],"fileid":"d1","parentid":"root","volid":")" + vol +
                R"(","runid":0,"scannerrunid":0,"fileName":"dir","old_name":"","isDir":true,)" +
                R"("dev":0,"inode":0,"num_link":0,"filemode":0,"uid":"","user_name":"","gid":0,)" +
                R"("rdev":0,"size":0,"blksize":0,"blocks":0,"fileType":"","accessTime":0,)" +
                R"("modifiedTime":0,"ctime":0,"xattr":null,"action":"Create"},)" +
                R"({"efl_id":[5,0,0],"fileid":"f1","parentid":"d1","volid":")" + vol +
                R"(","runid":0,"scannerrunid":0,"fileName":"a\u003cb.txt","old_name":"",)" +
                R"("isDir":false,"dev":0,"inode":0,"num_link":0,"filemode":0,"uid":"",)" +
                R"("user_name":"","gid":0,"rdev":0,"size":12,"blksize":0,"blocks":0,)" +
                R"("fileType":"","accessTime":0,"modifiedTime":0,"ctime":0,)" +
                R"("xattr":{"k":"AAE="},"action":"Create"}]})");
  // Both records were stored as rows, not only published.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM " + datastore::FileTableName(vol)), 2);

  // Deleting the directory by path removes its contents too, reported as extra records.
  const std::string del = R"({"isinc":true,"runID":4,"volumeID":")" + vol +
                          R"(","chunkNo":2,"files":[{"parentid":"root","old_parentid":"root",)" +
                          R"("fileName":"dir","action":"Delete"}]})";
  EXPECT_EQ(Post("/api/v2/collector/detaileddata", del).status, 200);
  events = AwaitEvents(vol, 2);
  ASSERT_EQ(events.size(), 2u);
  // One key, one partition: the events are in the order sent.
  const std::string& second = *events[1].value;
  EXPECT_THAT(second, HasSubstr(R"("chunkNo":2)"));
  // f1 comes right after the Delete record, with a zeroed efl_id, as one of the extra records.
  EXPECT_THAT(second, HasSubstr(R"("action":"Delete"},{"efl_id":[0,0,0],"fileid":"f1")"));
  EXPECT_THAT(second, HasSubstr(R"({"efl_id":[0,0,0],"fileid":"d1","parentid":"")"));
  // Both the directory and its child are gone from the table.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM " + datastore::FileTableName(vol)), 0);
}

TEST_F(RoutesTest, EmptyBatchIsPublishedWithNullFiles) {
  const std::string vol = Unique("vol-e");
  // The body has no "files" key at all; the published event then holds "files":null.
  EXPECT_EQ(Post("/api/v2/collector/detaileddata",
                 R"({"isinc":false,"runID":1,"volumeID":")" + vol + R"(","chunkNo":0})")
                .status,
            200);
  auto events = AwaitEvents(vol, 1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(*events[0].value,
            R"({"isinc":false,"runID":1,"volumeID":")" + vol + R"(","chunkNo":0,"files":null})");
}

TEST_F(RoutesTest, V1BatchStampedWithFreshIdsAndRun) {
  AddAgent("agent-v1");
  const std::string vol = Unique("vol-v1");
  // The v1 routes never create a file table; the volume's table exists from an earlier scan.
  ASSERT_EQ(db_.DropAndCreateFileInfoV2ByVolumeId(vol), nullptr);
  // Without a summary the batch is dropped.
  const std::string batch = R"({"volumeID":")" + vol +
                            R"(","files":[{"fileid":"agent-made","parentid":"p","runid":99,)" +
                            R"("scannerrunid":98,"fileName":"x","action":"Create"}]})";
  // Accepted with 200 although no summary exists yet. The drop is visible only in the log.
  EXPECT_EQ(Post("/api/v1/collector/detaileddata", batch).status, 200);
  EXPECT_TRUE(AwaitLog("getting runid and scannerrunid for current run failed for vol " + vol));

  // This summary stores the run identifiers that later v1 batches are stamped with.
  ASSERT_EQ(Post("/api/v1/collector/volumesummary", Summary("agent-v1", vol, false)).status, 200);
  auto summary = EventsAbout(vol);
  ASSERT_EQ(summary.size(), 1u);
  datastore::VolMetadataJSON stored;
  ASSERT_EQ(wire::Unmarshal(*summary[0].value, stored), nullptr);
  ASSERT_NE(stored.RunID, 0u);
  ASSERT_NE(stored.ScannerRunId, 0u);

  // The same batch again, now that a summary exists.
  EXPECT_EQ(Post("/api/v1/collector/detaileddata", batch).status, 200);
  // Filtering on the key "fileInfo" leaves out the summary event, which also mentions the volume.
  auto events = AwaitEvents(R"("volumeID":")" + vol, 1);
  ASSERT_EQ(events.size(), 1u);
  datastore::FilesBulkDataJSON published;
  ASSERT_EQ(wire::Unmarshal(*events[0].value, published), nullptr);
  ASSERT_EQ(published.Files.size(), 1u);
  const datastore::FileJSON& f = published.Files[0];
  // A version-4 UUID: version nibble 4, variant nibble 8 to b.
  const std::regex uuid4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  // The agent's own "agent-made" and "p" identifiers are both replaced by fresh ones.
  EXPECT_TRUE(std::regex_match(f.FileID, uuid4)) << f.FileID;
  EXPECT_TRUE(std::regex_match(f.ParentID, uuid4)) << f.ParentID;
  EXPECT_NE(f.FileID, f.ParentID);
  EXPECT_EQ(f.VolumeID, vol);
  // The runid 99 and scannerrunid 98 sent by the agent are replaced by the stored summary's
  // values.
  EXPECT_EQ(f.RunID, stored.RunID);
  EXPECT_EQ(f.LastFullRunID, stored.RunID);
  EXPECT_EQ(f.ScannerRunID, stored.ScannerRunId);
  // The row is stored under the new identifier.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM " + datastore::FileTableName(vol) + " WHERE fileid=?",
                  {f.FileID}),
            1);
}

TEST_F(RoutesTest, V2SummaryIncrementalOnlyWithEpochs) {
  const uint32_t run = AgentWithRun("agent-s");
  const std::string vol = Unique("vol-s");
  ASSERT_EQ(db_.DropAndCreateFileInfoV2ByVolumeId(vol), nullptr);
  // One stored file, to see whether a summary empties the table.
  auto addRow = [&] {
    // A raw insert, so the emptying can be told apart from rows the routes wrote.
    Exec("INSERT INTO " + datastore::FileTableName(vol) +
         " (fileid, parentid, filename, isdirectory, volumeid, runid, scannerrunid, action, size,"
         " statinfo) VALUES ('f', 'p', 'n', 0, 'v', 1, 1, 'Create', 0, '{}')");
  };
  addRow();

  // No epoch: the asked-for incremental scan is turned off and the table emptied.
  rawhttp::Reply first =
      Post("/api/v2/collector/volumesummary", Summary("agent-s", vol, true, 1700000000, run));
  ASSERT_EQ(first.status, 200);
  std::smatch m;
  // The reply is one JSON line: the new runid, captured in m[1], and empty epochs.
  ASSERT_TRUE(std::regex_match(
      first.body, m,
      std::regex(
          R"(\{"runid":(\d+),"lastrunstatus":"completed","epoch_info":\{"active":"","inactive":""\}\}\n)")))
      << first.body;
  EXPECT_EQ(first.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM " + datastore::FileTableName(vol)), 0);
  auto events = EventsAbout(vol);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].key, "volumeSummary");
  // The published summary has lost is_incremental and gained the runid from the reply. It matches
  // the reply's runid exactly.
  EXPECT_EQ(*events[0].value,
            R"({"volumeID":")" + vol + R"(","volumeName":"vol one","serverName":"agent-s",)" +
                R"("poolName":"p","files":10,"size":100,"notInUseSize":1,)" +
                R"("usedSize":99,"lastScannedTime":1700000000,)" + R"("scannerrunid":)" +
                std::to_string(run) + R"(,"runid":)" + m[1].str() + "}");

  // With an epoch the incremental scan stands and the table is kept.
  EXPECT_EQ(Post("/api/v2/collector/setepoch",
                 R"({"epoch":{"active":"e1","inactive":"e0"},"volid":")" + vol + R"("})")
                .status,
            200);
  // The first summary emptied the table, so a row is added again.
  addRow();
  rawhttp::Reply second =
      Post("/api/v2/collector/volumesummary", Summary("agent-s", vol, true, 1700000000, run));
  ASSERT_EQ(second.status, 200);
  EXPECT_THAT(second.body, HasSubstr(R"("epoch_info":{"active":"e1","inactive":"e0"}})"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM " + datastore::FileTableName(vol)), 1);
  // The "volumeID" prefix excludes the setepoch event, which names the volume as "volid".
  events = EventsAbout(R"("volumeID":")" + vol);
  ASSERT_EQ(events.size(), 2u);
  // The second summary keeps is_incremental because an epoch now exists.
  EXPECT_THAT(*events[1].value,
              HasSubstr(R"("is_incremental":true,"scannerrunid":)" + std::to_string(run)));
}

TEST_F(RoutesTest, V2SummaryOfAnUnknownAgentStoresNothing) {
  const std::string vol = Unique("vol-u");
  // "nobody" has no agent row.
  rawhttp::Reply r = Post("/api/v2/collector/volumesummary", Summary("nobody", vol, false));
  EXPECT_EQ(r.status, 500);
  EXPECT_THAT(r.body,
              StartsWith("Error Getting Checkpoint \n{\"error\":{\"code\":\"ErrDBAccessFailed\""));
  // Neither a row nor an event is left after the failure.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM volumeinfo WHERE volumeid=?", {vol}), 0);
  EXPECT_TRUE(EventsAbout(vol).empty());
}

TEST_F(RoutesTest, InvalidBodiesAreRefusedWithTheRoutesTexts) {
  struct Case {
    std::string path;
    // The v2 detaileddata route and its v1 counterpart reply with the bare text; the others append
    // an error object whose code differs by route.
    std::string body;  // the whole reply body, or its start when `prefix`
    bool prefix;
  } cases[] = {
      {"/api/v2/collector/detaileddata", "Invalid JSON \n", false},
      {"/api/v1/collector/detaileddata", "Invalid JSON \n", false},
      {"/api/v2/collector/volumesummary", "Invalid JSON \n{\"error\":{\"code\":\"ErrInitDBFailed\"",
       true},
      {"/api/v2/collector/skipvolume", "Invalid JSON \n{\"error\":{\"code\":\"ErrInitDBFailed\"",
       true},
      {"/api/v1/collector/volumesummary", "Invalid JSON \n{\"error\":{\"code\":\"ErrInitDBFailed\"",
       true},
      {"/api/v2/collector/volstatus", "Invalid JSON \n{\"error\":{\"code\":\"ErrInitDBFailed\"",
       true},
      {"/api/v1/collector/updatestatus", "Invalid JSON \n{\"error\":{\"code\":\"ErrInitDBFailed\"",
       true},
      {"/api/v2/collector/setepoch",
       "Invalid JSON \n{\"error\":{\"code\":\"ErrUnmarshallingFailed\"", true},
      {"/api/v2/collector/removeepoch",
       "Invalid JSON \n{\"error\":{\"code\":\"ErrUnmarshallingFailed\"", true},
  };
  // Every route gets the same truncated body and must answer 400.
  for (const Case& c : cases) {
    rawhttp::Reply r = Post(c.path, "{not json");
    EXPECT_EQ(r.status, 400) << c.path;
    if (c.prefix) {
      EXPECT_THAT(r.body, StartsWith(c.body)) << c.path;
    } else {
      EXPECT_EQ(r.body, c.body) << c.path;
    }
  }
  // An xattr value that is not Base64 makes the whole batch invalid.
  EXPECT_EQ(Post("/api/v2/collector/detaileddata",
                 R"({"volumeID":"v","files":[{"fileid":"a","xattr":{"k":"@@"}}]})")
                .status,
            400);
}

TEST_F(RoutesTest, SkipStoresBothRowsPublishesAsSent) {
  const uint32_t run = AgentWithRun("agent-k");
  const std::string vol = Unique("vol-k");
  const std::string meta = Summary("agent-k", vol, false, 1700000000, run);
  // The summary and the scan status are sent together in one body.
  const std::string body = R"({"volmetadata":)" + meta +
                           R"(,"volscanstatus":{"agentName":"agent-k","volumeID":")" + vol +
                           R"(","volumeName":"vol one","scannerrunid":)" + std::to_string(run) +
                           R"(,"status":"skipped"}})";
  rawhttp::Reply r = Post("/api/v2/collector/skipvolume", body);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  // The status row is tied to the runid stored in the summary row.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM volumeinfo WHERE volumeid=?", {vol}), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM volumescansummary WHERE volumeid=? AND runid="
                  "(SELECT runid FROM volumeinfo WHERE volumeid=?)",
                  {vol, vol}),
            1);
  auto events = EventsAbout(vol);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].key, "volumeSummary");
  // The event is the summary as sent, with no runid added, unlike the v1 and v2 summary routes.
  EXPECT_EQ(*events[0].value, meta);  // as sent: no runid key

  // A status row that cannot be stored (the volume name is too long for its column) fails the
  // skip although the summary row was stored.
  const std::string bad = R"({"volmetadata":)" + meta +
                          R"(,"volscanstatus":{"agentName":"agent-k","volumeID":")" + vol +
                          R"(","volumeName":")" + std::string(300, 'n') + R"(","scannerrunid":)" +
                          std::to_string(run) + "}}";
  r = Post("/api/v2/collector/skipvolume", bad);
  EXPECT_EQ(r.status, 500);
  EXPECT_THAT(r.body,
              StartsWith("Could not skip volume \n{\"error\":{\"code\":\"ErrInitDBFailed\""));
  // A second summary row exists: the failing skip stored its summary before the status failed.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM volumeinfo WHERE volumeid=?", {vol}), 2);
}

TEST_F(RoutesTest, V1SummaryResolvesAgentsByPolicy) {
  policy_->agents["agent-p"] =
      R"({"id":"1","name":"agent-p","iscluster":false,"host":"[fd00::1]:8000","fdn":"fdn-p"})";
  const std::string vol = Unique("vol-p");
  // "ghost" is unknown to the fake policy, whose 404 becomes a 400 from this route.
  rawhttp::Reply unknown = Post("/api/v1/collector/volumesummary", Summary("ghost", vol, false));
  EXPECT_EQ(unknown.status, 400);
  EXPECT_THAT(unknown.body,
              StartsWith("Error while inserting volumesummary and getting scannerrunid\n"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM volumeinfo WHERE volumeid=?", {vol}), 0);

  // Two summaries with the same last scanned time share one scanner run.
  ASSERT_EQ(Post("/api/v1/collector/volumesummary", Summary("agent-p", vol, false, 42)).status,
            200);
  ASSERT_EQ(Post("/api/v1/collector/volumesummary", Summary("agent-p", vol, false, 42)).status,
            200);
  // The agent comes from the policy reply, with host "[fd00::1]:8000" split into host "[fd00::1]"
  // and port "8000". A count of 1 shows the second summary added no duplicate agent.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM scanner_agents WHERE name='agent-p' AND "
                  "host='[fd00::1]' AND port='8000' AND fdn='fdn-p'"),
            1);
  // Both rows share one scanner run, because the last scanned time is the same (42) for both
  // summaries.
  EXPECT_EQ(Count("SELECT COUNT(DISTINCT scannerrunid) FROM volumeinfo WHERE volumeid=?", {vol}),
            1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM volumeinfo WHERE volumeid=?", {vol}), 2);
  auto events = EventsAbout(vol);
  ASSERT_EQ(events.size(), 2u);
  // The event gains a scannerrunid right after lastScannedTime, and a runid, both chosen by the
  // server.
  EXPECT_THAT(*events[0].value, HasSubstr(R"("lastScannedTime":42,"scannerrunid":)"));
  EXPECT_THAT(*events[0].value, HasSubstr(R"(,"runid":)"));
}

TEST_F(RoutesTest, V2StatusIsPublishedByteForByte) {
  const uint32_t run = AgentWithRun("agent-t");
  const std::string vol = Unique("vol-t");
  // Odd spacing and an unknown "extra" field, to show the published body is not re-encoded.
  const std::string report = "{ \"agentName\" : \"agent-t\", \"volumeID\":\"" + vol +
                             "\",\"runid\":5,\"scannerrunid\":" + std::to_string(run) +
                             ", \"extra\": [1, 2],\"status\":\"running\"}";
  EXPECT_EQ(Post("/api/v2/collector/volstatus", report).status, 200);
  // The status row takes runid 5 from the report.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM volumescansummary WHERE volumeid=? AND runid=5", {vol}), 1);
  // An update for a run without a status row changes nothing and is still published.
  const std::string update = "{\"volumeID\":\"" + vol + "\", \"runid\":77,\"status\":\"done\"}";
  // No status row exists for runid 77.
  EXPECT_EQ(Post("/api/v2/collector/updatestatus", update).status, 200);
  auto events = EventsAbout(vol);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].key, "status");
  // Both events are compared as sorted lists, so only their content is checked, not their order.
  std::vector<std::string> bodies{*events[0].value, *events[1].value};
  std::sort(bodies.begin(), bodies.end());
  std::vector<std::string> want{report, update};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(bodies, want);

  // An unknown agent stores nothing and publishes nothing.
  rawhttp::Reply r = Post("/api/v2/collector/volstatus",
                          R"({"agentName":"ghost","volumeID":")" + vol +
                              R"(","runid":9,"scannerrunid":)" + std::to_string(run) + "}");
  EXPECT_EQ(r.status, 500);
  EXPECT_THAT(r.body, StartsWith("Database error \n{\"error\":{\"code\":\"ErrInitDBFailed\""));
  // Still the two earlier events.
  EXPECT_EQ(EventsAbout(vol).size(), 2u);
}

TEST_F(RoutesTest, V1StatusFindsRunAndIsReEncoded) {
  AddAgent("agent-w");
  const std::string vol = Unique("vol-w");
  const std::string report = R"({"agentName":"agent-w","volumeID":")" + vol +
                             R"(","lastScannedTime":555,"runid":1234,"scannerrunid":4321,)" +
                             R"("status":"completed","endTime":9})";
  // No summary with that last scanned time: refused, nothing published.
  rawhttp::Reply r = Post("/api/v1/collector/volstatus", report);
  EXPECT_EQ(r.status, 500);
  EXPECT_THAT(r.body, StartsWith("Database error \n"));
  EXPECT_TRUE(EventsAbout(vol).empty());

  ASSERT_EQ(Post("/api/v1/collector/volumesummary", Summary("agent-w", vol, false, 555)).status,
            200);
  datastore::VolMetadataJSON summary;
  // The stored identifiers come from the summary event.
  ASSERT_EQ(wire::Unmarshal(*EventsAbout(vol).at(0).value, summary), nullptr);
  // The same report is sent to both routes.
  EXPECT_EQ(Post("/api/v1/collector/volstatus", report).status, 200);
  EXPECT_EQ(Post("/api/v1/collector/updatestatus", report).status, 200);
  auto events = EventsAbout(R"("agentName":"agent-w")");
  ASSERT_EQ(events.size(), 2u);
  // Re-encoded rather than passed through. The sent runid 1234 and scannerrunid 4321 are replaced
  // by the summary's values, and missing fields appear as empty or 0.
  const std::string want = R"({"agentName":"agent-w","volumeID":")" + vol +
                           R"(","volumeName":"","lastScannedTime":555,"runid":)" +
                           std::to_string(summary.RunID) + R"(,"scannerrunid":)" +
                           std::to_string(summary.ScannerRunId) +
                           R"(,"startTime":0,"endTime":9,"status":"completed","description":""})";
  EXPECT_EQ(*events[0].value, want);
  EXPECT_EQ(*events[1].value, want);
  // The status also completes the matching run in runhistory.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM runhistory WHERE scannerrunid=? AND status='completed'",
                  datastore::MakeArgs(summary.ScannerRunId)),
            1);
}

TEST_F(RoutesTest, EpochsAreSetClearedAndRemoved) {
  const std::string vol = Unique("vol-ep");
  // Returns ("?","?") on a read error, so a failed lookup shows up as a mismatch.
  auto stored = [&] {
    auto e = db_.GetEpoch(vol);
    EXPECT_TRUE(e.ok());
    return e.ok() ? *e : std::pair<std::string, std::string>{"?", "?"};
  };
  // Extra spaces, a missing "inactive" and an unknown "note" field.
  const std::string only_active =
      R"({"volid":")" + vol + R"(",  "epoch":{"active":"a1"}, "note":1})";
  EXPECT_EQ(Post("/api/v2/collector/setepoch", only_active).status, 200);
  EXPECT_EQ(stored(), std::make_pair(std::string("a1"), std::string()));
  const std::string both_empty = R"({"epoch":{"active":"","inactive":""},"volid":")" + vol + "\"}";
  // Two empty epochs delete the row instead of storing empty values.
  EXPECT_EQ(Post("/api/v2/collector/setepoch", both_empty).status, 200);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM epochinfo WHERE volumeid=?", {vol}), 0);
  EXPECT_EQ(Post("/api/v2/collector/setepoch", only_active).status, 200);
  EXPECT_EQ(Post("/api/v2/collector/removeepoch", R"({"volid":")" + vol + "\"}").status, 200);
  // A second remove of a row that is already gone still answers 200.
  EXPECT_EQ(Post("/api/v2/collector/removeepoch", R"({"volid":")" + vol + "\"}").status, 200);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM epochinfo WHERE volumeid=?", {vol}), 0);
  // Three set requests, three "epoch" events with the bodies as sent; the removes send nothing.
  auto events = EventsAbout(vol);
  ASSERT_EQ(events.size(), 3u);
  for (const auto& e : events) EXPECT_EQ(e.key, "epoch");
  // The bodies are published exactly as sent, spacing and extra field included.
  EXPECT_EQ(*events[0].value, only_active);
  EXPECT_EQ(*events[1].value, both_empty);
}

TEST_F(RoutesTest, AFailedSendIsReportedAndTheRowStays) {
  const uint32_t run = AgentWithRun("agent-f");
  const std::string vol = Unique("vol-f");
  // The producer is closed while the server still holds it.
  ASSERT_EQ(producer_->Close(), nullptr);  // every later send fails: "Kafka producer is nil"
  rawhttp::Reply v1 = Post("/api/v1/collector/volumesummary", Summary("agent-f", vol, false));
  // The v1 route fails with 400 after it has already stored the summary row.
  EXPECT_EQ(v1.status, 400);
  EXPECT_THAT(v1.body, StartsWith("Error while sending volume summary to aggregator\n{\"error\":"
                                  "{\"code\":\"ErrConnFailed\""));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM volumeinfo WHERE volumeid=?", {vol}), 1);
  // The v2 summary's checkpoint went out first: the failure is appended to it.
  rawhttp::Reply v2 =
      Post("/api/v2/collector/volumesummary", Summary("agent-f", vol, false, 1, run));
  // The status stays 200 because the checkpoint line was written before the send failed.
  EXPECT_EQ(v2.status, 200);
  EXPECT_THAT(v2.body, StartsWith(R"({"runid":)"));
  EXPECT_THAT(v2.body, HasSubstr("}}\nError while sending volume summary to aggregator\n"
                                 "{\"error\":{\"code\":\"ErrConnFailed\""));
  // Unlike the summaries, a failed epoch send answers 500.
  EXPECT_EQ(Post("/api/v2/collector/setepoch", R"({"epoch":{"active":"a"},"volid":")" + vol + "\"}")
                .status,
            500);
}

// The stop refuses batches from its first step (the intake stops before the pool).
TEST_F(RoutesTest, BatchRefusedWhileStoppingIs503) {
  // Same order as the stop itself: the intake first, then the pool.
  logic_->Intake->Stop();
  api_->StopPool();
  rawhttp::Reply r = Post("/api/v2/collector/detaileddata",
                          R"({"volumeID":"v","files":[{"fileid":"a","action":"Create"}]})");
  EXPECT_EQ(r.status, 503);
  // The client is told when to retry.
  EXPECT_EQ(r.Get("Retry-After"), "30");
  EXPECT_THAT(r.body, HasSubstr("Collector is shutting down, batch not accepted"));
  // The refused batch never reached the journal.
  EXPECT_EQ(logic_->Intake->Journal()->GetStats().Entries, 0u);
}

// A batch queued while the database is down is stored once it is back, and published once.
TEST_F(RoutesTest, ABatchOutlivesADatabaseOutage) {
  const std::string vol = Unique("vol-o");
  ASSERT_EQ(db_.DropAndCreateFileInfoV2ByVolumeId(vol), nullptr);
  const std::string script = qeltest::Env("QEL_TEST_SERVERS_SCRIPT");
  const std::string dir = qeltest::Env("QEL_TEST_RUN_DIR");
  // The database is stopped through the test environment's script.
  ASSERT_EQ(std::system((script + " stop-mariadb " + dir + " >/dev/null 2>&1").c_str()), 0);
  std::string files;
  // 1500 records, each with a distinct fileid and name.
  for (int i = 0; i < 1500; ++i) {
    if (i) files += ",";
    files += R"({"fileid":"id)" + std::to_string(i) + R"(","parentid":"root","fileName":"n)" +
             std::to_string(i) + R"(","action":"Create"})";
  }
  // Accepted while the database is down, since the batch goes through the journal first.
  EXPECT_EQ(Post("/api/v2/collector/detaileddata",
                 R"({"volumeID":")" + vol + R"(","chunkNo":9,"files":[)" + files + "]}")
                .status,
            200);
  // The worker's failure to store chunk 9 is logged, not replied.
  EXPECT_TRUE(AwaitLog("Database unreachable while storing batch 9 of volume " + vol));
  ASSERT_EQ(std::system((script + " start-mariadb " + dir + " >/dev/null 2>&1").c_str()), 0);
  // Once the database is back, the batch is stored and then published.
  auto events = AwaitEvents(R"("volumeID":")" + vol, 1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM " + datastore::FileTableName(vol)), 1500);
  // Waits a little longer so that a second publish from a retry would have shown up.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(EventsAbout(R"("volumeID":")" + vol).size(), 1u);
  // The outage is reported as unreachable, not as a populate error.
  EXPECT_THAT(Log(), ::testing::Not(HasSubstr("Error while populating fileinfo")));
}

}  // namespace
