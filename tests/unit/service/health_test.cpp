/*
 * Tests the readiness tracker: checks are added by name with a time-out, start-up and shutdown
 * states are set with MarkStarted and Stop, and Probe returns a report of whether the service is
 * ready plus the names that are down. The tests cover the order of names in that report, reuse of
 * a check's result, hanging checks probed from many threads, the JSON body, the HTTP routes on the
 * debug server, and the journal check. Gate lets a test hold a check inside its run. Switch lets a
 * test set a check's answer and count how often it ran.
 */
#include "service/health.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qeltest/http.h"
#include "service/pprof.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// A gate a check waits at until the test opens it.
class Gate {
 public:
  // Blocks until Open has been called. The predicate form also handles spurious wakeups, and a
  // Wait that comes after Open returns at once.
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }
  void Open() {
    {
      // The flag is set under the mutex before notifying, so a waiter that has tested the flag but
      // not yet slept cannot miss the wakeup.
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// A check whose answer the test sets, counting its runs.
struct Switch {
  // Read on every run, so a test can flip a dependency between probes.
  std::atomic<bool> up{true};
  // Counts calls, which tells apart a probe that ran the check from one that reused a result.
  std::atomic<int> runs{0};
  std::function<apperr::Error()> Fn() {
    // Captures this, so the Switch must stay at the same address for as long as the Readiness may
    // call the function.
    return [this]() -> apperr::Error {
      ++runs;
      return up ? nullptr : apperr::Plain("refused");
    };
  }
};

TEST(Readiness, NamesStartupThenEachFailingCheckInTheOrderAdded) {
  struct Case {
    std::string name;
    bool started;
    // Entries map by index onto names below, so a shorter list uses a prefix of them.
    std::vector<bool> up;  // zookeeper, database, kafka
    std::vector<std::string> down;
  };
  const std::vector<Case> cases = {
      {"all up, start-up finished", true, {true, true, true}, {}},
      {"all up, start-up running", false, {true, true, true}, {"startup"}},
      {"one down", true, {true, false, true}, {"database"}},
      {"one down during start-up", false, {true, true, false}, {"startup", "kafka"}},
      {"two down", true, {false, true, false}, {"zookeeper", "kafka"}},
      {"all down", true, {false, false, false}, {"zookeeper", "database", "kafka"}},
      {"no checks yet", false, {}, {"startup"}},
      {"no checks at all", true, {}, {}},
  };
  // For example, the case "one down during start-up" expects "startup" first and then "kafka", the
  // third added check.
  const std::vector<std::string> names = {"zookeeper", "database", "kafka"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With a zero reuse period, every Probe runs every check.
    service::Readiness r({.reuse_for = 0ms});
    // Sized before any Fn is taken, so no element moves after its address is captured.
    std::vector<Switch> switches(c.up.size());
    for (size_t i = 0; i < c.up.size(); ++i) {
      switches[i].up = c.up[i];
      r.AddCheck(names[i], switches[i].Fn(), 5s);
    }
    if (c.started) r.MarkStarted();
    service::Readiness::Report report = r.Probe();
    EXPECT_EQ(report.ready, c.down.empty());
    EXPECT_THAT(report.down, ElementsAreArray(c.down));
    // One run each, even while "startup" is already down: a probe still runs every check.
    for (const Switch& s : switches) EXPECT_EQ(s.runs, 1);
  }
}

TEST(Readiness, FollowsADependencyThatGoesDownAndComesBack) {
  service::Readiness r({.reuse_for = 0ms});
  Switch db;
  r.AddCheck("database", db.Fn(), 5s);
  r.MarkStarted();
  EXPECT_TRUE(r.Probe().ready);
  db.up = false;
  EXPECT_THAT(r.Probe().down, ElementsAre("database"));
  db.up = true;
  EXPECT_TRUE(r.Probe().ready);
  // One run per probe, since nothing is reused at 0 ms.
  EXPECT_EQ(db.runs, 3);
}

TEST(Readiness, ReusesAResultForItsPeriodOnly) {
  struct Case {
    std::chrono::milliseconds reuse_for;
    int probes;
    int runs;
  };
  // With 1 h, five probes share a single run. With 0 ms, each of the five probes runs the check.
  for (const Case& c : {Case{1h, 5, 1}, Case{0ms, 5, 5}}) {
    SCOPED_TRACE(c.reuse_for.count());
    service::Readiness r({.reuse_for = c.reuse_for});
    Switch s;
    r.AddCheck("database", s.Fn(), 5s);
    r.MarkStarted();
    for (int i = 0; i < c.probes; ++i) EXPECT_TRUE(r.Probe().ready);
    EXPECT_EQ(s.runs, c.runs);
  }
}

// A check that does not return holds no prober: each probe ends at the check's time-out and
// names it down, probes from many threads start no second run while it hangs, and the others
// are still answered.
TEST(Readiness, AHangingCheckIsDownWithoutHoldingProbersOrPilingUpRuns) {
  service::Readiness r({.reuse_for = 0ms});
  // Held by shared pointers so the gate and counter stay alive however long the blocked run keeps
  // them.
  auto gate = std::make_shared<Gate>();
  auto slow_runs = std::make_shared<std::atomic<int>>(0);
  r.AddCheck(
      "database",
      [gate, slow_runs]() -> apperr::Error {
        ++*slow_runs;
        gate->Wait();
        return nullptr;
      },
      100ms);
  Switch kafka;
  r.AddCheck("kafka", kafka.Fn(), 5s);
  r.MarkStarted();

  std::vector<std::thread> scrapers;
  std::mutex mu;
  std::vector<std::vector<std::string>> seen;
  // Six threads times three probes gives the 18 reports checked below.
  for (int t = 0; t < 6; ++t) {
    scrapers.emplace_back([&] {
      for (int i = 0; i < 3; ++i) {
        service::Readiness::Report report = r.Probe();
        std::lock_guard lock(mu);
        seen.push_back(report.down);
      }
    });
  }
  for (auto& t : scrapers) t.join();
  ASSERT_EQ(seen.size(), 18u);
  // Kafka answers up, so only the hanging database is named.
  for (const auto& down : seen) EXPECT_THAT(down, ElementsAre("database"));
  // A single run for all 18 probes: probes that find the run still in flight report it down
  // without starting another.
  EXPECT_EQ(*slow_runs, 1);

  // Once the run returns, its result counts, and later probes run the check again.
  gate->Open();
  bool ready = false;
  // Polls for up to 200 × 10 ms = 2 s, until the released run's result is picked up.
  for (int i = 0; i < 200 && !ready; ++i) {
    ready = r.Probe().ready;
    if (!ready) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(ready);
  // Once the result is used, the next probe starts exactly one fresh run.
  const int runs = *slow_runs;
  EXPECT_TRUE(r.Probe().ready);
  EXPECT_EQ(*slow_runs, runs + 1);
}

TEST(Readiness, StopReportsShutdownAndRunsNoCheck) {
  service::Readiness r({.reuse_for = 0ms});
  Switch s;
  r.AddCheck("database", s.Fn(), 5s);
  r.MarkStarted();
  EXPECT_TRUE(r.Probe().ready);
  r.Stop();
  // A second Stop is accepted and changes nothing.
  r.Stop();
  for (int i = 0; i < 3; ++i) {
    service::Readiness::Report report = r.Probe();
    EXPECT_FALSE(report.ready);
    EXPECT_THAT(report.down, ElementsAre("shutdown"));
  }
  // Only the run from before Stop is counted. Probes after Stop run no check.
  EXPECT_EQ(s.runs, 1);
}

TEST(Readiness, BodyIsOneLineOfJSON) {
  struct Case {
    service::Readiness::Report report;
    std::string body;
  };
  const std::vector<Case> cases = {
      {{true, {}}, "{\"status\":\"ready\"}\n"},
      {{false, {"startup"}}, "{\"status\":\"unavailable\",\"down\":[\"startup\"]}\n"},
      {{false, {"database", "zookeeper"}},
       "{\"status\":\"unavailable\",\"down\":[\"database\",\"zookeeper\"]}\n"},
      {{false, {"a\"b"}}, "{\"status\":\"unavailable\",\"down\":[\"a\\\"b\"]}\n"},
  };
  // The body always ends with a newline and leaves out "down" when ready. The last case shows that
  // a quote inside a name is escaped as \".
  for (const Case& c : cases) EXPECT_EQ(service::ReadyzBody(c.report), c.body);
}

// The routes as the profiling server serves them: status, media type and body on the wire.
TEST(Readiness, RoutesAnswerOverHTTP) {
  service::DebugServer server;
  // Port 0 lets the kernel choose a free port, which Port reads back.
  ASSERT_EQ(server.Listen("127.0.0.1:0"), nullptr);
  std::thread serving([&] { (void)server.Serve(); });
  // The only positional option is the reuse period, set to 0 ms here so each request probes
  // afresh.
  auto readiness = std::make_shared<service::Readiness>(service::Readiness::Options{0ms});
  Switch db;
  readiness->AddCheck("database", db.Fn(), 5s);
  server.Route("/healthz", service::ServeHealthz);
  server.Route("/readyz", service::ReadyzHandler(readiness));
  const int port = server.Port();

  struct Case {
    std::string name;
    std::function<void()> before;
    std::string target;
    int status;
    std::string type;
    std::string body;
  };
  // Cases run in order, and each one's before step changes shared state (started, database down,
  // stopped), so later cases depend on earlier ones.
  const std::vector<Case> cases = {
      {"alive during start-up", [] {}, "/healthz", 200, "text/plain; charset=utf-8", "ok\n"},
      {"not ready during start-up", [] {}, "/readyz", 503, "application/json",
       "{\"status\":\"unavailable\",\"down\":[\"startup\"]}\n"},
      {"ready", [&] { readiness->MarkStarted(); }, "/readyz", 200, "application/json",
       "{\"status\":\"ready\"}\n"},
      {"database down", [&] { db.up = false; }, "/readyz", 503, "application/json",
       "{\"status\":\"unavailable\",\"down\":[\"database\"]}\n"},
      {"alive while a dependency is down", [] {}, "/healthz", 200, "text/plain; charset=utf-8",
       "ok\n"},
      {"shutting down", [&] { readiness->Stop(); }, "/readyz", 503, "application/json",
       "{\"status\":\"unavailable\",\"down\":[\"shutdown\"]}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    // A HEAD reply is checked for status and media type only. The body is compared for GET alone.
    for (const char* method : {"GET", "HEAD"}) {
      qeltest::Reply reply = qeltest::Fetch(port, method, c.target);
      EXPECT_EQ(reply.status, c.status) << method;
      EXPECT_THAT(reply.head, HasSubstr("Content-Type: " + c.type + "\r\n")) << method;
      if (std::string(method) == "GET") {
        EXPECT_EQ(reply.body, c.body);
      }
    }
  }
  // Shutdown makes Serve return, which lets the join finish.
  server.Shutdown();
  serving.join();
}

}  // namespace

namespace {

// The journal is down while it could not be opened, or while no file can be made in its
// directory (here: the directory was taken away), and up otherwise.
TEST(Readiness, ReportsTheJournalWhenItsDirectoryCannotBeWritten) {
  char tmpl[] = "/tmp/health-journal-XXXXXX";
  // mkdtemp replaces the XXXXXX suffix and creates the directory.
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  struct Case {
    const char* name;
    std::string dir;
    // A non-null error stands for a journal that failed to open.
    apperr::Error unavailable;
    bool ready;
  } cases[] = {
      {"writable", dir, nullptr, true},
      {"not opened", dir, apperr::Plain("journal directory is in use by another process"), false},
      {"directory gone", dir + "/gone", nullptr, false},
  };
  // The "directory gone" case uses a subdirectory that was never created, so no file can be made
  // there.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service::Readiness r;
    service::AddJournalCheck(r, c.dir, c.unavailable);
    r.MarkStarted();
    service::Readiness::Report report = r.Probe();
    EXPECT_EQ(report.ready, c.ready);
    if (!c.ready) EXPECT_THAT(report.down, ::testing::ElementsAre("journal"));
  }
  // Only the empty top directory exists to be removed.
  rmdir(tmpl);
}

}  // namespace
