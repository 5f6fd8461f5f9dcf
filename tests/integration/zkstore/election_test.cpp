// The leader election against the real ZooKeeper server (TLS, digest ACL): candidates with their
// own stores and sessions, as separate collector instances have. Every test starts from an empty
// tree.
#include "zkstore/election.h"

#include <gtest/gtest.h>
#include <zookeeper.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "qeltest/env.h"
#include "qeltest/zk_tree.h"
#include "zkstore/session.h"
#include "zkstore/zkstore.h"

namespace zkstore {
namespace {

using namespace std::chrono_literals;

bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

// A plain-port client that takes a session over and closes it, as the server does when the
// session times out: the owner's session expires.
void ExpireSession(const std::string& plain_uri, ZkSession& session) {
  clientid_t cid{};
  cid.client_id = session.SessionID();
  const std::string pw = session.SessionPassword();
  std::memcpy(cid.passwd, pw.data(), sizeof cid.passwd);
  zhandle_t* zh = zookeeper_init(
      plain_uri.c_str(), [](zhandle_t*, int, int, const char*, void*) {}, 10000, &cid, nullptr, 0);
  ASSERT_NE(zh, nullptr);
  EXPECT_TRUE(WaitFor([&] { return zoo_state(zh) == ZOO_CONNECTED_STATE; }, 15s));
  zookeeper_close(zh);
}

// One candidate: its own store (so its own session), its election, and what its callbacks saw.
struct Candidate {
  std::string name;
  std::shared_ptr<Store> store;
  std::unique_ptr<LeaderElection> election;
  std::atomic<int> elected{0};
  std::atomic<int> lost{0};
  std::atomic<int> changes{0};
  // Run inside OnWatchedChange, when set before the candidate starts.
  std::function<void()> during_change;

  std::shared_ptr<ZkSession> Session() {
    auto c = store->Session();
    EXPECT_TRUE(c.ok()) << apperr::Text(c.error());
    return c ? std::dynamic_pointer_cast<ZkSession>(*c) : nullptr;
  }
};

class ElectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zk_uri_ = qeltest::Env("QEL_TEST_ZK_URI");
    plain_uri_ = qeltest::Env("QEL_TEST_ZK_PLAIN_URI");
    ASSERT_FALSE(zk_uri_.empty());
    settings_ = StoreSettings{zk_uri_, qeltest::Env("QEL_TEST_ZK_DIGEST_USER"),
                              qeltest::Env("QEL_TEST_ZK_DIGEST_PASSWORD"),
                              qeltest::Env("QEL_TEST_ETC_DIR")};
    admin_ = std::make_shared<Store>(SessionFactory(settings_));
    auto conn = admin_->Session();
    ASSERT_TRUE(conn.ok()) << apperr::Text(conn.error());
    qeltest::DeleteTree(**conn, "/palmeroy");
  }

  void TearDown() override {
    // Elections first: their callbacks refer to the candidates.
    for (auto& c : candidates_) c->election->Stop();
  }

  // A started candidate. Its OnElected records any other candidate that still reports
  // leadership at that moment.
  Candidate& Add(const std::string& name, std::function<void()> during_change = {}) {
    auto c = std::make_unique<Candidate>();
    c->name = name;
    c->during_change = std::move(during_change);
    c->store = std::make_shared<Store>(SessionFactory(settings_));
    Candidate* self = c.get();
    ElectionOptions o;
    o.ID = name;
    o.WatchPath = std::string(kScheduleVersionPath);
    o.OnElected = [this, self] {
      std::lock_guard lock(mu_);
      for (auto& other : candidates_) {
        if (other.get() != self && other->election->IsLeader()) {
          overlaps_.push_back(self->name + " elected while " + other->name + " leads");
        }
      }
      self->elected++;
    };
    o.OnLost = [self] { self->lost++; };
    o.OnWatchedChange = [self] {
      if (self->during_change) self->during_change();
      self->changes++;
    };
    c->election = std::make_unique<LeaderElection>([s = c->store] { return s->Session(); }, o);
    {
      std::lock_guard lock(mu_);
      candidates_.push_back(std::move(c));
    }
    self->election->Start();
    return *self;
  }

  // The candidates that report leadership now.
  std::vector<std::string> Leaders() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (auto& c : candidates_) {
      if (c->election->IsLeader()) out.push_back(c->name);
    }
    return out;
  }

  std::vector<std::string> Overlaps() {
    std::lock_guard lock(mu_);
    return overlaps_;
  }

  std::string zk_uri_, plain_uri_;
  StoreSettings settings_;
  std::shared_ptr<Store> admin_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Candidate>> candidates_;
  std::vector<std::string> overlaps_;
};

TEST_F(ElectionTest, FirstCandidateLeadsWithOneNodeUnderTheDigestACL) {
  Candidate& a = Add("a");
  ASSERT_TRUE(WaitFor([&] { return a.election->IsLeader(); }));
  EXPECT_EQ(a.elected.load(), 1);
  EXPECT_EQ(a.lost.load(), 0);

  auto conn = admin_->Session();
  ASSERT_TRUE(conn.ok());
  auto names = (*conn)->Children(std::string(kLeaderElectionPath));
  ASSERT_TRUE(names.ok()) << apperr::Text(names.error());
  ASSERT_EQ(names->size(), 1u);
  const std::string node = std::string(kLeaderElectionPath) + "/" + names->front();
  EXPECT_EQ(a.election->NodePath(), node);
  // The leader watches its own node.
  EXPECT_EQ(a.election->Watching(), node);
  auto data = (*conn)->Get(node);
  ASSERT_TRUE(data.ok());
  EXPECT_EQ(data->Data, "a");
  EXPECT_NE(data->Status.EphemeralOwner, 0);

  // Nodes of the election carry the service's ACL: a client without the credential can read
  // none of them.
  zhandle_t* raw = zookeeper_init(
      plain_uri_.c_str(), [](zhandle_t*, int, int, const char*, void*) {}, 10000, nullptr, nullptr,
      0);
  ASSERT_NE(raw, nullptr);
  ASSERT_TRUE(WaitFor([&] { return zoo_state(raw) == ZOO_CONNECTED_STATE; }, 15s));
  for (const std::string& p :
       {std::string(kLeaderElectionPath), node, std::string(kScheduleVersionPath)}) {
    char buf[64];
    int len = sizeof buf;
    EXPECT_EQ(zoo_get(raw, p.c_str(), 0, buf, &len, nullptr), ZNOAUTH) << p;
  }
  zookeeper_close(raw);

  // Stop resigns: the node is gone at once.
  a.election->Stop();
  EXPECT_FALSE(a.election->IsLeader());
  EXPECT_EQ(a.lost.load(), 1);
  auto after = (*conn)->Children(std::string(kLeaderElectionPath));
  ASSERT_TRUE(after.ok());
  EXPECT_TRUE(after->empty());
}

// Three candidates: each waiting one watches its predecessor only; when a middle one leaves,
// the next watches the one before it and the leader is undisturbed.
TEST_F(ElectionTest, EachWaitingCandidateWatchesOnlyItsPredecessor) {
  Candidate& a = Add("a");
  ASSERT_TRUE(WaitFor([&] { return a.election->IsLeader(); }));
  Candidate& b = Add("b");
  ASSERT_TRUE(WaitFor([&] { return !b.election->Watching().empty(); }));
  Candidate& c = Add("c");
  ASSERT_TRUE(WaitFor([&] { return !c.election->Watching().empty(); }));

  EXPECT_EQ(b.election->Watching(), a.election->NodePath());
  EXPECT_EQ(c.election->Watching(), b.election->NodePath());
  EXPECT_EQ(Leaders(), std::vector<std::string>{"a"});

  b.election->Stop();
  ASSERT_TRUE(WaitFor([&] { return c.election->Watching() == a.election->NodePath(); }));
  EXPECT_EQ(Leaders(), std::vector<std::string>{"a"});
  EXPECT_EQ(a.elected.load(), 1);
  EXPECT_EQ(a.lost.load(), 0);
  EXPECT_EQ(b.elected.load(), 0);
  EXPECT_EQ(c.elected.load(), 0);

  a.election->Stop();
  ASSERT_TRUE(WaitFor([&] { return c.election->IsLeader(); }));
  EXPECT_EQ(c.election->Watching(), c.election->NodePath());
  EXPECT_EQ(c.elected.load(), 1);
  EXPECT_TRUE(Overlaps().empty()) << Overlaps().front();
}

// The leader's session ends in each way a session ends; the next candidate leads, the old leader
// stops leading at once and campaigns again on a new session, behind the new leader.
TEST_F(ElectionTest, NextCandidateLeadsWhenTheLeadersSessionEnds) {
  struct Case {
    const char* name;
    std::function<void(const std::string& plain_uri, ZkSession&)> end;
  };
  const std::vector<Case> cases = {
      {"closed", [](const std::string&, ZkSession& s) { s.Close(); }},
      {"expired", [](const std::string& uri, ZkSession& s) { ExpireSession(uri, s); }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    SetUp();
    Candidate& a = Add(std::string("a-") + tc.name);
    ASSERT_TRUE(WaitFor([&] { return a.election->IsLeader(); }));
    Candidate& b = Add(std::string("b-") + tc.name);
    ASSERT_TRUE(WaitFor([&] { return b.election->Watching() == a.election->NodePath(); }));
    const std::string old_node = a.election->NodePath();
    auto session = a.Session();
    ASSERT_NE(session, nullptr);

    tc.end(plain_uri_, *session);
    // Taking a session over races with its owner's client coming back to it, which can leave the
    // session alive: end it again until it is gone.
    for (int i = 0; i < 5 && !WaitFor([&] { return b.election->IsLeader(); }, 6s); ++i) {
      tc.end(plain_uri_, *session);
    }
    ASSERT_TRUE(b.election->IsLeader());
    EXPECT_FALSE(a.election->IsLeader());
    // Each time a led ended with a loss (a session taken over may come back to a for a moment
    // before it is closed, so a may lead again in between).
    EXPECT_TRUE(WaitFor([&] { return a.lost.load() == a.elected.load(); }));
    // Back as a candidate on a new session, waiting behind b.
    ASSERT_TRUE(WaitFor([&] { return a.election->Watching() == b.election->NodePath(); }));
    EXPECT_NE(a.election->NodePath(), old_node);
    EXPECT_EQ(Leaders(), std::vector<std::string>{b.name});
    EXPECT_GE(a.elected.load(), 1);
    EXPECT_EQ(b.lost.load(), 0);
    EXPECT_TRUE(Overlaps().empty()) << Overlaps().front();

    a.election->Stop();
    b.election->Stop();
  }
}

// A dropped link is a suspect session: IsLeader is false at once and stays false until the
// leader, reconnected within its session, has confirmed it is still first; the leadership goes
// on (same node, no second OnElected, no OnLost) and the other candidate never leads.
TEST_F(ElectionTest, DroppedLinkSuspendsTheLeaderUntilItReconnects) {
  Candidate& a = Add("a");
  ASSERT_TRUE(WaitFor([&] { return a.election->IsLeader(); }));
  Candidate& b = Add("b");
  ASSERT_TRUE(WaitFor([&] { return b.election->Watching() == a.election->NodePath(); }));
  const std::string node = a.election->NodePath();
  auto session = a.Session();
  ASSERT_NE(session, nullptr);
  const int dials = session->DialCount();

  std::atomic<bool> sampling{true};
  std::atomic<bool> suspended{false};
  std::thread sampler([&] {
    while (sampling.load()) {
      if (!a.election->IsLeader()) suspended = true;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  session->DropLinks();
  ASSERT_TRUE(WaitFor([&] { return session->DialCount() > dials; }));
  ASSERT_TRUE(WaitFor([&] { return suspended.load() && a.election->IsLeader(); }));
  sampling = false;
  sampler.join();
  EXPECT_EQ(a.election->NodePath(), node);
  EXPECT_EQ(a.elected.load(), 1);
  EXPECT_EQ(a.lost.load(), 0);
  EXPECT_EQ(b.elected.load(), 0);
  EXPECT_FALSE(b.election->IsLeader());
}

// Many hand-overs in a row among three candidates: whenever one starts leading, no other
// reports leadership, and each of them leads in turn.
TEST_F(ElectionTest, AtMostOneLeaderThroughRepeatedHandOvers) {
  Add("a");
  Add("b");
  Add("c");
  std::set<std::string> seen;
  for (int round = 0; round < 6; ++round) {
    std::vector<std::string> leaders;
    ASSERT_TRUE(WaitFor([&] {
      leaders = Leaders();
      return leaders.size() == 1;
    })) << "round "
        << round;
    seen.insert(leaders.front());
    Candidate* leader = nullptr;
    {
      std::lock_guard lock(mu_);
      for (auto& c : candidates_) {
        if (c->name == leaders.front()) leader = c.get();
      }
    }
    ASSERT_NE(leader, nullptr);
    auto session = leader->Session();
    ASSERT_NE(session, nullptr);
    session->Close();
  }
  EXPECT_TRUE(Overlaps().empty()) << Overlaps().front();
  EXPECT_EQ(seen.size(), 3u);
}

// Bumps of the version node by any session reach the leader, and only the leader.
TEST_F(ElectionTest, LeaderIsToldOfBumpsOfTheVersionNode) {
  Candidate& a = Add("a");
  ASSERT_TRUE(WaitFor([&] { return a.election->IsLeader(); }));
  Candidate& b = Add("b");
  ASSERT_TRUE(WaitFor([&] { return b.election->Watching() == a.election->NodePath(); }));

  auto follower = b.store->Session();
  ASSERT_TRUE(follower.ok());
  for (int i = 1; i <= 3; ++i) {
    ASSERT_EQ(BumpNode(**follower, std::string(kScheduleVersionPath)), nullptr);
    ASSERT_TRUE(WaitFor([&] { return a.changes.load() == i; })) << i;
  }
  EXPECT_EQ(b.changes.load(), 0);

  // After a hand-over the new leader is told, the old one no more.
  a.election->Stop();
  ASSERT_TRUE(WaitFor([&] { return b.election->IsLeader(); }));
  auto other = a.store->Session();
  ASSERT_TRUE(other.ok());
  ASSERT_EQ(BumpNode(**other, std::string(kScheduleVersionPath)), nullptr);
  ASSERT_TRUE(WaitFor([&] { return b.changes.load() == 1; }));
  EXPECT_EQ(a.changes.load(), 3);
}

// The election's thread held up past the freshness bound (as a stopped or starved process is):
// IsLeader turns false although the link is up, and true again only after the thread has
// confirmed the leadership with the server.
TEST_F(ElectionTest, LeadershipGoesStaleWhileTheElectionThreadIsHeldUp) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  Candidate& a = Add("a", [&] {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 20s, [&] { return release; });
  });
  ASSERT_TRUE(WaitFor([&] { return a.election->IsLeader(); }));
  auto conn = admin_->Session();
  ASSERT_TRUE(conn.ok());
  ASSERT_EQ(BumpNode(**conn, std::string(kScheduleVersionPath)), nullptr);
  // Held inside the callback: the last look runs out.
  ASSERT_TRUE(WaitFor([&] { return !a.election->IsLeader(); }, 5s));
  EXPECT_TRUE(a.Session()->Connected());
  EXPECT_EQ(a.changes.load(), 0);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(WaitFor([&] { return a.election->IsLeader(); }));
  EXPECT_EQ(a.changes.load(), 1);
  EXPECT_EQ(a.elected.load(), 1);
  EXPECT_EQ(a.lost.load(), 0);
}

TEST_F(ElectionTest, BumpNodeCreatesAMissingNodeAndItsParents) {
  auto conn = admin_->Session();
  ASSERT_TRUE(conn.ok());
  const std::string path = std::string(kScheduleVersionPath);
  ASSERT_EQ(BumpNode(**conn, path), nullptr);
  auto first = (*conn)->Exists(path);
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(first->has_value());
  ASSERT_EQ(BumpNode(**conn, path), nullptr);
  auto second = (*conn)->Exists(path);
  ASSERT_TRUE(second.ok());
  ASSERT_TRUE(second->has_value());
  EXPECT_EQ((*second)->Version, (*first)->Version + 1);
}

}  // namespace
}  // namespace zkstore
