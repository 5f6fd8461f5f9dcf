// A datastore on a database of its own on the test MariaDB, created by Init
// and dropped at the end of the test.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "datastore/datastore.h"
#include "qeltest/env.h"
#include "qeltest/errors.h"

namespace dstest {

using qeltest::CodeOf;
using qeltest::MessageOf;

// Credentials from the test environment (the service reads them from keys).
class EnvCreds : public datastore::CredentialSource {
 public:
  DBCreds creds;
  DBSecureInfo secure;
  std::string conn_param;
  apperr::Error creds_err, secure_err, param_err;

  apperr::Result<DBCreds> GetDBCreds() override {
    if (creds_err) return creds_err;
    return creds;
  }
  apperr::Result<DBSecureInfo> GetDBSecureInfo() override {
    if (secure_err) return secure_err;
    return secure;
  }
  apperr::Result<std::string> GetDBConnParam() override {
    if (param_err) return param_err;
    return conn_param;
  }
};

inline std::shared_ptr<EnvCreds> TestCreds() {
  auto c = std::make_shared<EnvCreds>();
  c->creds = {qeltest::Env("QEL_TEST_DB_URI"), qeltest::Env("QEL_TEST_DB_USER"),
              qeltest::Env("QEL_TEST_DB_PASS")};
  return c;
}

// A database name unique to this process and call. The stem is cut to 40 characters: with the
// process and call numbers the name stays within the server's 64.
inline std::string UniqueDBName(std::string_view stem) {
  static std::atomic<int> n{0};
  std::string name = "qt_" + std::string(stem.substr(0, 40)) + "_" + std::to_string(getpid()) +
                     "_" + std::to_string(n++);
  for (char& c : name) {
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

// The connection options of the test server's account, on database `db` ("" for none).
inline datastore::MySQLOptions TestMySQLOptions(const std::string& db = "") {
  auto c = TestCreds();
  datastore::MySQLOptions options;
  EXPECT_EQ(datastore::SetMySQLAddress(c->creds.URI, options), nullptr);
  options.User = c->creds.User;
  options.Password = c->creds.Password;
  options.Database = db;
  return options;
}

// A pool on database `db` of the test server ("" for none).
inline std::shared_ptr<datastore::Pool> MySQLPool(const std::string& db,
                                                  datastore::PoolSettings settings) {
  return datastore::Pool::Open(datastore::NewMySQLConnector(TestMySQLOptions(db)), settings);
}

// A pool on database `db` of the test server through MariaDB's ODBC driver; `options`: further
// attributes for the driver (";KEY=value...").
inline std::shared_ptr<datastore::Pool> ODBCPool(const std::string& db, const std::string& options,
                                                 datastore::PoolSettings settings) {
  auto c = TestCreds();
  const std::string uri = c->creds.URI;
  const auto colon = uri.rfind(':');
  auto connector = datastore::NewODBCConnector(
      datastore::DatastoreMySQL, "DRIVER=MariaDB Unicode;SERVER=" + uri.substr(0, colon) +
                                     ";PORT=" + uri.substr(colon + 1) + ";UID=" + c->creds.User +
                                     ";PWD=" + c->creds.Password + ";DATABASE=" + db + options);
  EXPECT_TRUE(connector.ok());
  return datastore::Pool::Open(*connector, settings);
}

// A direct connection to the server (no database), for set-up and checks.
inline std::shared_ptr<datastore::Pool> ServerPool() {
  return MySQLPool("", {4, 2, std::chrono::seconds(300)});
}

// A loopback port nothing listens on (one the kernel just gave out and took back): connecting
// there is refused.
inline unsigned ClosedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  close(fd);
  return ntohs(addr.sin_port);
}

// A pool of the test account towards `port` on loopback.
inline std::shared_ptr<datastore::Pool> MySQLPoolAt(unsigned port, const std::string& user,
                                                    const std::string& password) {
  datastore::MySQLOptions options;
  options.Host = "127.0.0.1";
  options.Port = port;
  options.User = user;
  options.Password = password;
  return datastore::Pool::Open(datastore::NewMySQLConnector(std::move(options)),
                               {4, 2, std::chrono::seconds(300)});
}

// Restarts the test MariaDB (same port, account and data) and returns once it answers.
inline void RestartMariaDB() {
  const std::string script = qeltest::Env("QEL_TEST_SERVERS_SCRIPT");
  const std::string dir = qeltest::Env("QEL_TEST_RUN_DIR");
  ASSERT_EQ(std::system((script + " restart-mariadb " + dir + " >/dev/null 2>&1").c_str()), 0);
}

class DatastoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    creds_ = TestCreds();
    db_name_ = UniqueDBName(::testing::UnitTest::GetInstance()->current_test_info()->name());
    db_.SetCredentialSource(creds_);
    ASSERT_EQ(db_.SetDatabaseName(db_name_), nullptr);
    auto err = db_.Init();
    ASSERT_EQ(err, nullptr) << apperr::Text(err);
  }
  void TearDown() override {
    db_.ShutDown();
    auto pool = ServerPool();
    (void)pool->Exec("DROP DATABASE IF EXISTS " + db_name_);
  }

  // Runs a statement on the test's database, failing the test on error.
  void Exec(const std::string& q, const datastore::Args& args = {}) {
    auto r = db_.Db()->Exec(q, args);
    ASSERT_TRUE(r.ok()) << q << ": " << apperr::Text(r.error());
  }
  int64_t Count(const std::string& q, const datastore::Args& args = {}) {
    auto row = db_.Db()->QueryRow(q, args);
    EXPECT_TRUE(row.ok()) << q << ": " << apperr::Text(row.error());
    if (!row.ok()) return -1;
    int64_t n = -1;
    EXPECT_EQ(row->Scan(n), nullptr);
    return n;
  }

  std::shared_ptr<EnvCreds> creds_;
  std::string db_name_;
  datastore::SqlDb db_;
};

}  // namespace dstest
