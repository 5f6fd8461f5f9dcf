// The journal of accepted file batches through the real binary: SIGKILL while agents post, a
// journal whose last record was torn, and a journal that cannot be opened.
#include "journal/journal.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <set>

#include "../../integration/msgqueue/kafka_reader.h"
#include "collector/batch_codec.h"
#include "datastore/datastore.h"
#include "datastore/file_info.h"
#include "datastore/schema.h"
#include "stack.h"
#include "wire/json.h"

namespace {

using ::testing::HasSubstr;
using namespace e2e;

constexpr int kRecords = 4;

qeltest::Reply PostBatch(const std::string& token, const std::string& body) {
  return qeltest::Fetch(RestPort(), "POST", "/api/v2/collector/detaileddata?access_token=" + token,
                        body);
}

datastore::FilesBulkDataJSON Batch(const std::string& volume, int chunk) {
  datastore::FilesBulkDataJSON b;
  b.VolID = volume;
  b.ChunkNo = chunk;
  b.RunID = 1;
  for (int i = 0; i < kRecords; ++i) {
    datastore::FileJSON& f = b.Files.emplace_back();
    f.FileID = "c" + std::to_string(chunk) + "-" + std::to_string(i);
    f.ParentID = "root";
    f.Name = f.FileID + ".txt";
    f.Size = chunk * 100 + i;
    f.Action = "Create";
  }
  return b;
}

// The "fileInfo" events on the topic since `marks`, as (volume, chunk).
std::multiset<std::pair<std::string, int64_t>> Published(const std::vector<int64_t>& marks) {
  const std::string brokers = qeltest::Env("QEL_TEST_KAFKA_BROKERS");
  std::multiset<std::pair<std::string, int64_t>> out;
  for (const auto& e :
       msgqueue::testing::ReadRange(brokers, "InsightsEvents", marks,
                                    msgqueue::testing::HighWatermarks(brokers, "InsightsEvents"))) {
    if (e.key != "fileInfo" || !e.value) continue;
    datastore::FilesBulkDataJSON b;
    if (wire::Unmarshal(*e.value, b) == nullptr) out.insert({b.VolID, b.ChunkNo});
  }
  return out;
}

// The rows of `chunk` in the volume's table, as "fileid name size", sorted.
std::vector<std::string> Rows(Database& db, const std::string& volume, int chunk) {
  std::vector<std::string> rows;
  for (int i = 0; i < kRecords; ++i) {
    const std::string id = "c" + std::to_string(chunk) + "-" + std::to_string(i);
    const int64_t n =
        db.Count("SELECT COUNT(*) FROM " + datastore::FileTableName(volume) + " WHERE fileid = ?",
                 datastore::MakeArgs(id));
    if (n == 0) continue;
    rows.push_back(
        id + " x" + std::to_string(n) + " " +
        db.Text("SELECT filename FROM " + datastore::FileTableName(volume) + " WHERE fileid = ?",
                datastore::MakeArgs(id)) +
        " " +
        db.Text("SELECT CAST(size AS CHAR) FROM " + datastore::FileTableName(volume) +
                    " WHERE fileid = ?",
                datastore::MakeArgs(id)));
  }
  return rows;
}

std::vector<std::string> ExpectedRows(int chunk) {
  std::vector<std::string> rows;
  for (const auto& f : Batch("v", chunk).Files) {
    rows.push_back(f.FileID + " x1 " + f.Name + " " + std::to_string(f.Size));
  }
  return rows;
}

// Agents post without pause while the collector is killed at a random moment, a few times;
// after the last restart every batch answered 200 is in its table once, with its contents, and
// its event is on the topic.
TEST(JournalE2E, BatchesAnswered200SurviveSigkill) {
  Stack stack;
  stack.SetLogLevel("error");
  stack.env()["COLLECTOR_THREADS"] = "2";
  Database db;
  constexpr int kAgents = 3;
  constexpr int kRounds = 3;
  std::vector<std::string> volumes;
  for (int a = 0; a < kAgents; ++a) {
    volumes.push_back("kill-" + std::to_string(getpid()) + "-" + std::to_string(a));
    ASSERT_EQ(db.Db().DropAndCreateFileInfoV2ByVolumeId(volumes.back()), nullptr);
  }
  const std::vector<int64_t> marks =
      msgqueue::testing::HighWatermarks(qeltest::Env("QEL_TEST_KAFKA_BROKERS"), "InsightsEvents");
  const std::string token = RoleToken(stack.QELKey(), "server");
  std::mt19937 random(static_cast<unsigned>(getpid()));

  // The answer to each chunk of each agent, over all rounds.
  std::vector<std::vector<int>> statuses(kAgents);
  for (int round = 0; round < kRounds; ++round) {
    Collector c(stack);
    ASSERT_TRUE(c.WaitServing()) << Dump(c.Lines());
    std::atomic<bool> killed{false};
    std::vector<std::thread> agents;
    for (int a = 0; a < kAgents; ++a) {
      agents.emplace_back([&, a] {
        while (!killed) {
          const int chunk = static_cast<int>(statuses[a].size());
          statuses[a].push_back(PostBatch(token, wire::Marshal(Batch(volumes[a], chunk))).status);
          // The test broker keeps a few megabytes per partition: a short pause keeps every
          // event readable.
          std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
      });
    }
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::uniform_int_distribution<int>(300, 1500)(random)));
    c.Signal(SIGKILL);
    killed = true;
    c.Wait();
    for (auto& t : agents) t.join();
  }
  // The last start replays what the kills left, before it serves.
  Collector c(stack);
  ASSERT_TRUE(c.WaitServing()) << Dump(c.Lines());

  const auto published = Published(marks);
  int accepted = 0;
  for (int a = 0; a < kAgents; ++a) {
    for (size_t chunk = 0; chunk < statuses[a].size(); ++chunk) {
      const int status = statuses[a][chunk];
      SCOPED_TRACE(volumes[a] + " chunk " + std::to_string(chunk) + " status " +
                   std::to_string(status));
      // 0: the reply was cut off by the kill, so the agent sends the batch again; whether this
      // try was kept is not promised either way.
      ASSERT_TRUE(status == 200 || status == 0);
      if (status != 200) continue;
      ++accepted;
      EXPECT_EQ(Rows(db, volumes[a], static_cast<int>(chunk)),
                ExpectedRows(static_cast<int>(chunk)));
      EXPECT_GE(published.count({volumes[a], static_cast<int64_t>(chunk)}), 1u);
    }
  }
  RecordProperty("accepted", accepted);
  EXPECT_GT(accepted, kAgents * kRounds);
}

// The last record of the journal was cut short (power lost in the middle of its write): the
// service starts, replays the complete records and leaves the torn one.
TEST(JournalE2E, ATornTailIsCutAndTheCompleteRecordsAreReplayed) {
  Stack stack;
  stack.SetLogLevel("info");
  Database db;
  const std::string volume = "torn-" + std::to_string(getpid());
  ASSERT_EQ(db.Db().DropAndCreateFileInfoV2ByVolumeId(volume), nullptr);
  const std::vector<int64_t> marks =
      msgqueue::testing::HighWatermarks(qeltest::Env("QEL_TEST_KAFKA_BROKERS"), "InsightsEvents");
  const fs::path dir = stack.work() / "journal";
  {
    journal::Options o;
    o.Dir = dir.string();
    auto j = journal::Journal::Open(o, nullptr);
    ASSERT_TRUE(j.ok()) << apperr::Text(j.error());
    for (int chunk = 0; chunk < 3; ++chunk) {
      ASSERT_TRUE((*j)->Append(collector::EncodeJournalBatch(1, Batch(volume, chunk))).ok());
    }
  }
  // The only segment: cut into the third record.
  std::vector<fs::path> segments;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().find("LOCK") == std::string::npos &&
        e.path().filename().string().find("INSTANCE") == std::string::npos) {
      segments.push_back(e.path());
    }
  }
  ASSERT_EQ(segments.size(), 1u);
  fs::resize_file(segments[0], fs::file_size(segments[0]) - 20);

  Collector c(stack);
  ASSERT_TRUE(c.WaitServing()) << Dump(c.Lines());
  EXPECT_EQ(Rows(db, volume, 0), ExpectedRows(0));
  EXPECT_EQ(Rows(db, volume, 1), ExpectedRows(1));
  EXPECT_TRUE(Rows(db, volume, 2).empty());
  const auto published = Published(marks);
  EXPECT_EQ(published.count({volume, 0}), 1u);
  EXPECT_EQ(published.count({volume, 1}), 1u);
  EXPECT_EQ(published.count({volume, 2}), 0u);
  EXPECT_THAT(Dump(c.Lines()), HasSubstr("Replayed 2 file batches from the journal"));
}

// A journal that cannot be opened does not stop the service: batches get 503 with Retry-After,
// readiness names the journal, and the other routes serve.
TEST(JournalE2E, AJournalThatCannotBeWrittenRefusesBatchesAndTheServiceGoesOn) {
  Stack stack;
  stack.SetLogLevel("error");
  // A plain file where the directory should be (permissions do not stop the root user).
  fs::create_directories(stack.work());
  { std::ofstream(stack.work() / "not-a-dir") << "x"; }
  stack.env()["QEL_JOURNAL_DIR"] = (stack.work() / "not-a-dir" / "journal").string();
  Collector c(stack);
  ASSERT_TRUE(c.WaitServing()) << Dump(c.Lines());
  const std::string token = RoleToken(stack.QELKey(), "server");
  for (int i = 0; i < 3; ++i) {
    qeltest::Reply r = PostBatch(token, wire::Marshal(Batch("unwritable", i)));
    EXPECT_EQ(r.status, 503);
    EXPECT_THAT(r.head, HasSubstr("Retry-After: 30"));
  }
  EXPECT_EQ(qeltest::Fetch(RestPort(), "POST", "/api/v2/collector/isalive").status, 200);
  qeltest::Reply ready = qeltest::Fetch(c.DebugPort(), "GET", "/readyz");
  EXPECT_EQ(ready.status, 503);
  EXPECT_THAT(ready.body, HasSubstr("\"journal\""));
  EXPECT_THAT(Dump(c.Lines()), HasSubstr("Cannot open the journal"));
}

}  // namespace
