#include "datastore/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace datastore;

// Connections that count how many exist and answer every statement.
class CountingConnector : public Connector {
 public:
  std::atomic<int> opened{0}, alive{0}, max_alive{0};
  DatastoreType Dialect() const override { return DatastoreMySQL; }
  apperr::Result<std::unique_ptr<DriverConn>> Open() override {
    struct C : DriverConn {
      CountingConnector* owner;
      explicit C(CountingConnector* o) : owner(o) {
        int now = ++owner->alive;
        int seen = owner->max_alive.load();
        while (now > seen && !owner->max_alive.compare_exchange_weak(seen, now)) {
        }
      }
      ~C() override { --owner->alive; }
      DatastoreType Dialect() const override { return DatastoreMySQL; }
      bool Healthy() const override { return true; }
      apperr::Result<ExecResult> Exec(std::string_view, const Args&) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return ExecResult{1, 0};
      }
      apperr::Result<std::unique_ptr<Rows>> Query(std::string_view, const Args&) override {
        return apperr::Plain("no rows here");
      }
      apperr::Error Ping() override { return nullptr; }
    };
    ++opened;
    return std::unique_ptr<DriverConn>(std::make_unique<C>(this));
  }
};

TEST(Pool, BoundsOpenAndIdleConnections) {
  auto connector = std::make_shared<CountingConnector>();
  auto pool = Pool::Open(connector, PoolSettings{5, 2, std::chrono::seconds(300)});
  std::vector<std::thread> threads;
  for (int t = 0; t < 40; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) ASSERT_TRUE(pool->Exec("UPDATE t SET x=1").ok());
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(connector->max_alive.load(), 5);
  auto stats = pool->GetStats();
  EXPECT_EQ(stats.InUse, 0);
  EXPECT_EQ(stats.Idle, 2);
  EXPECT_EQ(connector->alive.load(), 2);  // beyond MaxIdle, returned connections are closed
  EXPECT_GT(stats.WaitCount, 0);
  pool->Close();
  EXPECT_EQ(connector->alive.load(), 0);
  EXPECT_FALSE(pool->Exec("SELECT 1").ok());
}

TEST(Pool, OldConnectionsAreNotReused) {
  auto connector = std::make_shared<CountingConnector>();
  auto pool = Pool::Open(connector, PoolSettings{5, 2, std::chrono::seconds(0)});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool->Exec("x").ok());
  EXPECT_EQ(connector->opened.load(), 3);
  auto fresh = Pool::Open(connector, PoolSettings{});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(fresh->Exec("x").ok());
  EXPECT_EQ(connector->opened.load(), 4);  // one connection, reused
}

// Connections whose link the test cuts: a cut connection answers ErrBadConn (nothing sent) or
// a lost-while-waiting error (may have run), as the test chooses, and fails its ping.
class CuttableConnector : public Connector {
 public:
  struct State {
    bool cut = false;
    bool sent = false;  // when cut: whether the statement left before the link broke
    int statements = 0;
    int pings = 0;
    std::vector<std::string> texts;  // the statements that reached the server, in order
  };
  std::vector<std::shared_ptr<State>> conns;
  bool refuse = false;  // Open fails, as when the server is still down
  DatastoreType Dialect() const override { return DatastoreMySQL; }
  apperr::Result<std::unique_ptr<DriverConn>> Open() override {
    if (refuse) return apperr::Plain("Error 2002 (HY000): Can't connect to server");
    struct C : DriverConn {
      std::shared_ptr<State> s;
      bool healthy = true;
      DatastoreType Dialect() const override { return DatastoreMySQL; }
      bool Healthy() const override { return healthy; }
      apperr::Result<ExecResult> Exec(std::string_view query, const Args&) override {
        if (s->cut) {
          healthy = false;
          if (!s->sent) return ErrBadConn;
          ++s->statements;
          s->texts.emplace_back(query);
          return apperr::Plain("Error 2013 (HY000): Lost connection to server during query");
        }
        ++s->statements;
        s->texts.emplace_back(query);
        return ExecResult{1, 0};
      }
      apperr::Result<std::unique_ptr<Rows>> Query(std::string_view, const Args&) override {
        return apperr::Plain("no rows here");
      }
      apperr::Error Ping() override {
        ++s->pings;
        return s->cut ? apperr::Plain("ping failed") : nullptr;
      }
    };
    auto c = std::make_unique<C>();
    c->s = conns.emplace_back(std::make_shared<State>());
    return std::unique_ptr<DriverConn>(std::move(c));
  }
};

// Holds `n` connections at once, then gives them back.
void Warm(Pool& pool, int n) {
  std::vector<PooledConn> held;
  for (int i = 0; i < n; ++i) held.push_back(pool.Acquire().value());
}

TEST(Pool, BadConnectionsAreReplacedBeforeTheStatementRuns) {
  auto connector = std::make_shared<CuttableConnector>();
  auto pool =
      Pool::Open(connector, PoolSettings{8, 4, std::chrono::seconds(300), std::chrono::hours(1)});
  Warm(*pool, 3);
  for (auto& s : connector->conns) s->cut = true;
  auto r = pool->Exec("UPDATE t SET x=1", {});
  ASSERT_TRUE(r.ok()) << apperr::Text(r.error());
  // Two idle connections tried, then a new one: the statement ran once, there.
  ASSERT_EQ(connector->conns.size(), 4u);
  EXPECT_EQ(connector->conns[3]->statements, 1);
  EXPECT_EQ(pool->GetStats().Discarded, 2);
  EXPECT_EQ(pool->GetStats().Open, 2);  // the new one and the dead one not reached yet
}

TEST(Pool, AStatementThatMayHaveRunIsNotRetried) {
  auto connector = std::make_shared<CuttableConnector>();
  auto pool =
      Pool::Open(connector, PoolSettings{8, 4, std::chrono::seconds(300), std::chrono::hours(1)});
  Warm(*pool, 1);
  connector->conns[0]->cut = true;
  connector->conns[0]->sent = true;
  auto r = pool->Exec("UPDATE t SET x=1", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(apperr::Text(r.error()), "Error 2013 (HY000): Lost connection to server during query");
  EXPECT_EQ(connector->conns.size(), 1u);  // no other connection was asked to run it
  EXPECT_EQ(pool->GetStats().Open, 0);     // the broken connection is not kept
}

// A held connection that died while the server is still down: the statement fails with the
// failure to connect, and the next statement on the same held connection gets a new one.
TEST(Pool, AHeldConnectionRecoversOnceTheServerIsBack) {
  auto connector = std::make_shared<CuttableConnector>();
  auto pool = Pool::Open(connector, PoolSettings{4, 4, std::chrono::seconds(300)});
  auto held = pool->Acquire();
  ASSERT_TRUE(held.ok());
  connector->conns[0]->cut = true;
  connector->refuse = true;
  auto down = held->Exec("x", {});
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(apperr::Text(down.error()), "Error 2002 (HY000): Can't connect to server");
  connector->refuse = false;
  auto back = held->Exec("x", {});
  ASSERT_TRUE(back.ok()) << apperr::Text(back.error());
  ASSERT_EQ(connector->conns.size(), 2u);
  EXPECT_EQ(connector->conns[1]->statements, 1);
  EXPECT_EQ(held->Dialect(), DatastoreMySQL);
}

TEST(Pool, ConnectionsIdleLongArePingedBeforeReuse) {
  auto connector = std::make_shared<CuttableConnector>();
  auto pool = Pool::Open(
      connector, PoolSettings{8, 4, std::chrono::seconds(300), std::chrono::milliseconds(0)});
  Warm(*pool, 2);
  ASSERT_TRUE(pool->Exec("x", {}).ok());
  EXPECT_EQ(connector->conns[1]->pings, 1);  // the most recently returned one, pinged
  connector->conns[0]->cut = true;
  connector->conns[1]->cut = true;
  ASSERT_TRUE(pool->Exec("x", {}).ok());
  EXPECT_EQ(connector->conns.size(), 3u);
  EXPECT_EQ(connector->conns[2]->statements, 1);
  EXPECT_EQ(connector->conns[0]->statements + connector->conns[1]->statements, 1);
  EXPECT_EQ(pool->GetStats().Discarded, 2);

  // Without the idle delay passed, no ping.
  auto quiet =
      Pool::Open(connector, PoolSettings{8, 4, std::chrono::seconds(300), std::chrono::hours(1)});
  ASSERT_TRUE(quiet->Exec("x", {}).ok());
  ASSERT_TRUE(quiet->Exec("x", {}).ok());
  EXPECT_EQ(connector->conns.back()->pings, 0);
}

// Before a transaction starts nothing depends on the connection, so its first statement may move
// to another one; once it started, no statement moves: a dead link fails the statement (a
// connection failure) and the rollback, and the connection is closed, not pooled.
TEST(Pool, ATransactionNeverMovesToAnotherConnection) {
  auto connector = std::make_shared<CuttableConnector>();
  auto pool =
      Pool::Open(connector, PoolSettings{8, 4, std::chrono::seconds(300), std::chrono::hours(1)});
  Warm(*pool, 1);
  auto held = pool->Acquire();
  ASSERT_TRUE(held.ok());
  connector->conns[0]->cut = true;  // died while idle

  ASSERT_EQ(held->Begin(), nullptr);
  ASSERT_EQ(connector->conns.size(), 2u);  // the start moved to a new connection
  ASSERT_TRUE(held->Exec("INSERT 1", {}).ok());
  EXPECT_TRUE(held->InTransaction());

  connector->conns[1]->cut = true;
  auto lost = held->Exec("INSERT 2", {});
  ASSERT_FALSE(lost.ok());
  EXPECT_EQ(lost.error(), ErrBadConn);
  EXPECT_TRUE(IsConnectionFailure(lost.error()));
  EXPECT_EQ(connector->conns.size(), 2u);  // no other connection was asked to run it
  EXPECT_NE(held->Rollback(), nullptr);
  EXPECT_FALSE(held->InTransaction());
  EXPECT_EQ(connector->conns[1]->texts,
            (std::vector<std::string>{"START TRANSACTION", "INSERT 1"}));
  EXPECT_EQ(pool->GetStats().Open, 0);  // both dead connections closed

  // Outside the transaction the held connection renews itself again.
  ASSERT_TRUE(held->Exec("SELECT 1", {}).ok());
  EXPECT_EQ(connector->conns.size(), 3u);
}

// How a transaction ends decides whether its connection returns to the pool: a commit or rollback
// the server answered returns it; a held connection dropped with its transaction open is rolled
// back first; a commit that failed closes it (its transaction's state is unknown).
TEST(Pool, ATransactionsConnectionReturnsToThePoolOnlyClean) {
  struct Case {
    const char* name;
    bool cut_before_end;  // the link breaks after the transaction's work, the request was sent
    bool commit;          // Commit, else drop the PooledConn with the transaction open
    std::vector<std::string> texts;
    int idle;
  };
  for (const Case& c : {
           Case{"commit", false, true, {"START TRANSACTION", "W", "COMMIT"}, 1},
           Case{"dropped open", false, false, {"START TRANSACTION", "W", "ROLLBACK"}, 1},
           Case{"commit lost", true, true, {"START TRANSACTION", "W", "COMMIT"}, 0},
           Case{"dropped open, link lost", true, false, {"START TRANSACTION", "W", "ROLLBACK"}, 0},
       }) {
    SCOPED_TRACE(c.name);
    auto connector = std::make_shared<CuttableConnector>();
    auto pool = Pool::Open(connector, PoolSettings{8, 4, std::chrono::seconds(300)});
    {
      auto held = pool->Acquire();
      ASSERT_TRUE(held.ok());
      ASSERT_EQ(held->Begin(), nullptr);
      ASSERT_TRUE(held->Exec("W", {}).ok());
      if (c.cut_before_end) {
        connector->conns[0]->cut = true;
        connector->conns[0]->sent = true;
      }
      if (c.commit) {
        const apperr::Error err = held->Commit();
        EXPECT_EQ(err == nullptr, !c.cut_before_end) << apperr::Text(err);
        EXPECT_EQ(held->Rollback(), nullptr);  // nothing left to roll back
      }
    }
    ASSERT_EQ(connector->conns.size(), 1u);
    EXPECT_EQ(connector->conns[0]->texts, c.texts);
    EXPECT_EQ(pool->GetStats().Idle, c.idle);
    EXPECT_EQ(pool->GetStats().Open, c.idle);
  }
}

// The readiness ping waits for a connection only as long as it was given: a pool whose every
// connection is held answers ErrNoFreeConn instead of holding the prober, and a connection
// returned during the wait is taken and pinged.
TEST(Pool, PingWithinWaitsForAConnectionOnlyAsLongAsAllowed) {
  struct Case {
    std::string name;
    int held;            // of MaxOpen 2
    bool release_early;  // a held connection comes back during the wait
    bool cut;            // the server stopped answering
    bool ok;
  };
  for (const Case& c : {
           Case{"a connection free", 1, false, false, true},
           Case{"every connection held", 2, false, false, false},
           Case{"one returned during the wait", 2, true, false, true},
           Case{"server gone", 0, false, true, false},
       }) {
    SCOPED_TRACE(c.name);
    auto connector = std::make_shared<CuttableConnector>();
    auto pool = Pool::Open(
        connector, PoolSettings{2, 2, std::chrono::seconds(300), std::chrono::milliseconds(0)});
    Warm(*pool, 2);
    for (auto& conn : connector->conns) conn->cut = c.cut;
    if (c.cut) connector->refuse = true;
    std::vector<PooledConn> held;
    for (int i = 0; i < c.held; ++i) held.push_back(pool->Acquire().value());
    auto pings = [&] {
      int n = 0;
      for (auto& conn : connector->conns) n += conn->pings;
      return n;
    };
    const int pings_before = pings();
    std::thread releaser;
    if (c.release_early) {
      releaser = std::thread([&held] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        held.pop_back();
      });
    }
    const std::chrono::milliseconds wait =
        c.release_early ? std::chrono::seconds(30) : std::chrono::milliseconds(100);
    const apperr::Error err = pool->PingWithin(wait);
    if (releaser.joinable()) releaser.join();
    EXPECT_EQ(err == nullptr, c.ok) << apperr::Text(err);
    if (c.held == 2 && !c.release_early) {
      EXPECT_EQ(err, ErrNoFreeConn);
    }
    EXPECT_EQ(pings() > pings_before, c.held < 2 || c.release_early);
  }
}

}  // namespace
