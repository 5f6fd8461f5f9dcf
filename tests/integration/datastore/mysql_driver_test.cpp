// The MySQL driver against the test MariaDB: values bound server-side, rows read back in the same
// form on the text path (no arguments) and the prepared path (arguments), the statement cache,
// long values, errors, and the placeholder limit.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "datastore/pool.h"
#include "fixture.h"

namespace {

using datastore::Args;
using datastore::MakeArgs;
using datastore::Null;
using datastore::Pool;
using datastore::Row;
using datastore::TimePoint;
using datastore::Value;

class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = dstest::ServerPool();
    db_ = dstest::UniqueDBName(::testing::UnitTest::GetInstance()->current_test_info()->name());
    ASSERT_TRUE(server_->Exec("CREATE DATABASE " + db_).ok());
    pool_ = dstest::MySQLPool(db_, {4, 2, std::chrono::seconds(300)});
  }
  void TearDown() override {
    pool_->Close();
    (void)server_->Exec("DROP DATABASE IF EXISTS " + db_);
  }
  void Exec(const std::string& q, const Args& args = {}) {
    auto r = pool_->Exec(q, args);
    ASSERT_TRUE(r.ok()) << q << ": " << apperr::Text(r.error());
  }
  std::vector<Row> All(datastore::Conn& c, const std::string& q, const Args& args = {}) {
    std::vector<Row> out;
    auto rows = c.Query(q, args);
    EXPECT_TRUE(rows.ok()) << q << ": " << apperr::Text(rows.error());
    if (!rows.ok()) return out;
    while ((*rows)->Next()) out.push_back((*rows)->Current());
    EXPECT_EQ((*rows)->Err(), nullptr) << apperr::Text((*rows)->Err());
    return out;
  }

  std::shared_ptr<Pool> server_, pool_;
  std::string db_;
};

TimePoint At(int y, int mo, int d, int h, int mi, int s, int micros) {
  using namespace std::chrono;
  return sys_days(year(y) / mo / d) + hours(h) + minutes(mi) + seconds(s) + microseconds(micros);
}

// Every kind of bound value lands in its column unchanged, and reads back as it does without
// arguments (the text path): same alternatives, same values.
TEST_F(DriverTest, ValuesRoundTripAndReadAsOnTheTextPath) {
  Exec(
      "CREATE TABLE v (id INT PRIMARY KEY, i BIGINT, u BIGINT UNSIGNED, d DOUBLE, s VARCHAR(64), "
      "b VARBINARY(64), t DATETIME, t6 DATETIME(6), dt DATE, tm TIME, dec1 DECIMAL(10,2), "
      "f FLOAT, ti TINYINT UNSIGNED, y YEAR, n INT, bl LONGBLOB, tx TEXT, bit8 BIT(8))");
  std::string tricky = "it's a \"quote\" \\ back";
  tricky.push_back('\0');
  tricky += "slash ' OR '1'='1; -- \xc3\xa9";
  const std::string bytes("\x00\xff\x27\x5c\x22", 5);
  Exec("INSERT INTO v VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
       MakeArgs(1, std::numeric_limits<int64_t>::min(), std::numeric_limits<uint64_t>::max(), 0.1,
                tricky, bytes, At(2024, 2, 29, 23, 59, 58, 999999),
                At(1969, 12, 31, 23, 59, 59, 123456), "2024-03-01", "-838:59:59", "12.5", 0.1, 255,
                2024, nullptr, std::string(1 << 20, 'x'), "", int64_t{5}));
  Exec("INSERT INTO v (id, s, t6, tm) VALUES (?,?,?,?)",
       MakeArgs(2, "", At(2001, 1, 2, 3, 4, 5, 0), "12:00:00.5"));

  auto conn = pool_->Acquire();
  ASSERT_TRUE(conn.ok());
  const auto text = All(*conn, "SELECT * FROM v ORDER BY id");
  const auto bound = All(*conn, "SELECT * FROM v WHERE id >= ? ORDER BY id", MakeArgs(0));
  ASSERT_EQ(text.size(), 2u);
  ASSERT_EQ(bound.size(), 2u);
  for (std::size_t r = 0; r < 2; ++r) {
    ASSERT_EQ(text[r].Size(), bound[r].Size());
    for (std::size_t c = 0; c < text[r].Size(); ++c) {
      EXPECT_EQ(text[r][c].index(), bound[r][c].index()) << "row " << r << " column " << c;
      EXPECT_TRUE(text[r][c] == bound[r][c]) << "row " << r << " column " << c;
    }
  }
  const Row& row = bound[0];
  EXPECT_EQ(std::get<int64_t>(row[1]), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(std::get<uint64_t>(row[2]), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(std::get<double>(row[3]), 0.1);
  EXPECT_EQ(std::get<std::string>(row[4]), tricky);
  EXPECT_EQ(std::get<std::string>(row[5]), bytes);
  EXPECT_EQ(std::get<std::string>(row[6]), "2024-02-29 23:59:58");  // the fraction dropped
  EXPECT_EQ(std::get<std::string>(row[7]), "1969-12-31 23:59:59.123456");
  EXPECT_EQ(std::get<std::string>(row[8]), "2024-03-01");
  EXPECT_EQ(std::get<std::string>(row[9]), "-838:59:59");
  EXPECT_EQ(std::get<std::string>(row[10]), "12.50");
  EXPECT_EQ(std::get<double>(row[11]), 0.1);
  EXPECT_EQ(std::get<uint64_t>(row[12]), 255u);
  EXPECT_EQ(std::get<uint64_t>(row[13]), 2024u);
  EXPECT_TRUE(std::holds_alternative<Null>(row[14]));
  EXPECT_EQ(std::get<std::string>(row[15]), std::string(1 << 20, 'x'));
  EXPECT_EQ(std::get<std::string>(row[16]), "");
  EXPECT_EQ(std::get<std::string>(row[17]), std::string(1, '\x05'));
  EXPECT_EQ(std::get<std::string>(bound[1][7]), "2001-01-02 03:04:05.000000");

  // A bound text is a value, never SQL: the injection text matches only itself.
  EXPECT_EQ(All(*pool_, "SELECT id FROM v WHERE s=?", MakeArgs("x' OR '1'='1")).size(), 0u);
  EXPECT_EQ(All(*pool_, "SELECT id FROM v WHERE s=?", MakeArgs(tricky)).size(), 1u);
  // A "?" inside a literal is not a placeholder.
  auto lit = pool_->QueryRow("SELECT '?', ?", MakeArgs(7));
  ASSERT_TRUE(lit.ok()) << apperr::Text(lit.error());
  EXPECT_EQ(std::get<std::string>((*lit)[0]), "?");
  EXPECT_EQ(std::get<int64_t>((*lit)[1]), 7);
}

// Long values of growing length in one result, mixed with short ones and NULLs.
TEST_F(DriverTest, LongValuesGrowTheColumnBuffer) {
  Exec("CREATE TABLE l (id INT PRIMARY KEY, v LONGTEXT)");
  const std::vector<std::size_t> sizes = {0, 10, 255, 256, 257, 5000, 3, 70000, 1, 2 << 20, 0};
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    std::string v(sizes[i], static_cast<char>('a' + i));
    Exec("INSERT INTO l VALUES (?, ?)", MakeArgs(static_cast<int>(i), v));
  }
  Exec("INSERT INTO l VALUES (?, ?)", MakeArgs(100, nullptr));
  const auto rows = All(*pool_, "SELECT id, v FROM l WHERE id >= ? ORDER BY id", MakeArgs(0));
  ASSERT_EQ(rows.size(), sizes.size() + 1);
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    EXPECT_EQ(std::get<std::string>(rows[i][1]), std::string(sizes[i], static_cast<char>('a' + i)))
        << i;
  }
  EXPECT_TRUE(std::holds_alternative<Null>(rows.back()[1]));
}

TEST_F(DriverTest, InsertIdRowsAffectedAndErrors) {
  Exec("CREATE TABLE a (id INT UNSIGNED AUTO_INCREMENT PRIMARY KEY, name VARCHAR(10) UNIQUE)");
  auto r1 = pool_->Exec("INSERT INTO a (name) VALUES (?), (?)", MakeArgs("x", "y"));
  ASSERT_TRUE(r1.ok());
  EXPECT_EQ(r1->LastInsertId, 1);
  EXPECT_EQ(r1->RowsAffected, 2);
  auto r2 = pool_->Exec("INSERT INTO a (name) VALUES (?)", MakeArgs("z"));
  ASSERT_TRUE(r2.ok());
  EXPECT_EQ(r2->LastInsertId, 3);
  auto up = pool_->Exec("UPDATE a SET name=CONCAT(name, ?) WHERE id<?", MakeArgs("!", 3));
  ASSERT_TRUE(up.ok());
  EXPECT_EQ(up->RowsAffected, 2);

  // The same server error text on both paths.
  auto dup_text = pool_->Exec("INSERT INTO a (name) VALUES ('z')");
  auto dup_bound = pool_->Exec("INSERT INTO a (name) VALUES (?)", MakeArgs("z"));
  ASSERT_FALSE(dup_text.ok());
  ASSERT_FALSE(dup_bound.ok());
  EXPECT_EQ(apperr::Text(dup_bound.error()), apperr::Text(dup_text.error()));
  EXPECT_EQ(apperr::Text(dup_bound.error()),
            "Error 1062 (23000): Duplicate entry 'z' for key 'name'");

  auto missing = pool_->Exec("INSERT INTO nosuch VALUES (?)", MakeArgs(1));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(apperr::Text(missing.error()),
            "Error 1146 (42S02): Table '" + db_ + ".nosuch' doesn't exist");

  auto count = pool_->Exec("UPDATE a SET name=? WHERE id=?", MakeArgs("q"));
  ASSERT_FALSE(count.ok());
  EXPECT_EQ(apperr::Text(count.error()), "sql: expected 2 arguments, got 1");
}

// 65,535 placeholders is the most one statement can take; one more is refused by the server.
TEST_F(DriverTest, PlaceholderLimit) {
  auto in_list = [](std::size_t n) {
    std::string q = "SELECT COUNT(*) FROM (SELECT 1 AS x) t WHERE x IN (";
    for (std::size_t i = 0; i < n; ++i) q += i ? ",?" : "?";
    return q + ")";
  };
  Args args;
  for (int i = 0; i < 65535; ++i) args.emplace_back(int64_t{i});
  auto ok = pool_->QueryRow(in_list(65535), args);
  ASSERT_TRUE(ok.ok()) << apperr::Text(ok.error());
  EXPECT_EQ(std::get<int64_t>((*ok)[0]), 1);
  args.emplace_back(int64_t{0});
  auto over = pool_->QueryRow(in_list(65536), args);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(apperr::Text(over.error()),
            "Error 1390 (HY000): Prepared statement contains too many placeholders");
}

// More distinct statements than the cache holds, then the first again; a cached statement whose
// table changed shape; a result dropped half read; a second statement while a result is open.
TEST_F(DriverTest, StatementCacheAndOpenResults) {
  Exec("CREATE TABLE c (id INT PRIMARY KEY, v INT)");
  auto conn = pool_->Acquire();
  ASSERT_TRUE(conn.ok());
  for (int i = 0; i < 100; ++i) {
    auto r = conn->Exec("INSERT INTO c VALUES (?, ?" + std::string(i % 2 ? "+0" : "") + ")" +
                            std::string(static_cast<std::size_t>(i), ' '),
                        MakeArgs(i, i * 10));
    ASSERT_TRUE(r.ok()) << i << apperr::Text(r.error());
  }
  for (int round = 0; round < 2; ++round) {
    auto r = conn->QueryRow("SELECT * FROM c WHERE id=?", MakeArgs(7));
    ASSERT_TRUE(r.ok()) << apperr::Text(r.error());
    EXPECT_EQ(r->Size(), round == 0 ? 2u : 3u);
    if (round == 0) {
      ASSERT_TRUE(conn->Exec("ALTER TABLE c ADD COLUMN w INT DEFAULT 3").ok());
    }
  }

  {
    auto rows = conn->Query("SELECT id FROM c WHERE id < ? ORDER BY id", MakeArgs(50));
    ASSERT_TRUE(rows.ok());
    ASSERT_TRUE((*rows)->Next());
    // The link is busy with the open result.
    auto busy = conn->Exec("UPDATE c SET v=? WHERE id=?", MakeArgs(1, 1));
    ASSERT_FALSE(busy.ok());
    EXPECT_EQ(apperr::Text(busy.error()),
              "Error 2014 (HY000): Commands out of sync; you can't run this command now");
  }
  // After the half-read result is dropped, the same statement runs again from the start.
  auto again = All(*conn, "SELECT id FROM c WHERE id < ? ORDER BY id", MakeArgs(50));
  EXPECT_EQ(again.size(), 50u);
  EXPECT_EQ(All(*conn, "SELECT id FROM c WHERE id < ? ORDER BY id", MakeArgs(3)).size(), 3u);
}

}  // namespace

namespace {

// The TLS profile travels in the options to the connection: the test server speaks no TLS, so a
// connection that requires it is refused instead of falling back to plain TCP.
TEST(MySQLOptionsTLS, ARequiredTLSIsNeverDroppedSilently) {
  datastore::MySQLOptions options = dstest::TestMySQLOptions();
  auto plain = datastore::NewMySQLConnector(options)->Open();
  ASSERT_TRUE(plain.ok()) << apperr::Text(plain.error());
  options.TLS = datastore::TLSProfile{qeltest::Env("QEL_TEST_CA_DIR") + "/ca.pem", "", "", "", ""};
  auto secure = datastore::NewMySQLConnector(options)->Open();
  ASSERT_FALSE(secure.ok());
  EXPECT_NE(apperr::Text(secure.error()).find("SSL"), std::string::npos)
      << apperr::Text(secure.error());
}

}  // namespace
