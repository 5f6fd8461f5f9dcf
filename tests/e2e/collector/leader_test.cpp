// Two collector instances against the same database, ZooKeeper and broker, with one fake agent:
// only the instance that leads starts scheduled scans, a schedule set through the other instance
// reaches it, and when the leader is killed the other takes over and starts the next scan, once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "qeltest/fake_http.h"
#include "stack.h"
#include "timing.h"
#include "zkstore/election.h"

namespace {

using namespace e2e;
using Request = qeltest::FakeHttpServer::Request;
using Response = qeltest::FakeHttpServer::Response;
using Clock = std::chrono::steady_clock;

qeltest::Reply Post(int port, const std::string& token, const std::string& path,
                    const std::string& body) {
  return qeltest::Fetch(port, "POST", path + "?access_token=" + token, body);
}

// A REST port other than the one other tests use, free now.
int OtherPort() {
  for (;;) {
    int p = FreePort();
    if (p != RestPort()) return p;
  }
}

class LeaderE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    agent_ = std::make_unique<qeltest::FakeHttpServer>([](const Request&) { return Response{}; });
    stack_.SetLogLevel("error");
    stack_.env()["QEL_NOHTTPS"] = "true";
    ASSERT_EQ(stack_.Config()->zkDeleteScanConfig("127.0.0.1"), nullptr);
    db_ = std::make_unique<Database>();
    zk_ = stack_.Config();
  }

  // The REST port of the instance whose candidate node is first (the leader), 0 when there is
  // none; `candidates` receives the number of candidates.
  int LeaderPort(size_t* candidates = nullptr) {
    auto conn = zk_->Session();
    if (!conn) return 0;
    const std::string dir(zkstore::kLeaderElectionPath);
    auto names = (*conn)->Children(dir);
    if (!names || names->empty()) return 0;
    if (candidates != nullptr) *candidates = names->size();
    auto seq = [](const std::string& n) { return n.substr(n.size() - 10); };
    auto first = std::min_element(names->begin(), names->end(),
                                  [&](auto& a, auto& b) { return seq(a) < seq(b); });
    auto data = (*conn)->Get(dir + "/" + *first);
    if (!data) return 0;
    // "host:port:pid"
    const std::string& id = data->Data;
    const size_t last = id.rfind(':');
    const size_t before = id.rfind(':', last - 1);
    if (last == std::string::npos || before == std::string::npos) return 0;
    return std::stoi(id.substr(before + 1, last - before - 1));
  }

  // Sets the default to a daily incremental scan `ahead` seconds from now, through `port`.
  void SetDefault(int port, int ahead) {
    const qeltest::Reply set =
        Post(port, RoleToken(stack_.QELKey(), "rootadmin"), "/api/v1/collector/setdefscncfg",
             R"({"version":3,"fdn":"","is_incremental":"yes","schedule":{"type":"daily",)"
             R"("startdate":"","starttime":")" +
                 std::to_string(LocalSecondsFromNow(ahead)) + R"(","duration":""}})");
    EXPECT_EQ(set.status, 200) << set.body;
  }

  std::string Register(int port) {
    const qeltest::Reply reg =
        Post(port, RoleToken(stack_.QELKey(), "server"), "/api/v2/collector/scnregsiter",
             R"({"servername":")" + name_ + R"(","port":")" + std::to_string(agent_->Port()) +
                 R"(","host_uri":"127.0.0.1","fqdn":"fdn-)" + name_ +
                 R"(","iscluster":false,"isserver":true})");
    EXPECT_EQ(reg.status, 200) << reg.body;
    return db_->Text("SELECT CAST(resid AS CHAR) FROM scanner_agents WHERE name=?",
                     datastore::MakeArgs(name_));
  }

  size_t Starts() const {
    size_t n = 0;
    for (auto& r : agent_->Requests()) n += r.target == "/api/v1/startscanrun" ? 1 : 0;
    return n;
  }

  int64_t Runs(const std::string& resid) {
    return db_->Count("SELECT COUNT(*) FROM runhistory WHERE resid=?", datastore::MakeArgs(resid));
  }

  std::string Logs() const {
    std::string all;
    for (const auto& c : collectors_)
      all += "---- :" + std::to_string(c->RestPort()) + "\n" + Dump(c->Lines());
    return all;
  }

  // Starts two instances, the first leading; both candidates are in place on return.
  std::pair<Collector*, Collector*> StartTwo() {
    Collector& a = StartCollector();
    // The first instance leads once its node is alone (a node of an instance killed by an
    // earlier test lasts until that session times out).
    EXPECT_TRUE(WaitFor(
        [&] {
          size_t n = 0;
          return LeaderPort(&n) == a.RestPort() && n == 1;
        },
        std::chrono::seconds(30)));
    Collector& b = StartCollector();
    EXPECT_TRUE(WaitFor(
        [&] {
          size_t n = 0;
          LeaderPort(&n);
          return n == 2;
        },
        std::chrono::seconds(10)));
    EXPECT_EQ(LeaderPort(), a.RestPort());
    return {&a, &b};
  }

  // Runs the test servers' script on this run's servers ("stop-zookeeper", ...).
  static int Servers(const std::string& action) {
    const std::string cmd = qeltest::Env("QEL_TEST_SERVERS_SCRIPT") + " " + action + " " +
                            qeltest::Env("QEL_TEST_RUN_DIR") + " >/dev/null 2>&1";
    return std::system(cmd.c_str());
  }

  Collector& StartCollector() {
    collectors_.push_back(std::make_unique<Collector>(stack_, OtherPort()));
    Collector& c = *collectors_.back();
    EXPECT_TRUE(c.WaitServing()) << Logs();
    return c;
  }

  const std::string name_ = "e2e-leader-" + std::to_string(getpid());
  Stack stack_;
  std::unique_ptr<qeltest::FakeHttpServer> agent_;
  std::unique_ptr<Database> db_;
  std::unique_ptr<zkstore::Store> zk_;
  std::vector<std::unique_ptr<Collector>> collectors_;
};

TEST_F(LeaderE2E, OneScanPerOccurrenceThroughAHandOver) {
  auto [pa, pb] = StartTwo();
  ASSERT_FALSE(HasFailure());
  Collector& a = *pa;
  Collector& b = *pb;

  // The schedule is set and the agent registers through the follower; the leader learns of
  // it from the version node and starts the scan, once.
  SetDefault(b.RestPort(), 10);
  const std::string resid = Register(b.RestPort());
  ASSERT_NE(resid, "<no row>");
  ASSERT_TRUE(WaitFor([&] { return Starts() >= 1; }, std::chrono::seconds(60))) << Logs();
  // Two more passes of each instance's scheduler go by.
  std::this_thread::sleep_for(std::chrono::seconds(11));
  EXPECT_EQ(Starts(), 1u) << Logs();
  EXPECT_EQ(Runs(resid), 1);

  // The agent reports the run's end (as its run report would), so the next occurrence is no
  // longer skipped as "running". The next occurrence is set through the follower, then the
  // leader is killed at once: the follower takes over, loads the agent table and starts it.
  db_->Exec("UPDATE runhistory SET status='completed' WHERE resid=?", datastore::MakeArgs(resid));
  SetDefault(b.RestPort(), 25);
  a.Signal(SIGKILL);
  const auto killed = Clock::now();
  ASSERT_TRUE(WaitFor([&] { return LeaderPort() == b.RestPort(); }, std::chrono::seconds(30)))
      << Logs();
  const auto hand_over =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - killed);
  std::printf("hand-over after kill -9 of the leader: %lld ms\n",
              static_cast<long long>(hand_over.count()));
  // Within the session time-out (4 s, twice the server's tick) plus a margin.
  EXPECT_LT(hand_over, std::chrono::seconds(15));

  ASSERT_TRUE(WaitFor([&] { return Starts() >= 2; }, std::chrono::seconds(60))) << Logs();
  std::this_thread::sleep_for(std::chrono::seconds(11));
  EXPECT_EQ(Starts(), 2u) << Logs();
  EXPECT_EQ(Runs(resid), 2);

  b.Signal(SIGTERM);
  EXPECT_EQ(b.Wait(), 0) << Logs();
}

// ZooKeeper goes away while a scan is due: no instance starts it while the sessions are
// suspect; once ZooKeeper is back the sessions go on, and the leader starts it, once.
TEST_F(LeaderE2E, ScanDueWhileZooKeeperIsDownStartsOnceWhenItIsBack) {
  auto [pa, pb] = StartTwo();
  ASSERT_FALSE(HasFailure());
  Collector& b = *pb;
  SetDefault(b.RestPort(), 12);
  const std::string resid = Register(b.RestPort());
  ASSERT_NE(resid, "<no row>");
  // The leader has the entry once it reloaded; give the watch a moment.
  std::this_thread::sleep_for(std::chrono::seconds(2));

  ASSERT_EQ(Servers("stop-zookeeper"), 0);
  const auto stopped = Clock::now();
  // The start time and a pass after it go by.
  std::this_thread::sleep_for(std::chrono::seconds(18));
  EXPECT_EQ(Starts(), 0u) << Logs();
  ASSERT_EQ(Servers("start-zookeeper"), 0);
  std::printf(
      "ZooKeeper down for %lld ms\n",
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stopped).count()));
  ASSERT_TRUE(WaitFor([&] { return Starts() >= 1; }, std::chrono::seconds(60))) << Logs();
  std::this_thread::sleep_for(std::chrono::seconds(11));
  EXPECT_EQ(Starts(), 1u) << Logs();
  EXPECT_EQ(Runs(resid), 1);
  size_t candidates = 0;
  EXPECT_NE(LeaderPort(&candidates), 0);
  EXPECT_EQ(candidates, 2u);
}

// A leader cut off from everything (its process stopped, as a partition or a long pause does):
// its session expires, the other instance takes over and starts the scan that falls due; when
// the old leader runs again it starts nothing, finds its session gone and campaigns anew.
TEST_F(LeaderE2E, StoppedLeaderStartsNothingOnceItsSuccessorLeads) {
  auto [pa, pb] = StartTwo();
  ASSERT_FALSE(HasFailure());
  Collector& a = *pa;
  Collector& b = *pb;
  SetDefault(b.RestPort(), 15);
  const std::string resid = Register(b.RestPort());
  ASSERT_NE(resid, "<no row>");
  // The leader has the entry once it reloaded; give the watch a moment.
  std::this_thread::sleep_for(std::chrono::seconds(2));

  a.Signal(SIGSTOP);
  ASSERT_TRUE(WaitFor([&] { return LeaderPort() == b.RestPort(); }, std::chrono::seconds(30)))
      << Logs();
  ASSERT_TRUE(WaitFor([&] { return Starts() >= 1; }, std::chrono::seconds(60))) << Logs();
  // The run has ended (as the agent's report says), so a stale start of the old leader would not
  // be skipped as "running": only the fence holds it back.
  db_->Exec("UPDATE runhistory SET status='completed' WHERE resid=?", datastore::MakeArgs(resid));
  a.Signal(SIGCONT);
  // A's loops had a pass due long ago: whatever they try now must be held back.
  std::this_thread::sleep_for(std::chrono::seconds(12));
  EXPECT_EQ(Starts(), 1u) << Logs();
  EXPECT_EQ(Runs(resid), 1);
  EXPECT_TRUE(WaitFor(
      [&] {
        size_t n = 0;
        return LeaderPort(&n) == b.RestPort() && n == 2;
      },
      std::chrono::seconds(30)));
}

}  // namespace
