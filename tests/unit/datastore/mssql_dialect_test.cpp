// The SQL Server dialect, checked by the exact statements and bindings it
// sends to a recording connection (no SQL Server runs here).
#include <gtest/gtest.h>

#include "datastore/datastore.h"
#include "datastore/file_info.h"
#include "qeltest/recording_conn.h"

namespace {

using namespace datastore;
using qeltest::RecordingConn;
using Answer = RecordingConn::Answer;

// Returns the code string of an apperr::ErrorT carried by err, or an empty string when err holds
// no such error, so tests can compare error codes by name.
std::string CodeOf(const apperr::Error& err) {
  auto* e = apperr::As<apperr::ErrorT>(err);
  return e ? std::string(e->Code().String()) : std::string();
}

// Each test's SqlDb sends every statement to one RecordingConn in the SQL Server dialect. Script
// queues answers that are used in the order statements arrive, and Calls returns each recorded
// query text with its bindings.
class MSSQLTest : public ::testing::Test {
 protected:
  // UseConn runs before every test body, so no statement from db_ can reach anything but rec_.
  void SetUp() override { db_.UseConn(rec_); }
  std::vector<RecordingConn::Call> Calls() { return rec_->Calls(); }
  // Held by shared_ptr so the fixture can still script and read the recorder after handing it to
  // db_.
  std::shared_ptr<RecordingConn> rec_ = std::make_shared<RecordingConn>(DatastoreMSSQL);
  SqlDb db_;
};

TEST_F(MSSQLTest, InsertWrapperAsksForTheScopeIdentity) {
  // One answer, a single row holding 41, which is the identity the insert batch returns.
  rec_->Script(Answer{nullptr, {{Value(int64_t{41})}}});
  VolMetadataJSON v;
  v.VolumeID = "vol";
  v.VolumeName = "name";
  v.FileID = "fid";
  v.PoolName = "pool";
  v.FilesCount = 1;
  v.Size = 2;
  v.NotInUseSize = 3;
  v.UsedSize = 4;
  v.ScannerRunId = 5;
  v.LastScannedTime = 6;
  // The first argument, 7, is bound as resid, which is the second binding after volumename.
  auto id = db_.AddToVolumeSummary(7, v);
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(*id, 41u);
  auto calls = Calls();
  ASSERT_EQ(calls.size(), 1u);
  // The insert and SELECT SCOPE_IDENTITY() go in one batch, so the new id comes back from the same
  // call. The double space before VALUES is part of the exact expected text.
  EXPECT_EQ(calls[0].Query,
            "INSERT INTO "
            "volumeinfo(volumename,resid,volumeid,fileid,poolname,files,size,notinusesize,"
            "usedsize,scannerrunid,lastscannedtime)  VALUES (?,?,?,?,?,?,?,?,?,?,?); select "
            "SCOPE_IDENTITY()");
  // Bindings follow the column list. Every count is bound unsigned, but lastscannedtime is bound
  // as int64_t.
  EXPECT_EQ(calls[0].Values,
            MakeArgs("name", 7u, "vol", "fid", "pool", 1u, 2u, 3u, 4u, 5u, int64_t{6}));

  // SCOPE_IDENTITY() is a NUMERIC and may arrive as text.
  rec_->Script(Answer{nullptr, {{Value(std::string("42"))}}});
  // The text "42" from the scripted row is parsed into the integer 42.
  EXPECT_EQ(*db_.InsertWrapperQuery("INSERT INTO t VALUES (?)", MakeArgs(1)), 42);
  // A failing answer's text reaches the caller unchanged.
  rec_->Script(Answer{apperr::Plain("boom")});
  EXPECT_EQ(apperr::Text(db_.InsertWrapperQuery("INSERT INTO t VALUES (?)", {}).error()), "boom");
}

// SQL Server has no LIMIT, so each read of the newest row uses TOP 1 with a descending ORDER BY.
TEST_F(MSSQLTest, NewestRowReadsUseTop1) {
  rec_->Script(Answer{nullptr, {{Value(uint64_t{3}), Value(uint64_t{4})}}});
  // The row (3, 4) becomes the pair (runid, scannerrunid).
  EXPECT_EQ(*db_.GetRunIDsFromVolID("v"), (std::pair<uint32_t, uint32_t>{3, 4}));
  rec_->Script(Answer{nullptr, {{Value(uint64_t{3}), Value(uint64_t{4})}}});
  (void)db_.GetRunIDsFromLastScanTime("v", 9);
  rec_->Script(Answer{nullptr, {{Value(uint64_t{8})}}});
  EXPECT_EQ(*db_.GetCurrentScanID(2, 9), 8u);
  // ErrNoRows from the connection becomes an empty optional, not a failed result.
  rec_->Script(Answer{ErrNoRows});
  EXPECT_FALSE(db_.GetLastScannedVolumes(2)->has_value());
  auto calls = Calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].Query,
            "SELECT TOP 1 runid, scannerrunid FROM volumeinfo WHERE volumeid=? ORDER BY "
            "scannerrunid DESC");
  EXPECT_EQ(calls[1].Query,
            "SELECT TOP 1 runid, scannerrunid FROM volumeinfo WHERE volumeid=? AND "
            "lastscannedtime=? ORDER BY runid DESC");
  // The volume id is bound first, then the scan time as int64_t.
  EXPECT_EQ(calls[1].Values, MakeArgs("v", int64_t{9}));
  EXPECT_EQ(calls[2].Query,
            "SELECT TOP 1 scannerrunid FROM volumeinfo WHERE resid=? AND lastscannedtime=? ORDER "
            "BY runid DESC");
  EXPECT_EQ(calls[3].Query,
            "SELECT TOP 1 scannerrunid FROM volumescansummary WHERE resid=? ORDER BY runid DESC");
}

// The three answers are used in order: latest runid 12, that run's status "failed", then identity
// 13 from the insert.
TEST_F(MSSQLTest, LastScanStatusReadsThenInserts) {
  rec_->Script(Answer{nullptr, {{Value(uint64_t{12})}}});
  rec_->Script(Answer{nullptr, {{Value(std::string("failed"))}}});
  rec_->Script(Answer{nullptr, {{Value(int64_t{13})}}});
  VolMetadataJSON v;
  v.VolumeID = "vol";
  auto r = db_.UpdateVolSummaryAndGetLastScanStatus(1, v);
  ASSERT_TRUE(r.ok());
  // The result pairs the new row's identity, 13, with the status of the previous run, "failed".
  EXPECT_EQ(*r, (std::pair<uint32_t, std::string>{13, "failed"}));
  auto calls = Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].Query,
            "SELECT TOP 1 runid FROM volumeinfo WHERE volumeid=? ORDER BY runid DESC");
  EXPECT_EQ(calls[1].Query,
            "SELECT status FROM volumescansummary WHERE volumeid = ? AND runid = ?");
  // The status read binds the runid 12 taken from the first answer, so the two reads must run in
  // this order.
  EXPECT_EQ(calls[1].Values, MakeArgs("vol", 12u));
}

TEST_F(MSSQLTest, LegacyReadersAndMaintenance) {
  // Only the four statements below are counted.
  rec_->ClearCalls();
  rec_->Script(Answer{nullptr, {{Value(int64_t{1})}}});
  // The scripted row value 1 becomes true.
  EXPECT_TRUE(*db_.TableExists("fileinfo"));
  ASSERT_EQ(db_.DropTable("vol_x"), nullptr);
  ASSERT_EQ(db_.RenameV1Table("vol_x", "v1vol_x"), nullptr);
  ASSERT_EQ(db_.TruncateTable("vol_x"), nullptr);
  auto calls = Calls();
  ASSERT_EQ(calls.size(), 4u);
  // Here the table name is a bound parameter. In the three statements below it is written into the
  // text, because identifiers cannot be bound; that is why names are checked in
  // InvalidNamesRunNothing.
  EXPECT_EQ(calls[0].Query,
            "IF EXISTS (SELECT * FROM sysobjects WHERE name=? AND xtype='U') SELECT 1 ELSE "
            "SELECT 0;");
  EXPECT_EQ(calls[0].Values, MakeArgs("fileinfo"));
  EXPECT_EQ(calls[1].Query,
            "IF EXISTS(SELECT * FROM sysobjects WHERE name='vol_x' AND xtype='U') BEGIN DROP "
            "TABLE vol_x END");
  EXPECT_EQ(calls[2].Query, "EXEC sp_rename vol_x, v1vol_x");
  EXPECT_EQ(calls[3].Query, "DELETE FROM vol_x");
}

TEST_F(MSSQLTest, LegacyPagingStatements) {
  // An empty cursor asks for the first page, which starts after inode 0.
  ASSERT_TRUE(db_.GetFileInfoV1("v1vol_ab", {}).ok());
  // The cursor {77, "f'x"} resumes after inode 77 and that file name. The quote in the name is
  // bound, never written into the text.
  ASSERT_TRUE(db_.GetFileInfoV1("v1vol_ab", {77, "f'x"}).ok());
  ASSERT_TRUE(db_.GetFileInfoV2("vol", 2).ok());
  auto calls = Calls();
  ASSERT_EQ(calls.size(), 3u);
  // The page size goes through TOP(?). The binary collation appears in both ORDER BY and the
  // comparison, so the page boundary matches the sort order exactly.
  EXPECT_EQ(calls[0].Query,
            "SELECT TOP(?) filename,accesstime,modifiedtime,size,filetype,isdirectory,inode FROM "
            "v1vol_ab WHERE inode > ? ORDER BY inode ASC, filename COLLATE Latin1_General_BIN2 "
            "ASC");
  // Page size 1000, starting inode 0.
  EXPECT_EQ(calls[0].Values, MakeArgs(int64_t{1000}, uint64_t{0}));
  EXPECT_EQ(calls[1].Query,
            "SELECT TOP(?) filename,accesstime,modifiedtime,size,filetype,isdirectory,inode FROM "
            "v1vol_ab WHERE inode > ? OR (inode = ? AND filename COLLATE Latin1_General_BIN2 > ?) "
            "ORDER BY inode ASC, filename COLLATE Latin1_General_BIN2 ASC");
  // Inode 77 is bound twice: once for the strict greater-than and once for the tie on equal
  // inodes.
  EXPECT_EQ(calls[1].Values, MakeArgs(int64_t{1000}, uint64_t{77}, uint64_t{77}, "f'x"));
  EXPECT_EQ(calls[2].Query,
            "SELECT * FROM fileinfo WHERE volumeid=? ORDER BY fileid OFFSET ? ROWS FETCH NEXT ? "
            "ROWS ONLY");
  // Page index 2 gives OFFSET 2000 (2 × 1000) and FETCH NEXT 1000.
  EXPECT_EQ(calls[2].Values, MakeArgs("vol", int64_t{2000}, int64_t{1000}));
}

TEST_F(MSSQLTest, InvalidNamesRunNothing) {
  // A space, a single quote or a closing bracket in a name is rejected with ErrInvalidInput.
  EXPECT_EQ(CodeOf(db_.GetFileInfoV1("x y", {}).error()), "ErrInvalidInput");
  EXPECT_EQ(CodeOf(db_.TableExists("a'b").error()), "ErrInvalidInput");
  EXPECT_EQ(CodeOf(db_.DropTable("a]b")), "ErrInvalidInput");
  // Rejection happens before any statement is sent.
  EXPECT_TRUE(Calls().empty());
}

// Selective updates (dialect-independent text) with their bindings.
TEST_F(MSSQLTest, SelectiveUpdates) {
  // Each case pairs update parameters with the exact statement text they must produce.
  struct Case {
    RunUpdateParams p;
    std::string want;
  };
  // The first field is the run id (ScannerRunID, see only_id). Traced from these cases, the four
  // flags pick status, lastupdatedtime, description and endtime in that order: only_last sets only
  // the second flag and binds its value 2.
  RunUpdateParams all{9, true, true, true, true, 1, 2, "d", "s"};
  RunUpdateParams only_last{9, false, true, false, false, 0, 2, "", ""};
  for (const auto& c :
       {Case{all,
             "UPDATE runhistory SET  status=?, lastupdatedtime=?, description=?, endtime=? WHERE "
             "scannerrunid = ? "},
        Case{only_last, "UPDATE runhistory SET  lastupdatedtime=? WHERE scannerrunid = ? "}}) {
    rec_->ClearCalls();
    ASSERT_EQ(db_.UpdateScannerRunHistoryWithParams(c.p), nullptr);
    ASSERT_EQ(Calls().size(), 1u);
    EXPECT_EQ(Calls()[0].Query, c.want);
  }
  // After the loop, Calls holds only the last case: lastupdatedtime 2, then run id 9.
  EXPECT_EQ(Calls()[0].Values, MakeArgs(int64_t{2}, uint64_t{9}));

  rec_->ClearCalls();
  // This binds status "failed" and endtime 10. The flag that selects lastupdatedtime is also set
  // here, yet the volumescansummary statement at call 0 has no such column.
  RunUpdateParams p{5, true, true, false, true, 10, 0, "", "failed"};
  // Two statuses produce IN (?,?), with the statuses bound after the run id.
  ASSERT_EQ(db_.UpdateVolumeScanSummaryWithParams({"queued", "running"}, p), nullptr);
  // A single status produces status=? rather than IN.
  ASSERT_EQ(db_.UpdateVolumeScanSummaryWithParams({"queued"}, p), nullptr);
  ASSERT_EQ(db_.UpdateVolumeScanSummaryWithParams({"a", "b", "c"}, p), nullptr);
  // An empty status list drops the status filter entirely.
  ASSERT_EQ(db_.UpdateVolumeScanSummaryWithParams({}, p), nullptr);
  // Default parameters with only a run id leave nothing to set, so no statement is sent and five
  // calls record four.
  RunUpdateParams only_id;
  only_id.ScannerRunID = 5;
  ASSERT_EQ(db_.UpdateVolumeScanSummaryWithParams({"a"}, only_id), nullptr);
  auto calls = Calls();
  ASSERT_EQ(calls.size(), 4u);  // nothing to set: no statement
  EXPECT_EQ(calls[0].Query,
            "UPDATE volumescansummary SET status=?, endtime=? WHERE scannerrunid=? AND status IN "
            "(?,?)");
  EXPECT_EQ(calls[0].Values, MakeArgs("failed", int64_t{10}, uint64_t{5}, "queued", "running"));
  EXPECT_EQ(calls[1].Query,
            "UPDATE volumescansummary SET status=?, endtime=? WHERE scannerrunid=? AND status=?");
  EXPECT_EQ(calls[2].Query,
            "UPDATE volumescansummary SET status=?, endtime=? WHERE scannerrunid=? AND status IN "
            "(?,?,?)");
  EXPECT_EQ(calls[3].Query,
            "UPDATE volumescansummary SET status=?, endtime=? WHERE scannerrunid=?");

  rec_->ClearCalls();
  (void)db_.GetUnconfiguredResID({"a", "b"});
  // This NOT IN list separates its markers with ", ", unlike the IN list in the volumescansummary
  // updates.
  EXPECT_EQ(Calls()[0].Query, "SELECT resid from scanner_agents where host NOT IN (?, ?)");
  EXPECT_EQ(Calls()[0].Values, MakeArgs("a", "b"));
}

// A connector whose connections all record into one RecordingConn.
class RecordingConnector : public Connector {
 public:
  // Used by Init's connector factory. Every connection it opens forwards to the same
  // RecordingConn, so statements from both of Init's connections land in one ordered log.
  explicit RecordingConnector(std::shared_ptr<RecordingConn> rec) : rec_(std::move(rec)) {}
  DatastoreType Dialect() const override { return DatastoreMSSQL; }
  // Each Open builds a new Wrap, but every Wrap shares rec_.
  apperr::Result<std::unique_ptr<DriverConn>> Open() override {
    struct Wrap : DriverConn {
      std::shared_ptr<RecordingConn> r;
      DatastoreType Dialect() const override { return DatastoreMSSQL; }
      // Always healthy, and Ping returns nullptr.
      bool Healthy() const override { return true; }
      apperr::Result<ExecResult> Exec(std::string_view q, const Args& a) override {
        return r->Exec(q, a);
      }
      apperr::Result<std::unique_ptr<Rows>> Query(std::string_view q, const Args& a) override {
        return r->Query(q, a);
      }
      apperr::Error Ping() override { return nullptr; }
    };
    auto w = std::make_unique<Wrap>();
    w->r = rec_;
    return std::unique_ptr<DriverConn>(std::move(w));
  }

 private:
  std::shared_ptr<RecordingConn> rec_;
};

class FixedCreds : public CredentialSource {
 public:
  // Server, user and password reappear in both connection strings checked below, and the ";app
  // name=c" parameter is appended to each.
  apperr::Result<DBCreds> GetDBCreds() override { return DBCreds{"server=dbhost", "u", "p"}; }
  apperr::Result<DBSecureInfo> GetDBSecureInfo() override { return DBSecureInfo{}; }
  apperr::Result<std::string> GetDBConnParam() override { return std::string(";app name=c"); }
};

TEST(MSSQLInit, CreatesTheDatabaseAndRebuildsTheView) {
  auto rec = std::make_shared<RecordingConn>(DatastoreMSSQL);
  std::vector<std::string> strings;
  SqlDb db;
  db.SetCredentialSource(std::make_shared<FixedCreds>());
  // The factory records the SQL Server connection string each time it is called.
  db.SetConnectorFactory(
      [&](const ConnectionSettings& s) -> apperr::Result<std::shared_ptr<Connector>> {
        EXPECT_EQ(s.Type, DatastoreMSSQL);
        strings.push_back(s.MSSQL);
        return std::shared_ptr<Connector>(std::make_shared<RecordingConnector>(rec));
      });
  rec->Script(Answer{});                              // create database
  rec->Script(Answer{});                              // scanner_agents
  rec->Script(Answer{});                              // runhistory
  // The first attempt to create the view fails, so Init drops the view and creates it again; this
  // shows as queries 3 to 5.
  rec->Script(Answer{apperr::Plain("view exists")});  // first view attempt
  ASSERT_EQ(db.Init(), nullptr);
  EXPECT_EQ(db.DbType(), DatastoreMSSQL);
  // The first string names no database, because it is used to create one. The second adds the
  // database, connection timeout=0 and dial timeout=30.
  EXPECT_EQ(strings, (std::vector<std::string>{
                         "server=dbhost;user id=u;password=p;app name=c",
                         "server=dbhost;user id=u;password=p;database=QELInsights;connection "
                         "timeout=0;dial timeout=30;app name=c"}));
  std::vector<std::string> queries;
  for (const auto& c : rec->Calls()) queries.push_back(c.Query);
  ASSERT_EQ(queries.size(), 10u);
  // The database name appears as an N'' literal in the existence check and in brackets in CREATE
  // DATABASE.
  EXPECT_EQ(queries[0],
            "IF NOT EXISTS (SELECT 1 FROM sys.databases WHERE name = N'QELInsights') BEGIN CREATE "
            "DATABASE [QELInsights] END");
  EXPECT_EQ(queries[1], CreateScannerAgentsQuery(DatastoreMSSQL));
  EXPECT_EQ(queries[2], CreateRunHistoryQuery(DatastoreMSSQL));
  EXPECT_EQ(queries[3], CreateRunLatestViewQuery(DatastoreMSSQL));
  EXPECT_EQ(queries[4],
            "IF EXISTS (SELECT * FROM sys.views WHERE name = 'run_latest') BEGIN DROP VIEW "
            "run_latest END");
  EXPECT_EQ(queries[5], CreateRunLatestViewQuery(DatastoreMSSQL));
  EXPECT_EQ(queries[6], CreateVolumeInfoQuery(DatastoreMSSQL));
  EXPECT_EQ(queries[7], CreateEpochInfoQuery(DatastoreMSSQL));
  EXPECT_EQ(queries[8], CreateVolumeScanSummaryQuery(DatastoreMSSQL));
  // Applied batches are keyed by (instance, seq), with an index on appliedat.
  EXPECT_EQ(queries[9],
            "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='qel_applied_batches' AND "
            "xtype='U') BEGIN CREATE TABLE qel_applied_batches(instance NVARCHAR(255) NOT NULL, "
            "seq BIGINT NOT NULL, appliedat BIGINT NOT NULL, deletes NVARCHAR(MAX), PRIMARY KEY "
            "(instance, seq), INDEX applied_index (appliedat)) END");
  db.ShutDown();
}

// These builders take only a dialect and a table name, so no connection is needed.
TEST(MSSQLSchema, PerVolumeTableStatements) {
  EXPECT_EQ(getCreateFileInfoByVolIdQuery(DatastoreMSSQL, "v2_vol_ab"),
            "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='v2_vol_ab' AND xtype='U') BEGIN "
            "CREATE TABLE v2_vol_ab(fileid VARCHAR(36) PRIMARY KEY NOT NULL, parentid VARCHAR(36) "
            "NOT NULL, filename NVARCHAR(255) NOT NULL, isdirectory TINYINT NOT NULL, volumeid "
            "VARCHAR(128) NOT NULL, runid INT NOT NULL, scannerrunid INT NOT NULL, action "
            "VARCHAR(32) DEFAULT NULL, size BIGINT NOT NULL, statinfo TEXT) END");
  // Each index test names the table, so every volume table gets its own indexes.
  EXPECT_EQ(getCreateFileInfoIndexQueries(DatastoreMSSQL, "v2_vol_ab"),
            (std::vector<std::string>{
                "IF NOT EXISTS (SELECT name FROM sys.indexes WHERE name ='name_index' AND "
                "object_id = OBJECT_ID('v2_vol_ab')) BEGIN CREATE INDEX name_index ON v2_vol_ab "
                "(filename) END",
                "IF NOT EXISTS (SELECT name FROM sys.indexes WHERE name ='parent_index' AND "
                "object_id = OBJECT_ID('v2_vol_ab')) BEGIN CREATE INDEX parent_index ON v2_vol_ab "
                "(parentid) END"}));
  // For MySQL the index builder returns no separate statements.
  EXPECT_TRUE(getCreateFileInfoIndexQueries(DatastoreMySQL, "v2_vol_ab").empty());
  EXPECT_EQ(getDropFileInfoByVolIdQuery(DatastoreMSSQL, "v2_vol_ab"),
            "IF EXISTS(SELECT * FROM sysobjects WHERE name='v2_vol_ab' AND xtype='U') BEGIN DROP "
            "TABLE v2_vol_ab END");
  EXPECT_EQ(getDropFileInfoByVolIdQuery(DatastoreMySQL, "v2_vol_ab"),
            "DROP TABLE IF EXISTS v2_vol_ab");
  EXPECT_EQ(getCreateDBQuery(DatastoreMySQL, "QELInsights"),
            "CREATE DATABASE IF NOT EXISTS QELInsights");
}

}  // namespace

// A run is opened in one transaction that first locks the agent row, then looks for a running
// run, and inserts only when there is none.
TEST(MSSQLRuns, RunOpensUnderTheAgentRowLock) {
  auto rec = std::make_shared<RecordingConn>(DatastoreMSSQL);
  SqlDb db;
  db.UseConn(rec);
  // UPDLOCK with HOLDLOCK keeps the agent row locked until the transaction ends. Two callers
  // opening a run for the same agent therefore take turns, and the running-run check cannot race
  // the insert.
  const std::string kLock =
      "SELECT resid FROM scanner_agents WITH (UPDLOCK, HOLDLOCK) WHERE resid=?";
  const std::string kRunning =
      "SELECT run_latest.scannerrunid FROM scanner_agents LEFT OUTER JOIN run_latest ON "
      "scanner_agents.resid = run_latest.resid WHERE scanner_agents.resid=? AND "
      "run_latest.status=?";

  // Answers in order: begin, the locked agent row 7, an empty running check, then new identity 55.
  rec->Script(Answer{});                                 // BEGIN TRANSACTION
  rec->Script(Answer{nullptr, {{Value(uint64_t{7})}}});  // the agent row, locked
  rec->Script(Answer{});                                 // no run running
  rec->Script(Answer{nullptr, {{Value(int64_t{55})}}});  // the new run's identity
  auto run = db.AddToRunHistoryUnlessRunning(7, "manual");
  ASSERT_TRUE(run.ok()) << apperr::Text(run.error());
  EXPECT_EQ(*run, std::optional<uint32_t>(55));
  auto calls = rec->Calls();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].Query, "BEGIN TRANSACTION");
  EXPECT_EQ(calls[1].Query, kLock);
  EXPECT_EQ(calls[1].Values, MakeArgs(7u));
  EXPECT_EQ(calls[2].Query, kRunning);
  EXPECT_EQ(calls[2].Values, MakeArgs(7u, "running"));
  EXPECT_EQ(calls[3].Query,
            "INSERT INTO runhistory(resid, starttime, endtime, lastupdatedtime, status, runsource, "
            "stopsource)  VALUES (?, ?, ?, ?, 'running', ?, 'none'); select SCOPE_IDENTITY()");
  // Only resid and runsource are checked among the five bindings; the three time bindings are not.
  ASSERT_EQ(calls[3].Values.size(), 5u);
  EXPECT_EQ(calls[3].Values[0], Value(uint64_t{7}));
  EXPECT_EQ(calls[3].Values[4], Value(std::string("manual")));
  EXPECT_EQ(calls[4].Query, "COMMIT TRANSACTION");

  // A run is running: nothing is inserted and the transaction is rolled back.
  rec->ClearCalls();
  rec->Script(Answer{});
  rec->Script(Answer{nullptr, {{Value(uint64_t{7})}}});
  // This time the running check returns a row, so a run is already open.
  rec->Script(Answer{nullptr, {{Value(uint64_t{55})}}});
  auto busy = db.AddToRunHistoryUnlessRunning(7, "scheduler");
  ASSERT_TRUE(busy.ok()) << apperr::Text(busy.error());
  // A busy agent gives an empty optional, not an error.
  EXPECT_EQ(*busy, std::nullopt);
  calls = rec->Calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[2].Query, kRunning);
  EXPECT_EQ(calls[3].Query, "ROLLBACK TRANSACTION");

  // An agent the table does not hold: the lock finds no row, nothing is inserted.
  rec->ClearCalls();
  // The lock read returns no row, so the statements are begin, lock and rollback only.
  rec->Script(Answer{});
  rec->Script(Answer{});
  auto unknown = db.AddToRunHistoryUnlessRunning(8, "manual");
  // A failed result must carry ErrNoRows; a successful one compares as nullptr and fails the
  // check.
  EXPECT_EQ(unknown.ok() ? nullptr : unknown.error(), ErrNoRows);
  calls = rec->Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2].Query, "ROLLBACK TRANSACTION");
}
