// Agents' data through the real binary: batches posted while the service is told to stop, and a
// v1 summary from an agent that only the policy service (a fake peer here) knows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "../../integration/msgqueue/kafka_reader.h"
#include "datastore/datastore.h"
#include "datastore/file_info.h"
#include "datastore/schema.h"
#include "qeltest/fake_http.h"
#include "stack.h"
#include "wire/json.h"

namespace {

using ::testing::HasSubstr;
using namespace e2e;

std::string Token(const Stack& stack) { return RoleToken(stack.QELKey(), "server"); }

// One POST with a token; the status (0 when no reply came).
qeltest::Reply PostWithToken(const std::string& token, const std::string& path,
                             const std::string& body) {
  // qeltest::Fetch sends no headers of its own choosing, so the token goes in the query.
  return qeltest::Fetch(RestPort(), "POST", path + "?access_token=" + token, body);
}

std::string Batch(const std::string& volume, int chunk, int records) {
  std::string files;
  for (int i = 0; i < records; ++i) {
    if (i) files += ',';
    const std::string id = "c" + std::to_string(chunk) + "-" + std::to_string(i);
    files += R"({"fileid":")" + id + R"(","parentid":"root","fileName":")" + id +
             R"(","size":4096,"action":"Create"})";
  }
  return R"({"isinc":false,"runID":1,"volumeID":")" + volume + R"(","chunkNo":)" +
         std::to_string(chunk) + R"(,"files":[)" + files + "]}";
}

// Every batch answered 200 before or during the stop is stored and published: the ones being
// stored by the stop, the others, left in the journal, by the next start before it serves; a
// batch refused during the stop got 503 and left nothing behind.
TEST(AgentDataE2E, BatchesAcceptedBeforeAStopAreStoredAndPublished) {
  Stack stack;
  stack.SetLogLevel("error");
  stack.env()["COLLECTOR_THREADS"] = "1";  // a backlog forms, so the stop has work to drain
  Database db;
  constexpr int kAgents = 4;
  constexpr int kRecords = 5;
  std::vector<std::string> volumes;
  for (int a = 0; a < kAgents; ++a) {
    volumes.push_back("drain-" + std::to_string(getpid()) + "-" + std::to_string(a));
    ASSERT_EQ(db.Db().DropAndCreateFileInfoV2ByVolumeId(volumes.back()), nullptr);
  }
  const std::string brokers = qeltest::Env("QEL_TEST_KAFKA_BROKERS");
  const std::vector<int64_t> marks = msgqueue::testing::HighWatermarks(brokers, "InsightsEvents");

  Collector c(stack);
  ASSERT_TRUE(c.WaitServing()) << Dump(c.Lines());
  const std::string token = Token(stack);

  // The status of each (agent, chunk). Batches are small and paced: the test broker keeps only a
  // few megabytes of a partition, and every event must still be there to be read back.
  std::vector<std::vector<int>> statuses(kAgents);
  std::atomic<bool> stop_sent{false};
  std::vector<std::thread> agents;
  for (int a = 0; a < kAgents; ++a) {
    agents.emplace_back([&, a] {
      for (int chunk = 0;; ++chunk) {
        const int status = PostWithToken(token, "/api/v2/collector/detaileddata",
                                         Batch(volumes[a], chunk, kRecords))
                               .status;
        statuses[a].push_back(status);
        if (status != 200 && status != 503) break;  // the listener has closed
        if (stop_sent && status == 503) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  c.Signal(SIGTERM);
  stop_sent = true;
  for (auto& t : agents) t.join();
  EXPECT_EQ(c.Wait(), 0) << Dump(c.Lines());
  Collector next(stack);
  ASSERT_TRUE(next.WaitServing()) << Dump(next.Lines());

  // The events of this test's volumes, by (volume, chunk).
  const auto events =
      msgqueue::testing::ReadRange(brokers, "InsightsEvents", marks,
                                   msgqueue::testing::HighWatermarks(brokers, "InsightsEvents"));
  std::multiset<std::pair<std::string, int64_t>> published;
  for (const auto& e : events) {
    if (e.key != "fileInfo" || !e.value) continue;
    datastore::FilesBulkDataJSON b;
    if (wire::Unmarshal(*e.value, b) == nullptr) published.insert({b.VolID, b.ChunkNo});
  }
  int accepted = 0, refused = 0;
  for (int a = 0; a < kAgents; ++a) {
    for (size_t chunk = 0; chunk < statuses[a].size(); ++chunk) {
      const int status = statuses[a][chunk];
      const auto key = std::make_pair(volumes[a], static_cast<int64_t>(chunk));
      const std::string prefix = "c" + std::to_string(chunk) + "-%";
      const int64_t rows = db.Count(
          "SELECT COUNT(*) FROM " + datastore::FileTableName(volumes[a]) + " WHERE fileid LIKE ?",
          datastore::MakeArgs(prefix));
      if (status == 200) {
        ++accepted;
        EXPECT_EQ(rows, kRecords) << volumes[a] << " chunk " << chunk;
        EXPECT_EQ(published.count(key), 1u) << volumes[a] << " chunk " << chunk;
      } else {
        if (status == 503) ++refused;
        EXPECT_EQ(rows, 0) << volumes[a] << " chunk " << chunk << " status " << status;
        EXPECT_EQ(published.count(key), 0u) << volumes[a] << " chunk " << chunk;
      }
      EXPECT_TRUE(status == 200 || status == 503 || status == 0)
          << "status " << status << " for " << volumes[a] << " chunk " << chunk;
    }
  }
  RecordProperty("accepted", accepted);
  RecordProperty("refused", refused);
  EXPECT_GT(accepted, kAgents);
  EXPECT_GT(refused, 0) << "no batch arrived between the pool's stop and the listener's close";
}

// A v1 summary names an agent the database does not know: the collector asks the policy service
// for it, stores it and publishes the summary; an agent the policy service does not know either
// is refused.
TEST(AgentDataE2E, V1SummaryRegistersAnAgentKnownToThePolicyService) {
  const std::string agent = "policy-agent-" + std::to_string(getpid());
  qeltest::FakeHttpServer policy([&](const qeltest::FakeHttpServer::Request& r) {
    qeltest::FakeHttpServer::Response reply;
    if (r.body.find('"' + agent + '"') != std::string::npos) {
      reply.body = R"({"ID":"7","Name":")" + agent +
                   R"(","IsCluster":true,"Host":"files.example:8000","Fdn":"fdn-)" + agent +
                   R"(","Capabilities":["scan"]})";
    } else {
      reply.status = 404;
      reply.body = R"({"error":{"code":"ErrUnknownAgent","message":"no such agent","detail":""}})";
    }
    return reply;
  });
  Stack stack;
  stack.SetLogLevel("error");
  stack.env()["POLICY_URL"] = policy.BaseURL();
  Database db;
  Collector c(stack);
  ASSERT_TRUE(c.WaitServing()) << Dump(c.Lines());
  const std::string token = Token(stack);
  const std::string vol = "v1vol-" + std::to_string(getpid());
  auto summary = [&](const std::string& server) {
    return R"({"volumeID":")" + vol + R"(","volumeName":"v","serverName":")" + server +
           R"(","poolName":"p","lastScannedTime":1234})";
  };
  qeltest::Reply ghost =
      PostWithToken(token, "/api/v1/collector/volumesummary", summary("ghost-" + agent));
  EXPECT_EQ(ghost.status, 400) << Dump(c.Lines());
  EXPECT_THAT(ghost.body,
              HasSubstr("Error while inserting volumesummary and getting scannerrunid\n"));

  qeltest::Reply known = PostWithToken(token, "/api/v1/collector/volumesummary", summary(agent));
  EXPECT_EQ(known.status, 200) << known.body;
  EXPECT_EQ(db.Count("SELECT COUNT(*) FROM scanner_agents WHERE name=? AND host='files.example' "
                     "AND port='8000' AND iscluster=1 AND isserver=0",
                     datastore::MakeArgs(agent)),
            1);
  EXPECT_EQ(db.Count("SELECT COUNT(*) FROM volumeinfo WHERE volumeid=?", datastore::MakeArgs(vol)),
            1);
  ASSERT_GE(policy.RequestCount(), 2u);
  const auto asked = policy.Requests().back();
  EXPECT_EQ(asked.target, "/api/v1/policy/collector/get_agents_by_name");
  EXPECT_EQ(asked.body, R"({"name":")" + agent + R"("})");
  c.Signal(SIGTERM);
  EXPECT_EQ(c.Wait(), 0);
}

}  // namespace
