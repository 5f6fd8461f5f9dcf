// The integration tier reaches the MariaDB server of scripts/test-servers.sh through MariaDB
// Connector/C, with the account it was given, speaking utf8mb4.
#include <gtest/gtest.h>
#include <mysql.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>

#include "qeltest/env.h"

namespace {

struct MysqlClose {
  void operator()(MYSQL* m) const { mysql_close(m); }
};
using Session = std::unique_ptr<MYSQL, MysqlClose>;

// A connection of the test account with `password`; null with the server's refusal in `why`.
Session Connect(const std::string& password, std::string* why = nullptr) {
  const std::string uri = qeltest::Env("QEL_TEST_DB_URI");
  const auto colon = uri.rfind(':');
  const std::string host = uri.substr(0, colon);
  const unsigned port = static_cast<unsigned>(std::stoul(uri.substr(colon + 1)));
  Session m(mysql_init(nullptr));
  mysql_optionsv(m.get(), MYSQL_SET_CHARSET_NAME, "utf8mb4");
  if (mysql_real_connect(m.get(), host.c_str(), qeltest::Env("QEL_TEST_DB_USER").c_str(),
                         password.c_str(), nullptr, port, nullptr, 0) == nullptr) {
    if (why != nullptr) *why = mysql_error(m.get());
    return nullptr;
  }
  return m;
}

void Exec(MYSQL* m, const std::string& sql) {
  EXPECT_EQ(mysql_query(m, sql.c_str()), 0) << sql << ": " << mysql_error(m);
}

// The first column of the first row of `sql`, nullopt when there is none or the query fails.
std::optional<std::string> QueryOne(MYSQL* m, const std::string& sql) {
  if (mysql_query(m, sql.c_str()) != 0) {
    ADD_FAILURE() << sql << ": " << mysql_error(m);
    return std::nullopt;
  }
  std::unique_ptr<MYSQL_RES, decltype(&mysql_free_result)> res(mysql_store_result(m),
                                                               mysql_free_result);
  MYSQL_ROW row = res ? mysql_fetch_row(res.get()) : nullptr;
  if (row == nullptr || row[0] == nullptr) return std::nullopt;
  return std::string(row[0], mysql_fetch_lengths(res.get())[0]);
}

TEST(MariaDbSmoke, AnswersQueriesAndKeepsFourByteCharacters) {
  Session m = Connect(qeltest::Env("QEL_TEST_DB_PASS"));
  ASSERT_TRUE(m);
  EXPECT_EQ(QueryOne(m.get(), "SELECT @@character_set_server"), "utf8mb4");

  // The account may create and drop databases.
  const std::string db = "qel_smoke_" + std::to_string(getpid());
  Exec(m.get(), "DROP DATABASE IF EXISTS " + db);
  Exec(m.get(), "CREATE DATABASE " + db);
  Exec(m.get(), "CREATE TABLE " + db + ".t (id INT PRIMARY KEY, name VARCHAR(64))");

  // The value travels bound to a server-side prepared statement.
  std::string name = "caf\xC3\xA9 \xF0\x9F\x93\x81";  // "café 📁"
  std::unique_ptr<MYSQL_STMT, decltype(&mysql_stmt_close)> stmt(mysql_stmt_init(m.get()),
                                                                mysql_stmt_close);
  const std::string insert = "INSERT INTO " + db + ".t VALUES (1, ?)";
  ASSERT_EQ(mysql_stmt_prepare(stmt.get(), insert.c_str(), insert.size()), 0)
      << mysql_stmt_error(stmt.get());
  MYSQL_BIND bind{};
  unsigned long length = name.size();
  bind.buffer_type = MYSQL_TYPE_STRING;
  bind.buffer = name.data();
  bind.buffer_length = length;
  bind.length = &length;
  ASSERT_EQ(mysql_stmt_bind_param(stmt.get(), &bind), 0) << mysql_stmt_error(stmt.get());
  ASSERT_EQ(mysql_stmt_execute(stmt.get()), 0) << mysql_stmt_error(stmt.get());

  EXPECT_EQ(QueryOne(m.get(), "SELECT name FROM " + db + ".t WHERE id = 1"), name);
  EXPECT_EQ(QueryOne(m.get(), "SELECT COUNT(*) FROM " + db + ".t"), "1");
  Exec(m.get(), "DROP DATABASE " + db);
}

TEST(MariaDbSmoke, RefusesAWrongPassword) {
  std::string why;
  EXPECT_FALSE(Connect("wrong" + qeltest::Env("QEL_TEST_DB_PASS"), &why));
  EXPECT_NE(why.find("Access denied"), std::string::npos) << why;
}

}  // namespace
