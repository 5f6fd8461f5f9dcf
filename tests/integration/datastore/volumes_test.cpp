/*
 * Integration tests for the datastore's volume bookkeeping, run against a real database through
 * the DatastoreTest fixture. SetUp registers one agent and one scheduler run, so every summary and
 * scan status written here has a valid agent id and scanner run to point at. The tests call the
 * datastore methods, then check their return values or count rows with raw SQL through Count and
 * Exec. The legacy reader tests build the old tables by hand with Exec before reading them.
 */
#include <gtest/gtest.h>

#include "datastore/file_info.h"
#include "fixture.h"

namespace {

using namespace datastore;
using dstest::CodeOf;
using dstest::MessageOf;

class VolumesTest : public dstest::DatastoreTest {
 protected:
  // The base SetUp must run first so db_ is usable. AddAgent fills a.ID, which becomes resid_, and
  // AddToRunHistory returns the new scanner run id kept in run_. A failed ASSERT here makes gtest
  // skip the test body.
  void SetUp() override {
    dstest::DatastoreTest::SetUp();
    ServerMetadataJSON a;
    a.Name = "agent";
    a.Host = "host";
    a.FDN = "fdn";
    a.Schedule.Type = "none";
    ASSERT_EQ(db_.AddAgent(a), nullptr);
    resid_ = a.ID;
    auto run = db_.AddToRunHistory(resid_, "scheduler");
    ASSERT_TRUE(run.ok());
    run_ = *run;
  }
  // Ties the summary to run_ with fixed counts of 10 files and size 100. The name comes from the
  // id, so Vol("vol-1", 100) gets "name-vol-1", which matches the VolumeScanStatus written in the
  // first test.
  VolMetadataJSON Vol(std::string id, int64_t last_scanned) {
    VolMetadataJSON v;
    v.VolumeID = std::move(id);
    v.VolumeName = "name-" + v.VolumeID;
    v.PoolName = "pool";
    v.FilesCount = 10;
    v.Size = 100;
    v.ScannerRunId = run_;
    v.LastScannedTime = last_scanned;
    return v;
  }
  // Both stay zero until SetUp fills them.
  TierIDT resid_ = 0;
  uint32_t run_ = 0;
};

TEST_F(VolumesTest, SummariesReportThePreviousScanStatus) {
  // No scan status exists yet for vol-1, yet the call reports "completed" together with a new
  // nonzero run id.
  auto first = db_.UpdateVolSummaryAndGetLastScanStatus(resid_, Vol("vol-1", 100));
  ASSERT_TRUE(first.ok()) << apperr::Text(first.error());
  EXPECT_NE(first->first, 0u);
  EXPECT_EQ(first->second, "completed");

  VolumeScanStatus s;
  s.VolumeID = "vol-1";
  s.VolumeName = "name-vol-1";
  s.RunID = first->first;
  s.ScannerRunID = run_;
  s.Status = "failed";
  s.Description = "disk gone";
  // Records a failed scan under the run id just returned, so the next update for vol-1 reports it.
  ASSERT_EQ(db_.AddVolumeScanSummary(resid_, s), nullptr);

  auto second = db_.UpdateVolSummaryAndGetLastScanStatus(resid_, Vol("vol-1", 200));
  ASSERT_TRUE(second.ok());
  // Each update opens a larger run id and returns the status of the previous scan rather than of
  // its own.
  EXPECT_GT(second->first, first->first);
  EXPECT_EQ(second->second, "failed");

  // The V1 variant writes to volumeinfo. The row is found by the returned run id, and its files
  // column holds Vol's 10.
  auto v1 = db_.UpdateVolSummaryV1(resid_, Vol("vol-2", 300));
  ASSERT_TRUE(v1.ok());
  EXPECT_EQ(Count("SELECT files FROM volumeinfo WHERE runid=? AND volumeid='vol-2' AND "
                  "lastscannedtime=300 AND scannerrunid=?",
                  MakeArgs(*v1, run_)),
            10);

  auto ids = db_.GetRunIDsFromVolID("vol-1");
  ASSERT_TRUE(ids.ok());
  EXPECT_EQ(ids->second, run_);
  // An unknown volume id is an error, not an empty result.
  auto missing = db_.GetRunIDsFromVolID("nope");
  EXPECT_EQ(MessageOf(missing.error()), "Getting current running scans for volid nope failed");
  // Time 100 was vol-1's first scan, so the first run id comes back. 999 matches no row and gives
  // an error.
  auto by_time = db_.GetRunIDsFromLastScanTime("vol-1", 100);
  ASSERT_TRUE(by_time.ok());
  EXPECT_EQ(by_time->first, first->first);
  EXPECT_EQ(MessageOf(db_.GetRunIDsFromLastScanTime("vol-1", 999).error()),
            "Getting current scan runs for volid vol-1 and lastscannedtime 999 failed");

  auto volumes = db_.GetAllVolumes();
  ASSERT_TRUE(volumes.ok());
  // Sorted so the check does not depend on the order the query returns.
  std::sort(volumes->begin(), volumes->end());
  EXPECT_EQ(*volumes, (std::vector<std::string>{"vol-1", "vol-2"}));

  // A summary for an unknown agent breaks the foreign key.
  auto bad = db_.AddToVolumeSummary(9999, Vol("vol-3", 1));
  EXPECT_EQ(MessageOf(bad.error()), "Insert into volume summary table failed");
}

TEST_F(VolumesTest, CurrentScanIdFindsOrOpensARun) {
  auto found_none = db_.GetCurrentScanID(resid_, 12345);
  ASSERT_TRUE(found_none.ok());
  // No summary has last scanned time 12345, so a new scheduler run is opened. Its id is above
  // run_, and exactly one runhistory row holds it.
  EXPECT_GT(*found_none, run_);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM runhistory WHERE scannerrunid=? AND runsource='scheduler'",
                  MakeArgs(*found_none)),
            1);
  // Once a summary with last scanned time 777 exists, the same call returns that summary's run_
  // instead of opening another run.
  ASSERT_TRUE(db_.AddToVolumeSummary(resid_, Vol("v", 777)).ok());
  EXPECT_EQ(*db_.GetCurrentScanID(resid_, 777), run_);
}

TEST_F(VolumesTest, Epochs) {
  // A volume with no epoch row reads back as two empty strings, not as an error.
  EXPECT_EQ(*db_.GetEpoch("v"), (std::pair<std::string, std::string>{"", ""}));
  ASSERT_EQ(db_.UpdateEpochInfo("a1", "i1", "v"), nullptr);
  ASSERT_EQ(db_.UpdateEpochInfo("a2", "", "v"), nullptr);
  // The second update replaces the first. The empty inactive epoch is stored as a non-NULL value,
  // as the count below shows.
  EXPECT_EQ(*db_.GetEpoch("v"), (std::pair<std::string, std::string>{"a2", ""}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM epochinfo WHERE inactiveepoch IS NULL"), 0);
  ASSERT_EQ(db_.DeleteEpochByVolume("v"), nullptr);
  // Deleting again succeeds, so deletion of an absent volume is not an error.
  ASSERT_EQ(db_.DeleteEpochByVolume("v"), nullptr);
  EXPECT_EQ(*db_.GetEpoch("v"), (std::pair<std::string, std::string>{"", ""}));
}

TEST_F(VolumesTest, ScanStatusUpdatesAndLastScannedVolumes) {
  // With no scan statuses the result is ok but holds an empty optional.
  EXPECT_FALSE(db_.GetLastScannedVolumes(resid_)->has_value());
  auto add = [&](std::string vol, std::string status) {
    VolumeScanStatus s;
    s.VolumeID = vol;
    s.VolumeName = "n" + vol;
    // All rows share run 1 and run_, so only the status filter below decides which rows an update
    // reaches.
    s.RunID = 1;
    s.ScannerRunID = run_;
    s.Status = std::move(status);
    s.Description = "d";
    ASSERT_EQ(db_.AddVolumeScanSummary(resid_, s), nullptr);
  };
  add("a", "queued");
  add("b", "running");
  add("c", "completed");
  add("d", "deleted");

  RunUpdateParams p;
  p.ScannerRunID = run_;
  p.SetStatus = true;
  p.Status = "failed";
  p.SetEndTime = true;
  p.EndTime = 42;
  // Only the queued and running rows change, so two rows get "failed" with end time 42 and the
  // completed row stays as it was.
  ASSERT_EQ(db_.UpdateVolumeScanSummaryWithParams({"queued", "running"}, p), nullptr);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM volumescansummary WHERE status='failed' AND endtime=42"),
            2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM volumescansummary WHERE status='completed'"), 1);
  p.Status = "x";
  // The same params applied to "completed" touch just that one row.
  ASSERT_EQ(db_.UpdateVolumeScanSummaryWithParams({"completed"}, p), nullptr);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM volumescansummary WHERE status='x'"), 1);

  VolumeScanStatus upd;
  upd.VolumeID = "a";
  upd.RunID = 1;
  upd.Status = "completed";
  upd.Description = "fine";
  upd.EndTime = 50;
  // Finds the row by VolumeID and RunID and moves "a" from "failed" back to "completed".
  ASSERT_EQ(db_.UpdateVolumeScanSummary(upd), nullptr);

  auto last = db_.GetLastScannedVolumes(resid_);
  ASSERT_TRUE(last.ok()) << apperr::Text(last.error());
  ASSERT_TRUE(last->has_value());
  const auto& m = **last;
  EXPECT_EQ(m.size(), 3u);  // "d" is deleted
  EXPECT_EQ(m.at("a"), (VolumeScanInfoRequestT{"a", "agent", "completed", "na"}));
  EXPECT_EQ(m.count("d"), 0u);
}

TEST_F(VolumesTest, LegacyReaders) {
  Exec(
      "CREATE TABLE volumesummary(volumename VARCHAR(36), servername VARCHAR(36), volumeid "
      "VARCHAR(36), poolname VARCHAR(36), files BIGINT UNSIGNED, size BIGINT UNSIGNED, "
      "notinusesize BIGINT UNSIGNED, usedsize BIGINT UNSIGNED, lastscannedtime BIGINT)");
  Exec(
      "INSERT INTO volumesummary VALUES ('n2','s','v2','p',1,2,3,4,20), "
      "('n1','s','v1','p',5,6,7,8,10)");
  // The rows are inserted newest first, with times 20 then 10, so v1 coming back first shows the
  // reader sorts by lastscannedtime.
  auto vols = db_.GetVolSummaryV1();
  ASSERT_TRUE(vols.ok()) << apperr::Text(vols.error());
  ASSERT_EQ(vols->size(), 2u);
  EXPECT_EQ((*vols)[0].VolumeID, "v1");  // oldest scan first
  // usedsize is the eighth column, which is 8 for v1.
  EXPECT_EQ((*vols)[0].UsedSize, 8u);
  EXPECT_EQ((*vols)[1].ServerName, "s");

  Exec(
      "CREATE TABLE statussummary(agentname VARCHAR(36), volumeid VARCHAR(36), volumename "
      "VARCHAR(36), lastscannedtime BIGINT, starttime BIGINT, endtime BIGINT, status "
      "VARCHAR(36), description VARCHAR(36))");
  Exec(
      "INSERT INTO statussummary VALUES ('ag','v1','n1',1,2,3,'completed',NULL), "
      "('ag','v2','n2',4,5,6,'failed','bad')");
  auto statuses = db_.GetVolScanSummaryV1();
  ASSERT_TRUE(statuses.ok());
  // The row with a NULL description cannot be read and is left out.
  ASSERT_EQ(statuses->size(), 1u);
  EXPECT_EQ((*statuses)[0].Description, "bad");

  Exec(
      "CREATE TABLE v1vol_abc(filename VARCHAR(255), accesstime BIGINT, modifiedtime BIGINT, "
      "size BIGINT, filetype VARCHAR(16), isdirectory TINYINT, inode BIGINT UNSIGNED)");
  std::string insert = "INSERT INTO v1vol_abc VALUES ";
  // 2500 rows where row i has inode 2*i and isdirectory 1 for odd i, so f1 has inode 2 and is a
  // directory.
  for (int i = 1; i <= 2500; ++i) {
    insert += (i > 1 ? "," : "") + std::string("('f") + std::to_string(i) + "',1,2,3,'file'," +
              (i % 2 ? "1" : "0") + "," + std::to_string(i * 2) + ")";
  }
  Exec(insert);
  // An empty cursor starts at the beginning. Pages hold 1000 rows in inode order, and Last keeps
  // the final row's inode, 1000*2 = 2000.
  auto page = db_.GetFileInfoV1("v1vol_abc", {});
  ASSERT_TRUE(page.ok());
  ASSERT_EQ(page->Batch.Files.size(), 1000u);
  EXPECT_EQ(page->Batch.Files[0].Inode, 2u);
  EXPECT_TRUE(page->Batch.Files[0].IsDir);
  EXPECT_FALSE(page->Batch.Files[1].IsDir);
  EXPECT_EQ(page->Last.Inode, 2000u);
  page = db_.GetFileInfoV1("v1vol_abc", page->Last);
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->Batch.Files.front().Inode, 2002u);
  // The third page starts after inode 4000 and holds rows 2001 to 2500, which is 500 rows.
  page = db_.GetFileInfoV1("v1vol_abc", page->Last);
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->Batch.Files.size(), 500u);
  // Past the end the page is empty and Last is reset to a zero inode.
  page = db_.GetFileInfoV1("v1vol_abc", page->Last);
  ASSERT_TRUE(page.ok());
  EXPECT_TRUE(page->Batch.Files.empty());
  EXPECT_EQ(page->Last.Inode, 0u);
  // A table name containing a space or semicolon is rejected as invalid input.
  EXPECT_EQ(CodeOf(db_.GetFileInfoV1("v1vol_abc; DROP TABLE x", {}).error()), "ErrInvalidInput");

  // Builds fileinfo from the per-volume template and fills 2100 rows, id00000 to id02099, all in
  // volume "vv". Only id02000 is a directory.
  Exec(getCreateFileInfoByVolIdQuery(DatastoreMySQL, "fileinfo"));
  std::string rows = "INSERT INTO fileinfo VALUES ";
  for (int i = 0; i < 2100; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "id%05d", i);
    rows += (i ? "," : "") + std::string("('") + id + "','p','n'," + (i == 2000 ? "1" : "0") +
            ",'vv',1,2,NULL,5,'{}')";
  }
  Exec(rows);
  // Page 2 of 1000-row pages skips 2000 rows in fileid order, which leaves the last 100.
  auto got = db_.GetFileInfoV2("vv", 2);
  ASSERT_TRUE(got.ok());
  const std::vector<FileInfoJSON>& infos = *got;
  ASSERT_EQ(infos.size(), 100u);
  EXPECT_EQ(infos[0].FileID, "id02000");  // row 2001 in fileid order
  EXPECT_TRUE(infos[0].IsDir);
  EXPECT_EQ(infos[0].StatInfo, "{}");
  EXPECT_EQ(infos[0].Action, "");
  // A volume with no rows gives an empty vector.
  EXPECT_TRUE(db_.GetFileInfoV2("other", 0)->empty());
}

TEST_F(VolumesTest, TableMaintenance) {
  EXPECT_FALSE(*db_.TableExists("volumesummary"));
  EXPECT_TRUE(*db_.TableExists("runhistory"));

  // A table of that name in another database of the server is not ours.
  auto server = dstest::ServerPool();
  const std::string other = dstest::UniqueDBName("other");
  ASSERT_TRUE(server->Exec("CREATE DATABASE " + other).ok());
  ASSERT_TRUE(server->Exec("CREATE TABLE " + other + ".statussummary(x INT)").ok());
  // TableExists looks only in the fixture's own database, not elsewhere on the server.
  EXPECT_FALSE(*db_.TableExists("statussummary"));
  (void)server->Exec("DROP DATABASE " + other);

  // Dropping a missing table succeeds, but truncating it fails. The message starts with a fixed
  // prefix followed by the underlying error, and rfind at position 0 checks only that prefix.
  EXPECT_EQ(db_.DropTable("never_there"), nullptr);
  auto err = db_.TruncateTable("never_there");
  EXPECT_EQ(CodeOf(err), "ErrInitDBFailed");
  EXPECT_EQ(MessageOf(err).rfind("Unable to truncate table never_there, ", 0), 0u);

  Exec("CREATE TABLE vol_abc(x INT)");
  Exec("INSERT INTO vol_abc VALUES (1), (2)");
  ASSERT_EQ(db_.TruncateTable("vol_abc"), nullptr);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vol_abc"), 0);
  ASSERT_EQ(db_.RenameV1Table("vol_abc", "v1vol_abc"), nullptr);
  EXPECT_TRUE(*db_.TableExists("v1vol_abc"));
  // Repeating the rename fails because vol_abc no longer exists.
  EXPECT_EQ(CodeOf(db_.RenameV1Table("vol_abc", "v1vol_abc")), "ErrInitDBFailed");
  ASSERT_EQ(db_.DropTable("v1vol_abc"), nullptr);
  EXPECT_FALSE(*db_.TableExists("v1vol_abc"));

  // Each of these names, with a space, a quote, an empty string or a semicolon, is rejected as
  // invalid input by all four operations.
  for (const char* bad : {"a b", "a'b", "", "t;DROP"}) {
    EXPECT_EQ(CodeOf(db_.TableExists(bad).error()), "ErrInvalidInput") << bad;
    EXPECT_EQ(CodeOf(db_.DropTable(bad)), "ErrInvalidInput") << bad;
    EXPECT_EQ(CodeOf(db_.TruncateTable(bad)), "ErrInvalidInput") << bad;
    EXPECT_EQ(CodeOf(db_.RenameV1Table("ok", bad)), "ErrInvalidInput") << bad;
  }
}

TEST_F(VolumesTest, PerVolumeTableTemplateHasBothIndexes) {
  // The dash is dropped and the prefix v2_vol_ added, so "3f2a-77" becomes "v2_vol_3f2a77".
  const std::string table = FileTableName("3f2a-77");
  EXPECT_EQ(table, "v2_vol_3f2a77");
  Exec(getCreateFileInfoByVolIdQuery(DatastoreMySQL, table));
  Exec(getCreateFileInfoByVolIdQuery(DatastoreMySQL, table));  // IF NOT EXISTS
  // DISTINCT is needed because information_schema.statistics has one row per indexed column, and a
  // count of 2 shows both named indexes exist.
  EXPECT_EQ(Count("SELECT COUNT(DISTINCT index_name) FROM information_schema.statistics WHERE "
                  "table_schema=? AND table_name=? AND index_name IN ('name_index', "
                  "'parent_index')",
                  MakeArgs(db_name_, table)),
            2);
  Exec(getDropFileInfoByVolIdQuery(DatastoreMySQL, table));
  // A second drop also succeeds, so the drop template tolerates a missing table.
  Exec(getDropFileInfoByVolIdQuery(DatastoreMySQL, table));
  EXPECT_FALSE(*db_.TableExists(table));
}

}  // namespace
