// The built collector binary against the real servers of the integration tier: ZooKeeper
// over TLS (the log level, the configuration), MariaDB and the Kafka broker. Each test starts
// the binary as a child process with its own key material and checks what it logs, serves
// and exits with.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "stack.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace e2e;

namespace {

TEST(CollectorE2E, StartsAtTheStoredLevelServesAndStopsOnSigterm) {
  Stack stack;
  stack.SetLogLevel("info");
  Collector c(stack);
  ASSERT_TRUE(c.WaitServing()) << Dump(c.Lines());

  std::vector<std::string> lines = c.Lines();
  ASSERT_FALSE(lines.empty());
  // Level info from ZooKeeper: the exact line, with no source field (that is for debug only).
  EXPECT_EQ(lines[0], "level=\"info\" msg=\"[Starting QEL Collector Service...]\"");
  for (const auto& l : lines) EXPECT_THAT(l, ::testing::Not(StartsWith("level=\"debug\""))) << l;
  qeltest::Reply index = qeltest::Get(c.DebugPort(), "/debug/pprof/");
  EXPECT_EQ(index.status, 200);
  EXPECT_THAT(index.body, HasSubstr("/debug/pprof/"));

  c.Signal(SIGTERM);
  EXPECT_EQ(c.Wait(), 0);
  lines = c.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "level=\"info\" msg=\"[QEL Collector Service stopped successfully...]\"");
  EXPECT_THAT(Dump(lines), HasSubstr("msg=\"[Shutting down QEL Collector Service.]\""));
}

// The probes answer on the profiling port from the start of start-up: alive throughout, ready
// only once start-up has finished (with every server up, "startup" is the only thing missing
// before that).
TEST(CollectorE2E, ProfilingPortAnswersHealthAndReadiness) {
  Stack stack;
  stack.SetLogLevel("info");
  Collector c(stack);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  qeltest::Reply ready;
  int alive_replies = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    qeltest::Reply health = qeltest::Get(c.DebugPort(), "/healthz");
    if (health.status != 0) {
      ++alive_replies;
      EXPECT_EQ(health.status, 200);
      EXPECT_EQ(health.body, "ok\n");
    }
    ready = qeltest::Get(c.DebugPort(), "/readyz");
    if (ready.status == 200) break;
    if (ready.status != 0) {
      EXPECT_EQ(ready.status, 503);
      EXPECT_THAT(ready.head, HasSubstr("Content-Type: application/json\r\n"));
      EXPECT_EQ(ready.body, "{\"status\":\"unavailable\",\"down\":[\"startup\"]}\n");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_GT(alive_replies, 0);
  EXPECT_EQ(ready.status, 200) << ready.body << Dump(c.Lines());
  EXPECT_THAT(ready.head, HasSubstr("Content-Type: application/json\r\n"));
  EXPECT_EQ(ready.body, "{\"status\":\"ready\"}\n");
  // Start-up has finished: the REST server serves as well.
  EXPECT_EQ(qeltest::Fetch(RestPort(), "POST", "/api/v2/collector/isalive").status, 200);

  c.Signal(SIGTERM);
  EXPECT_EQ(c.Wait(), 0);
}

TEST(CollectorE2E, SecondSignalDuringShutdownChangesNothing) {
  Stack stack;
  stack.SetLogLevel("info");
  Collector c(stack);
  ASSERT_TRUE(c.WaitServing()) << Dump(c.Lines());
  // A profile in progress keeps the debug server's shutdown busy for a moment.
  std::thread profile([&] { qeltest::Get(c.DebugPort(), "/debug/pprof/profile?seconds=600"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  c.Signal(SIGINT);
  c.Signal(SIGTERM);
  c.Signal(SIGINT);
  EXPECT_EQ(c.Wait(), 0);
  profile.join();
  int shutting_down = 0;
  for (const auto& l : c.Lines()) {
    if (l.find("Shutting down QEL Collector Service.") != std::string::npos) ++shutting_down;
  }
  EXPECT_EQ(shutting_down, 1);
}

TEST(CollectorE2E, MissingQELKeyIsFatal) {
  Stack stack;
  stack.SetLogLevel("info");
  fs::remove(stack.work() / ".creds" / ".encQELKey");
  Collector c(stack);
  EXPECT_EQ(c.Wait(), 1);
  std::vector<std::string> lines = c.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "level=\"fatal\" msg=\"Failed to initialize the QEL key\"")
      << Dump(lines);
}

TEST(CollectorE2E, WithoutZooKeeperTheFirstLineIsWrittenAtDebugAndTheQELKeyFails) {
  Stack stack;
  stack.env().erase("ZK_URI");
  Collector c(stack);
  EXPECT_EQ(c.Wait(), 1);
  std::vector<std::string> lines = c.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex("level=\"info\" msg=\"\\[Starting QEL Collector Service\\.\\.\\.\\]\" "
                           "source=\"[a-z_]+\\.cpp:[A-Za-z_:]+:[0-9]+\"")))
      << lines[0];
  EXPECT_THAT(lines.back(), StartsWith("level=\"fatal\" msg=\"Failed to initialize the QEL key\""))
      << Dump(lines);
}

// The agents' client is set up before the entry proper: without its key it ends the process
// before the first record of the start.
TEST(CollectorE2E, AgentClientWithoutItsKeyEndsTheProcessBeforeTheEntry) {
  Stack stack;
  stack.SetLogLevel("info");
  fs::remove(stack.etc() / "certs" / "serverkey.pem");
  Collector c(stack);
  EXPECT_EQ(c.Wait(), 1);
  std::vector<std::string> lines = c.Lines();
  // The only record. Without the key the level cannot be read from ZooKeeper either (its TLS
  // needs the same client certificate), so the record is written at the fallback level, debug,
  // which adds its source.
  ASSERT_EQ(lines.size(), 1u) << Dump(lines);
  EXPECT_THAT(lines[0], StartsWith("level=\"fatal\" msg=\"[Failed to initialize HTTPs client.]\""));
}

// Plain HTTP towards the agents is announced at start.
TEST(CollectorE2E, PlainHTTPTowardsAgentsIsAnnounced) {
  Stack stack;
  stack.SetLogLevel("info");
  stack.env()["QEL_NOHTTPS"] = "TRUE";
  Collector c(stack);
  ASSERT_TRUE(c.WaitServing()) << Dump(c.Lines());
  EXPECT_THAT(Dump(c.Lines()),
              HasSubstr("All communications switched from secure(https) to insecure(http)"));
  c.Signal(SIGTERM);
  EXPECT_EQ(c.Wait(), 0);
}

// A stored agent the start cannot take in: one whose stored schedule is invalid ends the
// process with the step's fatal record; one without an FDN that the policy service cannot give
// (it is down) is logged and start-up goes on, so the other agents are served.
TEST(CollectorE2E, StoredAgentsTheStartCannotTakeIn) {
  struct Case {
    std::string name;
    std::string fdn;
    std::string schedule;
    std::string record;  // the fatal record, or the one that says start-up went on
    bool fatal;
  };
  const std::vector<Case> cases = {
      {"no FDN, no policy service", "", R"({"type":"none"})",
       "Agent stored-agent is left without an fdn, continuing: ", false},
      {"invalid schedule", "fdn-1", R"({"type":"weekly","startdate":"0","starttime":"0"})",
       "level=\"fatal\" msg=\"Error initializing scheduler in collector, exiting, err: ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stack stack;
    stack.SetLogLevel("info");
    stack.env()["POLICY_URL"] = "http://127.0.0.1:" + std::to_string(FreePort());
    {
      Database db;
      db.Exec(
          "INSERT INTO scanner_agents(name, host, port, isserver, iscluster, fdn, schedule) "
          "VALUES ('stored-agent', 'stored.example', '8000', 1, 0, ?, ?)",
          datastore::MakeArgs(c.fdn, c.schedule));
    }
    Collector collector(stack);
    if (c.fatal) {
      EXPECT_EQ(collector.Wait(), 1);
      std::vector<std::string> lines = collector.Lines();
      ASSERT_FALSE(lines.empty());
      EXPECT_THAT(lines.back(), StartsWith(c.record)) << Dump(lines);
    } else {
      ASSERT_TRUE(collector.WaitServing()) << Dump(collector.Lines());
      collector.Signal(SIGTERM);
      EXPECT_EQ(collector.Wait(), 0);
      std::vector<std::string> lines = collector.Lines();
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.find(c.record) != std::string::npos;
      })) << Dump(lines);
    }
  }
}

// Whether `lines` hold records containing each of `wanted`, in this order (others between).
::testing::AssertionResult InOrder(const std::vector<std::string>& lines,
                                   const std::vector<std::string>& wanted) {
  size_t next = 0;
  for (const auto& l : lines) {
    if (next < wanted.size() && l.find(wanted[next]) != std::string::npos) ++next;
  }
  if (next == wanted.size()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "missing or out of order: \"" << wanted[next] << "\"\n"
                                       << Dump(lines);
}

// At level info the records of a start and a stop come in the service's order: the first
// record, the datastore, the worker pool, the REST layer; then the stop's, last the final one.
TEST(CollectorE2E, StartAndStopRecordsComeInOrder) {
  Stack stack;
  stack.SetLogLevel("info");
  Collector c(stack);
  ASSERT_TRUE(c.WaitServing()) << Dump(c.Lines());
  c.Signal(SIGTERM);
  EXPECT_EQ(c.Wait(), 0);
  const std::vector<std::string> lines = c.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "level=\"info\" msg=\"[Starting QEL Collector Service...]\"");
  EXPECT_EQ(lines.back(), "level=\"info\" msg=\"[QEL Collector Service stopped successfully...]\"");
  EXPECT_TRUE(
      InOrder(lines, {
                         "[Starting QEL Collector Service...]",
                         "Database [QELInsights] and associated components are initialized",
                         "[Started PendingQManager.. %s collector Brokers]",
                         "[Starting QEL collector]",
                         "[Shutting down QEL Collector Service.]",
                         "[Received stop request]",
                         "Error initializing HTTP web server, exiting, err: http: Server closed",
                         "[Collector DB connections closed.]",
                         "[QEL Collector Service stopped successfully...]",
                     }));
}

// A start step that fails ends the process with status 1 and its own fatal record, the last
// record written.
TEST(CollectorE2E, EachFailingStartStepEndsTheProcessWithItsRecord) {
  struct Case {
    std::string name;
    std::function<void(Stack&)> brake;
    std::string fatal;
  };
  const std::vector<Case> cases = {
      {"verify key", [](Stack& s) { fs::remove(s.etc() / "certs" / "epublickey.pem"); },
       "level=\"fatal\" msg=\"Failed to initialize the verify keys\""},
      {"datastore", [](Stack& s) { s.env()["DB_URI"] = "127.0.0.1:" + std::to_string(FreePort()); },
       "level=\"fatal\" msg=\"Error initializing DB, exiting, err: "},
      {"Kafka producer", [](Stack& s) { s.env()["KAFKA_URI"] = ""; },
       "level=\"fatal\" msg=\"Error while getting kafka producer, exiting, err: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stack stack;
    stack.SetLogLevel("info");
    c.brake(stack);
    Collector collector(stack);
    EXPECT_EQ(collector.Wait(), 1);
    const std::vector<std::string> lines = collector.Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(lines.back(), StartsWith(c.fatal)) << Dump(lines);
  }
}

}  // namespace
