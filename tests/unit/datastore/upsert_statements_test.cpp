// The statements the per-volume file operations send, checked exactly through the recording
// connection: the SQL Server dialect (no such server runs here) with its slices of 209 rows and
// 2099 identifiers, the order of look-ups, renames, deletes and inserts inside the batch's
// transaction, and the MySQL split of batches beyond one statement's placeholder limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "applog/log.h"
#include "datastore/datastore.h"
#include "datastore/file_info.h"
#include "datastore/upsert.h"
#include "qeltest/errors.h"
#include "qeltest/recording_conn.h"

namespace datastore {
namespace {

using qeltest::CodeOf;
using qeltest::MessageOf;

using qeltest::RecordingConn;
using Answer = RecordingConn::Answer;

// The table every per-volume statement here is expected to name; the tests hold that the volume
// "3f2a-77" maps to "v2_vol_3f2a77", with the prefix added and the hyphen dropped.
constexpr char kTable[] = "v2_vol_3f2a77";
constexpr char kVol[] = "3f2a-77";
// The look-up of one entry by parent and name. Delete records and each step of a rename's path
// walk send it, and it returns the id and the directory flag that decide whether a subtree must be
// listed.
const std::string kLookup =
    std::string("SELECT fileid, isdirectory FROM ") + kTable + " WHERE parentid=? AND filename=?";
// Lists one directory level. A recursive delete sends one of these for every directory it meets,
// so a tree two levels deep costs two listings.
const std::string kChildren =
    std::string("SELECT fileid, isdirectory FROM ") + kTable + " WHERE parentid=?";
// The rename updates the row in place. Its four values come in the order parentid, filename,
// action, fileid, which the rename tests check position by position.
const std::string kRename =
    std::string("UPDATE ") + kTable + " SET parentid=?, filename=?, action=? WHERE fileid=?";
// One row takes ten placeholders, so a statement of n rows binds 10·n values; for example, 209
// rows bind 2090, just under the 2099 identifiers a SQL Server statement may carry.
const std::string kInsertFirst =
    std::string("INSERT INTO ") + kTable +
    " (fileid, parentid, filename, isdirectory, volumeid, runid, scannerrunid, action, size, "
    "statinfo) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// Builds the text of an n-row insert: the first tuple, then n−1 more, so InsertText(3) has three
// tuples and 30 placeholders; a count of 0 still yields one tuple.
std::string InsertText(size_t rows) {
  std::string s = kInsertFirst;
  for (size_t i = 1; i < rows; ++i) s += ", (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
  return s;
}

// Builds an IN list of n placeholders, for example "(?, ?, ?)" for 3; a count of 0 gives "()".
std::string DeleteText(size_t ids) {
  std::string s = std::string("DELETE FROM ") + kTable + " WHERE fileid IN (";
  for (size_t i = 0; i < ids; ++i) s += i ? ", ?" : "?";
  return s + ")";
}

// A record whose volume, run ids and size are fixed and whose stat fields keep their defaults, so
// its stat JSON is kZeroStat. The row carries the record's own "rec-vol", not the volume passed to
// UpsertFileInfo.
FileJSON File(std::string id, std::string parent, std::string name, std::string action = "Create",
              bool dir = false) {
  FileJSON f;
  f.FileID = std::move(id);
  f.ParentID = std::move(parent);
  f.Name = std::move(name);
  f.Action = std::move(action);
  f.IsDir = dir;
  f.VolumeID = "rec-vol";
  f.RunID = 7;
  f.ScannerRunID = 9;
  f.Size = 100;
  return f;
}

// A delete known only by its old parent and old name, with no FileID, so the store must look the
// id up before it can delete.
FileJSON Del(std::string old_parent, std::string old_name) {
  FileJSON f;
  f.Action = "Delete";
  f.OldParentID = std::move(old_parent);
  f.OldName = std::move(old_name);
  return f;
}

// A rename known by its old path; the new location is given as parent plus name, and the name may
// itself be a path.
FileJSON Ren(std::string old_parent, std::string old_name, std::string parent, std::string name) {
  FileJSON f;
  f.Action = "Rename";
  f.OldParentID = std::move(old_parent);
  f.OldName = std::move(old_name);
  f.ParentID = std::move(parent);
  f.Name = std::move(name);
  return f;
}

// The stat JSON of a record built by File (every stat field zero).
const std::string kZeroStat =
    R"({"dev":0,"inode":0,"num_link":0,"filemode":0,"uid":"","user_name":"","gid":0,"rdev":0,)"
    R"("blksize":0,"blocks":0,"fileType":"","accessTime":0,"modifiedTime":0,"ctime":0})";

// The ten values one row is expected to bind, in the column order of kInsertFirst. The exact
// variant types matter, because Args compare by type: the directory flag and size are int64 and
// the two run ids uint64.
Args RowValues(const FileJSON& f, const std::string& stat = kZeroStat) {
  return Args{Value(f.FileID),
              Value(f.ParentID),
              Value(f.Name),
              Value(int64_t{f.IsDir}),
              Value(f.VolumeID),
              Value(uint64_t{f.RunID}),
              Value(uint64_t{f.ScannerRunID}),
              Value(f.Action),
              Value(int64_t{f.Size}),
              Value(stat)};
}

// The expected values of a delete statement: one string per id, in the given order.
Args Ids(const std::vector<std::string>& ids) {
  Args a;
  for (const auto& id : ids) a.emplace_back(id);
  return a;
}

// A scripted result of the given rows; an empty vector answers a look-up that finds nothing.
Answer RowsAnswer(std::vector<std::vector<Value>> rows) {
  Answer a;
  a.Rows = std::move(rows);
  return a;
}

// One row of a look-up or listing result, holding the fileid and then the directory flag as int64,
// which is the column order of kLookup and kChildren.
std::vector<Value> Entry(std::string id, bool dir) {
  return {Value(std::move(id)), Value(int64_t{dir})};
}

class UpsertStatementsTest : public ::testing::Test {
 protected:
  // Replaces the connection the store writes to, so calls and scripts on the earlier connection no
  // longer count; the MySQL tests call it to switch dialect.
  void Use(DatastoreType dialect) {
    conn_ = std::make_shared<RecordingConn>(dialect);
    db_.UseConn(conn_);
  }
  // Every test starts on the SQL Server dialect unless it calls Use itself.
  void SetUp() override { Use(DatastoreMSSQL); }

  // The answer to the statement that starts a batch's transaction (answers are taken in call
  // order): scripted before the answers of the batch's own statements.
  void ScriptBegin() { conn_->Script(Answer{}); }

  // The statements of the one batch sent since the calls were last cleared, without the
  // transaction around them, which is checked here: its start first, then its commit (or, for a
  // failed batch, its rollback) last.
  std::vector<RecordingConn::Call> Work(bool committed = true) {
    auto calls = conn_->Calls();
    const TransactionStatements& tx = TransactionStatementsOf(conn_->Dialect());
    // With fewer than two calls there is no begin and commit pair to strip. Returning empty makes
    // the callers' size assertions fail instead of indexing out of range.
    if (calls.size() < 2) {
      ADD_FAILURE() << "no transaction in " << calls.size() << " calls";
      return {};
    }
    EXPECT_EQ(calls.front().Query, tx.Begin);
    EXPECT_EQ(calls.back().Query, committed ? tx.Commit : tx.Rollback);
    // The begin and the end of the transaction take no parameters and are sent as statements, not
    // queries.
    for (const auto* c : {&calls.front(), &calls.back()}) {
      EXPECT_TRUE(c->Values.empty());
      EXPECT_FALSE(c->IsQuery);
    }
    // Drops the first and last call, leaving only the batch's own work.
    return std::vector<RecordingConn::Call>(calls.begin() + 1, calls.end() - 1);
  }

  // Shared so the test can keep scripting answers and reading calls after the store has taken the
  // connection.
  std::shared_ptr<RecordingConn> conn_;
  SqlDb db_;
};

// 500 new records with the first argument false bring no delete, only inserts: 209 + 209 + 82 =
// 500, since a 210th row would need 2100 placeholders.
TEST_F(UpsertStatementsTest, FullScanOf500RowsIsSentAs209And209And82Rows) {
  std::vector<FileJSON> batch;
  for (int i = 0; i < 500; ++i) batch.push_back(File("id-" + std::to_string(i), "p", "n"));
  auto out = db_.UpsertFileInfo(false, 1, kVol, 0, batch);
  ASSERT_TRUE(out.ok()) << apperr::Text(out.error());
  // The records come back exactly as given when none of them deletes anything.
  EXPECT_EQ(*out, batch);

  const auto calls = Work();
  ASSERT_EQ(calls.size(), 3u);
  const size_t sizes[] = {209, 209, 82};
  size_t row = 0;
  for (size_t c = 0; c < 3; ++c) {
    EXPECT_FALSE(calls[c].IsQuery);
    EXPECT_EQ(calls[c].Query, InsertText(sizes[c]));
    Args want;
    // row keeps counting across slices, so slice 1 must start at record 209 and slice 2 at record
    // 418.
    for (size_t i = 0; i < sizes[c]; ++i, ++row) {
      Args r = RowValues(batch[row]);
      want.insert(want.end(), r.begin(), r.end());
    }
    EXPECT_EQ(calls[c].Values, want) << "slice " << c;
  }
}

// With the first argument true, every record's id is deleted before the rows are inserted again.
// The delete's limit is identifiers, not rows, so 2100 ids split into 2099 and 1.
TEST_F(UpsertStatementsTest, IncrementalBatchOf2100DeletesWith2099And1IdentifiersBeforeInserting) {
  std::vector<FileJSON> batch;
  std::vector<std::string> ids;
  for (int i = 0; i < 2100; ++i) {
    ids.push_back("id-" + std::to_string(i));
    batch.push_back(File(ids.back(), "p", "n", "Modify"));
  }
  auto out = db_.UpsertFileInfo(true, 1, kVol, 0, batch);
  ASSERT_TRUE(out.ok()) << apperr::Text(out.error());
  EXPECT_EQ(out->size(), 2100u);

  const auto calls = Work();
  // 2 deletes, then 2100 rows = 10 slices of 209 and one of 10.
  ASSERT_EQ(calls.size(), 2u + 11u);
  EXPECT_EQ(calls[0].Query, DeleteText(2099));
  EXPECT_EQ(calls[0].Values, Ids(std::vector<std::string>(ids.begin(), ids.begin() + 2099)));
  EXPECT_EQ(calls[1].Query, DeleteText(1));
  EXPECT_EQ(calls[1].Values, Ids({"id-2099"}));
  for (size_t c = 2; c < 12; ++c) {
    EXPECT_EQ(calls[c].Query, InsertText(209));
    // Each full slice binds 209 × 10 = 2090 values.
    EXPECT_EQ(calls[c].Values.size(), 2090u);
  }
  EXPECT_EQ(calls[12].Query, InsertText(10));
  // The last slice starts at record 10 × 209 = 2090.
  EXPECT_EQ(calls[12].Values[0], Value(std::string("id-2090")));
}

TEST_F(UpsertStatementsTest, FailedSliceStopsTheInsertAndReportsBulkInsertFailure) {
  std::vector<FileJSON> batch;
  for (int i = 0; i < 500; ++i) batch.push_back(File("id-" + std::to_string(i), "p", "n"));
  // Answers are consumed in call order: the begin, then the first slice succeeds and the second
  // fails.
  ScriptBegin();
  conn_->Script(Answer{});  // first slice written
  Answer fail;
  fail.Err = apperr::Plain("mssql: Violation of PRIMARY KEY constraint");
  conn_->Script(fail);
  auto out = db_.UpsertFileInfo(false, 1, kVol, 0, batch);
  ASSERT_FALSE(out.ok());
  // The driver's error is wrapped: the code and message name the bulk insert, while the driver
  // text stays readable through Text.
  EXPECT_EQ(CodeOf(out.error()), "ErrDBAccessFailed");
  EXPECT_EQ(MessageOf(out.error()), "Bulk Insert into file info table failed");
  EXPECT_NE(apperr::Text(out.error()).find("Violation of PRIMARY KEY"), std::string::npos);
  EXPECT_EQ(Work(false).size(), 2u);  // the third slice is not sent, the first is rolled back
}

// In an incremental batch the delete comes first, so its failure leaves no insert to send, and the
// transaction is rolled back.
TEST_F(UpsertStatementsTest, FailedDeleteInsertsNothing) {
  Answer fail;
  fail.Err = apperr::Plain("mssql: lock request time out period exceeded");
  ScriptBegin();
  conn_->Script(fail);
  auto out = db_.UpsertFileInfo(true, 1, kVol, 0, {File("a", "p", "n")});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(MessageOf(out.error()), "Bulk Delete in file info table failed");
  const auto calls = Work(false);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Query, DeleteText(1));
}

TEST_F(UpsertStatementsTest, DirectoryDeleteListsDescendantsDepthFirstAndReturnsDeleteRecords) {
  // dir D (id "D") below "root" holds f1 and subdirectory S; S holds f2.
  FileJSON del = File("", "", "D", "Delete");
  del.OldParentID = "root";
  ScriptBegin();
  // In order, these answer the look-up of D, the listing of D and then the listing of S, because
  // the listing of S is only sent after D's children name S as a directory.
  conn_->Script(RowsAnswer({Entry("D", true)}));                      // lookup D
  conn_->Script(RowsAnswer({Entry("f1", false), Entry("S", true)}));  // children of D
  conn_->Script(RowsAnswer({Entry("f2", false)}));                    // children of S
  auto out = db_.UpsertFileInfo(false, 1, kVol, 0, {del});
  ASSERT_TRUE(out.ok()) << apperr::Text(out.error());

  const auto calls = Work();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].Query, kLookup);
  EXPECT_EQ(calls[0].Values, MakeArgs("root", "D"));
  EXPECT_EQ(calls[1].Query, kChildren);
  EXPECT_EQ(calls[1].Values, MakeArgs("D"));
  EXPECT_EQ(calls[2].Query, kChildren);
  EXPECT_EQ(calls[2].Values, MakeArgs("S"));
  EXPECT_EQ(calls[3].Query, DeleteText(4));
  // The delete names each child in listing order, with a directory's own subtree before the
  // directory, and D last: f1, then S's child f2, then S, then D.
  EXPECT_EQ(calls[3].Values, Ids({"f1", "f2", "S", "D"}));

  // The output keeps the original record first, followed by one record per deleted id that carries
  // only FileID and Action "Delete".
  ASSERT_EQ(out->size(), 5u);
  EXPECT_EQ((*out)[0], del);
  std::vector<std::string> returned;
  for (size_t i = 1; i < out->size(); ++i) {
    FileJSON want;
    want.FileID = (*out)[i].FileID;
    want.Action = "Delete";
    EXPECT_EQ((*out)[i], want);
    returned.push_back((*out)[i].FileID);
  }
  EXPECT_EQ(returned, (std::vector<std::string>{"f1", "f2", "S", "D"}));
}

TEST_F(UpsertStatementsTest, RenameByPathWalksTheNewDirectoryAndUpdatesInPlace) {
  // The new name "a/b/c" is a path below "root"; each directory part is looked up in turn from the
  // previous part's id, and only the last part becomes the filename.
  FileJSON ren = File("", "root", "a/b/c", "Rename");
  ren.OldParentID = "oldp";
  ren.OldName = "x.txt";
  ScriptBegin();
  conn_->Script(RowsAnswer({Entry("fx", false)}));  // x.txt below oldp
  conn_->Script(RowsAnswer({Entry("da", true)}));   // a below root
  conn_->Script(RowsAnswer({Entry("db", true)}));   // b below a
  auto out = db_.UpsertFileInfo(true, 1, kVol, 0, {ren});
  ASSERT_TRUE(out.ok());
  // A rename that finds its target adds no records to the output.
  EXPECT_EQ(*out, std::vector<FileJSON>{ren});

  const auto calls = Work();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].Values, MakeArgs("oldp", "x.txt"));
  EXPECT_EQ(calls[1].Values, MakeArgs("root", "a"));
  EXPECT_EQ(calls[2].Values, MakeArgs("da", "b"));
  EXPECT_EQ(calls[3].Query, kRename);
  EXPECT_FALSE(calls[3].IsQuery);
  // The renamed row moves under db, the id found for "b", with the name "c" and the id fx found by
  // the first look-up.
  EXPECT_EQ(calls[3].Values, MakeArgs("db", "c", "Rename", "fx"));
}

TEST_F(UpsertStatementsTest, RenameIntoUnknownDirectoryRenamesThenDeletesTheSubtree) {
  FileJSON ren = File("", "root", "gone/deeper/d2", "Rename");
  ren.OldParentID = "root";
  ren.OldName = "d1";
  ScriptBegin();
  // d1 is a directory, which is why its children are listed once the walk fails to reach the new
  // place.
  conn_->Script(RowsAnswer({Entry("d1", true)}));  // d1 below root: a directory
  conn_->Script(RowsAnswer({Entry("g", true)}));   // "gone" exists below root
  // An empty result ends the walk at "deeper", so the walk got only as far as "gone" (g).
  conn_->Script(RowsAnswer({}));                   // "deeper" does not
  conn_->Script(RowsAnswer({Entry("k", false)}));  // children of d1
  auto out = db_.UpsertFileInfo(false, 1, kVol, 0, {ren});
  ASSERT_TRUE(out.ok());

  const auto calls = Work();
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[3].Query, kChildren);
  EXPECT_EQ(calls[3].Values, MakeArgs("d1"));
  // The partly found directory becomes the parent; the rest of the path stays in the name.
  EXPECT_EQ(calls[4].Query, kRename);
  EXPECT_EQ(calls[4].Values, MakeArgs("g", "deeper/d2", "Rename", "d1"));
  // After the rename the moved subtree is deleted, children first and d1 last, and the output
  // gains a Delete record for each.
  EXPECT_EQ(calls[5].Query, DeleteText(2));
  EXPECT_EQ(calls[5].Values, Ids({"k", "d1"}));
  ASSERT_EQ(out->size(), 3u);
  EXPECT_EQ((*out)[1].FileID, "k");
  EXPECT_EQ((*out)[2].FileID, "d1");
}

TEST_F(UpsertStatementsTest, DeleteThenCreateOfOneFileDeletesAndInsertsWithoutDeleteRecord) {
  FileJSON del = File("", "", "f.txt", "Delete");
  del.OldParentID = "root";
  // The same file comes back in the same batch under the id the look-up found.
  FileJSON back = File("f1", "root", "f.txt", "UnDelete");
  ScriptBegin();
  conn_->Script(RowsAnswer({Entry("f1", false)}));
  auto out = db_.UpsertFileInfo(false, 1, kVol, 0, {del, back});
  ASSERT_TRUE(out.ok());
  // No Delete record is added for f1, since the batch writes the file again.
  EXPECT_EQ(*out, (std::vector<FileJSON>{del, back}));
  const auto calls = Work();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].Query, DeleteText(1));
  EXPECT_EQ(calls[1].Values, Ids({"f1"}));
  EXPECT_EQ(calls[2].Query, InsertText(1));
  EXPECT_EQ(calls[2].Values, RowValues(back));
}

// Two records for f1 in one incremental batch: the delete names f1 only once, and the insert
// writes the later record's row where the earlier one stood, ahead of f2.
TEST_F(UpsertStatementsTest, LaterRecordOfTheSameFileReplacesTheEarlierRow) {
  FileJSON first = File("f1", "p", "old");
  FileJSON other = File("f2", "p", "two");
  FileJSON second = File("f1", "p", "new", "Modify");
  second.UserName = "a<b";
  auto out = db_.UpsertFileInfo(true, 1, kVol, 0, {first, other, second});
  ASSERT_TRUE(out.ok());
  const auto calls = Work();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].Values, Ids({"f1", "f2"}));
  Args want = RowValues(second, R"({"dev":0,"inode":0,"num_link":0,"filemode":0,"uid":"",)"
                                R"("user_name":"a\u003cb","gid":0,"rdev":0,"blksize":0,"blocks":0,)"
                                R"("fileType":"","accessTime":0,"modifiedTime":0,"ctime":0})");
  Args r2 = RowValues(other);
  want.insert(want.end(), r2.begin(), r2.end());
  EXPECT_EQ(calls[1].Query, InsertText(2));
  EXPECT_EQ(calls[1].Values, want);
}

TEST_F(UpsertStatementsTest, StatRecordCarriesEveryStatField) {
  FileJSON f = File("f1", "p", "n");
  f.DeviceID = 1;
  f.Inode = 2;
  f.NumLink = 3;
  // 0100644 is octal: 32768 + 6·64 + 4·8 + 4 = 33188, the number the stat JSON must show.
  f.Mode = 0100644;
  f.UID = "1000";
  f.UserName = "ann";
  f.GID = 100;
  f.RDeviceID = 5;
  f.BlockSize = 4096;
  f.Blocks = 8;
  f.Type = "file";
  f.AccessTime = 11;
  f.ModifiedTime = 12;
  f.CTime = 13;
  // EA and LastFullRunID are set, yet the expected JSON has no key for them, so they must stay out
  // of statinfo.
  f.EA["user.k"] = {1, 2};
  f.LastFullRunID = 4;
  auto out = db_.UpsertFileInfo(false, 1, kVol, 0, {f});
  ASSERT_TRUE(out.ok());
  const auto calls = Work();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Values,
            RowValues(f, R"({"dev":1,"inode":2,"num_link":3,"filemode":33188,"uid":"1000",)"
                         R"("user_name":"ann","gid":100,"rdev":5,"blksize":4096,"blocks":8,)"
                         R"("fileType":"file","accessTime":11,"modifiedTime":12,"ctime":13})"));
}

TEST_F(UpsertStatementsTest, InvalidVolumeIdentifierRunsNoStatement) {
  // Space, semicolon, quote, slash and non-ASCII bytes each make the volume unusable in a table
  // name. All three per-volume calls must refuse it with ErrInvalidInput before sending anything.
  for (std::string vol : {"a b", "x;DROP TABLE t", "v'1", "vol/1", "\xC3\xA9"}) {
    auto out = db_.UpsertFileInfo(false, 1, vol, 0, {File("f", "p", "n")});
    ASSERT_FALSE(out.ok()) << vol;
    EXPECT_EQ(CodeOf(out.error()), "ErrInvalidInput") << vol;
    EXPECT_EQ(CodeOf(db_.DropAndCreateFileInfoV2ByVolumeId(vol)), "ErrInvalidInput") << vol;
    FileInfoJSON row;
    row.VolumeID = vol;
    EXPECT_EQ(CodeOf(db_.InsertFileInfoByVolume({row})), "ErrInvalidInput") << vol;
  }
  // Table names are checked as well: a hyphen is refused here, although the volume form kVol may
  // carry one.
  EXPECT_EQ(CodeOf(db_.CreateFileInfoTableByVolumeId("v2_vol_a-b")), "ErrInvalidInput");
  EXPECT_EQ(CodeOf(db_.DropFileInfoByVolumeId("t; DROP TABLE x")), "ErrInvalidInput");
  EXPECT_TRUE(conn_->Calls().empty());
}

TEST_F(UpsertStatementsTest, EmptyInputsRunNoStatement) {
  // An empty batch succeeds with an empty output and, as checked at the end, opens no transaction.
  auto out = db_.UpsertFileInfo(true, 1, kVol, 0, {});
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(out->empty());
  EXPECT_EQ(db_.InsertFileInfoByVolume({}), nullptr);
  for (auto err : {db_.CreateFileInfoTableByVolumeId(""), db_.DropFileInfoByVolumeId("")}) {
    EXPECT_EQ(CodeOf(err), "ErrDBAccessFailed");
    EXPECT_EQ(MessageOf(err), "Insufficient information provided. Table Name empty.");
    // Text joins the code, the message and then the cause after a comma; here the cause is the
    // same message again.
    EXPECT_EQ(apperr::Text(err),
              "ErrDBAccessFailed: Insufficient information provided. Table Name empty., "
              "Insufficient information provided. Table Name empty.");
  }
  EXPECT_TRUE(conn_->Calls().empty());
}

TEST_F(UpsertStatementsTest, DropAndCreateSendsTheSqlServerTableAndIndexStatements) {
  // Four parameterless statements in order: drop, create, then the dialect's two index statements,
  // each compared with the dialect's own builder.
  ASSERT_EQ(db_.DropAndCreateFileInfoV2ByVolumeId(kVol), nullptr);
  const auto calls = conn_->Calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].Query, getDropFileInfoByVolIdQuery(DatastoreMSSQL, kTable));
  EXPECT_EQ(calls[1].Query, getCreateFileInfoByVolIdQuery(DatastoreMSSQL, kTable));
  const auto idx = getCreateFileInfoIndexQueries(DatastoreMSSQL, kTable);
  ASSERT_EQ(idx.size(), 2u);
  EXPECT_EQ(calls[2].Query, idx[0]);
  EXPECT_EQ(calls[3].Query, idx[1]);
  for (const auto& c : calls) EXPECT_TRUE(c.Values.empty());
}

TEST_F(UpsertStatementsTest, TableStatementFailuresCarryTheirMessages) {
  const auto fail = [&] {
    Answer a;
    a.Err = apperr::Plain("boom");
    conn_->Script(a);
  };
  // The first statement of the table creation fails.
  fail();
  auto err = db_.CreateFileInfoTableByVolumeId(kTable);
  EXPECT_EQ(MessageOf(err),
            std::string("DB Table Creation failed . Unable to create table ") + kTable);

  // An answer that succeeds followed by a failing one moves the failure to the second statement,
  // which brings the indexing message; the third failing brings the creation message. Both end
  // with the driver text and a newline.
  conn_->Script(Answer{});
  fail();
  err = db_.CreateFileInfoTableByVolumeId(kTable);
  EXPECT_EQ(MessageOf(err), "Error while indexing file info table. boom\n");

  conn_->Script(Answer{});
  conn_->Script(Answer{});
  fail();
  err = db_.CreateFileInfoTableByVolumeId(kTable);
  EXPECT_EQ(MessageOf(err), "Error while creating file info table. boom\n");

  // The drop fails inside DropAndCreate, and its whole error text, code included, is nested inside
  // the outer message.
  fail();
  err = db_.DropAndCreateFileInfoV2ByVolumeId(kVol);
  EXPECT_EQ(CodeOf(err), "ErrDBAccessFailed");
  EXPECT_EQ(MessageOf(err),
            std::string("Error while trying to delete old data from file info Table "
                        "ErrDBAccessFailed: DB Table deletion failed . Unable to delete table ") +
                kTable + ", boom\n");
}

TEST_F(UpsertStatementsTest, InsertFileInfoByVolumeWritesRowsAsGivenIntoTheFirstRecordsTable) {
  std::vector<FileInfoJSON> rows(300);
  for (size_t i = 0; i < rows.size(); ++i) {
    rows[i].FileID = "f" + std::to_string(i);
    rows[i].ParentID = "p";
    rows[i].Filename = "n";
    // Odd rows are directories, so value 3 (row 0) is 0 and value 13 (row 1, offset 10 + 3) is 1.
    rows[i].IsDir = i % 2;
    rows[i].VolumeID = kVol;
    rows[i].RunID = 3;
    rows[i].ScannerRunId = 4;
    rows[i].Action = "Create";
    rows[i].Size = 5;
    rows[i].StatInfo = "{}";
  }
  // 301 rows, duplicate included, go as slices of 209 and 92.
  rows.push_back(rows[0]);  // no de-duplication
  ASSERT_EQ(db_.InsertFileInfoByVolume(rows), nullptr);
  const auto calls = conn_->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].Query, InsertText(209));
  EXPECT_EQ(calls[1].Query, InsertText(92));
  EXPECT_EQ(calls[0].Values[3], Value(int64_t{0}));
  EXPECT_EQ(calls[0].Values[13], Value(int64_t{1}));
  // The size is bound as uint64 here, unlike the int64 in RowValues, and the stat text is passed
  // through unchanged.
  EXPECT_EQ(calls[0].Values[8], Value(uint64_t{5}));
  EXPECT_EQ(calls[0].Values[9], Value(std::string("{}")));
}

// MySQL: a batch beyond one statement's 65,535 placeholders is split; smaller ones go whole.
TEST_F(UpsertStatementsTest, MySQLSplitsOnlyBatchesBeyondThePlaceholderLimit) {
  // MySQL has no 2099-identifier slicing, so all 7000 ids go in one delete. The inserts split at
  // kMySQLInsertRows, and the second insert starts with the record at that index.
  Use(DatastoreMySQL);
  std::vector<FileJSON> batch;
  for (int i = 0; i < 7000; ++i) batch.push_back(File("id-" + std::to_string(i), "p", "n"));
  auto out = db_.UpsertFileInfo(true, 1, kVol, 0, batch);
  ASSERT_TRUE(out.ok());
  auto calls = Work();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].Query, DeleteText(7000));
  EXPECT_EQ(calls[1].Query, InsertText(kMySQLInsertRows));
  EXPECT_EQ(calls[1].Values.size(), kMySQLInsertRows * 10);
  EXPECT_EQ(calls[2].Query, InsertText(7000 - kMySQLInsertRows));
  EXPECT_EQ(calls[2].Values.front(), Value("id-" + std::to_string(kMySQLInsertRows)));
  EXPECT_LE(calls[1].Values.size(), 65535u);

  // Only the second batch's calls may reach Work, or its begin check would see the first batch.
  conn_->ClearCalls();
  batch.resize(1000);
  // 1000 rows are 10000 values, within one statement, so they go whole.
  ASSERT_TRUE(db_.UpsertFileInfo(false, 1, kVol, 0, batch).ok());
  calls = Work();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Query, InsertText(1000));
}

TEST_F(UpsertStatementsTest, MySQLKeepsEachStatementUnderThePacketBudget) {
  Use(DatastoreMySQL);
  std::vector<FileJSON> batch;
  // 3000 rows with 2 KB user names: about 6 MB of values, 12 MB once escaped at worst.
  for (int i = 0; i < 3000; ++i) {
    batch.push_back(File("id-" + std::to_string(i), "p", "n"));
    batch.back().UserName = std::string(2000, 'u');
  }
  ASSERT_TRUE(db_.UpsertFileInfo(false, 1, kVol, 0, batch).ok());
  const auto calls = Work();
  ASSERT_GE(calls.size(), 2u);
  size_t rows = 0;
  for (const auto& c : calls) {
    size_t bytes = 0;
    for (const auto& v : c.Values) {
      // Each string is counted twice, the worst case once every byte is escaped, so the test holds
      // for any escaping.
      if (auto* s = std::get_if<std::string>(&v)) bytes += 2 * s->size();
    }
    EXPECT_LE(bytes, kMySQLMaxStatementBytes);
    // With the first argument false no delete is sent, so every call is an insert and its values
    // divided by ten give its rows.
    rows += c.Values.size() / 10;
  }
  EXPECT_EQ(rows, 3000u);
}

// A deadlock victim's whole transaction is rolled back by the server: the batch is rolled back and
// applied again from its start, a few times; a deadlock outside a transaction (the bulk insert of
// migrated rows) repeats the one statement. Other failures are not tried again.
TEST_F(UpsertStatementsTest, DeadlockVictimBatchIsAppliedAgainWhole) {
  // The driver refuses with SQLSTATE 40001 and the deadlock-victim text, the case that is retried.
  Answer deadlock;
  deadlock.Err = std::make_shared<const DriverError>(
      DriverError::Kind::kRefused, "40001",
      "executing the statement: 40001 Transaction (Process ID 57) was deadlocked on lock resources "
      "with another process and has been chosen as the deadlock victim. Rerun the transaction.");
  const auto& tx = TransactionStatementsOf(DatastoreMSSQL);
  struct Case {
    const char* name;
    int deadlocks;  // attempts answered with the deadlock in turn
    bool ok;        // the batch succeeds in the end
  };
  // One and four deadlocks end in success, five in failure: a batch is attempted at most five
  // times.
  for (const Case& c : {Case{"one deadlock", 1, true}, Case{"four deadlocks", 4, true},
                        Case{"five deadlocks", 5, false}}) {
    SCOPED_TRACE(c.name);
    conn_->ClearCalls();
    for (int i = 0; i < c.deadlocks; ++i) {
      // Each failed attempt uses three answers: its begin, the deadlocked look-up, then its
      // rollback.
      ScriptBegin();
      // The look-up of the rename's old path is the victim (SQL Server's reads take shared
      // locks); the rename only logs it, the batch still starts again.
      conn_->Script(deadlock);
      conn_->Script(Answer{});  // the rollback
    }
    FileJSON ren = Ren("oldp", "x.txt", "p", "y.txt");
    auto out = db_.UpsertFileInfo(true, 1, kVol, 0, {ren, File("f1", "p", "n")});
    ASSERT_EQ(out.ok(), c.ok) << apperr::Text(out.error());
    if (!c.ok) {
      EXPECT_NE(apperr::Text(out.error()).find("deadlock victim"), std::string::npos);
    }
    const auto calls = conn_->Calls();
    std::vector<std::string> want;
    for (int i = 0; i < c.deadlocks; ++i) {
      want.insert(want.end(), {std::string(tx.Begin), kLookup, std::string(tx.Rollback)});
    }
    if (c.ok) {
      // The attempt that succeeds sends the look-up but no rename, then the delete and insert of
      // f1 and the commit.
      want.insert(want.end(), {std::string(tx.Begin), kLookup, DeleteText(1), InsertText(1),
                               std::string(tx.Commit)});
    }
    std::vector<std::string> got;
    for (const auto& call : calls) got.push_back(call.Query);
    EXPECT_EQ(got, want);
  }

  // The bulk insert of migrated rows runs outside a transaction: its statement is repeated.
  conn_->ClearCalls();
  // A single deadlock: the insert is sent twice and the second time succeeds.
  conn_->Script(deadlock);
  FileInfoJSON row;
  row.FileID = "m1";
  row.VolumeID = kVol;
  ASSERT_EQ(db_.InsertFileInfoByVolume({row}), nullptr);
  const auto calls = conn_->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].Query, InsertText(1));
  EXPECT_EQ(calls[1].Query, InsertText(1));
}

// Failures of single records are logged and the batch goes on.
class LoggedFailuresTest : public UpsertStatementsTest {
 protected:
  // Log lines are collected under mu_, which the log callback and the test's reads both take.
  void SetUp() override {
    UpsertStatementsTest::SetUp();
    applog::SetOutput([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  // The callback captures this, so it must be removed before the fixture is destroyed.
  void TearDown() override { applog::SetOutput(nullptr); }
  // Only error-level lines count, and the text must appear on the same line as the level.
  bool Logged(std::string_view text) {
    std::lock_guard lock(mu_);
    return std::any_of(lines_.begin(), lines_.end(), [&](const std::string& l) {
      return l.find(text) != std::string::npos && l.find("level=\"error\"") != std::string::npos;
    });
  }
  void Fail(std::string text) {
    Answer a;
    a.Err = apperr::Plain(std::move(text));
    conn_->Script(a);
  }

  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(LoggedFailuresTest, LookupFailureOfADeleteIsLoggedAndTheBatchIsStored) {
  ScriptBegin();
  // The look-up of the deleted path fails, and no other answer is scripted.
  Fail("Lock wait timeout exceeded");
  const FileJSON keep = File("k1", "p", "keep");
  auto out = db_.UpsertFileInfo(false, 1, kVol, 0, {Del("root", "a"), keep});
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->size(), 2u);
  EXPECT_TRUE(Logged("Update to file info table failed as a could not be checked"));
  EXPECT_TRUE(Logged("Deletion of file a failed"));
  const auto calls = Work();
  ASSERT_EQ(calls.size(), 2u);
  // The delete is skipped, yet the transaction commits and the other record is still inserted; the
  // output keeps both records.
  EXPECT_EQ(calls[1].Values, RowValues(keep));
}

TEST_F(LoggedFailuresTest, ChildrenFailureStillDeletesTheDirectoryItself) {
  ScriptBegin();
  conn_->Script(RowsAnswer({Entry("D", true)}));
  // The listing of D fails after D itself was found.
  Fail("timeout");
  auto out = db_.UpsertFileInfo(false, 1, kVol, 0, {Del("root", "D")});
  ASSERT_TRUE(out.ok());
  ASSERT_EQ(out->size(), 2u);
  EXPECT_EQ((*out)[1].FileID, "D");
  // D alone is deleted and reported, although its children stay unknown.
  EXPECT_TRUE(Logged("children with parentid Dcould not be found"));
  EXPECT_TRUE(Logged("Deletion of file D failed"));
  EXPECT_EQ(Work().back().Values, Ids({"D"}));
}

TEST_F(LoggedFailuresTest, ResultEndingInErrorIsAScanFailure) {
  ScriptBegin();
  conn_->Script(RowsAnswer({Entry("D", true)}));
  Answer broken = RowsAnswer({Entry("c1", false)});
  // The result delivers one row and then ends in error. The row already read is not deleted, and
  // only D is.
  broken.RowsErr = apperr::Plain("conversion failed");
  conn_->Script(broken);
  auto out = db_.UpsertFileInfo(false, 1, kVol, 0, {Del("root", "D")});
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(Logged("error while scanning from row"));
  EXPECT_EQ(Work().back().Values, Ids({"D"}));
}

TEST_F(LoggedFailuresTest, RenameFailuresAreLoggedWithTheirPaths) {
  FileJSON ren = Ren("oldp", "x.txt", "p", "y.txt");
  ScriptBegin();
  // The look-up of the old path fails: the rename is logged and skipped, and the batch succeeds.
  Fail("lookup broke");
  ASSERT_TRUE(db_.UpsertFileInfo(false, 1, kVol, 0, {ren}).ok());
  EXPECT_TRUE(
      Logged("Update to file info table failed as fileID forx.txt with parentID p could "
             "not be checked"));

  ScriptBegin();
  // The look-up succeeds but the update fails, which is logged with the old and new names.
  conn_->Script(RowsAnswer({Entry("fx", false)}));
  Fail("update broke");
  ASSERT_TRUE(db_.UpsertFileInfo(false, 1, kVol, 0, {ren}).ok());
  EXPECT_TRUE(Logged("Update to file info table failed as x.txt could not be renamed to y.txt"));

  // A directory moved to an unknown place whose subtree cannot be listed is left as it is.
  conn_->ClearCalls();
  FileJSON dir = Ren("oldp", "d1", "p", "gone/d2");
  ScriptBegin();
  conn_->Script(RowsAnswer({Entry("d1", true)}));
  // "gone" is not found below p, so the listing of d1 is needed, and it fails.
  conn_->Script(RowsAnswer({}));
  Fail("children broke");
  auto out = db_.UpsertFileInfo(false, 1, kVol, 0, {dir});
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->size(), 1u);
  EXPECT_TRUE(Logged("Recursive deletion of file with FileIDd1 with parentID  failed"));
  // Only the look-up, the failed walk step and the failed listing are sent.
  EXPECT_EQ(Work().size(), 3u);  // no rename, no delete
}

// A failure that ends the transaction fails the whole batch even where a record's own failure is
// only logged: nothing more is sent on the connection (it would run outside the transaction), the
// transaction is rolled back, and the error is a connection failure the caller may try again.
TEST_F(LoggedFailuresTest, ConnectionFailureUnderALoggedRecordFailsTheBatch) {
  const apperr::Error lost = std::make_shared<const DriverError>(
      DriverError::Kind::kConnection, "08S01",
      "executing the statement: 08S01 Communication link failure");
  struct Case {
    const char* name;
    std::vector<Answer> answers;  // after the start of the transaction
    std::vector<std::string> sent;
    std::string logged;
  };
  Answer fails;
  fails.Err = lost;
  Answer ends_early = RowsAnswer({Entry("c1", false)});
  ends_early.RowsErr = lost;
  const Case cases[] = {
      {"look-up of a deleted path", {fails}, {kLookup}, "Deletion of file a failed"},
      {"listing of a deleted directory",
       {RowsAnswer({Entry("D", true)}), ends_early},
       {kLookup, kChildren},
       "error while scanning from row"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    conn_->ClearCalls();
    ScriptBegin();
    for (const Answer& a : c.answers) conn_->Script(a);
    // One scripted answer belongs to the case that deletes "a", two to the one that deletes
    // directory "D".
    const std::string old_name = c.answers.size() == 1 ? "a" : "D";
    auto out = db_.UpsertFileInfo(
        true, 1, kVol, 0, {Del("root", old_name), Del("root", "other"), File("k1", "p", "keep")});
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(CodeOf(out.error()), "ErrDBAccessFailed");
    // The batch reports a general update failure, yet it remains a connection failure the caller
    // can detect and retry.
    EXPECT_EQ(MessageOf(out.error()), "Update to file info table failed");
    EXPECT_TRUE(IsConnectionFailure(out.error()));
    EXPECT_TRUE(Logged(c.logged));
    std::vector<std::string> sent;
    for (const auto& call : Work(false)) sent.push_back(call.Query);
    EXPECT_EQ(sent, c.sent);
  }
}

// The transaction's own statements fail with messages of their own; a failed commit is followed
// by a rollback.
TEST_F(LoggedFailuresTest, TransactionStartAndCommitFailures) {
  const apperr::Error lost = std::make_shared<const DriverError>(
      DriverError::Kind::kConnection, "08S01",
      "executing the statement: 08S01 Communication link failure");
  const auto& tx = TransactionStatementsOf(DatastoreMSSQL);
  Answer fails;
  fails.Err = lost;

  // The begin itself fails: nothing follows it, not even a rollback.
  conn_->Script(fails);
  auto out = db_.UpsertFileInfo(false, 1, kVol, 0, {File("k1", "p", "keep")});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(MessageOf(out.error()),
            "Update to file info table failed as the transaction could not be started");
  EXPECT_TRUE(IsConnectionFailure(out.error()));
  ASSERT_EQ(conn_->Calls().size(), 1u);

  conn_->ClearCalls();
  // The insert succeeds and the commit fails, after which a rollback is still sent.
  ScriptBegin();
  conn_->Script(Answer{});  // the insert
  conn_->Script(fails);     // the commit
  out = db_.UpsertFileInfo(false, 1, kVol, 0, {File("k1", "p", "keep")});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(MessageOf(out.error()),
            "Update to file info table failed as the transaction could not be committed");
  EXPECT_TRUE(IsConnectionFailure(out.error()));
  EXPECT_TRUE(Logged("Update to file info table failed as the transaction could not be committed"));
  std::vector<std::string> sent;
  for (const auto& call : conn_->Calls()) sent.push_back(call.Query);
  EXPECT_EQ(sent, (std::vector<std::string>{std::string(tx.Begin), InsertText(1),
                                            std::string(tx.Commit), std::string(tx.Rollback)}));
}

TEST_F(LoggedFailuresTest, RecordWithoutFileIDIsLoggedAndSkipped) {
  // The record without an id is logged by its name and left out of the insert, while the other
  // record is still written.
  FileJSON nameless = File("", "p", "z.txt");
  const FileJSON keep = File("k1", "p", "keep");
  auto out = db_.UpsertFileInfo(false, 1, kVol, 0, {nameless, keep});
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(Logged("Update of file z.txt failed: FileID can't be empty"));
  const auto calls = Work();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Values, RowValues(keep));
}

// However many records of a batch lack their identifier, the batch writes one record naming the
// first and counting the others.
TEST_F(LoggedFailuresTest, RecordsWithoutFileIDAreLoggedOncePerBatchWithTheirCount) {
  const FileJSON keep = File("k1", "p", "keep");
  // 1000 records without an id, the first named first.txt, bring one log line that names it and
  // counts the other 999.
  std::vector<FileJSON> batch(1000, File("", "p", "later"));
  batch[0] = File("", "p", "first.txt");
  batch.push_back(keep);
  auto out = db_.UpsertFileInfo(false, 1, kVol, 0, batch);
  ASSERT_TRUE(out.ok());
  std::vector<std::string> about;
  {
    std::lock_guard lock(mu_);
    for (const std::string& l : lines_) {
      if (l.find("FileID can't be empty") != std::string::npos) about.push_back(l);
    }
  }
  ASSERT_EQ(about.size(), 1u);
  EXPECT_TRUE(
      Logged("Update of file first.txt failed: FileID can't be empty (and 999 more records of this "
             "batch without one)"));
  const auto calls = Work();
  ASSERT_EQ(calls.size(), 1u);
  // Only the record with an id reaches the insert.
  EXPECT_EQ(calls[0].Values, RowValues(keep));
}

}  // namespace
}  // namespace datastore
