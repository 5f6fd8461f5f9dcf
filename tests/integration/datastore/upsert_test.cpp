// UpsertFileInfo and the per-volume file tables against the real MariaDB: the edge cases of the
// upsert as a table of cases over one small directory tree, each checked row by row and against
// the returned records; batches beyond one statement's limit; two batches of one volume at once.
#include "datastore/upsert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "applog/log.h"
#include "datastore/file_info.h"
#include "fixture.h"

// Cases name only the fields they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using datastore::FileInfoJSON;
using datastore::FileJSON;

constexpr char kVol[] = "vol-1";
constexpr char kTable[] = "v2_vol_vol1";

FileJSON File(std::string id, std::string parent, std::string name, std::string action = "Create",
              bool dir = false, int64_t size = 10) {
  FileJSON f;
  f.FileID = std::move(id);
  f.ParentID = std::move(parent);
  f.Name = std::move(name);
  f.Action = std::move(action);
  f.IsDir = dir;
  f.VolumeID = kVol;
  f.RunID = 3;
  f.ScannerRunID = 4;
  f.Size = size;
  f.UserName = "u<1>";
  f.Inode = 77;
  return f;
}
FileJSON Dir(std::string id, std::string parent, std::string name) {
  return File(std::move(id), std::move(parent), std::move(name), "Create", true, 0);
}
FileJSON Del(std::string old_parent, std::string old_name) {
  FileJSON f;
  f.Action = "Delete";
  f.OldParentID = std::move(old_parent);
  f.OldName = std::move(old_name);
  f.VolumeID = kVol;
  return f;
}
FileJSON Ren(std::string old_parent, std::string old_name, std::string parent, std::string name) {
  FileJSON f;
  f.Action = "Rename";
  f.OldParentID = std::move(old_parent);
  f.OldName = std::move(old_name);
  f.ParentID = std::move(parent);
  f.Name = std::move(name);
  f.VolumeID = kVol;
  return f;
}

// The fixture tree:
//   root (d-root, below p-top)
//     a (d-a): f1 (f-1), sub (d-sub): f3 (f-3)
//     b (d-b): f2 (f-2)
//     x.txt (f-x)
std::vector<FileJSON> Tree() {
  return {Dir("d-root", "p-top", "root"), Dir("d-a", "d-root", "a"),
          File("f-1", "d-a", "f1"),       Dir("d-sub", "d-a", "sub"),
          File("f-3", "d-sub", "f3"),     Dir("d-b", "d-root", "b"),
          File("f-2", "d-b", "f2"),       File("f-x", "d-root", "x.txt", "Create", false, 20)};
}

// What a test looks at in one stored row.
struct StoredRow {
  std::string parent;
  std::string name;
  bool dir = false;
  std::string action;
  int64_t size = 0;
  bool operator==(const StoredRow&) const = default;
};
std::ostream& operator<<(std::ostream& os, const StoredRow& r) {
  return os << "{" << r.parent << " " << r.name << " dir=" << r.dir << " " << r.action << " "
            << r.size << "}";
}

StoredRow Expect(const FileJSON& f) { return {f.ParentID, f.Name, f.IsDir, f.Action, f.Size}; }

std::map<std::string, StoredRow> TreeRows() {
  std::map<std::string, StoredRow> rows;
  for (const auto& f : Tree()) rows[f.FileID] = Expect(f);
  return rows;
}

// Log lines written while a case runs.
class LogCapture {
 public:
  LogCapture() {
    applog::SetOutput([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { applog::SetOutput(nullptr); }
  bool Contains(std::string_view text) {
    std::lock_guard lock(mu_);
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class UpsertTest : public dstest::DatastoreTest {
 protected:
  void Reset() { ASSERT_EQ(db_.DropAndCreateFileInfoV2ByVolumeId(kVol), nullptr); }

  void LoadTree() {
    Reset();
    auto out = db_.UpsertFileInfo(false, 1, kVol, 0, Tree());
    ASSERT_TRUE(out.ok()) << apperr::Text(out.error());
    ASSERT_EQ(*out, Tree());
  }

  std::map<std::string, StoredRow> Rows() {
    std::map<std::string, StoredRow> rows;
    auto res = db_.Db()->Query(
        std::string("SELECT fileid, parentid, filename, isdirectory, action, size FROM ") + kTable,
        {});
    EXPECT_TRUE(res.ok()) << apperr::Text(res.error());
    if (!res.ok()) return rows;
    while ((*res)->Next()) {
      std::string id;
      StoredRow r;
      EXPECT_EQ((*res)->Current().Scan(id, r.parent, r.name, r.dir, r.action, r.size), nullptr);
      rows[id] = r;
    }
    EXPECT_EQ((*res)->Err(), nullptr);
    return rows;
  }

  int64_t RowCount() { return Count(std::string("SELECT COUNT(*) FROM ") + kTable); }
};

struct Case {
  std::string name;
  bool inc = false;
  std::vector<FileJSON> batch;
  std::map<std::string, StoredRow> changed;  // rows written or rewritten (others as in the tree)
  std::set<std::string> gone;                // rows removed
  std::set<std::string> deleted;             // the "Delete" records returned after the batch
  std::string error;                         // the error's message, "" for success
  std::vector<std::string> logs;             // texts some log line holds
  std::vector<std::string> absent_logs;      // texts no log line holds
};

TEST_F(UpsertTest, EdgeCasesOnTheFixtureTree) {
  const std::vector<Case> cases = {
      {.name = "two records of one file: one row, the later values",
       .batch = {File("n-1", "d-b", "new1", "Create", false, 1),
                 File("n-1", "d-b", "new1b", "Modify", false, 2)},
       .changed = {{"n-1", {"d-b", "new1b", false, "Modify", 2}}},
       .logs = {"found fileID: n-1 in index 0, replacing..."}},
      {.name = "incremental record of a stored file replaces its row",
       .inc = true,
       .batch = {File("f-1", "d-a", "f1", "Modify", false, 555)},
       .changed = {{"f-1", {"d-a", "f1", false, "Modify", 555}}},
       .logs = {"Will delete File Info with records f1", "Added File Info with records f1"}},
      {.name = "the same record in a full-scan batch fails as a duplicate",
       .batch = {File("f-1", "d-a", "f1", "Modify", false, 555)},
       .error = "Bulk Insert into file info table failed",
       .logs = {"Bulk Insert into file info table failed"}},
      {.name = "delete of a directory removes its subtree and reports each row",
       .batch = {Del("d-root", "a")},
       .gone = {"d-a", "f-1", "d-sub", "f-3"},
       .deleted = {"d-a", "f-1", "d-sub", "f-3"}},
      {.name = "delete along a path of several components",
       .batch = {Del("d-root", "a/sub/f3")},
       .gone = {"f-3"},
       .deleted = {"f-3"}},
      {.name = "delete then create of one file writes it anew without a delete record",
       .batch = {Del("d-b", "f2"), File("f-2", "d-b", "f2", "Create", false, 9)},
       .changed = {{"f-2", {"d-b", "f2", false, "Create", 9}}},
       .logs = {"found fileID: f-2, undoing delete..."}},
      {.name = "delete then undelete of one file writes it anew without a delete record",
       .batch = {Del("d-b", "f2"), File("f-2", "d-b", "f2", "UnDelete", false, 9)},
       .changed = {{"f-2", {"d-b", "f2", false, "UnDelete", 9}}}},
      {.name = "delete then modify writes the row and still reports the delete",
       .batch = {Del("d-b", "f2"), File("f-2", "d-b", "f2", "Modify", false, 9)},
       .changed = {{"f-2", {"d-b", "f2", false, "Modify", 9}}},
       .deleted = {"f-2"}},
      {.name = "rename by path to a plain name updates the row in place",
       .batch = {Ren("d-root", "x.txt", "d-b", "y.txt")},
       .changed = {{"f-x", {"d-b", "y.txt", false, "Rename", 20}}}},
      {.name = "rename by path into a/sub/c lands below sub as c",
       .batch = {Ren("d-root", "x.txt", "d-root", "a/sub/c")},
       .changed = {{"f-x", {"d-sub", "c", false, "Rename", 20}}}},
      {.name = "rename into a directory the table does not know deletes the file",
       .batch = {Ren("d-root", "x.txt", "d-root", "nosuch/y.txt")},
       .gone = {"f-x"},
       .deleted = {"f-x"}},
      {.name = "rename of a directory into an unknown place deletes the subtree",
       .batch = {Ren("d-root", "a", "d-root", "nosuch/deeper/a2")},
       .gone = {"d-a", "f-1", "d-sub", "f-3"},
       .deleted = {"d-a", "f-1", "d-sub", "f-3"}},
      {.name = "rename whose old path is not stored changes nothing and logs nothing",
       .batch = {Ren("d-root", "missing.txt", "d-root", "z.txt")},
       .absent_logs = {"missing.txt", "z.txt"}},
      {.name = "delete of a path that is not stored changes nothing",
       .batch = {Del("d-root", "nothing/here")},
       .absent_logs = {"nothing"}},
      {.name = "record without file identifier is logged and skipped",
       .batch = {File("", "d-b", "z.txt"), File("n-2", "d-b", "ok.txt")},
       .changed = {{"n-2", {"d-b", "ok.txt", false, "Create", 10}}},
       .logs = {"Update of file z.txt failed: FileID can't be empty"}},
      {.name = "rename with a file identifier is an ordinary record",
       .inc = true,
       .batch = {File("f-2", "d-a", "f2-moved", "Rename", false, 10)},
       .changed = {{"f-2", {"d-a", "f2-moved", false, "Rename", 10}}}},
      {.name = "records after a rename see the renamed row",
       .batch = {Ren("d-root", "b", "d-a", "b2"), Del("d-a", "b2/f2")},
       .changed = {{"d-b", {"d-a", "b2", true, "Rename", 0}}},
       .gone = {"f-2"},
       .deleted = {"f-2"}},
  };

  LogCapture logs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoadTree();
    logs.Clear();
    auto out = db_.UpsertFileInfo(c.inc, 1, kVol, 0, c.batch);

    std::map<std::string, StoredRow> want = TreeRows();
    for (const auto& id : c.gone) want.erase(id);
    for (const auto& [id, row] : c.changed) want[id] = row;
    EXPECT_EQ(Rows(), want);

    if (!c.error.empty()) {
      ASSERT_FALSE(out.ok());
      EXPECT_EQ(dstest::CodeOf(out.error()), "ErrDBAccessFailed");
      EXPECT_EQ(dstest::MessageOf(out.error()), c.error);
    } else {
      ASSERT_TRUE(out.ok()) << apperr::Text(out.error());
      ASSERT_EQ(out->size(), c.batch.size() + c.deleted.size());
      EXPECT_TRUE(std::equal(c.batch.begin(), c.batch.end(), out->begin()));
      std::set<std::string> deleted;
      for (size_t i = c.batch.size(); i < out->size(); ++i) {
        FileJSON only_id;
        only_id.FileID = (*out)[i].FileID;
        only_id.Action = "Delete";
        EXPECT_EQ((*out)[i], only_id);
        deleted.insert((*out)[i].FileID);
      }
      EXPECT_EQ(deleted, c.deleted);
    }
    for (const auto& text : c.logs) EXPECT_TRUE(logs.Contains(text)) << text;
    for (const auto& text : c.absent_logs) EXPECT_FALSE(logs.Contains(text)) << text;
  }
}

TEST_F(UpsertTest, StoresEveryColumnAndTheStatRecord) {
  Reset();
  FileJSON f =
      File("f-9", "d-9", "caf\xC3\xA9 \xF0\x9F\x93\x81.txt", "Create", false, 1234567890123);
  f.Mode = 0100644;
  f.UID = "1000";
  f.GID = 100;
  f.Type = "file";
  f.ModifiedTime = -5;
  ASSERT_TRUE(db_.UpsertFileInfo(false, 1, kVol, 0, {f}).ok());
  auto row = db_.Db()->QueryRow(std::string("SELECT * FROM ") + kTable, {});
  ASSERT_TRUE(row.ok()) << apperr::Text(row.error());
  std::string id, parent, name, vol, action, stat;
  bool dir = true;
  uint32_t run = 0, scanner_run = 0;
  int64_t size = 0;
  ASSERT_EQ(row->Scan(id, parent, name, dir, vol, run, scanner_run, action, size, stat), nullptr);
  EXPECT_EQ(id, "f-9");
  EXPECT_EQ(parent, "d-9");
  EXPECT_EQ(name, f.Name);
  EXPECT_FALSE(dir);
  EXPECT_EQ(vol, kVol);
  EXPECT_EQ(run, 3u);
  EXPECT_EQ(scanner_run, 4u);
  EXPECT_EQ(action, "Create");
  EXPECT_EQ(size, 1234567890123);
  EXPECT_EQ(stat, R"({"dev":0,"inode":77,"num_link":0,"filemode":33188,"uid":"1000",)"
                  R"("user_name":"u\u003c1\u003e","gid":100,"rdev":0,"blksize":0,"blocks":0,)"
                  R"("fileType":"file","accessTime":0,"modifiedTime":-5,"ctime":0})");
}

TEST_F(UpsertTest, EmptyBatchWritesNothing) {
  LoadTree();
  auto out = db_.UpsertFileInfo(true, 1, kVol, 0, {});
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(out->empty());
  EXPECT_EQ(Rows(), TreeRows());
}

TEST_F(UpsertTest, QuotesAndSqlTextInValuesAreStoredAsData) {
  Reset();
  const std::string nasty = "x'); DROP TABLE v2_vol_vol1; -- \\ \" ?";
  ASSERT_TRUE(db_.UpsertFileInfo(false, 1, kVol, 0, {File("q-1", "d", nasty)}).ok());
  auto out = db_.UpsertFileInfo(false, 1, kVol, 0, {Ren("d", nasty, "d", "plain")});
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(Rows().at("q-1").name, "plain");
}

TEST_F(UpsertTest, DropAndCreateEmptiesTheTable) {
  LoadTree();
  ASSERT_EQ(db_.DropAndCreateFileInfoV2ByVolumeId(kVol), nullptr);
  EXPECT_EQ(RowCount(), 0);
  ASSERT_EQ(db_.DropFileInfoByVolumeId(kTable), nullptr);
  ASSERT_EQ(db_.DropFileInfoByVolumeId(kTable), nullptr);  // tolerated when missing
  auto out = db_.UpsertFileInfo(false, 1, kVol, 0, Tree());
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(dstest::MessageOf(out.error()), "Bulk Insert into file info table failed");
  EXPECT_NE(apperr::Text(out.error()).find("doesn't exist"), std::string::npos);
}

TEST_F(UpsertTest, InsertFileInfoByVolumeWritesRowsAsGiven) {
  Reset();
  std::vector<FileInfoJSON> rows;
  for (int i = 0; i < 3; ++i) {
    FileInfoJSON r;
    r.FileID = "m-" + std::to_string(i);
    r.ParentID = "p";
    r.Filename = "n" + std::to_string(i);
    r.IsDir = i == 1;
    r.VolumeID = kVol;
    r.RunID = 5;
    r.ScannerRunId = 6;
    r.Action = "Create";
    r.Size = 7;
    r.StatInfo = R"({"dev":1})";
    rows.push_back(r);
  }
  ASSERT_EQ(db_.InsertFileInfoByVolume(rows), nullptr);
  auto stored = Rows();
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored.at("m-1"), (StoredRow{"p", "n1", true, "Create", 7}));
  EXPECT_EQ(Count(std::string("SELECT COUNT(*) FROM ") + kTable +
                  " WHERE statinfo = '{\"dev\":1}' AND runid = 5 AND scannerrunid = 6"),
            3);
  // No de-duplication: a repeated row fails as a duplicate.
  auto err = db_.InsertFileInfoByVolume({rows[0]});
  EXPECT_EQ(dstest::MessageOf(err), "Bulk Insert into file info table failed");
}

// Batches beyond what one statement can carry are stored whole, in several statements.
TEST_F(UpsertTest, BatchesBeyondOneStatementAreStoredWhole) {
  Reset();
  const size_t n = datastore::kMySQLInsertRows + 500;
  std::vector<FileJSON> batch;
  batch.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    batch.push_back(File("big-" + std::to_string(i), "d-big", "file" + std::to_string(i)));
  }
  auto out = db_.UpsertFileInfo(false, 1, kVol, 0, batch);
  ASSERT_TRUE(out.ok()) << apperr::Text(out.error());
  EXPECT_EQ(RowCount(), static_cast<int64_t>(n));

  // The same files again, incrementally, with new sizes: every row replaced, none doubled.
  for (auto& f : batch) f.Size = 99;
  out = db_.UpsertFileInfo(true, 1, kVol, 0, batch);
  ASSERT_TRUE(out.ok()) << apperr::Text(out.error());
  EXPECT_EQ(RowCount(), static_cast<int64_t>(n));
  EXPECT_EQ(Count(std::string("SELECT COUNT(*) FROM ") + kTable + " WHERE size = 99"),
            static_cast<int64_t>(n));

  // A directory with more children than one delete statement carries in SQL Server is deleted
  // whole as well.
  std::vector<FileJSON> tree = {Dir("dir-big", "p-top", "big")};
  for (size_t i = 0; i < 2500; ++i) {
    tree.push_back(File("c-" + std::to_string(i), "dir-big", "c" + std::to_string(i)));
  }
  ASSERT_TRUE(db_.UpsertFileInfo(false, 1, kVol, 0, tree).ok());
  out = db_.UpsertFileInfo(false, 1, kVol, 0, {Del("p-top", "big")});
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->size(), 1u + 2501u);
  EXPECT_EQ(RowCount(), static_cast<int64_t>(n));
}

// A batch the server refuses part of leaves the table as it was: the renames by path executed
// early, the deletes, and the slices of the insert written before the refused one are rolled
// back with it. The failure is no connection failure, so the caller does not try it again.
TEST_F(UpsertTest, ARefusedBatchLeavesTheTableAsItWas) {
  // Longer than one insert statement carries; the last record is a file already stored, so the
  // refused statement is the second slice.
  std::vector<FileJSON> big;
  for (size_t i = 0; i < datastore::kMySQLInsertRows + 10; ++i) {
    big.push_back(File("big-" + std::to_string(i), "d-b", "file" + std::to_string(i)));
  }
  big.push_back(File("f-x", "d-root", "x.txt"));
  const std::vector<Case> cases = {
      {.name = "full scan refused in its second insert slice",
       .batch = big,
       .error = "Bulk Insert into file info table failed"},
      {.name = "renames and deletes by path, then a refused insert",
       .batch = {Ren("d-root", "x.txt", "d-b", "y.txt"), Ren("d-root", "a", "d-root", "nosuch/a2"),
                 Del("d-b", "f2"), File("n-1", "d-b", "new1"), File("f-x", "d-b", "y.txt")},
       .error = "Bulk Insert into file info table failed"},
      {.name = "incremental deletes, then an insert refused as too long",
       .inc = true,
       .batch = {File("f-1", "d-a", "f1", "Modify", false, 5), Del("d-root", "b"),
                 File("n-2", "d-root", std::string(300, 'n'))},
       .error = "Bulk Insert into file info table failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoadTree();
    auto out = db_.UpsertFileInfo(c.inc, 1, kVol, 0, c.batch);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(dstest::MessageOf(out.error()), c.error);
    EXPECT_FALSE(datastore::IsConnectionFailure(out.error())) << apperr::Text(out.error());
    EXPECT_EQ(Rows(), TreeRows());
  }
  EXPECT_EQ(db_.Db()->Dialect(), datastore::DatastoreMySQL);
}

// Which failures of the upsert are worth trying again: only those of a database that cannot be
// reached, never a statement the server refused, nor a pool closed because the service stops.
TEST_F(UpsertTest, OnlyConnectionFailuresAreWorthTryingAgain) {
  const auto creds = dstest::TestCreds();
  struct Failure {
    const char* name;
    std::function<apperr::Error()> run;
    bool connection;
    std::string message;
  };
  const Failure failures[] = {
      {"duplicate key",
       [&] {
         LoadTree();
         return db_.UpsertFileInfo(false, 1, kVol, 0, {File("f-1", "d-a", "f1")}).error();
       },
       false, "Bulk Insert into file info table failed"},
      {"no table for the volume",
       [&] { return db_.UpsertFileInfo(false, 1, "vol-none", 0, Tree()).error(); }, false,
       "Bulk Insert into file info table failed"},
      {"pool closed",
       [&] {
         datastore::SqlDb closed;
         auto pool = dstest::MySQLPool(db_name_, {4, 2});
         closed.UseConn(pool);
         pool->Close();
         return closed.UpsertFileInfo(false, 1, kVol, 0, Tree()).error();
       },
       false, "Update to file info table failed as no connection could be taken"},
      {"nothing listens on the database's port",
       [&] {
         datastore::SqlDb unreachable;
         unreachable.UseConn(
             dstest::MySQLPoolAt(dstest::ClosedPort(), creds->creds.User, creds->creds.Password));
         return unreachable.UpsertFileInfo(false, 1, kVol, 0, Tree()).error();
       },
       true, "Update to file info table failed as no connection could be taken"},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.name);
    const apperr::Error err = f.run();
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(dstest::CodeOf(err), "ErrDBAccessFailed");
    EXPECT_EQ(dstest::MessageOf(err), f.message);
    EXPECT_EQ(datastore::IsConnectionFailure(err), f.connection) << apperr::Text(err);
  }
}

// A batch tried while the database is down fails as a connection failure, with nothing of it
// stored; tried again once the server is back (the pool's connections all dead from before), it
// stores exactly what it stores on a database that never went away, and returns the same list.
TEST_F(UpsertTest, ABatchThatFailedWithTheServerDownSucceedsOnceItIsBack) {
  const std::vector<FileJSON> batch = {Ren("d-root", "x.txt", "d-b", "y.txt"),
                                       Ren("d-root", "a", "d-root", "nosuch/a2"),
                                       Del("d-b", "f2"),
                                       File("n-1", "d-b", "new1"),
                                       File("f-2", "d-b", "f2", "UnDelete", false, 9),
                                       File("f-1", "d-a", "f1", "Modify", false, 7)};
  LoadTree();
  auto want = db_.UpsertFileInfo(true, 1, kVol, 0, batch);
  ASSERT_TRUE(want.ok()) << apperr::Text(want.error());
  const auto want_rows = Rows();
  ASSERT_NE(want_rows, TreeRows());
  LoadTree();

  // Stop the server; whatever happens below, it runs again afterwards.
  struct Restart {
    bool done = false;
    void Now() {
      done = true;
      dstest::RestartMariaDB();
    }
    ~Restart() {
      if (!done) Now();
    }
  } restart;
  (void)dstest::ServerPool()->Exec("SHUTDOWN");  // the link may break before the answer
  const auto creds = dstest::TestCreds();
  const unsigned port = std::stoul(creds->creds.URI.substr(creds->creds.URI.rfind(':') + 1));
  apperr::Error probe;
  for (int i = 0; i < 300; ++i) {  // until connections are refused
    probe = dstest::MySQLPoolAt(port, creds->creds.User, creds->creds.Password)->Ping();
    if (probe && apperr::Text(probe).find("Error 2002") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_NE(apperr::Text(probe).find("Error 2002"), std::string::npos) << apperr::Text(probe);

  auto down = db_.UpsertFileInfo(true, 1, kVol, 0, batch);
  ASSERT_FALSE(down.ok());
  EXPECT_TRUE(datastore::IsConnectionFailure(down.error())) << apperr::Text(down.error());

  restart.Now();
  EXPECT_EQ(Rows(), TreeRows());  // nothing of the failed attempt was stored
  auto again = db_.UpsertFileInfo(true, 1, kVol, 0, batch);
  ASSERT_TRUE(again.ok()) << apperr::Text(again.error());
  EXPECT_EQ(*again, *want);
  EXPECT_EQ(Rows(), want_rows);
}

// A batch whose connection is killed in its last statement, after its renames and deletes by path
// ran: none of them stays, the failure is a connection failure, and the same batch tried again
// reaches the end state (rows and returned list) of a batch that never broke. The insert is held
// at one row by a trigger, so the kill lands inside it.
TEST_F(UpsertTest, ABrokenBatchLeavesNothingAndPassesWhenTriedAgain) {
  const std::vector<FileJSON> batch = {Ren("d-root", "x.txt", "d-b", "y.txt"),
                                       Ren("d-root", "a", "d-root", "nosuch/a2"), Del("d-b", "f2"),
                                       File("slow", "d-b", "new1"),
                                       File("f-2", "d-b", "f2", "UnDelete", false, 9)};
  LoadTree();
  auto want = db_.UpsertFileInfo(true, 1, kVol, 0, batch);
  ASSERT_TRUE(want.ok()) << apperr::Text(want.error());
  const auto want_rows = Rows();
  LoadTree();
  Exec(std::string("CREATE TRIGGER hold BEFORE INSERT ON ") + kTable +
       " FOR EACH ROW BEGIN IF NEW.fileid = 'slow' THEN DO SLEEP(10); END IF; END");

  auto server = dstest::ServerPool();
  std::thread killer([&] {
    for (int i = 0; i < 500; ++i) {
      auto id = server->QueryRow(
          "SELECT id FROM information_schema.processlist WHERE db=? AND info LIKE '%SLEEP%'",
          datastore::MakeArgs(db_name_));
      int64_t conn_id = 0;
      if (id.ok() && id->Scan(conn_id) == nullptr) {
        EXPECT_TRUE(server->Exec("KILL CONNECTION " + std::to_string(conn_id)).ok());
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "the insert never ran";
  });
  auto broken = db_.UpsertFileInfo(true, 1, kVol, 0, batch);
  killer.join();
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(dstest::MessageOf(broken.error()), "Bulk Insert into file info table failed");
  EXPECT_TRUE(datastore::IsConnectionFailure(broken.error())) << apperr::Text(broken.error());
  EXPECT_EQ(Rows(), TreeRows());

  Exec("DROP TRIGGER hold");
  auto again = db_.UpsertFileInfo(true, 1, kVol, 0, batch);
  ASSERT_TRUE(again.ok()) << apperr::Text(again.error());
  EXPECT_EQ(*again, *want);
  EXPECT_EQ(Rows(), want_rows);
}

// A stored directory listed below itself ends the walk instead of recursing without end.
TEST_F(UpsertTest, DirectoryCycleInTheTableDoesNotRecurseForever) {
  Reset();
  ASSERT_TRUE(
      db_.UpsertFileInfo(false, 1, kVol, 0, {Dir("loop", "loop", "self"), File("in", "loop", "f")})
          .ok());
  auto out = db_.UpsertFileInfo(false, 1, kVol, 0, {Del("loop", "self")});
  ASSERT_TRUE(out.ok()) << apperr::Text(out.error());
  EXPECT_EQ(RowCount(), 0);
  std::set<std::string> deleted;
  for (size_t i = 1; i < out->size(); ++i) deleted.insert((*out)[i].FileID);
  EXPECT_EQ(deleted, (std::set<std::string>{"loop", "in"}));
}

// Two batches of one volume at the same time: neither crashes nor hangs. Batches of disjoint
// files all land; batches over the same files leave each file stored once.
TEST_F(UpsertTest, ConcurrentBatchesOfOneVolumeFinish) {
  Reset();
  constexpr int kRounds = 15;
  constexpr int kFiles = 300;
  auto worker = [this](std::string prefix, bool shared) {
    std::vector<std::string> errors;
    for (int r = 0; r < kRounds; ++r) {
      std::vector<FileJSON> batch;
      batch.push_back(Dir(prefix + "dir", "top", prefix + "dir"));
      for (int i = 0; i < kFiles; ++i) {
        const std::string id = (shared ? "s-" : prefix) + std::to_string(i);
        batch.push_back(File(id, prefix + "dir", id, "Modify", false, r));
      }
      // Every other round also removes and re-creates the worker's directory tree by path.
      if (r % 2 == 1) batch.insert(batch.begin(), Del("top", prefix + "dir"));
      auto out = db_.UpsertFileInfo(true, 1, kVol, r, batch);
      if (!out.ok()) errors.push_back(apperr::Text(out.error()));
    }
    return errors;
  };
  for (bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "same files" : "disjoint files");
    auto a = std::async(std::launch::async, worker, "A-", shared);
    auto b = std::async(std::launch::async, worker, "B-", shared);
    ASSERT_EQ(a.wait_for(std::chrono::seconds(240)), std::future_status::ready);
    ASSERT_EQ(b.wait_for(std::chrono::seconds(240)), std::future_status::ready);
    const auto ea = a.get();
    const auto eb = b.get();
    if (!shared) {
      EXPECT_TRUE(ea.empty()) << ea.front();
      EXPECT_TRUE(eb.empty()) << eb.front();
      EXPECT_EQ(Count(std::string("SELECT COUNT(*) FROM ") + kTable), 2 * (kFiles + 1));
    } else {
      // Racing replacements of the same rows may fail (duplicate key, deadlock victim); only
      // as a bulk statement failure.
      for (const auto& e : ea) EXPECT_NE(e.find("file info table failed"), std::string::npos) << e;
      for (const auto& e : eb) EXPECT_NE(e.find("file info table failed"), std::string::npos) << e;
      // The table is left usable: one more batch over the same files replaces them all.
      std::vector<FileJSON> last;
      for (int i = 0; i < kFiles; ++i) {
        last.push_back(File("s-" + std::to_string(i), "top", "s", "Modify", false, 1000));
      }
      auto out = db_.UpsertFileInfo(true, 1, kVol, 0, last);
      ASSERT_TRUE(out.ok()) << apperr::Text(out.error());
      EXPECT_EQ(Count(std::string("SELECT COUNT(*) FROM ") + kTable + " WHERE size = 1000"),
                kFiles);
    }
    Reset();
  }
}

}  // namespace
