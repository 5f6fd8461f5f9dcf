// The ODBC path, exercised for real against MariaDB through its ODBC driver:
// the same operations as on SQL Server, with the MySQL statements.
#include <gtest/gtest.h>

#include "fixture.h"

namespace {

using namespace datastore;

class ODBCTest : public dstest::DatastoreTest {
 protected:
  // `options`: further attributes for the driver (";KEY=value...").
  std::shared_ptr<Pool> OdbcPool(const std::string& options = "") {
    return dstest::ODBCPool(db_name_, options, PoolSettings{8, 2, std::chrono::seconds(300)});
  }
};

TEST_F(ODBCTest, OperationsRunOverODBC) {
  auto pool = OdbcPool();
  ASSERT_EQ(pool->Ping(), nullptr);
  SqlDb odbc;
  odbc.UseConn(pool);

  ServerMetadataJSON a;
  a.Name = "odbc-agent";
  a.Host = "h";
  a.FDN = "f";
  a.IsServer = true;
  a.Schedule = ScheduleT{"daily", "", "60", "5"};
  a.NextRunTime = TimePoint(std::chrono::seconds(1715000000));
  a.NextStopTime = TimePoint(std::chrono::seconds(1715000300));
  ASSERT_EQ(odbc.AddAgent(a), nullptr);
  EXPECT_NE(a.ID, 0u);
  auto again = a;
  EXPECT_EQ(odbc.AddAgent(again), ErrAgentAlreadyRegistered);

  // DATETIME arrives as a time point over ODBC, as text over the MySQL protocol.
  auto got = odbc.GetAgentByResId(a.ID);
  ASSERT_TRUE(got.ok()) << apperr::Text(got.error());
  EXPECT_EQ(got->NextRunTime, a.NextRunTime);
  EXPECT_EQ(got->Schedule, a.Schedule);

  auto run = odbc.AddToRunHistory(a.ID, "manual");
  ASSERT_TRUE(run.ok()) << apperr::Text(run.error());
  EXPECT_NE(*run, 0u);
  EXPECT_EQ(*odbc.GetScanStatusOnAgent(a.ID, "running"), *run);

  VolMetadataJSON v;
  v.VolumeID = "odbc-vol";
  v.VolumeName = "n";
  v.ScannerRunId = *run;
  auto status = odbc.UpdateVolSummaryAndGetLastScanStatus(a.ID, v);
  ASSERT_TRUE(status.ok()) << apperr::Text(status.error());
  EXPECT_EQ(status->second, "completed");
  EXPECT_EQ(odbc.GetRunIDsFromVolID("odbc-vol")->first, status->first);

  // Text with quotes and non-ASCII characters travels as bound values.
  ASSERT_EQ(odbc.UpdateEpochInfo("it's", "ä<&>", "odbc-vol"), nullptr);
  EXPECT_EQ(*odbc.GetEpoch("odbc-vol"), (std::pair<std::string, std::string>{"it's", "ä<&>"}));

  auto err = odbc.AddToVolumeSummary(4242, v);
  EXPECT_EQ(dstest::MessageOf(err.error()), "Insert into volume summary table failed");
  EXPECT_EQ(pool->GetStats().InUse, 0);
}

// An insert that returns its new identifier in the same batch, the shape of SQL Server's
// "INSERT ...; select SCOPE_IDENTITY()": the INSERT's row count comes first and is stepped
// over to the SELECT's row.
TEST_F(ODBCTest, InsertBatchReturnsTheNewIdentifier) {
  auto pool = OdbcPool(";OPTION=67108864");  // the MariaDB driver's multi-statement switch
  ASSERT_TRUE(
      pool->Exec("CREATE TABLE ids (id INT UNSIGNED AUTO_INCREMENT PRIMARY KEY, name VARCHAR(20))")
          .ok());
  for (int64_t want = 1; want <= 3; ++want) {
    auto row = pool->QueryRow("INSERT INTO ids (name) VALUES (?); SELECT LAST_INSERT_ID()",
                              MakeArgs("n" + std::to_string(want)));
    ASSERT_TRUE(row.ok()) << apperr::Text(row.error());
    int64_t id = 0;
    ASSERT_EQ(row->Scan(id), nullptr);
    EXPECT_EQ(id, want);
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ids WHERE name LIKE 'n%'"), 3);

  // A batch of row counts only: no rows, and the connection is ready for the next statement.
  auto none = pool->QueryRow("UPDATE ids SET name=? WHERE id=?; UPDATE ids SET name=? WHERE id=?",
                             MakeArgs("a", 1, "b", 2));
  EXPECT_EQ(none.error(), ErrNoRows);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ids WHERE name IN ('a', 'b')"), 2);
  // An Exec of a batch reads past every result.
  auto both =
      pool->Exec("INSERT INTO ids (name) VALUES (?); SELECT LAST_INSERT_ID()", MakeArgs("c"));
  ASSERT_TRUE(both.ok()) << apperr::Text(both.error());
  EXPECT_EQ(both->RowsAffected, 1);
  auto after = pool->QueryRow("SELECT name FROM ids WHERE id=?", MakeArgs(4));
  ASSERT_TRUE(after.ok()) << apperr::Text(after.error());
  EXPECT_EQ(std::get<std::string>((*after)[0]), "c");
  EXPECT_EQ(pool->GetStats().InUse, 0);
}

}  // namespace
