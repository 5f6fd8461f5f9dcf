// The statements of a batch applied at most once, in the SQL Server dialect (no such server runs
// here), checked exactly through the recording connection: the identity recorded first inside the
// batch's transaction, the "Delete" records kept with it, a repeat rolled back and answered from
// the record, and the pruning of old records in chunks.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "datastore/datastore.h"
#include "datastore/file_info.h"
#include "qeltest/errors.h"
#include "qeltest/recording_conn.h"

namespace datastore {
namespace {

using qeltest::CodeOf;
using qeltest::MessageOf;
using qeltest::RecordingConn;
using Answer = RecordingConn::Answer;

constexpr char kVol[] = "3f2a-77";
const std::string kRecord = "INSERT INTO qel_applied_batches(instance,seq,appliedat) VALUES(?,?,?)";
const std::string kRecordDeletes =
    "UPDATE qel_applied_batches SET deletes=? WHERE instance=? AND seq=?";
const std::string kReadDeletes =
    "SELECT deletes FROM qel_applied_batches WHERE instance=? AND seq=?";
const std::string kLookup =
    "SELECT fileid, isdirectory FROM v2_vol_3f2a77 WHERE parentid=? AND filename=?";
const std::string kInsertOneRow =
    "INSERT INTO v2_vol_3f2a77 (fileid, parentid, filename, isdirectory, volumeid, runid, "
    "scannerrunid, action, size, statinfo) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
const std::string kChildren = "SELECT fileid, isdirectory FROM v2_vol_3f2a77 WHERE parentid=?";

// 2026-01-02 03:04:05 UTC.
constexpr int64_t kNow = 1767323045;

FileJSON File(std::string id, std::string action = "Create") {
  FileJSON f;
  f.FileID = std::move(id);
  f.ParentID = "p";
  f.Name = "n";
  f.Action = std::move(action);
  f.VolumeID = "rec-vol";
  return f;
}

FileJSON Del(std::string old_parent, std::string old_name) {
  FileJSON f;
  f.Action = "Delete";
  f.OldParentID = std::move(old_parent);
  f.OldName = std::move(old_name);
  return f;
}

FileJSON DeleteRecord(std::string id) {
  FileJSON f;
  f.FileID = std::move(id);
  f.Action = "Delete";
  return f;
}

Answer RowsAnswer(std::vector<std::vector<Value>> rows) {
  Answer a;
  a.Rows = std::move(rows);
  return a;
}

std::vector<Value> Entry(std::string id, bool dir) {
  return {Value(std::move(id)), Value(int64_t{dir})};
}

Answer Affected(int64_t rows) {
  Answer a;
  a.RowsAffected = rows;
  return a;
}

Answer Refused(std::string sqlstate, std::string text) {
  Answer a;
  a.Err = std::make_shared<const DriverError>(DriverError::Kind::kRefused, std::move(sqlstate),
                                              std::move(text));
  return a;
}

std::vector<std::string> QueriesOf(const std::vector<RecordingConn::Call>& calls) {
  std::vector<std::string> out;
  out.reserve(calls.size());
  for (const auto& c : calls) out.push_back(c.Query);
  return out;
}

class UpsertOnceStatementsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.UseConn(conn_);
    db_.SetClock([] { return std::chrono::system_clock::from_time_t(kNow); });
  }

  std::shared_ptr<RecordingConn> conn_ = std::make_shared<RecordingConn>(DatastoreMSSQL);
  SqlDb db_;
  const TransactionStatements& tx_ = TransactionStatementsOf(DatastoreMSSQL);
};

// The identity goes in first, then the batch's own work; the "Delete" records it returns are
// kept with the identity before the commit. A sequence number above the signed range keeps its
// 64 bits through the signed column.
TEST_F(UpsertOnceStatementsTest, FirstApplicationRecordsTheIdentityThenTheDeleteRecords) {
  const BatchKey key{"journal-a", std::numeric_limits<uint64_t>::max() - 4};
  conn_->Script(Answer{});                                            // begin
  conn_->Script(Answer{});                                            // the record
  conn_->Script(RowsAnswer({Entry("D", true)}));                      // lookup D
  conn_->Script(RowsAnswer({Entry("f1", false), Entry("S", true)}));  // children of D
  conn_->Script(RowsAnswer({}));                                      // children of S
  const std::vector<FileJSON> batch = {Del("root", "D"), File("k1")};
  auto out = db_.UpsertFileInfoOnce(key, false, 1, kVol, 0, batch);
  ASSERT_TRUE(out.ok()) << apperr::Text(out.error());
  std::vector<FileJSON> want = batch;
  for (const char* id : {"f1", "S", "D"}) want.push_back(DeleteRecord(id));
  EXPECT_EQ(*out, want);

  const auto calls = conn_->Calls();
  ASSERT_EQ(calls.size(), 9u);
  EXPECT_EQ(calls[0].Query, tx_.Begin);
  EXPECT_EQ(calls[1].Query, kRecord);
  EXPECT_EQ(calls[1].Values, MakeArgs("journal-a", int64_t{-5}, kNow));
  EXPECT_EQ(calls[2].Query, kLookup);
  EXPECT_EQ(calls[3].Query, kChildren);
  EXPECT_EQ(calls[4].Query, kChildren);
  EXPECT_EQ(calls[5].Query.rfind("DELETE FROM v2_vol_3f2a77", 0), 0u);
  EXPECT_EQ(calls[6].Query.rfind("INSERT INTO v2_vol_3f2a77", 0), 0u);
  EXPECT_EQ(calls[7].Query, kRecordDeletes);
  EXPECT_EQ(calls[7].Values, MakeArgs(R"(["f1","S","D"])", "journal-a", int64_t{-5}));
  EXPECT_EQ(calls[8].Query, tx_.Commit);
}

// Most batches remove nothing on their own account: their record is the identity alone.
TEST_F(UpsertOnceStatementsTest, BatchWithoutDeleteRecordsKeepsOnlyItsIdentity) {
  auto out = db_.UpsertFileInfoOnce({"j", 3}, true, 1, kVol, 0, {File("k1", "Modify")});
  ASSERT_TRUE(out.ok()) << apperr::Text(out.error());
  EXPECT_EQ(*out, std::vector<FileJSON>{File("k1", "Modify")});
  const auto queries = QueriesOf(conn_->Calls());
  ASSERT_EQ(queries.size(), 5u);
  EXPECT_EQ(queries[1], kRecord);
  EXPECT_EQ(queries.back(), tx_.Commit);
  for (const auto& q : queries) EXPECT_NE(q, kRecordDeletes);
}

// An identity recorded before: the transaction is rolled back before any of the batch's work,
// and the answer is the batch followed by the "Delete" records kept with the identity (none
// when the column is NULL).
TEST_F(UpsertOnceStatementsTest, RepeatIsRolledBackAndAnsweredFromTheRecord) {
  const std::vector<FileJSON> batch = {Del("root", "D"), File("k1")};
  struct Case {
    const char* name;
    Value stored;
    std::vector<FileJSON> extra;
  };
  const Case cases[] = {
      {"with delete records",
       Value(std::string(R"(["f1","S","D"])")),
       {DeleteRecord("f1"), DeleteRecord("S"), DeleteRecord("D")}},
      {"without", Value(Null{}), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    conn_->ClearCalls();
    conn_->Script(Answer{});  // begin
    conn_->Script(Refused("23000",
                          "executing the statement: 23000 Violation of PRIMARY KEY constraint "
                          "'PK__qel_appl'. Cannot insert duplicate key in object "
                          "'dbo.qel_applied_batches'."));
    conn_->Script(Answer{});  // rollback
    conn_->Script(RowsAnswer({{c.stored}}));
    auto out = db_.UpsertFileInfoOnce({"journal-a", 9}, false, 1, kVol, 0, batch);
    ASSERT_TRUE(out.ok()) << apperr::Text(out.error());
    std::vector<FileJSON> want = batch;
    want.insert(want.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(*out, want);
    const auto calls = conn_->Calls();
    EXPECT_EQ(QueriesOf(calls),
              (std::vector<std::string>{std::string(tx_.Begin), kRecord, std::string(tx_.Rollback),
                                        kReadDeletes}));
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[3].Values, MakeArgs("journal-a", int64_t{9}));
  }
}

// Failures around the record: the batch fails whole, rolled back, with nothing of it applied.
TEST_F(UpsertOnceStatementsTest, RecordFailuresFailTheBatch) {
  const apperr::Error lost = std::make_shared<const DriverError>(
      DriverError::Kind::kConnection, "08S01",
      "executing the statement: 08S01 Communication link failure");
  struct Case {
    const char* name;
    std::vector<Answer> answers;  // after the start of the transaction
    std::vector<std::string> sent;
    std::string message;
    bool connection;
  };
  Answer lost_answer;
  lost_answer.Err = lost;
  const Case cases[] = {
      {"record refused",
       {Refused("42S02",
                "executing the statement: 42S02 Invalid object name "
                "'qel_applied_batches'."),
        Answer{}},
       {kRecord, std::string(tx_.Rollback)},
       "Update to file info table failed as the batch could not be recorded",
       false},
      {"delete records refused",
       {Answer{}, RowsAnswer({Entry("D", true)}), RowsAnswer({}), Answer{}, Answer{},
        Refused("22001",
                "executing the statement: 22001 String or binary data would be "
                "truncated."),
        Answer{}},
       {kRecord, kLookup, kChildren, "DELETE FROM v2_vol_3f2a77 WHERE fileid IN (?)", kInsertOneRow,
        kRecordDeletes, std::string(tx_.Rollback)},
       "Update to file info table failed as the batch could not be recorded",
       false},
      {"record of a repeat unreadable",
       {Refused("23000", "duplicate key"), Answer{}, lost_answer},
       {kRecord, std::string(tx_.Rollback), kReadDeletes},
       "Update to file info table failed as the record of the batch could not be read",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    conn_->ClearCalls();
    conn_->Script(Answer{});  // begin
    for (const Answer& a : c.answers) conn_->Script(a);
    auto out = db_.UpsertFileInfoOnce({"j", 1}, false, 1, kVol, 0, {Del("root", "D"), File("k")});
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(CodeOf(out.error()), "ErrDBAccessFailed");
    EXPECT_EQ(MessageOf(out.error()), c.message);
    EXPECT_EQ(IsConnectionFailure(out.error()), c.connection);
    auto queries = QueriesOf(conn_->Calls());
    ASSERT_FALSE(queries.empty());
    EXPECT_EQ(queries.front(), tx_.Begin);
    EXPECT_EQ(std::vector<std::string>(queries.begin() + 1, queries.end()), c.sent);
  }
}

// An instance name wider than the record's key column is refused before any statement: cut short
// by the server it could make another batch pass for a repeat.
TEST_F(UpsertOnceStatementsTest, OverlongInstanceIsRefusedBeforeAnyStatement) {
  auto out = db_.UpsertFileInfoOnce({std::string(256, 'i'), 1}, false, 1, kVol, 0, {File("k")});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(CodeOf(out.error()), "ErrInvalidInput");
  EXPECT_TRUE(conn_->Calls().empty());
  ASSERT_TRUE(
      db_.UpsertFileInfoOnce({std::string(255, 'i'), 1}, false, 1, kVol, 0, {File("k")}).ok());
}

// Old records go in chunks of 1000 rows, each its own statement, until a chunk comes back short;
// the cut-off is the clock's time less the age.
TEST_F(UpsertOnceStatementsTest, PruningDeletesOldRecordsInChunks) {
  for (DatastoreType dialect : {DatastoreMSSQL, DatastoreMySQL}) {
    SCOPED_TRACE(DriverName(dialect));
    auto conn = std::make_shared<RecordingConn>(dialect);
    SqlDb db;
    db.UseConn(conn);
    db.SetClock([] { return std::chrono::system_clock::from_time_t(kNow); });
    for (int64_t n : {1000, 1000, 3}) conn->Script(Affected(n));
    auto removed = db.PruneAppliedBatches(std::chrono::hours(24));
    ASSERT_TRUE(removed.ok()) << apperr::Text(removed.error());
    EXPECT_EQ(*removed, 2003);
    const auto calls = conn->Calls();
    ASSERT_EQ(calls.size(), 3u);
    for (const auto& c : calls) {
      EXPECT_EQ(c.Query, dialect == DatastoreMSSQL
                             ? "DELETE TOP (1000) FROM qel_applied_batches WHERE appliedat<?"
                             : "DELETE FROM qel_applied_batches WHERE appliedat<? LIMIT 1000");
      EXPECT_EQ(c.Values, MakeArgs(kNow - 24 * 3600));
    }
  }

  Answer fails;
  fails.Err = apperr::Plain("lock request time out period exceeded");
  conn_->Script(Affected(1000));
  conn_->Script(fails);
  auto failed = db_.PruneAppliedBatches();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(MessageOf(failed.error()), "Error while pruning the applied batches");
  EXPECT_EQ(conn_->Calls().size(), 2u);
}

}  // namespace
}  // namespace datastore
