// Connection failures told apart from refused statements, as both drivers report them from the
// real server, and a transaction whose connection is killed: it stays on that connection, fails,
// and leaves nothing behind.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "datastore/pool.h"
#include "fixture.h"
#include "qeltest/env.h"

namespace {

using datastore::IsConnectionFailure;
using datastore::MakeArgs;
using datastore::Pool;
using datastore::PoolSettings;

class ConnectionFailureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = dstest::ServerPool();
    db_ = dstest::UniqueDBName(::testing::UnitTest::GetInstance()->current_test_info()->name());
    ASSERT_TRUE(server_->Exec("CREATE DATABASE " + db_).ok());
    ASSERT_TRUE(
        server_->Exec("CREATE TABLE " + db_ + ".t (id INT PRIMARY KEY, name VARCHAR(8))").ok());
  }
  void TearDown() override {
    (void)server_->Exec("DROP DATABASE IF EXISTS " + db_);
    if (!limited_user_.empty()) (void)server_->Exec("DROP USER IF EXISTS " + limited_user_);
  }

  std::shared_ptr<Pool> MySQL() { return dstest::MySQLPool(db_, PoolSettings{4, 2}); }
  std::shared_ptr<Pool> ODBC() { return dstest::ODBCPool(db_, "", PoolSettings{4, 2}); }

  std::shared_ptr<Pool> server_;
  std::string db_;
  std::string limited_user_;
};

apperr::Error ExecError(Pool& pool, const std::string& query, const datastore::Args& args = {}) {
  auto r = pool.Exec(query, args);
  return r.ok() ? nullptr : r.error();
}

TEST_F(ConnectionFailureTest, DriversTellConnectionFailuresFromRefusedStatements) {
  const auto creds = dstest::TestCreds();
  struct Case {
    const char* name;
    std::function<apperr::Error()> fail;
    bool connection;
    std::string text;  // a part of the driver's text
  };
  const Case cases[] = {
      {"MySQL: nothing listens on the port",
       [&] {
         return dstest::MySQLPoolAt(dstest::ClosedPort(), creds->creds.User, creds->creds.Password)
             ->Ping();
       },
       true, "Error 2002 (HY000)"},
      {"ODBC: nothing listens on the port",
       [&] {
         auto connector = datastore::NewODBCConnector(
             datastore::DatastoreMySQL, "DRIVER=MariaDB Unicode;SERVER=127.0.0.1;PORT=" +
                                            std::to_string(dstest::ClosedPort()) + ";UID=" +
                                            creds->creds.User + ";PWD=" + creds->creds.Password);
         return Pool::Open(*connector)->Ping();
       },
       true, "odbc: connecting: HY000 [ma-"},
      {"MySQL: the account is over its connection limit",
       [&]() -> apperr::Error {
         limited_user_ = dstest::UniqueDBName("lim");
         if (auto r = server_->Exec("CREATE USER " + limited_user_ +
                                    "@'%' IDENTIFIED BY 'pw' WITH MAX_USER_CONNECTIONS 1");
             !r.ok()) {
           return r.error();
         }
         const unsigned port = std::stoul(creds->creds.URI.substr(creds->creds.URI.rfind(':') + 1));
         auto first = dstest::MySQLPoolAt(port, limited_user_, "pw");
         auto second = dstest::MySQLPoolAt(port, limited_user_, "pw");
         auto held = first->Acquire();
         EXPECT_TRUE(held.ok()) << apperr::Text(held.error());
         return second->Ping();
       },
       true, "Error 1226 (42000)"},
      {"MySQL: wrong password",
       [&] {
         const unsigned port = std::stoul(creds->creds.URI.substr(creds->creds.URI.rfind(':') + 1));
         return dstest::MySQLPoolAt(port, creds->creds.User, creds->creds.Password + "x")->Ping();
       },
       false, "Error 1045 (28000)"},
      {"MySQL: duplicate key",
       [&] {
         auto pool = MySQL();
         EXPECT_EQ(ExecError(*pool, "INSERT INTO t VALUES (?, ?)", MakeArgs(1, "a")), nullptr);
         return ExecError(*pool, "INSERT INTO t VALUES (?, ?)", MakeArgs(1, "b"));
       },
       false, "Error 1062 (23000)"},
      {"MySQL: data too long",
       [&] { return ExecError(*MySQL(), "INSERT INTO t VALUES (?, ?)", MakeArgs(2, "123456789")); },
       false, "Error 1406 (22001)"},
      {"MySQL: syntax", [&] { return ExecError(*MySQL(), "INSERT INTO t VALUE"); }, false,
       "Error 1064 (42000)"},
      {"ODBC: duplicate key",
       [&] {
         auto pool = ODBC();
         EXPECT_EQ(ExecError(*pool, "INSERT INTO t VALUES (?, ?)", MakeArgs(3, "a")), nullptr);
         return ExecError(*pool, "INSERT INTO t VALUES (?, ?)", MakeArgs(3, "b"));
       },
       false, "executing the statement: 23000"},
      {"closed pool",
       [&] {
         auto pool = MySQL();
         pool->Close();
         return ExecError(*pool, "SELECT 1");
       },
       false, "sql: database is closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const apperr::Error err = c.fail();
    ASSERT_NE(err, nullptr);
    EXPECT_NE(apperr::Text(err).find(c.text), std::string::npos) << apperr::Text(err);
    EXPECT_EQ(IsConnectionFailure(err), c.connection) << apperr::Text(err);
    // Wrapped as the datastore's operations wrap it, the answer is the same.
    EXPECT_EQ(IsConnectionFailure(apperr::New(apperr::ErrDBAccessFailed, "op failed", err)),
              c.connection);
  }
}

// A transaction's connection killed between two of its statements: the next statement is not
// moved to another connection (the first insert would be lost without anyone knowing), it fails
// as a connection failure, the rollback fails on the dead link, and the server has rolled the
// transaction back. The pool does not keep the dead connection.
TEST_F(ConnectionFailureTest, AKilledTransactionIsNotMovedAndLeavesNothing) {
  for (const bool odbc : {false, true}) {
    SCOPED_TRACE(odbc ? "ODBC" : "MySQL");
    auto pool = odbc ? ODBC() : MySQL();
    ASSERT_EQ(ExecError(*pool, "DELETE FROM t"), nullptr);
    {
      auto held = pool->Acquire();
      ASSERT_TRUE(held.ok()) << apperr::Text(held.error());
      ASSERT_EQ(held->Begin(), nullptr);
      auto first = held->Exec("INSERT INTO t VALUES (?, ?)", MakeArgs(1, "a"));
      ASSERT_TRUE(first.ok()) << apperr::Text(first.error());
      auto id = held->QueryRow("SELECT CONNECTION_ID()");
      ASSERT_TRUE(id.ok()) << apperr::Text(id.error());
      int64_t conn_id = 0;
      ASSERT_EQ(id->Scan(conn_id), nullptr);
      ASSERT_TRUE(server_->Exec("KILL CONNECTION " + std::to_string(conn_id)).ok());
      // The server closes the link once the kill is processed.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));

      auto second = held->Exec("INSERT INTO t VALUES (?, ?)", MakeArgs(2, "b"));
      ASSERT_FALSE(second.ok());
      EXPECT_TRUE(IsConnectionFailure(second.error())) << apperr::Text(second.error());
      EXPECT_EQ(pool->GetStats().Opened, 1);  // no other connection was opened for it
      EXPECT_NE(held->Rollback(), nullptr);
    }
    auto n = pool->QueryRow("SELECT COUNT(*) FROM t");
    ASSERT_TRUE(n.ok()) << apperr::Text(n.error());
    int64_t count = -1;
    ASSERT_EQ(n->Scan(count), nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_GE(pool->GetStats().Discarded, 1);
    pool->Close();
  }
}

}  // namespace

namespace {

// The test server's process, stopped (SIGSTOP) while the object lives: a frozen database, whose
// connections stay open and answer nothing.
class FrozenServer {
 public:
  FrozenServer() {
    std::ifstream in(qeltest::Env("QEL_TEST_RUN_DIR") + "/mariadb/mysqld.pid");
    in >> pid_;
    EXPECT_GT(pid_, 0);
    if (pid_ > 0) EXPECT_EQ(kill(pid_, SIGSTOP), 0);
  }
  ~FrozenServer() {
    if (pid_ > 0) kill(pid_, SIGCONT);
  }
  FrozenServer(const FrozenServer&) = delete;
  FrozenServer& operator=(const FrozenServer&) = delete;

 private:
  pid_t pid_ = 0;
};

// With an I/O time-out a statement on a frozen server fails as a lost connection once the
// time-out has passed, instead of waiting as long as the server stays frozen.
TEST(FrozenDatabase, AStatementFailsAfterTheIOTimeout) {
  datastore::MySQLOptions options = dstest::TestMySQLOptions();
  options.IOTimeout = std::chrono::seconds(2);
  auto pool = datastore::Pool::Open(datastore::NewMySQLConnector(options), PoolSettings{});
  ASSERT_TRUE(pool->Exec("DO 1").ok());

  apperr::Error failed;
  {
    FrozenServer frozen;
    auto r = pool->Exec("DO SLEEP(0)");
    ASSERT_FALSE(r.ok()) << "a frozen server answered";
    failed = r.error();
  }
  EXPECT_TRUE(IsConnectionFailure(failed)) << apperr::Text(failed);
  // The server is back: the pool replaces the connection that timed out.
  EXPECT_TRUE(pool->Exec("DO 1").ok());
}

}  // namespace
