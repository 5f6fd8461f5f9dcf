// The scan run routes served in-process over loopback HTTP: manual start and stop by host, the
// agents' report of a run's end, and the two run-status queries, against the test MariaDB,
// ZooKeeper and a fake agent.
#include "../collector/runs_fixture.h"
#include "api_server.h"

namespace runstest {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kKey = "run-routes-test-qel-key-0123456789";

// Serves a collector built over the fixture's database, configuration, scheduler and fake agent
// client through an in-process ApiServer. It also collects everything the process logger writes,
// so a test can look for a route's log line.
class RunRoutesTest : public RunsTest {
 protected:
  void SetUp() override {
    RunsTest::SetUp();
    // A fatal failure in the base SetUp leaves the dependencies unusable, so the server is not
    // built on them.
    if (HasFatalFailure()) return;
    collector::CollectorDeps deps;
    // One database object stands behind the agents, volumes and files dependencies alike.
    deps.agents = db_ptr_;
    deps.volumes = db_ptr_;
    deps.files = db_ptr_;
    deps.config = config_;
    deps.scheduler = scheduler_;
    deps.agent_client = client_;
    api_ = std::make_unique<apitest::ApiServer>(collector::NewCollector(deps), kKey);
    ASSERT_TRUE(api_->Listening());
    // The sink can be called from the server's threads while a test reads the log, so both sides
    // take log_mu_.
    applog::SetProcessLogOutput([this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      process_log_ += line;
    });
  }
  void TearDown() override {
    // The sink captures this, so it is removed before the server and the fixture go away; a late
    // log line would otherwise write into a destroyed string.
    applog::SetProcessLogOutput(nullptr);
    api_.reset();
    RunsTest::TearDown();
  }

  // POSTs `body` with a token that may call `path` (an agent's for the report route, an
  // administrator's for the others).
  rawhttp::Reply Post(const std::string& path, const std::string& body) {
    // Only the exact report path gets the "server" role; every other path, known or not, is called
    // as "rootadmin".
    return api_->Post(path, body,
                      path == "/api/v2/collector/updatescannerrun" ? "server" : "rootadmin");
  }
  // Returns a copy taken under the lock, so a caller can note its size and later read only what
  // was appended since.
  std::string ProcessLog() {
    std::lock_guard lock(log_mu_);
    return process_log_;
  }

  std::unique_ptr<apitest::ApiServer> api_;
  std::string process_log_;
};

TEST_F(RunRoutesTest, StartAndStopByHost) {
  const auto resid = AddAgent("routed");
  // Member names match without regard to letter case.
  rawhttp::Reply r = Post("/api/v1/collector/scnrstart", R"({"HostName":"127.0.0.1"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  // RunCount counts the agent's rows in the run history: one after the first start.
  EXPECT_EQ(RunCount(resid), 1);
  // Again while it runs: 200, nothing new.
  EXPECT_EQ(Post("/api/v1/collector/scnrstart", R"({"hostname":"127.0.0.1"})").status, 200);
  EXPECT_EQ(RunCount(resid), 1);
  // The repeated start neither adds a run nor reaches the fake agent, so the first start stays its
  // only request.
  EXPECT_EQ(agent_->RequestCount(), 1u);

  // An unknown member is ignored, and the stop is forwarded to the agent's stop route.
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
    // Whether the route writes "Invalid JSON Format" to the process log: only start and stop do.
    bool process_log;
  };
  const Case cases[] = {
      {"/api/v1/collector/scnrstart", "{", "ErrInitDBFailed", true},
      {"/api/v1/collector/scnrstop", R"({"hostname":7})", "ErrInitDBFailed", true},
      {"/api/v2/collector/updatescannerrun", R"({"endtime":"soon"})", "ErrInitDBFailed", false},
      {"/api/v1/collector/getscannerrunstatus", R"({"scannerrunID":-1})", "ErrInputError", false},
  };
  // Each route refuses its undecodable body with 400, a text line, then the JSON error body.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    // Size of the log before this case, so the check below sees only what this route wrote.
    const size_t logged = ProcessLog().size();
    const rawhttp::Reply r = Post(c.path, c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_THAT(r.body, StartsWith("Invalid JSON \n{"));
    EXPECT_THAT(r.body, HasSubstr(R"("code":")" + c.code + R"(")"));
    EXPECT_THAT(r.body, HasSubstr("Error while trying to unmarshal .Invalid JSON "));
    EXPECT_EQ(ProcessLog().substr(logged).find("Invalid JSON Format") != std::string::npos,
              c.process_log);
  }
  // No undecodable body gets as far as the agent.
  EXPECT_EQ(agent_->RequestCount(), 0u);
}

TEST_F(RunRoutesTest, ReportSetsEndStatusAndDescriptionOnly) {
  const auto resid = AddAgent("reporting");
  auto run = db_.AddToRunHistory(resid, "scheduler");
  ASSERT_TRUE(run.ok());
  // Columns a report must not touch get values a report here never sends, so any change to them
  // would show.
  Exec("UPDATE runhistory SET lastupdatedtime=123, incrementalscan=1 WHERE scannerrunid=?",
       datastore::MakeArgs(*run));
  const RunRow before = Run(*run);
  // The member name in capitals still decodes.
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
  // No row took the status "x", so the unknown id neither updated nor inserted anything.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM runhistory WHERE status='x'"), 0);
}

TEST_F(RunRoutesTest, RunStatusQueries) {
  // No agents at all: the list is null.
  rawhttp::Reply r = Post("/api/v1/collector/getallagentscantatus", "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "null\n");

  // A host with angle brackets shows the escaping; both agents have unset next run and stop times.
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

  // An unknown run id is not an error: every field comes back zero or empty.
  r = Post("/api/v1/collector/getscannerrunstatus", R"({"scannerrunID":424242})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"agentName":"","starttime":0,"endtime":0,"status":"","description":""})"
                    "\n");

  // The body is not read, so non-JSON passes.
  r = Post("/api/v1/collector/getallagentscantatus", "ignored");
  EXPECT_EQ(r.status, 200);
  const std::string scanned_json =
      R"({"agentName":"\u003cscan\u003e","starttime":10,"endtime":20,"status":"completed",)"
      R"("description":"ok"})";
  const std::string never_json =
      R"({"agentName":"never.example","starttime":0,"endtime":0,"status":"","description":""})";
  // The order of agents in the list is not fixed, so either order passes.
  EXPECT_TRUE(r.body == "[" + scanned_json + "," + never_json + "]\n" ||
              r.body == "[" + never_json + "," + scanned_json + "]\n")
      << r.body;
}

}  // namespace
}  // namespace runstest
