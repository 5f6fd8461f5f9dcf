// The scan run routes served in-process over loopback HTTP: manual start and stop by host, the
// agents' report of a run's end, and the two run-status queries, against the test MariaDB,
// ZooKeeper and a fake agent.
#include <thread>

#include "../../unit/jwtauth/mint.h"
#include "../collector/runs_fixture.h"
#include "../restkit/raw_http.h"
#include "collector/collector.h"
#include "collectorapi/collectorapi.h"
#include "restkit/server.h"

namespace runstest {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kKey = "run-routes-test-qel-key-0123456789";

class RunRoutesTest : public RunsTest {
 protected:
  void SetUp() override {
    RunsTest::SetUp();
    if (HasFatalFailure()) return;
    collector::CollectorDeps deps;
    deps.agents = db_ptr_;
    deps.volumes = db_ptr_;
    deps.files = db_ptr_;
    deps.config = config_;
    deps.scheduler = scheduler_;
    deps.agent_client = client_;
    logic_ = collector::NewCollector(deps);
    workpool::WorkerPool::Options pool;
    pool.num_workers = 1;
    cal_ = std::make_shared<collectorapi::CAL>(collectorapi::NewCAL(pool));
    rest_ = collectorapi::NewHTTPRest(cal_, logic_);
    auto key = std::make_shared<const std::string>(kKey);
    auto validator = std::make_shared<const jwtauth::Validator>([key] { return key; });
    router_ = restkit::NewRouter(collectorapi::BuildRoutes(*rest_, validator), false, "");
    server_ = std::make_unique<restkit::Server>(router_->AsHandler());
    ASSERT_EQ(server_->Listen("127.0.0.1:0"), nullptr);
    serving_ = std::thread([this] { (void)server_->Serve(); });
    applog::SetProcessLogOutput([this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      process_log_ += line;
    });
  }
  void TearDown() override {
    applog::SetProcessLogOutput(nullptr);
    if (cal_) cal_->Stop();
    if (server_) server_->Shutdown();
    if (serving_.joinable()) serving_.join();
    RunsTest::TearDown();
  }

  // POSTs `body` with a token that may call `path` (an agent's for the report route, an
  // administrator's for the others).
  rawhttp::Reply Post(const std::string& path, const std::string& body) {
    const bool agent_route = path == "/api/v2/collector/updatescannerrun";
    const std::string token =
        mint::Signed("HS256",
                     agent_route ? R"({"type":"sauth","roles":"server","sub":"agent"})"
                                 : R"({"type":"uauth","roles":"rootadmin","sub":"root"})",
                     kKey);
    rawhttp::Conn c(server_->Port());
    auto reply = c.RoundTrip("POST " + path + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                             token + "\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\nConnection: close\r\n\r\n" + body);
    EXPECT_TRUE(reply.has_value()) << path;
    return reply.value_or(rawhttp::Reply{});
  }
  std::string ProcessLog() {
    std::lock_guard lock(log_mu_);
    return process_log_;
  }

  std::shared_ptr<collector::Collector> logic_;
  std::shared_ptr<collectorapi::CAL> cal_;
  std::shared_ptr<collectorapi::HTTPRest> rest_;
  std::shared_ptr<restkit::Router> router_;
  std::unique_ptr<restkit::Server> server_;
  std::thread serving_;
  std::string process_log_;
};

TEST_F(RunRoutesTest, StartAndStopByHost) {
  const auto resid = AddAgent("routed");
  // Member names match without regard to letter case.
  rawhttp::Reply r = Post("/api/v1/collector/scnrstart", R"({"HostName":"127.0.0.1"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(RunCount(resid), 1);
  // Again while it runs: 200, nothing new.
  EXPECT_EQ(Post("/api/v1/collector/scnrstart", R"({"hostname":"127.0.0.1"})").status, 200);
  EXPECT_EQ(RunCount(resid), 1);
  EXPECT_EQ(agent_->RequestCount(), 1u);

  r = Post("/api/v1/collector/scnrstop", R"({"hostname":"127.0.0.1","extra":1})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(agent_->Requests().back().target, "/api/v1/stopscanrun");

  // The agent has no run to stop: its 405 comes back as ErrNoRunningJobs.
  AgentAnswers(405);
  r = Post("/api/v1/collector/scnrstop", R"({"hostname":"127.0.0.1"})");
  EXPECT_EQ(r.status, apperr::ErrNoRunningJobs.GetHTTPError());
  EXPECT_THAT(r.body, HasSubstr(R"("code":"ErrNoRunningJobs")"));

  // An agent the table does not know.
  r = Post("/api/v1/collector/scnrstart", R"({"hostname":"nobody.example"})");
  EXPECT_EQ(r.status, apperr::ErrDBAccessFailed.GetHTTPError());
  EXPECT_THAT(r.body, HasSubstr(R"("code":"ErrDBAccessFailed")"));
}

TEST_F(RunRoutesTest, BodiesThatDoNotDecode) {
  struct Case {
    std::string path, body, code;
    bool process_log;
  };
  const Case cases[] = {
      {"/api/v1/collector/scnrstart", "{", "ErrInitDBFailed", true},
      {"/api/v1/collector/scnrstop", R"({"hostname":7})", "ErrInitDBFailed", true},
      {"/api/v2/collector/updatescannerrun", R"({"endtime":"soon"})", "ErrInitDBFailed", false},
      {"/api/v1/collector/getscannerrunstatus", R"({"scannerrunID":-1})", "ErrInputError", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    const size_t logged = ProcessLog().size();
    const rawhttp::Reply r = Post(c.path, c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_THAT(r.body, StartsWith("Invalid JSON \n{"));
    EXPECT_THAT(r.body, HasSubstr(R"("code":")" + c.code + R"(")"));
    EXPECT_THAT(r.body, HasSubstr("Error while trying to unmarshal .Invalid JSON "));
    EXPECT_EQ(ProcessLog().substr(logged).find("Invalid JSON Format") != std::string::npos,
              c.process_log);
  }
  EXPECT_EQ(agent_->RequestCount(), 0u);
}

TEST_F(RunRoutesTest, ReportSetsEndStatusAndDescriptionOnly) {
  const auto resid = AddAgent("reporting");
  auto run = db_.AddToRunHistory(resid, "scheduler");
  ASSERT_TRUE(run.ok());
  Exec("UPDATE runhistory SET lastupdatedtime=123, incrementalscan=1 WHERE scannerrunid=?",
       datastore::MakeArgs(*run));
  const RunRow before = Run(*run);
  const std::string body = R"({"SCANNERRUNID":)" + std::to_string(*run) +
                           R"(,"endtime":1700000999,"status":"completed","description":""})";
  rawhttp::Reply r = Post("/api/v2/collector/updatescannerrun", body);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  const RunRow after = Run(*run);
  EXPECT_EQ(after.status, "completed");
  EXPECT_EQ(after.endtime, 1700000999);
  EXPECT_EQ(after.description, "");
  EXPECT_EQ(after.lastupdatedtime, 123);
  EXPECT_EQ(after.starttime, before.starttime);
  EXPECT_EQ(after.incrementalscan, 1);
  EXPECT_EQ(after.runsource, "scheduler");

  // A run id without a row: nothing changes, no error.
  r = Post("/api/v2/collector/updatescannerrun", R"({"scannerrunID":999999,"status":"x"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM runhistory WHERE status='x'"), 0);
}

TEST_F(RunRoutesTest, RunStatusQueries) {
  // No agents at all: the list is null.
  rawhttp::Reply r = Post("/api/v1/collector/getallagentscantatus", "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "null\n");

  const auto scanned =
      AddAgent("scanned", {"none", "", "", ""}, model::kUnsetTime, model::kUnsetTime, "<scan>");
  AddAgent("never", {"none", "", "", ""}, model::kUnsetTime, model::kUnsetTime, "never.example");
  auto run = db_.AddToRunHistory(scanned, "manual");
  ASSERT_TRUE(run.ok());
  Exec(
      "UPDATE runhistory SET starttime=10, endtime=20, status='completed', description='ok' "
      "WHERE scannerrunid=?",
      datastore::MakeArgs(*run));

  r = Post("/api/v1/collector/getscannerrunstatus",
           R"({"ScannerRunId":)" + std::to_string(*run) + "}");
  EXPECT_EQ(r.status, 200);
  // The host is HTML-escaped like every JSON reply.
  EXPECT_EQ(r.body,
            R"({"agentName":"\u003cscan\u003e","starttime":10,"endtime":20,"status":"completed",)"
            R"("description":"ok"})"
            "\n");

  r = Post("/api/v1/collector/getscannerrunstatus", R"({"scannerrunID":424242})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"agentName":"","starttime":0,"endtime":0,"status":"","description":""})"
                    "\n");

  r = Post("/api/v1/collector/getallagentscantatus", "ignored");
  EXPECT_EQ(r.status, 200);
  const std::string scanned_json =
      R"({"agentName":"\u003cscan\u003e","starttime":10,"endtime":20,"status":"completed",)"
      R"("description":"ok"})";
  const std::string never_json =
      R"({"agentName":"never.example","starttime":0,"endtime":0,"status":"","description":""})";
  EXPECT_TRUE(r.body == "[" + scanned_json + "," + never_json + "]\n" ||
              r.body == "[" + never_json + "," + scanned_json + "]\n")
      << r.body;
}

}  // namespace
}  // namespace runstest
