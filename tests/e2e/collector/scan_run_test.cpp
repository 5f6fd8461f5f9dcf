// A scan run through the real binary: an agent registers, the scheduler starts and stops its
// run on time, the agent then goes silent about it, and the job manager settles the run and
// tells the aggregator.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <mutex>

#include "../../integration/msgqueue/kafka_reader.h"
#include "qeltest/fake_http.h"
#include "stack.h"
#include "wire/json.h"

namespace {

using ::testing::HasSubstr;
using namespace e2e;
using Request = qeltest::FakeHttpServer::Request;
using Response = qeltest::FakeHttpServer::Response;

qeltest::Reply Post(const std::string& token, const std::string& path, const std::string& body) {
  return qeltest::Fetch(kRestPort, "POST", path + "?access_token=" + token, body);
}

// Polls `done` every 100 ms for up to `limit`.
bool WaitFor(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

// Seconds after local midnight `ahead` from now: the start time of a daily schedule whose next
// occurrence is that instant (past 86399 it is tomorrow's, which the schedule reads the same way).
int64_t LocalSecondsFromNow(int ahead) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec + ahead;
}

struct ScannerStatusRequest {
  uint64_t runId = 0;
  static constexpr auto kFields =
      std::make_tuple(wire::F("runId", "runId", &ScannerStatusRequest::runId));
};

TEST(ScanRunE2E, ScheduledScanRunsFromRegistrationToStatusUpdate) {
  // The agent: accepts starts and stops, and says a run it is asked about has completed.
  qeltest::FakeHttpServer agent([](const Request& r) {
    Response reply;
    if (r.target == "/api/v1/scannerstatus") {
      ScannerStatusRequest asked;
      (void)wire::Unmarshal(r.body, asked);
      reply.body = R"({"runId":)" + std::to_string(asked.runId) + R"(,"status":"completed"})";
    }
    return reply;
  });
  auto requests_to = [&agent](std::string_view target) {
    std::vector<Request> found;
    for (auto& r : agent.Requests()) {
      if (r.target == target) found.push_back(r);
    }
    return found;
  };

  Stack stack;
  stack.SetLogLevel("error");
  stack.env()["QEL_NOHTTPS"] = "true";
  // The agent's host must have no setting of its own: the default alone decides.
  ASSERT_EQ(stack.Config()->zkDeleteScanConfig("127.0.0.1"), nullptr);
  Database db;
  const std::string brokers = qeltest::Env("QEL_TEST_KAFKA_BROKERS");
  const std::vector<int64_t> marks = msgqueue::testing::HighWatermarks(brokers, "InsightsEvents");
  Collector c(stack);
  ASSERT_TRUE(c.WaitServing()) << Dump(c.Lines());

  // The operator's default: a daily incremental scan starting 20 s from now, stopped at once
  // (duration 0: the stop falls on the start, so one pass starts and stops the run).
  const std::string admin = RoleToken(stack.QELKey(), "rootadmin");
  const qeltest::Reply set = Post(
      admin, "/api/v1/collector/setdefscncfg",
      R"({"version":3,"fdn":"","is_incremental":"yes","schedule":{"type":"daily","startdate":"",)"
      R"("starttime":")" +
          std::to_string(LocalSecondsFromNow(20)) + R"(","duration":"0"}})");
  ASSERT_EQ(set.status, 200) << set.body << Dump(c.Lines());

  // The agent registers as a server; the collector plans its first scan from the default.
  const std::string name = "e2e-scanner-" + std::to_string(getpid());
  const qeltest::Reply reg =
      Post(RoleToken(stack.QELKey(), "server"), "/api/v2/collector/scnregsiter",
           R"({"servername":")" + name + R"(","port":")" + std::to_string(agent.Port()) +
               R"(","host_uri":"127.0.0.1","fqdn":"fdn-)" + name +
               R"(","iscluster":false,"isserver":true})");
  ASSERT_EQ(reg.status, 200) << reg.body << Dump(c.Lines());
  const std::string resid = db.Text("SELECT CAST(resid AS CHAR) FROM scanner_agents WHERE name=?",
                                    datastore::MakeArgs(name));

  // The scheduler's pass after the start time starts the run, then stops it.
  ASSERT_TRUE(WaitFor([&] { return !requests_to("/api/v1/stopscanrun").empty(); },
                      std::chrono::seconds(60)))
      << Dump(c.Lines());
  const std::string run =
      db.Text("SELECT CAST(MAX(scannerrunid) AS CHAR) FROM runhistory WHERE resid=?",
              datastore::MakeArgs(resid));
  const auto starts = requests_to("/api/v1/startscanrun");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].body, R"({"scannerrunid":)" + run +
                                R"(,"incrementalscan":true,"lastScannedVolumes":null,)"
                                R"("tocheckmedia":true,"mediavolpath":""})");
  EXPECT_EQ(requests_to("/api/v1/stopscanrun")[0].body,
            R"({"scannerrunid":)" + run + R"(,"trigger":"stop"})");
  EXPECT_EQ(db.Count("SELECT COUNT(*) FROM runhistory WHERE scannerrunid=? AND status='running' "
                     "AND runsource='scheduler' AND stopsource='none' AND incrementalscan=1",
                     datastore::MakeArgs(run)),
            1);
  // The agent's next run moved on to tomorrow's occurrence.
  EXPECT_EQ(db.Count("SELECT COUNT(*) FROM scanner_agents WHERE resid=? AND "
                     "nextrun > UTC_TIMESTAMP() + INTERVAL 23 HOUR",
                     datastore::MakeArgs(resid)),
            1);

  // The agent reports nothing more about the run. Aged past the silence threshold, the run is
  // polled by the job manager's next pass, which records the agent's answer.
  db.Exec("UPDATE runhistory SET lastupdatedtime = lastupdatedtime - 1800 WHERE scannerrunid=?",
          datastore::MakeArgs(run));
  ASSERT_TRUE(WaitFor([&] { return !requests_to("/api/v1/scannerstatus").empty(); },
                      std::chrono::seconds(45)))
      << Dump(c.Lines());
  const auto asked = requests_to("/api/v1/scannerstatus")[0];
  EXPECT_EQ(asked.body, R"({"runId":)" + run + "}");
  EXPECT_EQ(asked.Header("Content-Type"), "application/x-www-form-urlencoded");
  ASSERT_TRUE(WaitFor(
      [&] {
        return db.Count(
                   "SELECT COUNT(*) FROM runhistory WHERE scannerrunid=? AND "
                   "status='completed'",
                   datastore::MakeArgs(run)) == 1;
      },
      std::chrono::seconds(10)));

  const auto events =
      msgqueue::testing::ReadRange(brokers, "InsightsEvents", marks,
                                   msgqueue::testing::HighWatermarks(brokers, "InsightsEvents"));
  std::vector<std::string> updates;
  for (const auto& e : events) {
    if (e.key == "statusUpdate" && e.value) updates.push_back(*e.value);
  }
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_THAT(updates[0], HasSubstr(R"("agentName":")" + name + R"(","scannerrunid":)" + run +
                                    R"(,"endTime":)"));
  EXPECT_THAT(updates[0], HasSubstr(R"(,"status":"completed","description":""})"));

  // A stop while both loops run ends the process in order.
  c.Signal(SIGTERM);
  EXPECT_EQ(c.Wait(), 0) << Dump(c.Lines());
}

}  // namespace
