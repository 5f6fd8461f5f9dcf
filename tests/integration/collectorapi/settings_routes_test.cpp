// The registration and scanner settings routes served in-process over loopback HTTP, against the
// test MariaDB and the configuration tree on ZooKeeper over TLS: statuses, reply bytes and
// headers, and what each route leaves in the table, the tree and the scheduler.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../collector/scan_fixture.h"
#include "api_server.h"

namespace {

using scantest::LocalTime;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::StartsWith;

const std::string kKey = "settings-routes-test-key-0123456";
// Field order is type, start date, start time, duration, as the weekly body in DefaultSettings
// spells out member by member.
const model::ScheduleT kDaily{"daily", "", "3600", "120"};
const model::ScheduleT kWeekly{"weekly", "1", "0", ""};
// Type "none" with no other values.
const model::ScheduleT kNone{"none", "", "", ""};

// Like the run routes fixture, but with the policy dependency and no agent client, so no route
// here can reach an agent.
class SettingsRoutesTest : public scantest::ScanTest {
 protected:
  void SetUp() override {
    ScanTest::SetUp();
    // A fatal failure in the base SetUp leaves the dependencies unusable, so the server is not
    // built on them.
    if (HasFatalFailure()) return;
    collector::CollectorDeps deps;
    deps.agents = db_ptr_;
    deps.volumes = db_ptr_;
    deps.files = db_ptr_;
    deps.policy = policy_;
    deps.config = config_;
    deps.scheduler = sched_;
    api_ = std::make_unique<apitest::ApiServer>(collector::NewCollector(deps), kKey);
    ASSERT_TRUE(api_->Listening());
  }
  void TearDown() override {
    api_.reset();
    ScanTest::TearDown();
  }

  // POSTs `body` with a token of `role` ("server" for registration, "rootadmin" for settings).
  rawhttp::Reply Post(const std::string& path, const std::string& body,
                      const std::string& role = "rootadmin") {
    return api_->Post(path, body, role);
  }
  rawhttp::Reply Register(const std::string& body) {
    // Registration is sent as an agent, with the "server" role.
    return Post("/api/v2/collector/scnregsiter", body, "server");
  }

  std::unique_ptr<apitest::ApiServer> api_;
};

TEST_F(SettingsRoutesTest, RegistrationReplies) {
  // Registration needs a stored default; the last step below removes it and registration then
  // fails with 500.
  SetDefault(Default(kDaily));
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string reply;  // the whole body, or its start when followed by the JSON error body
    std::string code;   // of the JSON error body ("" for none)
  };
  // Only the first three cases are accepted; every later one must leave no row and no job, which
  // the counts after the loop check.
  const std::vector<Case> cases = {
      {"server", R"({"servername":"s1","host_uri":"h1","port":"8000","fqdn":"f1","isserver":true})",
       200, "", ""},
      {"times null",
       R"({"servername":"s2","host_uri":"h2","port":"8000","fqdn":"f2","nextrun":null,)"
       R"("nextstoprun":null})",
       200, "", ""},
      {"time given",
       R"({"servername":"s3","host_uri":"h3","port":"8000","fqdn":"f3",)"
       R"("nextrun":"2024-03-05T01:00:00+01:00"})",
       200, "", ""},
      // What the agent is found by and reached at must be there.
      {"no fqdn", R"({"servername":"s8","host_uri":"h8","port":"8000"})", 400, "Invalid JSON \n",
       "ErrInitDBFailed"},
      {"no host_uri", R"({"servername":"s9","port":"8000","fqdn":"f9"})", 400, "Invalid JSON \n",
       "ErrInitDBFailed"},
      {"empty port", R"({"servername":"s10","host_uri":"h10","port":"","fqdn":"f10"})", 400,
       "Invalid JSON \n", "ErrInitDBFailed"},
      {"no servername", R"({"host_uri":"h","fqdn":"f4"})", 400, "Agent name can't be empty\n",
       "ErrAddingAgentFailed"},
      {"empty nextrun", R"({"servername":"s5","fqdn":"f5","nextrun":""})", 400, "Invalid JSON \n",
       "ErrInitDBFailed"},
      {"type Daily", R"({"servername":"s6","fqdn":"f6","schedule":{"type":"Daily"}})", 400,
       "Invalid JSON \n", "ErrInitDBFailed"},
      {"not JSON", "{servername", 400, "Invalid JSON \n", "ErrInitDBFailed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rawhttp::Reply r = Register(c.body);
    EXPECT_EQ(r.status, c.status);
    if (c.code.empty()) {
      EXPECT_EQ(r.body, c.reply);
    } else {
      // The text line is followed directly by the JSON error body, all sent as plain text.
      EXPECT_THAT(r.body, StartsWith(c.reply + R"({"error":{"code":")" + c.code + "\""));
      EXPECT_EQ(r.Get("Content-Type"), "text/plain; charset=utf-8");
    }
  }
  // Three rows and three scheduler jobs, one for each accepted registration.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM scanner_agents"), 3);
  EXPECT_THAT(sched_->Jobs(), SizeIs(3));
  // The "fqdn" member lands in column fdn, and "isserver":true is stored as 1.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM scanner_agents WHERE fdn='f1' AND host='h1' AND "
                  "isserver=1"),
            1);

  // Registration that fails behind the route: 500, its text, then the error body.
  auto conn = config_->Session();
  ASSERT_TRUE(conn.ok());
  // Version -1 deletes the node whatever its version; without the stored default the next
  // registration fails inside the collector.
  ASSERT_EQ((*conn)->Delete(std::string(zkstore::kAgentConfigPath) + "/scnrdefaultinfo", -1),
            nullptr);
  rawhttp::Reply r = Register(R"({"servername":"s7","host_uri":"h7","port":"8000","fqdn":"f7"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_THAT(
      r.body,
      StartsWith("Scanner registration failed \n{\"error\":{\"code\":\"ErrAddingAgentFailed\""));
  // The failed registration added no row.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM scanner_agents"), 3);
}

TEST_F(SettingsRoutesTest, DefaultSettings) {
  // None stored.
  rawhttp::Reply r = Post("/api/v1/collector/getdefscncfg", "");
  EXPECT_EQ(r.status, 500);
  EXPECT_THAT(r.body, StartsWith("Error getting Default Schedule response \n{\"error\":"));

  // "Weekly" with a capital is not a known type, so the body is refused before anything is stored.
  r = Post("/api/v1/collector/setdefscncfg", R"({"version":1,"schedule":{"type":"Weekly"}})");
  EXPECT_EQ(r.status, 400);
  EXPECT_THAT(r.body, StartsWith("Invalid JSON \n{\"error\":{\"code\":\"ErrInitDBFailed\""));

  // A server agent row on the daily schedule, to see what a new default does to it.
  const auto srv = InsertRow("srv", "srv.example", "fdn-srv", true, wire::Marshal(kDaily));
  r = Post("/api/v1/collector/setdefscncfg",
           R"({"version":3,"fdn":"<all> & co","is_incremental":"no",)"
           R"("schedule":{"type":"weekly","startdate":"1","starttime":"0","duration":""}})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  // A successful set writes no body and no Content-Type header.
  EXPECT_FALSE(r.Get("Content-Type").has_value());
  // Setting a new default re-plans server agents: the row's next run moves to the time the weekly
  // schedule gives.
  EXPECT_EQ(Row(srv).NextRunTime, LocalTime(2024, 3, 17, 0, 0));

  // The JSON encoder escapes HTML-sensitive characters and ends with a line feed.
  r = Post("/api/v1/collector/getdefscncfg", "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"version":3,"fdn":"\u003call\u003e \u0026 co","is_incremental":"no",)"
                    R"("schedule":{"type":"weekly","startdate":"1","starttime":"0","duration":""}})"
                    "\n");
  // Unlike the agent routes, which reply application/json, the default's get replies text/plain.
  EXPECT_EQ(r.Get("Content-Type"), "text/plain; charset=utf-8");

  // A default that does not compute: 500, and neither stored nor re-planned.
  r = Post("/api/v1/collector/setdefscncfg",
           R"({"version":4,"schedule":{"type":"monthly","startdate":"0","starttime":"0"}})");
  EXPECT_EQ(r.status, 500);
  EXPECT_THAT(r.body, StartsWith("Error setting global settings \n{\"error\":{\"code\":"
                                 "\"ErrInvalidSchedule\""));
  EXPECT_EQ(Row(srv).Schedule, kWeekly);
  auto stored = settings_->GetDefaultScannerSettings();
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->Version, 3);
}

TEST_F(SettingsRoutesTest, AgentSettings) {
  // With a default of none, the failure cases below can check that the default is left unchanged.
  SetDefault(Default(kNone));
  // None stored: the JSON null.
  rawhttp::Reply r = Post("/api/v1/collector/getallscncfg", "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "null\n");
  // Agent routes reply application/json even for null.
  EXPECT_EQ(r.Get("Content-Type"), "application/json");

  // Setting one of a server agent re-plans it; one of an unknown agent is stored all the same.
  const auto srv = InsertRow("srv", "srv.example", "fdn-srv", true, wire::Marshal(kDaily));
  const std::string weekly =
      R"({"version":1,"fdn":"srv.example","is_incremental":"yes","schedule":)" +
      wire::Marshal(kWeekly) + "}";
  // The server row now carries the weekly schedule, and the scheduler holds a single entry for it.
  r = Post("/api/v1/collector/setagtscncfg", weekly);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(Row(srv).Schedule, kWeekly);
  ASSERT_THAT(EntriesFor(srv), SizeIs(1));
  // "ghost" has no agent row; the setting is stored anyway and later shows in the full list.
  r = Post("/api/v1/collector/setagtscncfg",
           R"({"version":1,"fdn":"ghost","schedule":{"type":"daily","starttime":"0"}})");
  EXPECT_EQ(r.status, 200);

  r = Post("/api/v1/collector/getagtscncfg", R"({"fdn":"srv.example"})");
  EXPECT_EQ(r.status, 200);
  // The get returns the stored setting byte for byte as it was sent, plus the encoder's line feed.
  EXPECT_EQ(r.body, weekly + "\n");
  EXPECT_EQ(r.Get("Content-Type"), "application/json");
  r = Post("/api/v1/collector/getallscncfg", "");
  EXPECT_THAT(r.body, StartsWith("["));
  EXPECT_THAT(r.body, HasSubstr(weekly));
  EXPECT_THAT(r.body, HasSubstr(R"("fdn":"ghost")"));

  struct Case {
    std::string name, path, body;
    std::string code;  // of the JSON error body
    int status;
  };
  // Names that would address the default's node or a node below another are refused for each verb,
  // as are bodies that do not decode to an object with a string fdn.
  const std::vector<Case> failures = {
      {"get missing", "/api/v1/collector/getagtscncfg", R"({"fdn":"nobody"})", "ErrNoSuchEntry",
       apperr::ErrNoSuchEntry.GetHTTPError()},
      {"get undecodable", "/api/v1/collector/getagtscncfg", "[1]", "ErrInvalidInputFormat",
       apperr::ErrInvalidInputFormat.GetHTTPError()},
      {"delete undecodable", "/api/v1/collector/delagtscncfg", R"({"fdn":1})",
       "ErrInvalidInputFormat", apperr::ErrInvalidInputFormat.GetHTTPError()},
      {"set the default's node", "/api/v1/collector/setagtscncfg",
       R"({"fdn":"scnrdefaultinfo","schedule":{"type":"daily"}})", "ErrInvalidInput",
       apperr::ErrInvalidInput.GetHTTPError()},
      {"set a nested name", "/api/v1/collector/setagtscncfg",
       R"({"fdn":"a/b","schedule":{"type":"daily"}})", "ErrInvalidInput",
       apperr::ErrInvalidInput.GetHTTPError()},
      {"get the default's node", "/api/v1/collector/getagtscncfg", R"({"fdn":"scnrdefaultinfo"})",
       "ErrInvalidInput", apperr::ErrInvalidInput.GetHTTPError()},
      {"delete the default's node", "/api/v1/collector/delagtscncfg",
       R"({"fdn":"scnrdefaultinfo"})", "ErrInvalidInput", apperr::ErrInvalidInput.GetHTTPError()},
  };
  for (const Case& c : failures) {
    SCOPED_TRACE(c.name);
    r = Post(c.path, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_THAT(r.body, HasSubstr(R"({"error":{"code":")" + c.code + "\""));
  }
  auto def = settings_->GetDefaultScannerSettings();
  ASSERT_TRUE(def.ok());
  // None of the refused calls changed the default.
  EXPECT_EQ(def->Schedule, kNone);
}

// A schedule without a type is refused by both set routes as undecodable, before anything is
// stored: the agent rows keep a schedule they can be read back with.
TEST_F(SettingsRoutesTest, ScheduleWithoutTypeIsRefused) {
  SetDefault(Default(kDaily));
  const auto srv = InsertRow("srv", "srv.example", "fdn-srv", true, wire::Marshal(kDaily));
  for (const std::string path :
       {"/api/v1/collector/setdefscncfg", "/api/v1/collector/setagtscncfg"}) {
    // Each set route gets each typeless schedule: an empty object, an empty type and a missing
    // type.
    for (const std::string schedule : {R"({})", R"({"type":""})", R"({"starttime":"0"})"}) {
      SCOPED_TRACE(path + " " + schedule);
      rawhttp::Reply r =
          Post(path, R"({"version":1,"fdn":"srv.example","schedule":)" + schedule + "}");
      EXPECT_EQ(r.status, 400);
      EXPECT_THAT(r.body, StartsWith("Invalid JSON "));
    }
  }
  EXPECT_EQ(Row(srv).Schedule, kDaily);
  // No per-agent setting was stored under the name the body used.
  EXPECT_FALSE(config_->GetAgtScanInfobyName("srv.example")->has_value());
  auto def = settings_->GetDefaultScannerSettings();
  ASSERT_TRUE(def.ok());
  EXPECT_EQ(def->Schedule, kDaily);
}

TEST_F(SettingsRoutesTest, DeleteAgentSettings) {
  SetDefault(Default(kDaily));
  // The row and a stored agent setting are both weekly, against a daily default.
  const auto srv = InsertRow("srv", "srv.example", "fdn-srv", true, wire::Marshal(kWeekly));
  ASSERT_EQ(config_->zkSetScanConfig("srv.example", {1, "srv.example", "", kWeekly}), nullptr);

  // Nothing stored under that name: 200, nothing changes.
  rawhttp::Reply r = Post("/api/v1/collector/delagtscncfg", R"({"fdn":"nobody"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.Get("Content-Type"), "application/json");
  // An absent name is not an error, and the policy server gets no request.
  EXPECT_EQ(policy_server_->RequestCount(), 0u);

  // The agent's own setting goes and the default takes over.
  r = Post("/api/v1/collector/delagtscncfg", R"({"fdn":"srv.example"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_FALSE(config_->GetAgtScanInfobyName("srv.example")->has_value());
  // The row falls back to the daily default; its one scheduler entry triggers at 01:00, in line
  // with the daily start time of 3600 seconds.
  EXPECT_EQ(Row(srv).Schedule, kDaily);
  auto entries = EntriesFor(srv);
  ASSERT_THAT(entries, SizeIs(1));
  EXPECT_EQ(entries[0].nextTriggerTime, LocalTime(2024, 3, 14, 1, 0));

  // Both "none": the setting goes, the agent is not re-planned.
  SetDefault(Default(kNone));
  ASSERT_EQ(config_->zkSetScanConfig("srv.example", {1, "srv.example", "", kNone}), nullptr);
  r = Post("/api/v1/collector/delagtscncfg", R"({"fdn":"srv.example"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(Row(srv).Schedule, kDaily);
  EXPECT_THAT(EntriesFor(srv), SizeIs(1));
  // The fixture's log records the skipped re-plan.
  EXPECT_THAT(Log(), HasSubstr(R"(msg="Schedule update unnecessary\n")"));

  // An agent the table does not know as a server: the setting goes, 500.
  ASSERT_EQ(config_->zkSetScanConfig("ghost", {1, "ghost", "", kDaily}), nullptr);
  r = Post("/api/v1/collector/delagtscncfg", R"({"fdn":"ghost"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_THAT(r.body, StartsWith("Getting resource id failed \n{\"error\":{\"code\":"
                                 "\"ErrInvalidSchedule\""));
  // The setting is removed before the resource id lookup fails, so the 500 does not mean it is
  // still there.
  EXPECT_FALSE(config_->GetAgtScanInfobyName("ghost")->has_value());
}

}  // namespace
