// The ODBC path, exercised for real against MariaDB through its ODBC driver:
// the same operations as on SQL Server, with the MySQL statements.
#include <gtest/gtest.h>

#include "fixture.h"

namespace {

using namespace datastore;

class ODBCTest : public dstest::DatastoreTest {
 protected:
  std::shared_ptr<Pool> OdbcPool() {
    const std::string uri = creds_->creds.URI;
    const auto colon = uri.rfind(':');
    auto connector = NewODBCConnector(
        DatastoreMySQL, "DRIVER=MariaDB Unicode;SERVER=" + uri.substr(0, colon) +
                            ";PORT=" + uri.substr(colon + 1) + ";UID=" + creds_->creds.User +
                            ";PWD=" + creds_->creds.Password + ";DATABASE=" + db_name_);
    EXPECT_TRUE(connector.ok());
    return Pool::Open(*connector, PoolSettings{8, 2, std::chrono::seconds(300)});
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

}  // namespace
