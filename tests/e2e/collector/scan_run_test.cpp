// A scan run through the real binary: an agent registers, the scheduler starts and stops its
// run on time, the agent then goes silent about it, and the job manager settles the run and
// tells the aggregator.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>

#include "../../integration/msgqueue/kafka_reader.h"
#include "qeltest/fake_http.h"
#include "stack.h"
#include "timing.h"
#include "wire/json.h"

namespace {

using ::testing::HasSubstr;
using namespace e2e;
using Request = qeltest::FakeHttpServer::Request;
using Response = qeltest::FakeHttpServer::Response;

qeltest::Reply Post(const std::string& token, const std::string& path, const std::string& body) {
  return qeltest::Fetch(RestPort(), "POST", path + "?access_token=" + token, body);
}

struct ScannerStatusRequest {
  uint64_t runId = 0;
  static constexpr auto kFields =
      std::make_tuple(wire::F("runId", "runId", &ScannerStatusRequest::runId));
};

// The stack with the collector serving and a fake agent on loopback; Plan gives the agent its
// first scheduled scan.
class ScanRunE2E : public ::testing::Test {
 protected:
  using Handler = qeltest::FakeHttpServer::Handler;

  // Starts the collector (plain HTTP towards agents) with `agent` answering the agent's routes.
  void Start(Handler agent) {
    agent_ = std::make_unique<qeltest::FakeHttpServer>(std::move(agent));
    stack_.SetLogLevel("error");
    stack_.env()["QEL_NOHTTPS"] = "true";
    // The agent's host must have no setting of its own: the default alone decides.
    ASSERT_EQ(stack_.Config()->zkDeleteScanConfig("127.0.0.1"), nullptr);
    db_ = std::make_unique<Database>();
    collector_ = std::make_unique<Collector>(stack_);
    ASSERT_TRUE(collector_->WaitServing()) << Dump(collector_->Lines());
  }

  // The operator's default, a daily incremental scan starting `ahead` seconds from now and
  // stopped `duration` minutes later; then the agent registers as a server and the collector
  // plans its first scan from the default. Returns the agent's resource id.
  std::string Plan(int ahead, const std::string& duration) {
    const qeltest::Reply set = Post(
        RoleToken(stack_.QELKey(), "rootadmin"), "/api/v1/collector/setdefscncfg",
        R"({"version":3,"fdn":"","is_incremental":"yes","schedule":{"type":"daily",)"
        R"("startdate":"","starttime":")" +
            std::to_string(LocalSecondsFromNow(ahead)) + R"(","duration":")" + duration + R"("}})");
    EXPECT_EQ(set.status, 200) << set.body << Dump(collector_->Lines());
    const qeltest::Reply reg =
        Post(RoleToken(stack_.QELKey(), "server"), "/api/v2/collector/scnregsiter",
             R"({"servername":")" + name_ + R"(","port":")" + std::to_string(agent_->Port()) +
                 R"(","host_uri":"127.0.0.1","fqdn":"fdn-)" + name_ +
                 R"(","iscluster":false,"isserver":true})");
    EXPECT_EQ(reg.status, 200) << reg.body << Dump(collector_->Lines());
    return db_->Text("SELECT CAST(resid AS CHAR) FROM scanner_agents WHERE name=?",
                     datastore::MakeArgs(name_));
  }

  std::vector<Request> RequestsTo(std::string_view target) const {
    std::vector<Request> found;
    for (auto& r : agent_->Requests()) {
      if (r.target == target) found.push_back(r);
    }
    return found;
  }

  std::string LastRun(const std::string& resid) {
    return db_->Text("SELECT CAST(MAX(scannerrunid) AS CHAR) FROM runhistory WHERE resid=?",
                     datastore::MakeArgs(resid));
  }

  const std::string name_ = "e2e-scanner-" + std::to_string(getpid());
  Stack stack_;
  std::unique_ptr<qeltest::FakeHttpServer> agent_;
  std::unique_ptr<Database> db_;
  std::unique_ptr<Collector> collector_;
};

TEST_F(ScanRunE2E, ScheduledScanRunsFromRegistrationToStatusUpdate) {
  const std::string brokers = qeltest::Env("QEL_TEST_KAFKA_BROKERS");
  const std::vector<int64_t> marks = msgqueue::testing::HighWatermarks(brokers, "InsightsEvents");
  // The agent: accepts starts and stops, and says a run it is asked about has completed.
  Start([](const Request& r) {
    Response reply;
    if (r.target == "/api/v1/scannerstatus") {
      ScannerStatusRequest asked;
      (void)wire::Unmarshal(r.body, asked);
      reply.body = R"({"runId":)" + std::to_string(asked.runId) + R"(,"status":"completed"})";
    }
    return reply;
  });
  ASSERT_FALSE(HasFatalFailure());
  // Duration 0: the stop falls on the start, so one pass starts and stops the run.
  const std::string resid = Plan(10, "0");

  // The scheduler's pass after the start time starts the run, then stops it.
  ASSERT_TRUE(
      WaitFor([&] { return !RequestsTo("/api/v1/stopscanrun").empty(); }, std::chrono::seconds(60)))
      << Dump(collector_->Lines());
  const std::string run = LastRun(resid);
  const auto starts = RequestsTo("/api/v1/startscanrun");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].body, R"({"scannerrunid":)" + run +
                                R"(,"incrementalscan":true,"lastScannedVolumes":null,)"
                                R"("tocheckmedia":true,"mediavolpath":""})");
  EXPECT_EQ(RequestsTo("/api/v1/stopscanrun")[0].body,
            R"({"scannerrunid":)" + run + R"(,"trigger":"stop"})");
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM runhistory WHERE scannerrunid=? AND status='running' "
                       "AND runsource='scheduler' AND stopsource='none' AND incrementalscan=1",
                       datastore::MakeArgs(run)),
            1);
  // The agent's next run moved on to tomorrow's occurrence.
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM scanner_agents WHERE resid=? AND "
                       "nextrun > UTC_TIMESTAMP() + INTERVAL 23 HOUR",
                       datastore::MakeArgs(resid)),
            1);

  // The agent reports nothing more about the run. Aged past the silence threshold, the run is
  // polled by the job manager's next pass, which records the agent's answer.
  db_->Exec("UPDATE runhistory SET lastupdatedtime = lastupdatedtime - 1800 WHERE scannerrunid=?",
            datastore::MakeArgs(run));
  ASSERT_TRUE(WaitFor([&] { return !RequestsTo("/api/v1/scannerstatus").empty(); },
                      std::chrono::seconds(45)))
      << Dump(collector_->Lines());
  const auto asked = RequestsTo("/api/v1/scannerstatus")[0];
  EXPECT_EQ(asked.body, R"({"runId":)" + run + "}");
  EXPECT_EQ(asked.Header("Content-Type"), "application/x-www-form-urlencoded");
  ASSERT_TRUE(WaitFor(
      [&] {
        return db_->Count(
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
  EXPECT_THAT(updates[0], HasSubstr(R"("agentName":")" + name_ + R"(","scannerrunid":)" + run +
                                    R"(,"endTime":)"));
  EXPECT_THAT(updates[0], HasSubstr(R"(,"status":"completed","description":""})"));

  // A stop while both loops run ends the process in order.
  collector_->Signal(SIGTERM);
  EXPECT_EQ(collector_->Wait(), 0) << Dump(collector_->Lines());
}

// A stop that arrives while the scheduler waits for an agent lets that call finish and its outcome
// be recorded before the datastore closes: the run row still becomes "failed" with the agent's
// refusal, and nothing is started afterwards.
TEST_F(ScanRunE2E, StopWaitsForTheSchedulersAgentCallBeforeTheDatastoreCloses) {
  std::atomic<bool> asked{false};
  Start([&asked](const Request& r) {
    Response reply;
    if (r.target == "/api/v1/startscanrun") {
      asked = true;
      std::this_thread::sleep_for(std::chrono::seconds(3));
      reply.status = 503;
    }
    return reply;
  });
  ASSERT_FALSE(HasFatalFailure());
  const std::string resid = Plan(10, "");
  ASSERT_TRUE(WaitFor([&] { return asked.load(); }, std::chrono::seconds(60)))
      << Dump(collector_->Lines());
  collector_->Signal(SIGTERM);
  EXPECT_EQ(collector_->Wait(), 0) << Dump(collector_->Lines());

  EXPECT_EQ(RequestsTo("/api/v1/startscanrun").size(), 1u);
  const std::string run = LastRun(resid);
  EXPECT_EQ(
      db_->Text("SELECT status FROM runhistory WHERE scannerrunid=?", datastore::MakeArgs(run)),
      "failed");
  EXPECT_THAT(db_->Text("SELECT description FROM runhistory WHERE scannerrunid=?",
                        datastore::MakeArgs(run)),
              HasSubstr("status - 503"));
}

}  // namespace
