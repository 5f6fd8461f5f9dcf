// The upgrades' progress statements in the SQL Server dialect, checked by the exact statements and
// bindings sent to a recording connection: what must be written together runs inside one
// transaction, and a refused statement rolls all of it back.
#include <gtest/gtest.h>

#include <limits>

#include "datastore/datastore.h"
#include "qeltest/recording_conn.h"

namespace {

using namespace datastore;
using qeltest::RecordingConn;
using Answer = RecordingConn::Answer;

// Returns the SQL text of each recorded call, in the order sent.
std::vector<std::string> QueriesOf(const std::vector<RecordingConn::Call>& calls) {
  std::vector<std::string> out;
  for (const auto& c : calls) out.push_back(c.Query);
  return out;
}

// Every statement db_ sends goes to a recording connection in the SQL Server dialect. Scripted
// answers are consumed in call order.
class ProgressStatementsTest : public ::testing::Test {
 protected:
  void SetUp() override { db_.UseConn(rec_); }
  std::shared_ptr<RecordingConn> rec_ = std::make_shared<RecordingConn>(DatastoreMSSQL);
  SqlDb db_;
};

// Each of the three tables gets its own IF NOT EXISTS guard, so running this again creates nothing
// new.
TEST_F(ProgressStatementsTest, TablesAreCreatedWhenMissing) {
  ASSERT_EQ(db_.CreateMigrationProgressTable(), nullptr);
  EXPECT_EQ(
      QueriesOf(rec_->Calls()),
      (std::vector<std::string>{
          "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='qel_migration_progress' AND "
          "xtype='U') BEGIN CREATE TABLE qel_migration_progress(upgrade NVARCHAR(16) NOT NULL, "
          "volume NVARCHAR(128) NOT NULL, phase NVARCHAR(64) NOT NULL, done BIGINT NOT NULL, "
          "PRIMARY KEY (upgrade, volume, phase)) END",
          "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='qel_migration_cursor' AND "
          "xtype='U') BEGIN CREATE TABLE qel_migration_cursor(upgrade NVARCHAR(16) NOT NULL, "
          "volume NVARCHAR(128) NOT NULL, inode BIGINT NOT NULL, filename NVARCHAR(MAX) NOT NULL, "
          "PRIMARY KEY (upgrade, volume)) END",
          "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='qel_migration_events' AND "
          "xtype='U') BEGIN CREATE TABLE qel_migration_events(upgrade NVARCHAR(16) NOT NULL, seq "
          "BIGINT NOT NULL, volume NVARCHAR(128) NOT NULL, eventkey NVARCHAR(32) NOT NULL, body "
          "NVARCHAR(MAX) NOT NULL, PRIMARY KEY (upgrade, seq)) END"}));
}

// A stored page: its volume's cursor and its event in one transaction. An inode above the signed
// range keeps its 64 bits through the signed column.
TEST_F(ProgressStatementsTest, StoredRecordIsOneTransaction) {
  // max - 4 is 18446744073709551611. Bound as a signed 64-bit value it becomes -5, as the cursor
  // insert's bindings show.
  const uint64_t inode = std::numeric_limits<uint64_t>::max() - 4;
  StoredRecord rec;
  rec.Steps = {{"vol", "summary 5", 2}};
  rec.Cursor = LegacyFileCursor{inode, "name"};
  rec.Event = {7, "vol", "fileInfo", "{}"};
  rec_->Script(Answer{});                                 // begin
  // One affected row means the progress row existed, so only the UPDATE is sent for the step, with
  // no insert.
  rec_->Script(Answer{nullptr, {}, /*RowsAffected=*/1});  // the step's row existed
  ASSERT_EQ(db_.RecordStored("sp1", rec), nullptr);
  auto calls = rec_->Calls();
  EXPECT_EQ(QueriesOf(calls),
            (std::vector<std::string>{
                "BEGIN TRANSACTION",
                "UPDATE qel_migration_progress SET done=? WHERE upgrade=? AND volume=? AND phase=?",
                "DELETE FROM qel_migration_cursor WHERE upgrade=? AND volume=?",
                "INSERT INTO qel_migration_cursor(upgrade,volume,inode,filename) VALUES(?,?,?,?)",
                "INSERT INTO qel_migration_events(upgrade,seq,volume,eventkey,body) "
                "VALUES(?,?,?,?,?)",
                "COMMIT TRANSACTION"}));
  ASSERT_EQ(calls.size(), 6u);
  // The progress UPDATE binds done first, then upgrade, volume and phase.
  EXPECT_EQ(calls[1].Values, MakeArgs(int64_t{2}, "sp1", "vol", "summary 5"));
  EXPECT_EQ(calls[3].Values, MakeArgs("sp1", "vol", int64_t{-5}, "name"));
  EXPECT_EQ(calls[4].Values, MakeArgs("sp1", int64_t{7}, "vol", "fileInfo", "{}"));

  rec_->ClearCalls();
  // Reading back -5 must give the original unsigned inode.
  rec_->Script(Answer{nullptr, {{Value(int64_t{-5}), Value(std::string("name"))}}});
  auto cursor = db_.GetFileCursor("sp1", "vol");
  ASSERT_TRUE(cursor.ok());
  ASSERT_TRUE(cursor->has_value());
  EXPECT_EQ(**cursor, (LegacyFileCursor{inode, "name"}));
  EXPECT_EQ(rec_->Calls()[0].Query,
            "SELECT inode,filename FROM qel_migration_cursor WHERE upgrade=? AND volume=?");
  // No row is not a failure: the result is ok and holds no cursor.
  rec_->Script(Answer{ErrNoRows});
  cursor = db_.GetFileCursor("sp1", "other");
  ASSERT_TRUE(cursor.ok());
  EXPECT_FALSE(cursor->has_value());
}

// With no steps, the fourth scripted answer lands on the event insert. Its refusal must end in
// ROLLBACK, with no COMMIT sent at all.
TEST_F(ProgressStatementsTest, RefusedStatementRollsTheRecordBack) {
  StoredRecord rec;
  rec.Cursor = LegacyFileCursor{3, "n"};
  rec.Event = {1, "vol", "fileInfo", "{}"};
  rec_->Script(Answer{});                          // begin
  rec_->Script(Answer{});                          // cursor delete
  rec_->Script(Answer{});                          // cursor insert
  rec_->Script(Answer{apperr::Plain("refused")});  // event insert
  EXPECT_NE(db_.RecordStored("sp1", rec), nullptr);
  auto queries = QueriesOf(rec_->Calls());
  ASSERT_FALSE(queries.empty());
  EXPECT_EQ(queries.back(), "ROLLBACK TRANSACTION");
  EXPECT_EQ(std::count(queries.begin(), queries.end(), "COMMIT TRANSACTION"), 0);
}

// A page of "fileinfo" goes in slices of 209 rows, and its progress row with them.
TEST_F(ProgressStatementsTest, FileinfoPageAndItsProgressAreOneTransaction) {
  // 250 rows split 209 + 41. At 10 bound values per row, that gives 2090 and 410. The rows' volume
  // ab-1 selects table v2_vol_ab1.
  std::vector<FileInfoJSON> page(250);
  for (size_t i = 0; i < page.size(); ++i) {
    page[i].FileID = "f" + std::to_string(i);
    page[i].VolumeID = "ab-1";
  }
  rec_->Script(Answer{});  // begin
  rec_->Script(Answer{});  // first slice
  rec_->Script(Answer{});  // second slice
  // The progress UPDATE follows both slices inside the same transaction.
  rec_->Script(Answer{nullptr, {}, /*RowsAffected=*/1});
  ASSERT_EQ(db_.InsertFileInfoPage(page, "sp2", {"ab-1", "pages", 3}), nullptr);
  auto calls = rec_->Calls();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].Query, "BEGIN TRANSACTION");
  EXPECT_EQ(calls[1].Query.rfind("INSERT INTO v2_vol_ab1 (fileid,", 0), 0u);
  EXPECT_EQ(calls[1].Values.size(), 2090u);
  EXPECT_EQ(calls[2].Values.size(), 410u);
  EXPECT_EQ(calls[3].Query,
            "UPDATE qel_migration_progress SET done=? WHERE upgrade=? AND volume=? AND phase=?");
  EXPECT_EQ(calls[3].Values, MakeArgs(int64_t{3}, "sp2", "ab-1", "pages"));
  EXPECT_EQ(calls[4].Query, "COMMIT TRANSACTION");

  rec_->ClearCalls();
  rec_->Script(Answer{});                          // begin
  // A refused first slice rolls back the transaction, so the progress row is not updated.
  rec_->Script(Answer{apperr::Plain("refused")});  // first slice
  EXPECT_NE(db_.InsertFileInfoPage(page, "sp2", {"ab-1", "pages", 3}), nullptr);
  EXPECT_EQ(QueriesOf(rec_->Calls()).back(), "ROLLBACK TRANSACTION");
}

}  // namespace
