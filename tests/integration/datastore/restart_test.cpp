// A database restart under a warm pool: every pooled connection is dead afterwards, and the
// statements issued once the server is back must not notice. A statement whose connection is
// lost after it was sent may have run, and is never sent again.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "datastore/pool.h"
#include "fixture.h"

namespace {

using datastore::MakeArgs;
using datastore::Pool;
using datastore::PooledConn;
using datastore::PoolSettings;

class RestartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = dstest::ServerPool();
    db_ = dstest::UniqueDBName(::testing::UnitTest::GetInstance()->current_test_info()->name());
    ASSERT_TRUE(server_->Exec("CREATE DATABASE " + db_).ok());
  }
  void TearDown() override {
    auto server = dstest::ServerPool();  // the one from SetUp may have seen the restart
    (void)server->Exec("DROP DATABASE IF EXISTS " + db_);
  }

  // Opens `n` connections at once and gives them back, so the pool holds `n` idle ones.
  static void Warm(Pool& pool, int n) {
    std::vector<PooledConn> held;
    for (int i = 0; i < n; ++i) {
      auto c = pool.Acquire();
      ASSERT_TRUE(c.ok()) << apperr::Text(c.error());
      ASSERT_EQ(c->Ping(), nullptr);
      held.push_back(std::move(*c));
    }
  }

  std::shared_ptr<Pool> server_;
  std::string db_;
};

// Both ways a dead idle connection is caught: the ping of a connection idle longer than
// PingIdleAfter, and (with the ping put off) the check of the link before a statement is sent,
// whose ErrBadConn moves the statement to another connection.
TEST_F(RestartTest, StatementsAfterARestartSucceed) {
  struct Case {
    const char* name;
    std::chrono::milliseconds ping_idle_after;
    int64_t discarded;  // dead connections found and closed
  };
  for (const Case& k : {
           // The first statement pings all four idle connections in turn, then opens one.
           Case{"ping after idle", std::chrono::milliseconds(1000), 4},
           // The first statement meets two dead connections and runs on a new one, which the
           // later statements reuse; the other two dead ones wait idle until they are reached.
           Case{"link check only", std::chrono::hours(1), 2},
       }) {
    SCOPED_TRACE(k.name);
    auto pool =
        dstest::MySQLPool(db_, PoolSettings{8, 4, std::chrono::seconds(300), k.ping_idle_after});
    ASSERT_TRUE(pool->Exec("CREATE TABLE IF NOT EXISTS t (id INT PRIMARY KEY)").ok());
    ASSERT_TRUE(pool->Exec("DELETE FROM t").ok());
    Warm(*pool, 4);
    ASSERT_EQ(pool->GetStats().Idle, 4);

    dstest::RestartMariaDB();

    // Every idle connection is dead now; each of these statements meets one (or more).
    for (int i = 0; i < 6; ++i) {
      auto r = pool->Exec("INSERT INTO t VALUES (?)", MakeArgs(i));
      ASSERT_TRUE(r.ok()) << i << ": " << apperr::Text(r.error());
      EXPECT_EQ(r->RowsAffected, 1);
    }
    auto n = pool->QueryRow("SELECT COUNT(*) FROM t");
    ASSERT_TRUE(n.ok()) << apperr::Text(n.error());
    EXPECT_EQ(std::get<int64_t>((*n)[0]), 6);  // each insert ran exactly once
    EXPECT_EQ(pool->GetStats().Discarded, k.discarded);
    pool->Close();
  }
}

// Over ODBC: the ping of connections idle longer than PingIdleAfter, and (with the ping put
// off) the prepare that fails on the broken link, which the driver turns into ErrBadConn.
TEST_F(RestartTest, ODBCStatementsAfterARestartSucceed) {
  for (const auto ping_idle_after :
       {std::chrono::milliseconds(1000), std::chrono::milliseconds(std::chrono::hours(1))}) {
    SCOPED_TRACE(ping_idle_after.count());
    auto pool =
        dstest::ODBCPool(db_, "", PoolSettings{8, 4, std::chrono::seconds(300), ping_idle_after});
    ASSERT_TRUE(pool->Exec("CREATE TABLE IF NOT EXISTS t (id INT PRIMARY KEY)").ok());
    ASSERT_TRUE(pool->Exec("DELETE FROM t").ok());
    Warm(*pool, 3);

    dstest::RestartMariaDB();

    for (int i = 0; i < 4; ++i) {
      auto r = pool->Exec("INSERT INTO t VALUES (?)", MakeArgs(i));
      ASSERT_TRUE(r.ok()) << i << ": " << apperr::Text(r.error());
    }
    auto n = pool->QueryRow("SELECT COUNT(*) FROM t");
    ASSERT_TRUE(n.ok()) << apperr::Text(n.error());
    EXPECT_EQ(std::get<int64_t>((*n)[0]), 4);
    EXPECT_GE(pool->GetStats().Discarded, 1);
    pool->Close();
  }
}

// Through the datastore: a warm SqlDb answers its first operations after a restart.
TEST_F(RestartTest, DatastoreOperationsAfterARestart) {
  auto creds = dstest::TestCreds();
  datastore::SqlDb db;
  db.SetCredentialSource(creds);
  ASSERT_EQ(db.SetDatabaseName(db_), nullptr);
  ASSERT_EQ(db.Init(), nullptr);
  datastore::ServerMetadataJSON agent;
  agent.Name = "restart-agent";
  agent.Host = "h1";
  agent.FDN = "fdn-restart";
  agent.Schedule = datastore::ScheduleT{"daily", "", "60", "5"};
  ASSERT_EQ(db.AddAgent(agent), nullptr);
  // Several connections in the pool, each idle for less than the ping delay.
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] { EXPECT_TRUE(db.GetAllResAndSchedule().ok()); });
  }
  for (auto& t : threads) t.join();

  dstest::RestartMariaDB();

  auto again = agent;
  again.Host = "h2";
  EXPECT_EQ(db.AddAgent(again), nullptr);
  auto got = db.GetAgentByResId(agent.ID);
  ASSERT_TRUE(got.ok()) << apperr::Text(got.error());
  EXPECT_EQ(got->Host, "h2");
  db.ShutDown();
}

// The rule for sending a statement again: only ErrBadConn, which the driver returns when nothing
// of the statement left (the link was found closed before the write, the write failed, or the
// prepare failed). Here the connection is killed while the server runs the statement: the client
// sees the link lost while waiting for the answer, the statement has already taken a number from
// the sequence (sequences are outside transactions), and the failure is returned as it is.
TEST_F(RestartTest, AStatementThatMayHaveRunIsNotSentAgain) {
  auto pool = dstest::MySQLPool(db_, PoolSettings{4, 2, std::chrono::seconds(300)});
  ASSERT_TRUE(pool->Exec("CREATE SEQUENCE s").ok());
  auto conn = pool->Acquire();
  ASSERT_TRUE(conn.ok());
  auto id = conn->QueryRow("SELECT CONNECTION_ID()");
  ASSERT_TRUE(id.ok()) << apperr::Text(id.error());
  const auto conn_id = std::get<uint64_t>((*id)[0]);

  std::thread killer([&] {
    // Wait until the statement is running on the server, then cut its connection.
    for (int i = 0; i < 200; ++i) {
      auto state = server_->QueryRow(
          "SELECT COUNT(*) FROM information_schema.processlist WHERE id=? AND info LIKE "
          "'%NEXTVAL%'",
          MakeArgs(conn_id));
      if (state.ok() && std::get<int64_t>((*state)[0]) == 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(server_->Exec("KILL CONNECTION " + std::to_string(conn_id)).ok());
  });
  auto r = conn->Exec("SELECT NEXTVAL(s), SLEEP(?)", MakeArgs(10));
  killer.join();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error(), datastore::ErrBadConn);
  EXPECT_NE(apperr::Text(r.error()).find("Error 2013"), std::string::npos)
      << apperr::Text(r.error());

  auto next = pool->QueryRow("SELECT NEXTVAL(s)");
  ASSERT_TRUE(next.ok()) << apperr::Text(next.error());
  EXPECT_EQ(std::get<int64_t>((*next)[0]), 2);  // the killed statement took 1, once
}

}  // namespace
