// The operator's command line, built, against the collector binary on the real servers: each
// command as a table and as JSON, and what it changed seen where it lands (the ZooKeeper node,
// the agent's requests, the run history, the routes' own replies).
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "qeltest/fake_http.h"
#include "stack.h"
#include "wire/json.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace e2e;
namespace fs = std::filesystem;

// Result of one qelctl run: its exit code, or -1 when it ended without exiting normally, plus
// everything it wrote to stdout and stderr.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One entry of `agents --json`; kFields reads the JSON keys resid, servername and host_uri into
// ID, Name and Host.
struct AgentInfo {
  uint32_t ID = 0;
  std::string Name;
  std::string Host;
  static constexpr auto kFields = std::make_tuple(wire::F("resid", "ID", &AgentInfo::ID),
                                                  wire::F("servername", "Name", &AgentInfo::Name),
                                                  wire::F("host_uri", "Host", &AgentInfo::Host));
};

// One entry of `runs --json`; the test reads ScannerRunID here to find the same run in the table
// view.
struct RunInfo {
  int64_t ScannerRunID = 0;
  std::string Host;
  std::string Status;
  std::string RunSource;
  static constexpr auto kFields = std::make_tuple(
      wire::F("scannerrunid", "ScannerRunID", &RunInfo::ScannerRunID),
      wire::F("host", "Host", &RunInfo::Host), wire::F("status", "Status", &RunInfo::Status),
      wire::F("runsource", "RunSource", &RunInfo::RunSource));
};

// The reply of `token ROLE --json`, which holds the role and the signed token.
struct TokenReply {
  std::string Role;
  std::string Token;
  static constexpr auto kFields = std::make_tuple(wire::F("role", "Role", &TokenReply::Role),
                                                  wire::F("token", "Token", &TokenReply::Token));
};

class QelctlE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    stack_.SetLogLevel("error");
    stack_.env()["QEL_NOHTTPS"] = "true";
    // etc()'s parent is the stack's own directory, where Stack's key script writes the raw QEL
    // key; qelctl gets this path through QEL_KEY_FILE.
    key_file_ = (stack_.etc().parent_path() / "qel.key").string();
    // Start with no settings stored for the loopback host, so the schedule shown for the agent and
    // in `settings get` comes from the default alone.
    ASSERT_EQ(stack_.Config()->zkDeleteScanConfig(host_), nullptr);
    // The agent accepts every start and stop.
    agent_ = std::make_unique<qeltest::FakeHttpServer>([](const qeltest::FakeHttpServer::Request&) {
      return qeltest::FakeHttpServer::Response{};
    });
    // WaitServing waits up to 60 seconds for the health route; on failure the collector's stdout
    // is printed with the assertion.
    collector_ = std::make_unique<Collector>(stack_);
    ASSERT_TRUE(collector_->WaitServing()) << Dump(collector_->Lines());
  }

  // Runs the built qelctl with the stack's settings in its environment (none from files).
  Outcome Qelctl(std::vector<std::string> args, const std::string& input = "") {
    // The three files live in the work directory, which is also the child's working directory;
    // each call truncates the output files.
    const fs::path dir = stack_.work();
    const fs::path out = dir / "qelctl.out", err = dir / "qelctl.err", in = dir / "qelctl.in";
    {
      // stdin comes from this file, so an argument of "-" (as in `settings set HOST -`) reads
      // `input`; with no input it is empty.
      std::ofstream f(in, std::ios::binary);
      f << input;
    }
    // The environment is built from scratch: only the stack's variables, the REST port, the key
    // file and a fixed PATH, with nothing taken from the test process.
    std::vector<std::string> env;
    for (auto& [k, v] : stack_.env()) env.push_back(k + "=" + v);
    env.push_back("QEL_REST_PORT=" + std::to_string(RestPort()));
    env.push_back("QEL_KEY_FILE=" + key_file_);
    env.push_back("PATH=/usr/bin:/bin");
    std::vector<char*> envp;
    // envp and argv point into the strings of env and args, so both vectors must stay alive and
    // unchanged until execve.
    for (auto& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    // For example, {"token","readadmin"} runs `QELCTL_BINARY --env-file /dev/null token
    // readadmin`, so no settings file is read. args is a copy, so the caller's vector is not
    // changed.
    args.insert(args.begin(), {QELCTL_BINARY, "--env-file", "/dev/null"});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    // In the child, exit code 126 means chdir failed and 127 means execve failed; both come back
    // as Outcome.status.
    if (pid == 0) {
      // Away from any .run/ of a local stack.
      if (chdir(dir.c_str()) != 0) _exit(126);
      int i = open(in.c_str(), O_RDONLY);
      int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(i, 0);
      dup2(o, 1);
      dup2(e, 2);
      execve(QELCTL_BINARY, argv.data(), envp.data());
      _exit(127);
    }
    int status = 0;
    // Blocks until qelctl exits, so both output files are complete before they are read.
    waitpid(pid, &status, 0);
    return Outcome{WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadFile(out), ReadFile(err)};
  }

  // The agent registers as a server on loopback; the default settings must exist first.
  void Register() {
    // SetDefault goes through qelctl itself. Because ASSERT in a void helper only returns from the
    // helper, callers check HasFatalFailure afterwards.
    SetDefault();
    // Registers the fake agent's port and loopback host with a server-role token, so the collector
    // sends start and stop requests to agent_.
    const qeltest::Reply reg = qeltest::Fetch(
        RestPort(), "POST",
        "/api/v2/collector/scnregsiter?access_token=" + RoleToken(stack_.QELKey(), "server"),
        R"({"servername":")" + name_ + R"(","port":")" + std::to_string(agent_->Port()) +
            R"(","host_uri":")" + host_ + R"(","fqdn":"fdn-)" + name_ +
            R"(","iscluster":false,"isserver":true})");
    ASSERT_EQ(reg.status, 200) << reg.body << Dump(collector_->Lines());
  }

  void SetDefault() {
    // The default is passed as an argument, not through stdin.
    const Outcome set = Qelctl({"settings", "set", kDefault});
    ASSERT_EQ(set.status, 0) << set.err;
  }

  // Counts the requests the fake agent received for exactly this target; it gives 0 before any
  // arrive.
  int Requests(const std::string& target) const {
    int n = 0;
    for (const auto& r : agent_->Requests()) n += r.target == target ? 1 : 0;
    return n;
  }

  // A weekly schedule on day 1 at 0 s lasting 14400 s, shown in the table as "weekly day 1 at 0s
  // for 14400s". `settings get --json` must echo it byte for byte, so the key order counts.
  static constexpr char kDefault[] =
      R"({"version":3,"fdn":"","is_incremental":"yes","schedule":{"type":"weekly",)"
      R"("startdate":"1","starttime":"0","duration":"14400"}})";

  // The pid makes the agent's name unique to this test process.
  const std::string name_ = "qelctl-agent-" + std::to_string(getpid());
  // The agent's stored host: loopback, where the fake agent listens.
  const std::string host_ = "127.0.0.1";
  Stack stack_;
  std::string key_file_;
  std::unique_ptr<qeltest::FakeHttpServer> agent_;
  std::unique_ptr<Collector> collector_;
};

TEST_F(QelctlE2E, EveryCommandHasItsHelp) {
  for (const char* command :
       {"agents", "runs", "status", "scan", "settings", "loglevel", "token"}) {
    // Each subcommand must print its own usage to stdout and exit 0.
    const Outcome r = Qelctl({command, "--help"});
    EXPECT_EQ(r.status, 0) << command;
    EXPECT_THAT(r.out, StartsWith(std::string("usage: qelctl ") + command)) << command;
  }
  const Outcome all = Qelctl({"--help"});
  EXPECT_EQ(all.status, 0);
  EXPECT_THAT(all.out, HasSubstr("loglevel get|set LEVEL"));
  const Outcome unknown = Qelctl({"frobnicate"});
  // An unknown command exits with 2, the same code used below for bad roles, levels and settings.
  EXPECT_EQ(unknown.status, 2);
  EXPECT_THAT(unknown.err, HasSubstr("unknown command frobnicate"));
}

TEST_F(QelctlE2E, TokensAreAcceptedByTheRoutesOfTheirRole) {
  const Outcome table = Qelctl({"token", "readadmin"});
  ASSERT_EQ(table.status, 0) << table.err;
  // The table form prints the token alone on its first line.
  const std::string token = table.out.substr(0, table.out.find('\n'));
  EXPECT_EQ(qeltest::Fetch(RestPort(), "POST",
                           "/api/v1/collector/getallagentscantatus?access_token=" + token)
                .status,
            200);
  // A readadmin token is refused where executeadmin is needed.
  EXPECT_EQ(qeltest::Fetch(RestPort(), "POST", "/api/v1/collector/scnrstart?access_token=" + token,
                           R"({"hostname":"x"})")
                .status,
            401);

  const Outcome json = Qelctl({"token", "rootadmin", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  TokenReply reply;
  ASSERT_EQ(wire::Unmarshal(json.out, reply), nullptr) << json.out;
  EXPECT_EQ(reply.Role, "rootadmin");
  EXPECT_EQ(qeltest::Fetch(RestPort(), "POST",
                           "/api/v1/collector/setdefscncfg?access_token=" + reply.Token, kDefault)
                .status,
            200);

  // An unknown role exits with 2 and prints nothing to stdout, so no token can be captured by
  // mistake.
  const Outcome bad = Qelctl({"token", "admin"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.out, "");
}

TEST_F(QelctlE2E, LogLevelIsTheZooKeeperNode) {
  const Outcome set = Qelctl({"loglevel", "set", "DEBUG"});
  ASSERT_EQ(set.status, 0) << set.err;
  // The level is stored and echoed in lower case: "DEBUG" becomes "debug".
  EXPECT_EQ(set.out, "debug\n");
  EXPECT_EQ(*stack_.Config()->GetConfigParam("loglevel"), "debug");

  // "warn" is stored by the name the service writes, and read back as it is stored.
  ASSERT_EQ(Qelctl({"loglevel", "set", "warn", "--json"}).out, "{\"loglevel\":\"warning\"}\n");
  EXPECT_EQ(*stack_.Config()->GetConfigParam("loglevel"), "warning");
  // Writes the node directly, so the following `get` shows that qelctl reads ZooKeeper and not
  // what it last set.
  stack_.SetLogLevel("info");
  EXPECT_EQ(Qelctl({"loglevel", "get"}).out, "info\n");
  EXPECT_EQ(Qelctl({"loglevel", "get", "--json"}).out, "{\"loglevel\":\"info\"}\n");

  // A name the service does not know would drop every instance to level error: refused, and the
  // node keeps its level.
  const Outcome bad = Qelctl({"loglevel", "set", "verbose"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_THAT(bad.err, HasSubstr("unknown level \"verbose\""));
  EXPECT_EQ(*stack_.Config()->GetConfigParam("loglevel"), "info");
}

TEST_F(QelctlE2E, ScannerSettingsGoThroughTheRoutes) {
  // The agent whose own settings change: deleting them re-plans it with the default.
  Register();
  ASSERT_FALSE(HasFatalFailure());
  // With no host given, `settings get` shows the default, with no HOST column.
  const Outcome def = Qelctl({"settings", "get"});
  ASSERT_EQ(def.status, 0) << def.err;
  EXPECT_EQ(def.out,
            "VERSION  INCREMENTAL  SCHEDULE\n"
            "3        yes          weekly day 1 at 0s for 14400s\n");
  const Outcome def_json = Qelctl({"settings", "get", "--json"});
  EXPECT_EQ(def_json.out, std::string(kDefault) + "\n");

  // An agent's own settings: stored under the host given, whatever "fdn" the JSON holds.
  const Outcome set =
      Qelctl({"settings", "set", host_, "-"},
             R"({"version":1,"fdn":"other","is_incremental":"no","schedule":{"type":"daily",)"
             R"("startdate":"","starttime":"7200","duration":"3600"}})");
  ASSERT_EQ(set.status, 0) << set.err;
  auto stored = stack_.Config()->GetAgtScanInfobyName(host_);
  ASSERT_TRUE(stored.ok() && stored->has_value());
  EXPECT_EQ((*stored)->Fdn, host_);
  EXPECT_EQ((*stored)->Schedule.StartTime, "7200");

  const Outcome one = Qelctl({"settings", "get", host_});
  EXPECT_EQ(one.out,
            "HOST       VERSION  INCREMENTAL  SCHEDULE\n"
            "127.0.0.1  1        no           daily at 7200s for 3600s\n");
  // An agent whose settings were deleted keeps its node and is listed with empty settings,
  // which the service's own record would refuse to read.
  ASSERT_EQ(stack_.Config()->zkSetScanConfig("10.9.8.7", {}), nullptr);
  ASSERT_EQ(stack_.Config()->zkDeleteScanConfig("10.9.8.7"), nullptr);
  const Outcome list = Qelctl({"settings", "list"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_THAT(list.out, HasSubstr("127.0.0.1  1        no           daily at 7200s for 3600s\n"));
  const Outcome list_json = Qelctl({"settings", "list", "--json"});
  EXPECT_THAT(list_json.out, HasSubstr(R"({"version":1,"fdn":"127.0.0.1","is_incremental":"no",)"));

  const Outcome del = Qelctl({"settings", "delete", host_, "--json"});
  ASSERT_EQ(del.status, 0) << del.err;
  EXPECT_EQ(del.out, "{\"fdn\":\"127.0.0.1\"}\n");
  stored = stack_.Config()->GetAgtScanInfobyName(host_);
  ASSERT_TRUE(stored.ok());
  EXPECT_FALSE(stored->has_value());
  // Now the route refuses it; the operator sees its status and text.
  const Outcome gone = Qelctl({"settings", "get", host_});
  EXPECT_EQ(gone.status, 1);
  EXPECT_THAT(gone.err, HasSubstr("getagtscncfg answered 500"));
  EXPECT_EQ(gone.out, "");

  // Settings that do not decode never reach the collector.
  const Outcome bad = Qelctl({"settings", "set", R"({"schedule":{"type":"hourly"}})"});
  EXPECT_EQ(bad.status, 2);
  // The default still matches kDefault, which shows the rejected settings were never sent.
  EXPECT_EQ(Qelctl({"settings", "get", "--json"}).out, std::string(kDefault) + "\n");
}

TEST_F(QelctlE2E, AgentsScansRunsAndStatus) {
  Register();
  ASSERT_FALSE(HasFatalFailure());

  const Outcome agents = Qelctl({"agents"});
  ASSERT_EQ(agents.status, 0) << agents.err;
  EXPECT_THAT(agents.out, StartsWith("RESID  NAME"));
  EXPECT_THAT(agents.out, HasSubstr(name_));
  EXPECT_THAT(agents.out, HasSubstr("weekly day 1 at 0s for 14400s"));
  const Outcome agents_json = Qelctl({"agents", "--json"});
  std::vector<AgentInfo> listed;
  ASSERT_EQ(wire::Unmarshal(agents_json.out, listed), nullptr) << agents_json.out;
  // Exactly one agent is listed, because Stack drops the collector's database before each test.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].Name, name_);
  EXPECT_EQ(listed[0].Host, host_);

  const Outcome start = Qelctl({"scan", "start", host_});
  ASSERT_EQ(start.status, 0) << start.err << Dump(collector_->Lines());
  EXPECT_EQ(start.out, "started the scan run on " + host_ + "\n");
  // Exactly one start request reached the fake agent.
  EXPECT_EQ(Requests("/api/v1/startscanrun"), 1);

  const Outcome runs_json = Qelctl({"runs", "--json"});
  std::vector<RunInfo> runs;
  ASSERT_EQ(wire::Unmarshal(runs_json.out, runs), nullptr) << runs_json.out;
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].Host, host_);
  EXPECT_EQ(runs[0].Status, "running");
  EXPECT_EQ(runs[0].RunSource, "manual");
  const Outcome runs_table = Qelctl({"runs"});
  EXPECT_THAT(runs_table.out, StartsWith("RUN  HOST"));
  // The run id is found in the table using the value read from the JSON form, with the table's
  // column gap before the host.
  EXPECT_THAT(runs_table.out, HasSubstr(std::to_string(runs[0].ScannerRunID) + "    " + host_));
  EXPECT_THAT(runs_table.out, HasSubstr("running"));

  const Outcome status = Qelctl({"status"});
  ASSERT_EQ(status.status, 0) << status.err;
  EXPECT_THAT(status.out, StartsWith("AGENT      STATUS   START"));
  EXPECT_THAT(status.out, HasSubstr(host_ + "  running"));
  // The JSON form of `status` keys each agent by its host under agentName.
  EXPECT_THAT(Qelctl({"status", "--json"}).out, HasSubstr(R"("agentName":")" + host_ + R"(",)"));

  const Outcome stop = Qelctl({"scan", "stop", host_, "--json"});
  ASSERT_EQ(stop.status, 0) << stop.err;
  EXPECT_EQ(stop.out, R"({"host":")" + host_ +
                          R"(","action":"stop","status":200})"
                          "\n");
  // The stop reached the agent once, and the JSON reply carries the route's status.
  EXPECT_EQ(Requests("/api/v1/stopscanrun"), 1);

  // An agent the collector does not know: the route's 429, as the operator sees it.
  const Outcome unknown = Qelctl({"scan", "start", "nobody.example"});
  // A route refusal exits with 1, while invalid input exits with 2. stderr names the route, its
  // status and the host.
  EXPECT_EQ(unknown.status, 1);
  EXPECT_THAT(unknown.err, HasSubstr("scnrstart answered 429"));
  EXPECT_THAT(unknown.err, HasSubstr("nobody.example"));
  // The start count is still 1, so the unknown host never caused a request to the agent.
  EXPECT_EQ(Requests("/api/v1/startscanrun"), 1);
}

}  // namespace
