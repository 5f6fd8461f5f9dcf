// The integration tier reaches the MariaDB server of scripts/test-servers.sh through
// SOCI's MySQL backend, with the account it was given, speaking utf8mb4.
#include <soci/mysql/soci-mysql.h>
#include <soci/soci.h>
#include <unistd.h>

#include <string>

#include "qeltest/env.h"

namespace {

std::string ConnectString() {
  std::string uri = qeltest::Env("QEL_TEST_DB_URI");
  auto colon = uri.rfind(':');
  return "host=" + uri.substr(0, colon) + " port=" + uri.substr(colon + 1) +
         " user=" + qeltest::Env("QEL_TEST_DB_USER") +
         " password=" + qeltest::Env("QEL_TEST_DB_PASS") + " charset=utf8mb4";
}

TEST(MariaDbSmoke, AnswersQueriesAndKeepsFourByteCharacters) {
  soci::session sql(soci::mysql, ConnectString());

  std::string charset;
  sql << "SELECT @@character_set_server", soci::into(charset);
  EXPECT_EQ(charset, "utf8mb4");

  // The account may create and drop databases.
  const std::string db = "qel_smoke_" + std::to_string(getpid());
  sql << "DROP DATABASE IF EXISTS " + db;
  sql << "CREATE DATABASE " + db;
  sql << "CREATE TABLE " + db + ".t (id INT PRIMARY KEY, name VARCHAR(64))";
  const std::string name = "caf\xC3\xA9 \xF0\x9F\x93\x81";  // "café 📁"
  sql << "INSERT INTO " + db + ".t VALUES (1, :name)", soci::use(name);
  std::string back;
  int count = 0;
  sql << "SELECT name FROM " + db + ".t WHERE id = 1", soci::into(back);
  sql << "SELECT COUNT(*) FROM " + db + ".t", soci::into(count);
  sql << "DROP DATABASE " + db;
  EXPECT_EQ(back, name);
  EXPECT_EQ(count, 1);
}

TEST(MariaDbSmoke, RefusesAWrongPassword) {
  std::string uri = qeltest::Env("QEL_TEST_DB_URI");
  auto colon = uri.rfind(':');
  std::string conn = "host=" + uri.substr(0, colon) + " port=" + uri.substr(colon + 1) +
                     " user=" + qeltest::Env("QEL_TEST_DB_USER") + " password=wrong" +
                     qeltest::Env("QEL_TEST_DB_PASS");
  EXPECT_THROW(soci::session(soci::mysql, conn), soci::soci_error);
}

}  // namespace
