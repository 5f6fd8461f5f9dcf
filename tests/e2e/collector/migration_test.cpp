// The binary meeting a first-layout database at start-up: it converts the legacy summaries,
// status rows and file table, publishes them, drops the legacy tables and then serves; a legacy
// status row that cannot be converted, read last, ends start-up with the step's fatal record.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../../integration/msgqueue/kafka_reader.h"
#include "qeltest/fake_http.h"
#include "stack.h"

namespace {

using ::testing::HasSubstr;
using namespace e2e;

// The first layout, built after the Stack made a fresh database: summary and status tables and
// volume `volume`'s file table of `files` rows under its first-layout name.
void LegacyLayout(Database& db, const std::string& agent, const std::string& volume, int files) {
  db.Exec(
      "CREATE TABLE volumesummary(volumename VARCHAR(64), servername VARCHAR(128), volumeid "
      "VARCHAR(128), poolname VARCHAR(64), files BIGINT UNSIGNED, size BIGINT UNSIGNED, "
      "notinusesize BIGINT UNSIGNED, usedsize BIGINT UNSIGNED, lastscannedtime BIGINT)");
  db.Exec(
      "CREATE TABLE statussummary(agentname VARCHAR(128), volumeid VARCHAR(128), volumename "
      "VARCHAR(64), lastscannedtime BIGINT, starttime BIGINT, endtime BIGINT, status "
      "VARCHAR(64), description VARCHAR(255))");
  db.Exec("INSERT INTO volumesummary VALUES('v', ?, ?, 'p', 3, 300, 0, 300, 1234)",
          datastore::MakeArgs(agent, volume));
  db.Exec("INSERT INTO statussummary VALUES(?, ?, 'v', 1234, 1200, 1300, 'completed', 'ok')",
          datastore::MakeArgs(agent, volume));
  const std::string table = "vol_" + volume;
  db.Exec("CREATE TABLE " + table +
          "(filename VARCHAR(255), accesstime BIGINT, modifiedtime BIGINT, size BIGINT, filetype "
          "VARCHAR(16), isdirectory TINYINT, inode BIGINT UNSIGNED PRIMARY KEY)");
  db.Exec("INSERT INTO " + table +
          " SELECT CONCAT('f', seq), 1, 2, 3, 'txt', 0, seq FROM seq_1_to_" +
          std::to_string(files));
}

// The policy service knowing `agent` only.
qeltest::FakeHttpServer::Response Policy(const std::string& agent,
                                         const qeltest::FakeHttpServer::Request& r) {
  qeltest::FakeHttpServer::Response reply;
  if (r.body.find('"' + agent + '"') != std::string::npos) {
    reply.body = R"({"ID":"7","Name":")" + agent +
                 R"(","IsCluster":false,"Host":"files.example:8000","Fdn":"fdn-)" + agent +
                 R"(","Capabilities":["scan"]})";
  } else {
    reply.status = 404;
    reply.body = R"({"error":{"code":"ErrUnknownAgent","message":"no such agent","detail":""}})";
  }
  return reply;
}

TEST(MigrationE2E, FirstLayoutIsMigratedAtStartUpThenServes) {
  const std::string agent = "legacy-agent-" + std::to_string(getpid());
  const std::string volume = "legacy" + std::to_string(getpid());
  qeltest::FakeHttpServer policy(
      [&](const qeltest::FakeHttpServer::Request& r) { return Policy(agent, r); });
  Stack stack;
  stack.SetLogLevel("error");
  stack.env()["POLICY_URL"] = policy.BaseURL();
  Database db;
  LegacyLayout(db, agent, volume, 1500);
  const std::string brokers = qeltest::Env("QEL_TEST_KAFKA_BROKERS");
  const auto marks = msgqueue::testing::HighWatermarks(brokers, "InsightsEvents");

  Collector c(stack);
  ASSERT_TRUE(c.WaitServing()) << Dump(c.Lines());

  EXPECT_EQ(db.Count("SELECT COUNT(*) FROM volumeinfo WHERE volumeid=? AND files=3",
                     datastore::MakeArgs(volume)),
            1);
  EXPECT_EQ(db.Count("SELECT COUNT(*) FROM volumescansummary WHERE volumeid=? AND status=?",
                     datastore::MakeArgs(volume, std::string("completed"))),
            1);
  EXPECT_EQ(
      db.Count("SELECT COUNT(*) FROM scanner_agents WHERE name=?", datastore::MakeArgs(agent)), 1);
  EXPECT_EQ(db.Count("SELECT COUNT(*) FROM v2_vol_" + volume), 1500);
  for (const std::string& t : {std::string("volumesummary"), std::string("statussummary"),
                               "vol_" + volume, "v1vol_" + volume}) {
    auto exists = db.Db().TableExists(t);
    ASSERT_TRUE(exists.ok());
    EXPECT_FALSE(*exists) << t;
  }
  std::map<std::string, int> events;
  for (const auto& r :
       msgqueue::testing::ReadRange(brokers, "InsightsEvents", marks,
                                    msgqueue::testing::HighWatermarks(brokers, "InsightsEvents"))) {
    if (r.key && r.value && r.value->find(volume) != std::string::npos) ++events[*r.key];
  }
  EXPECT_EQ(events,
            (std::map<std::string, int>{{"fileInfo", 2}, {"status", 1}, {"volumeSummary", 1}}));
}

// The only status row names a volume without a summary at its time: its conversion fails, is
// logged and recorded against the volume, and start-up goes on; the legacy tables stay for the
// next start.
TEST(MigrationE2E, AStatusRowThatCannotBeConvertedDoesNotStopStartUp) {
  const std::string agent = "legacy-agent-" + std::to_string(getpid());
  qeltest::FakeHttpServer policy(
      [&](const qeltest::FakeHttpServer::Request& r) { return Policy(agent, r); });
  Stack stack;
  stack.env()["POLICY_URL"] = policy.BaseURL();
  Database db;
  db.Exec(
      "CREATE TABLE statussummary(agentname VARCHAR(128), volumeid VARCHAR(128), volumename "
      "VARCHAR(64), lastscannedtime BIGINT, starttime BIGINT, endtime BIGINT, status "
      "VARCHAR(64), description VARCHAR(255))");
  db.Exec("INSERT INTO statussummary VALUES(?, 'nosummary', 'v', 1234, 1, 2, 'completed', '')",
          datastore::MakeArgs(agent));

  Collector c(stack);
  ASSERT_TRUE(c.WaitServing()) << Dump(c.Lines());
  c.Signal(SIGTERM);
  EXPECT_EQ(c.Wait(), 0);
  const std::string out = Dump(c.Lines());
  EXPECT_THAT(out, HasSubstr("Error while getting status summary from DB : "));
  EXPECT_THAT(out, ::testing::Not(HasSubstr(R"(level="fatal")")));
  EXPECT_EQ(db.Count("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = "
                     "DATABASE() AND table_name = 'statussummary'"),
            1);
}

}  // namespace
