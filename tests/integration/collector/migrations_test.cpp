// The start-up upgrades of the two earlier layouts against the test MariaDB and Kafka broker, with
// a fake policy service for agents the database does not know. Each test builds its legacy
// tables with its own SQL in a database of its own; a thin double in front of the datastore
// counts the calls and makes chosen page reads fail.
#include "collector/migrations.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "../datastore/fixture.h"
#include "../msgqueue/kafka_reader.h"
#include "../msgqueue/test_producer.h"
#include "applog/log.h"
#include "collector/collector.h"
#include "collector/policy.h"
#include "msgqueue/producer.h"
#include "policy_service.h"
#include "qeltest/env.h"
#include "qeltest/fake_http.h"
#include "wire/json.h"

namespace {

using datastore::MakeArgs;
using ::testing::HasSubstr;

// The datastore's maintenance operations, passed through, with calls counted and the page reads
// of one table (first layout) or one volume ("fileinfo") failing `fail_reads` times (-1: always).
class FlakyStore final : public datastore::MaintenanceStore {
 public:
  explicit FlakyStore(std::shared_ptr<datastore::SqlDb> db) : db_(std::move(db)) {}

  std::string fail_target;
  int fail_reads = 0;
  std::vector<std::string> calls;                    // "Operation argument"
  std::map<std::string, std::vector<size_t>> pages;  // target → sizes of the pages read
  std::function<void()> on_record;                   // after a page's cursor is recorded

  apperr::Result<std::vector<datastore::VolMetadataJSON>> GetVolSummaryV1() override {
    calls.push_back("GetVolSummaryV1");
    return db_->GetVolSummaryV1();
  }
  apperr::Result<std::vector<datastore::VolumeScanStatus>> GetVolScanSummaryV1() override {
    calls.push_back("GetVolScanSummaryV1");
    return db_->GetVolScanSummaryV1();
  }
  apperr::Result<datastore::LegacyFilePage> GetFileInfoV1(
      const std::string& table, const datastore::LegacyFileCursor& after) override {
    calls.push_back("GetFileInfoV1 " + table);
    if (auto err = fail(table)) return err;
    auto page = db_->GetFileInfoV1(table, after);
    pages[table].push_back(page.ok() ? page->Batch.Files.size() : 0);
    return page;
  }
  apperr::Result<std::vector<datastore::FileInfoJSON>> GetFileInfoV2(const std::string& volume,
                                                                     int64_t page_no) override {
    calls.push_back("GetFileInfoV2 " + volume);
    if (auto err = fail(volume)) return err;
    auto page = db_->GetFileInfoV2(volume, page_no);
    pages[volume].push_back(page.ok() ? page->size() : 0);
    return page;
  }
  apperr::Result<bool> TableExists(const std::string& table) override {
    calls.push_back("TableExists " + table);
    return db_->TableExists(table);
  }
  apperr::Error DropTable(const std::string& table) override {
    calls.push_back("DropTable " + table);
    return db_->DropTable(table);
  }
  apperr::Error TruncateTable(const std::string& table) override {
    calls.push_back("TruncateTable " + table);
    return db_->TruncateTable(table);
  }
  apperr::Error RenameV1Table(const std::string& from, const std::string& to) override {
    calls.push_back("RenameV1Table " + from);
    return db_->RenameV1Table(from, to);
  }
  apperr::Error CreateMigrationProgressTable() override {
    calls.push_back("CreateMigrationProgressTable");
    return db_->CreateMigrationProgressTable();
  }
  apperr::Result<std::vector<datastore::MigrationStep>> GetMigrationProgress(
      const std::string& upgrade) override {
    return db_->GetMigrationProgress(upgrade);
  }
  apperr::Error SetMigrationProgress(const std::string& upgrade,
                                     const datastore::MigrationStep& step) override {
    return db_->SetMigrationProgress(upgrade, step);
  }
  apperr::Error ClearMigrationProgress(const std::string& upgrade) override {
    return db_->ClearMigrationProgress(upgrade);
  }
  apperr::Result<std::optional<datastore::LegacyFileCursor>> GetFileCursor(
      const std::string& upgrade, const std::string& volume) override {
    return db_->GetFileCursor(upgrade, volume);
  }
  apperr::Error RecordStored(const std::string& upgrade,
                             const datastore::StoredRecord& record) override {
    apperr::Error err = db_->RecordStored(upgrade, record);
    if (!err && record.Cursor && on_record) on_record();
    return err;
  }
  apperr::Result<bool> FileStored(const std::string& volume, const std::string& file_id) override {
    return db_->FileStored(volume, file_id);
  }
  apperr::Result<std::vector<datastore::PendingEvent>> GetPendingEvents(
      const std::string& upgrade) override {
    return db_->GetPendingEvents(upgrade);
  }
  apperr::Error DeletePendingEvent(const std::string& upgrade, int64_t seq) override {
    return db_->DeletePendingEvent(upgrade, seq);
  }
  apperr::Error InsertFileInfoPage(const std::vector<datastore::FileInfoJSON>& files,
                                   const std::string& upgrade,
                                   const datastore::MigrationStep& step) override {
    calls.push_back("InsertFileInfoPage");
    return db_->InsertFileInfoPage(files, upgrade, step);
  }

  size_t Count(const std::string& call) const {
    return static_cast<size_t>(std::count(calls.begin(), calls.end(), call));
  }

 private:
  apperr::Error fail(const std::string& target) {
    if (target != fail_target || fail_reads == 0) return nullptr;
    if (fail_reads > 0) --fail_reads;
    return apperr::Plain("read refused by the test");
  }
  std::shared_ptr<datastore::SqlDb> db_;
};

// Legacy volumes of the tests (the file table names drop the dashes).
const std::string kVolA = "aaaa-0001";
const std::string kVolB = "bbbb-0002";
constexpr int64_t kTimeA = 1'700'000'100;
constexpr int64_t kTimeB = 1'700'000'200;

class MigrationsTest : public dstest::DatastoreTest {
 protected:
  void SetUp() override {
    DatastoreTest::SetUp();
    if (HasFatalFailure()) return;
    db_ptr_ = std::shared_ptr<datastore::SqlDb>(&db_, [](datastore::SqlDb*) {});
    store_ = std::make_shared<FlakyStore>(db_ptr_);
    policy_server_ = std::make_unique<policytest::FakePolicyService>();
    PolicyKnows("agent-a");
    collector::CollectorDeps deps;
    deps.agents = db_ptr_;
    deps.volumes = db_ptr_;
    deps.files = db_ptr_;
    deps.policy = collector::NewPolicyClient({policy_server_->BaseURL()});
    logic_ = collector::NewCollector(deps);
    auto mig = collector::MigrationDepsOf(store_, db_ptr_, db_ptr_, *logic_);
    mig.sleep = [this](std::chrono::milliseconds d) { sleeps_.push_back(d); };
    migrations_ = std::make_unique<collector::Migrations>(mig);
    auto made = msgqueue::testing::NewTestProducer();
    ASSERT_TRUE(made.ok()) << apperr::Text(made.error());
    producer_ = *made;
    brokers_ = qeltest::Env("QEL_TEST_KAFKA_BROKERS");
    marks_ = msgqueue::testing::HighWatermarks(brokers_, "InsightsEvents");
    applog::SetOutput([this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      log_ += line;
    });
  }
  void TearDown() override {
    applog::SetOutput(nullptr);
    if (producer_) (void)producer_->Close();
    policy_server_.reset();
    DatastoreTest::TearDown();
  }

  void PolicyKnows(const std::string& name) { policy_server_->Knows(name, "fdn-" + name); }

  // ---- the first layout ----
  void LegacySummaryTables() {
    Exec(
        "CREATE TABLE volumesummary(volumename VARCHAR(64), servername VARCHAR(128), volumeid "
        "VARCHAR(128), poolname VARCHAR(64), files BIGINT UNSIGNED, size BIGINT UNSIGNED, "
        "notinusesize BIGINT UNSIGNED, usedsize BIGINT UNSIGNED, lastscannedtime BIGINT)");
    LegacyStatusTable();
  }
  void LegacyStatusTable() {
    Exec(
        "CREATE TABLE statussummary(agentname VARCHAR(128), volumeid VARCHAR(128), volumename "
        "VARCHAR(64), lastscannedtime BIGINT, starttime BIGINT, endtime BIGINT, status "
        "VARCHAR(64), description VARCHAR(255))");
  }
  void LegacySummary(const std::string& volume, const std::string& agent, int64_t time) {
    Exec("INSERT INTO volumesummary VALUES(?, ?, ?, 'pool1', 11, 2000, 30, 1970, ?)",
         MakeArgs("name-" + volume, agent, volume, time));
  }
  void LegacyStatus(const std::string& volume, const std::string& agent, int64_t time) {
    Exec("INSERT INTO statussummary VALUES(?, ?, ?, ?, ?, ?, 'completed', 'done')",
         MakeArgs(agent, volume, "name-" + volume, time, time - 50, time + 50));
  }
  // A first-layout file table of `rows` files (inodes 1..rows) under `name`.
  void LegacyFiles(const std::string& name, int rows) {
    Exec("CREATE TABLE " + name +
         "(filename VARCHAR(255), accesstime BIGINT, modifiedtime BIGINT, size BIGINT, filetype "
         "VARCHAR(16), isdirectory TINYINT, inode BIGINT UNSIGNED PRIMARY KEY)");
    Exec("INSERT INTO " + name +
         " SELECT CONCAT('file', seq), seq, seq + 1, seq * 10, 'txt', seq % 2, seq FROM seq_1_to_" +
         std::to_string(rows));
  }
  // A first-layout file table without a key, filled by `inserts` (each "SELECT <seven columns>
  // FROM ..."): hard links share an inode there.
  void LegacyFilesWith(const std::string& name, const std::vector<std::string>& inserts) {
    Exec("CREATE TABLE " + name +
         "(filename VARCHAR(255), accesstime BIGINT, modifiedtime BIGINT, size BIGINT, filetype "
         "VARCHAR(16), isdirectory TINYINT, inode BIGINT UNSIGNED)");
    for (const std::string& select : inserts) Exec("INSERT INTO " + name + " " + select);
  }
  static std::string Old(const std::string& v) { return "vol_" + Bare(v); }
  static std::string Renamed(const std::string& v) { return "v1vol_" + Bare(v); }
  static std::string Current(const std::string& v) { return "v2_vol_" + Bare(v); }
  static std::string Bare(std::string v) {
    v.erase(std::remove(v.begin(), v.end(), '-'), v.end());
    return v;
  }

  // ---- the second layout ----
  void LegacyFileInfo() {
    Exec(
        "CREATE TABLE fileinfo(fileid VARCHAR(36) PRIMARY KEY, parentid VARCHAR(36), filename "
        "VARCHAR(255), isdirectory TINYINT, volumeid VARCHAR(128), runid INT UNSIGNED, "
        "scannerrunid INT UNSIGNED, action VARCHAR(32), size BIGINT, statinfo BLOB)");
  }
  void FileInfoRows(const std::string& volume, int rows) {
    Exec(
        "INSERT INTO fileinfo SELECT CONCAT(?, '-', LPAD(seq, 8, '0')), 'root', CONCAT('f', "
        "seq), 0, ?, 7, 3, 'Add', seq, '{}' FROM seq_1_to_" +
            std::to_string(rows),
        MakeArgs(volume, volume));
  }
  // A volume of the current layout, as an agent's summary makes it; its run id.
  uint32_t CurrentVolume(const std::string& volume, int64_t time) {
    auto resid = logic_->Agents->getAgentID("agent-a");
    EXPECT_TRUE(resid.ok());
    datastore::VolMetadataJSON v;
    v.VolumeID = volume;
    v.VolumeName = "name-" + volume;
    v.ServerName = "agent-a";
    v.LastScannedTime = time;
    auto run = db_.GetCurrentScanID(*resid, time);
    EXPECT_TRUE(run.ok());
    v.ScannerRunId = *run;
    auto id = db_.AddToVolumeSummary(*resid, v);
    EXPECT_TRUE(id.ok());
    return id.ok() ? *id : 0;
  }

  bool Exists(const std::string& table) {
    auto r = db_.TableExists(table);
    EXPECT_TRUE(r.ok());
    return r.ok() && *r;
  }
  std::set<std::string> Tables() {
    std::set<std::string> out;
    auto rows = db_.Db()->Query(
        "SELECT table_name FROM information_schema.tables WHERE table_schema=DATABASE()", {});
    EXPECT_TRUE(rows.ok());
    while (rows.ok() && (*rows)->Next()) {
      std::string t;
      EXPECT_EQ((*rows)->Current().Scan(t), nullptr);
      out.insert(t);
    }
    return out;
  }
  int64_t Rows(const std::string& table, const std::string& where = "1=1") {
    return Count("SELECT COUNT(*) FROM " + table + " WHERE " + where);
  }

  // The events published since `from` (or the test's start) whose body names `needle`, by key.
  std::map<std::string, std::vector<std::string>> Events(const std::string& needle,
                                                         std::vector<int64_t> from = {}) {
    std::map<std::string, std::vector<std::string>> out;
    auto to = msgqueue::testing::HighWatermarks(brokers_, "InsightsEvents");
    for (auto& r : msgqueue::testing::ReadRange(brokers_, "InsightsEvents",
                                                from.empty() ? marks_ : from, to)) {
      if (r.key && r.value && r.value->find(needle) != std::string::npos) {
        out[*r.key].push_back(*r.value);
      }
    }
    return out;
  }

  std::string Log() {
    std::lock_guard lock(log_mu_);
    return log_;
  }

  std::shared_ptr<datastore::SqlDb> db_ptr_;
  std::shared_ptr<FlakyStore> store_;
  std::unique_ptr<policytest::FakePolicyService> policy_server_;
  std::shared_ptr<collector::Collector> logic_;
  std::unique_ptr<collector::Migrations> migrations_;
  std::vector<std::chrono::milliseconds> sleeps_;
  std::shared_ptr<msgqueue::Producer> producer_;
  std::string brokers_;
  std::vector<int64_t> marks_;
  std::mutex log_mu_;
  std::string log_;
};

TEST_F(MigrationsTest, UpToDateDatabaseIsLeftAlone) {
  const auto before = Tables();
  EXPECT_EQ(migrations_->MigrateSP1toSP2(producer_.get()), nullptr);
  EXPECT_EQ(migrations_->UpdateSP2(), nullptr);
  EXPECT_EQ(store_->calls,
            (std::vector<std::string>{"TableExists statussummary", "TableExists fileinfo"}));
  EXPECT_EQ(Tables(), before);
  EXPECT_THAT(Log(), HasSubstr("statussummary table not found, migration is not neccessary"));
  EXPECT_THAT(Log(), HasSubstr("fileinfo table not found, update is not neccessary"));
}

// Volume A's file table still has its first-layout name; volume B's was renamed by an earlier
// attempt and B's summary is the last in summary order. A stale current file table of A is
// replaced.
TEST_F(MigrationsTest, FirstLayoutIsConvertedPublishedAndDropped) {
  LegacySummaryTables();
  LegacySummary(kVolB, "agent-a", kTimeB);
  LegacySummary(kVolA, "agent-a", kTimeA);
  LegacyStatus(kVolA, "agent-a", kTimeA);
  LegacyStatus(kVolB, "agent-a", kTimeB);
  LegacyFiles(Old(kVolA), 1500);
  LegacyFiles(Renamed(kVolB), 3);
  ASSERT_EQ(db_.DropAndCreateFileInfoV2ByVolumeId(kVolA), nullptr);
  Exec("INSERT INTO " + Current(kVolA) + " VALUES('stale', 'p', 'old', 0, ?, 1, 1, NULL, 1, NULL)",
       MakeArgs(kVolA));

  ASSERT_EQ(migrations_->MigrateSP1toSP2(producer_.get()), nullptr) << Log();

  for (const auto& [volume, time, files] :
       {std::tuple{kVolA, kTimeA, 1500}, std::tuple{kVolB, kTimeB, 3}}) {
    SCOPED_TRACE(volume);
    const std::string v = "volumeid='" + volume + "'";
    EXPECT_EQ(Rows("volumeinfo", v + " AND lastscannedtime=" + std::to_string(time) +
                                     " AND files=11 AND poolname='pool1'"),
              1);
    EXPECT_EQ(Rows("volumescansummary", v + " AND status='completed'"), 1);
    const int64_t run = Count("SELECT runid FROM volumeinfo WHERE " + v);
    EXPECT_EQ(Rows(Current(volume)), files);
    EXPECT_EQ(Rows(Current(volume), "runid=" + std::to_string(run)), files);
    EXPECT_EQ(Rows(Current(volume), "filename='file2' AND isdirectory=0 AND size=20"), 1);
    auto events = Events(volume);
    EXPECT_EQ(events["volumeSummary"].size(), 1u);
    EXPECT_EQ(events["status"].size(), 1u);
    EXPECT_EQ(events["fileInfo"].size(), files > 1000 ? 2u : 1u);
  }
  EXPECT_EQ(store_->pages[Renamed(kVolA)], (std::vector<size_t>{1000, 500, 0}));
  for (const std::string& t : {std::string("volumesummary"), std::string("statussummary"),
                               Old(kVolA), Renamed(kVolA), Renamed(kVolB)}) {
    EXPECT_FALSE(Exists(t)) << t;
  }
  EXPECT_EQ(Rows("qel_migration_progress"), 0);
}

TEST_F(MigrationsTest, StatusOnlyLayoutConvertsStatusRowsAndKeepsSummaries) {
  const uint32_t run = CurrentVolume(kVolA, kTimeA);
  LegacyStatusTable();
  LegacyStatus(kVolA, "agent-a", kTimeA);

  ASSERT_EQ(migrations_->MigrateSP1toSP2(producer_.get()), nullptr) << Log();

  EXPECT_EQ(Rows("volumeinfo"), 1);
  EXPECT_EQ(Rows("runhistory"), 1);
  EXPECT_EQ(Rows("volumescansummary", "runid=" + std::to_string(run)), 1);
  EXPECT_EQ(store_->Count("TruncateTable volumeinfo"), 0u);
  EXPECT_EQ(Events(kVolA)["status"].size(), 1u);
  EXPECT_FALSE(Exists("statussummary"));
}

// A status row that fails to convert (its volume has no summary with that time) is logged and
// recorded against its volume wherever it stands, last row included: start-up goes on and the
// legacy table stays for another try. An unknown agent is not recorded.
TEST_F(MigrationsTest, ABadStatusRowNeverStopsStartUp) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> rows;  // volume, agent, in table order
    bool kept;  // a failure was recorded: the legacy table stays
  };
  const std::vector<Case> cases = {
      {"bad row last", {{kVolA, "agent-a"}, {kVolB, "agent-a"}}, true},
      {"bad row first", {{kVolB, "agent-a"}, {kVolA, "agent-a"}}, true},
      {"bad row alone", {{kVolB, "agent-a"}}, true},
      {"unknown agent last", {{kVolA, "agent-a"}, {kVolA, "ghost"}}, false},
  };
  CurrentVolume(kVolA, kTimeA);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("DROP TABLE IF EXISTS statussummary");
    Exec("DROP TABLE IF EXISTS qel_migration_progress");
    Exec("DELETE FROM volumescansummary");
    LegacyStatusTable();
    for (const auto& [volume, agent] : c.rows) LegacyStatus(volume, agent, kTimeA);
    apperr::Error err = migrations_->MigrateSP1toSP2(producer_.get());
    EXPECT_EQ(err, nullptr) << apperr::Text(err);
    EXPECT_EQ(Exists("statussummary"), c.kept);
    EXPECT_EQ(Rows("volumescansummary"), c.rows.size() == 1 ? 0 : 1);
    if (c.kept) {
      EXPECT_THAT(Log(), HasSubstr("Error while getting status summary from DB : "));
    }
  }
}

// The first attempt meets an agent nobody knows: volume B's summary is skipped, its pages fail,
// and the legacy tables stay. Agents then write to the current tables; the next attempt, with
// the agent known, converts only what is left and loses none of their rows.
TEST_F(MigrationsTest, ResumedMigrationDoesOnlyWhatIsLeftAndKeepsNewRows) {
  LegacySummaryTables();
  LegacySummary(kVolA, "agent-a", kTimeA);
  LegacySummary(kVolB, "ghost", kTimeB);
  LegacyStatus(kVolA, "agent-a", kTimeA);
  LegacyStatus(kVolB, "ghost", kTimeB);
  LegacyFiles(Old(kVolA), 1200);
  LegacyFiles(Old(kVolB), 1200);

  ASSERT_EQ(migrations_->MigrateSP1toSP2(producer_.get()), nullptr) << Log();
  EXPECT_THAT(Log(), HasSubstr("Error while inserting volume summary in DB: Unknown Agent"));
  EXPECT_THAT(Log(), HasSubstr("Error while sending fileinfo of " + Old(kVolB) + " in DB"));
  EXPECT_TRUE(Exists("volumesummary"));
  EXPECT_TRUE(Exists("statussummary"));
  EXPECT_TRUE(Exists(Renamed(kVolB)));
  EXPECT_EQ(Rows(Current(kVolA)), 1200);
  EXPECT_EQ(Rows(Current(kVolB)), 0);

  // Agents report between the two starts.
  const uint32_t run = CurrentVolume(kVolA, kTimeA + 1000);
  datastore::VolumeScanStatus st;
  st.VolumeID = kVolA;
  st.VolumeName = "new";
  st.RunID = run;
  st.ScannerRunID = static_cast<uint32_t>(Count("SELECT MAX(scannerrunid) FROM runhistory"));
  st.Status = "running";
  st.Description = "after";
  ASSERT_EQ(db_.AddVolumeScanSummary(*logic_->Agents->getAgentID("agent-a"), st), nullptr);
  for (const std::string& v : {kVolA, kVolB}) {
    Exec(
        "INSERT INTO " + Current(v) + " VALUES('agent-row', 'p', 'new', 0, ?, 1, 1, NULL, 1, NULL)",
        MakeArgs(v));
  }
  const int64_t history = Rows("runhistory");
  const auto marks = msgqueue::testing::HighWatermarks(brokers_, "InsightsEvents");
  PolicyKnows("ghost");
  store_->calls.clear();

  ASSERT_EQ(migrations_->MigrateSP1toSP2(producer_.get()), nullptr) << Log();

  EXPECT_EQ(store_->Count("TruncateTable volumeinfo"), 0u);
  EXPECT_EQ(store_->Count("TruncateTable volumescansummary"), 0u);
  EXPECT_EQ(store_->Count("GetFileInfoV1 " + Renamed(kVolA)), 0u);
  EXPECT_EQ(Rows("volumeinfo", "volumeid='" + kVolA + "'"), 2);
  EXPECT_EQ(Rows("volumeinfo", "volumeid='" + kVolB + "'"), 1);
  EXPECT_EQ(Rows("volumescansummary", "description='after'"), 1);
  EXPECT_EQ(Rows("volumescansummary", "volumeid='" + kVolA + "' AND status='completed'"), 1);
  EXPECT_EQ(Rows("volumescansummary", "volumeid='" + kVolB + "' AND status='completed'"), 1);
  EXPECT_EQ(Rows("runhistory"), history + 1);  // B's scanner run
  EXPECT_EQ(Rows(Current(kVolA)), 1201);
  EXPECT_EQ(Rows(Current(kVolB)), 1201);
  auto a = Events(kVolA, marks);
  EXPECT_TRUE(a.empty()) << a.begin()->first;
  auto b = Events(kVolB, marks);
  EXPECT_EQ(b["volumeSummary"].size(), 1u);
  EXPECT_EQ(b["fileInfo"].size(), 2u);
  EXPECT_EQ(b["status"].size(), 1u);
  for (const std::string& t : {std::string("volumesummary"), std::string("statussummary"),
                               Renamed(kVolA), Renamed(kVolB)}) {
    EXPECT_FALSE(Exists(t)) << t;
  }
}

// A page that cannot be read is tried a few times; one that keeps failing leaves its volume
// (and the legacy tables) for the next start, which moves only the pages still missing.
TEST_F(MigrationsTest, FirstLayoutPageReadFailuresAreBounded) {
  struct Case {
    int fail_reads;
    bool moved_at_once;
  };
  for (const Case c : {Case{2, true}, Case{-1, false}}) {
    SCOPED_TRACE(c.fail_reads);
    for (const std::string& t : {std::string("volumesummary"), std::string("statussummary"),
                                 Renamed(kVolA), Current(kVolA)}) {
      Exec("DROP TABLE IF EXISTS " + t);
    }
    Exec("DROP TABLE IF EXISTS qel_migration_progress");
    sleeps_.clear();
    LegacySummaryTables();
    LegacySummary(kVolA, "agent-a", kTimeA);
    LegacyStatus(kVolA, "agent-a", kTimeA);
    LegacyFiles(Old(kVolA), 10);
    store_->fail_target = Renamed(kVolA);
    store_->fail_reads = c.fail_reads;

    ASSERT_EQ(migrations_->MigrateSP1toSP2(producer_.get()), nullptr);
    EXPECT_EQ(Exists("statussummary"), !c.moved_at_once);
    EXPECT_EQ(Rows(Current(kVolA)), c.moved_at_once ? 10 : 0);
    EXPECT_EQ(sleeps_.size(), 2u);
    EXPECT_THAT(Log(), HasSubstr("Error while getting fileinfo of " + Old(kVolA) + " in DB"));
    if (c.moved_at_once) continue;

    store_->fail_reads = 0;
    ASSERT_EQ(migrations_->MigrateSP1toSP2(producer_.get()), nullptr);
    EXPECT_EQ(Rows(Current(kVolA)), 10);
    EXPECT_EQ(
        Rows(Current(kVolA), "runid=" + std::to_string(Count("SELECT runid FROM volumeinfo"))), 10);
    EXPECT_EQ(Rows("volumeinfo"), 1);
    EXPECT_FALSE(Exists("statussummary"));
    EXPECT_FALSE(Exists(Renamed(kVolA)));
  }
}

// Every send is refused at the first start: the records are stored once, their events are kept,
// the legacy tables stay. The next start publishes exactly what was not acknowledged, stores
// nothing twice, and only then drops the legacy tables.
TEST_F(MigrationsTest, RefusedEventsArePublishedByTheNextStart) {
  LegacySummaryTables();
  LegacySummary(kVolA, "agent-a", kTimeA);
  LegacyStatus(kVolA, "agent-a", kTimeA);
  LegacyFiles(Old(kVolA), 1500);
  auto refusing = msgqueue::testing::NewTestProducer();
  ASSERT_TRUE(refusing.ok()) << apperr::Text(refusing.error());
  ASSERT_EQ((*refusing)->Close(), nullptr);

  ASSERT_EQ(migrations_->MigrateSP1toSP2(refusing->get()), nullptr) << Log();
  EXPECT_THAT(Log(), HasSubstr("Error while sending file info to aggregator: "));
  EXPECT_TRUE(Events(kVolA).empty());
  for (const std::string& t :
       {std::string("volumesummary"), std::string("statussummary"), Renamed(kVolA)}) {
    EXPECT_TRUE(Exists(t)) << t;
  }
  EXPECT_EQ(Rows(Current(kVolA)), 1500);

  ASSERT_EQ(migrations_->MigrateSP1toSP2(producer_.get()), nullptr) << Log();
  auto events = Events(kVolA);
  EXPECT_EQ(events["volumeSummary"].size(), 1u);
  EXPECT_EQ(events["fileInfo"].size(), 2u);
  EXPECT_EQ(events["status"].size(), 1u);
  const std::string run = std::to_string(Count("SELECT runid FROM volumeinfo"));
  for (const std::string& body : events["volumeSummary"]) {
    EXPECT_THAT(body, HasSubstr("\"runid\":" + run));
  }
  EXPECT_EQ(Rows("volumeinfo"), 1);
  EXPECT_EQ(Rows("volumescansummary"), 1);
  EXPECT_EQ(Rows(Current(kVolA)), 1500);
  for (const std::string& t :
       {std::string("volumesummary"), std::string("statussummary"), Renamed(kVolA)}) {
    EXPECT_FALSE(Exists(t)) << t;
  }
  // A third start finds nothing left to do and publishes nothing more.
  ASSERT_EQ(migrations_->MigrateSP1toSP2(producer_.get()), nullptr) << Log();
  EXPECT_EQ(Events(kVolA), events);
}

// Hard links share an inode. A group of them that straddles a page boundary, or fills more than
// a page, is read whole: every row of the legacy table reaches the current one, in pages of at
// most 1000 rows.
TEST_F(MigrationsTest, HardLinksAcrossPageBoundariesAreAllMoved) {
  struct Case {
    std::string name;
    std::vector<std::string> inserts;
    int64_t rows;
    std::vector<size_t> pages;
  };
  const std::string cols = "seq, seq + 1, seq * 10, 'txt', 0, ";
  const std::vector<Case> cases = {
      {"three links of inode 1000 across the first boundary",
       {"SELECT CONCAT('file', seq), " + cols + "seq FROM seq_1_to_999",
        "SELECT CONCAT('link', seq), " + cols + "1000 FROM seq_1_to_3",
        "SELECT CONCAT('file', seq), " + cols + "seq FROM seq_1001_to_1100"},
       1102,
       {1000, 102, 0}},
      {"links whose names differ only in letter case across the first boundary",
       {"SELECT CONCAT('file', seq), " + cols + "seq FROM seq_1_to_999",
        "SELECT 'LINK', " + cols + "1000 FROM seq_1_to_1",
        "SELECT 'Link', " + cols + "1000 FROM seq_1_to_1",
        "SELECT 'link', " + cols + "1000 FROM seq_1_to_1"},
       1002,
       {1000, 2, 0}},
      {"2500 links of one inode",
       {"SELECT CONCAT('file', seq), " + cols + "seq FROM seq_1_to_10",
        "SELECT CONCAT('link', LPAD(seq, 5, '0')), " + cols + "77 FROM seq_1_to_2500"},
       2510,
       {1000, 1000, 510, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& t : {std::string("volumesummary"), std::string("statussummary"),
                                 Renamed(kVolA), Current(kVolA), std::string("volumeinfo")}) {
      Exec(t == "volumeinfo" ? "DELETE FROM volumeinfo" : "DROP TABLE IF EXISTS " + t);
    }
    Exec("DROP TABLE IF EXISTS qel_migration_progress");
    store_->pages.clear();
    LegacySummaryTables();
    LegacySummary(kVolA, "agent-a", kTimeA);
    LegacyStatus(kVolA, "agent-a", kTimeA);
    LegacyFilesWith(Old(kVolA), c.inserts);

    ASSERT_EQ(migrations_->MigrateSP1toSP2(producer_.get()), nullptr) << Log();
    EXPECT_EQ(Rows(Current(kVolA)), c.rows);
    EXPECT_EQ(Count("SELECT COUNT(DISTINCT CAST(filename AS BINARY)) FROM " + Current(kVolA)),
              c.rows);
    EXPECT_EQ(store_->pages[Renamed(kVolA)], c.pages);
    EXPECT_FALSE(Exists(Renamed(kVolA)));
  }
}

// A first-layout page whose cursor cannot be recorded (as when the process stops at that moment)
// is not stored: the next start stores it once, and every legacy file is in the current table
// exactly once.
TEST_F(MigrationsTest, FirstLayoutPageWithoutItsCursorIsStoredOnce) {
  LegacySummaryTables();
  LegacySummary(kVolA, "agent-a", kTimeA);
  LegacyStatus(kVolA, "agent-a", kTimeA);
  LegacyFiles(Old(kVolA), 10);
  ASSERT_EQ(db_.CreateMigrationProgressTable(), nullptr);
  Exec(
      "CREATE TRIGGER cut_short BEFORE INSERT ON qel_migration_cursor FOR EACH ROW SIGNAL "
      "SQLSTATE '45000' SET MESSAGE_TEXT = 'stopped'");

  ASSERT_EQ(migrations_->MigrateSP1toSP2(producer_.get()), nullptr) << Log();
  ASSERT_TRUE(Exists("statussummary"));

  Exec("DROP TRIGGER cut_short");
  ASSERT_EQ(migrations_->MigrateSP1toSP2(producer_.get()), nullptr) << Log();
  EXPECT_EQ(Rows(Current(kVolA)), 10);
  EXPECT_EQ(Count("SELECT COUNT(DISTINCT filename) FROM " + Current(kVolA)), 10);
  EXPECT_FALSE(Exists("statussummary"));
}

// A first-layout page recorded with its event but not stored (the process stopped between the
// two) is stored by the next start before its event is sent, and only once.
TEST_F(MigrationsTest, RecordedFirstLayoutPageIsStoredByTheNextStart) {
  LegacySummaryTables();
  LegacySummary(kVolA, "agent-a", kTimeA);
  LegacyStatus(kVolA, "agent-a", kTimeA);
  LegacyFiles(Old(kVolA), 10);
  // The current file table refuses rows until the trigger goes: the page is recorded, then its
  // store fails.
  store_->on_record = [this] {
    Exec("CREATE TRIGGER refuse_rows BEFORE INSERT ON " + Current(kVolA) +
         " FOR EACH ROW SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'stopped'");
    store_->on_record = nullptr;
  };
  ASSERT_EQ(migrations_->MigrateSP1toSP2(producer_.get()), nullptr) << Log();
  ASSERT_EQ(Rows(Current(kVolA)), 0);
  ASSERT_EQ(Rows("qel_migration_events"), 1);

  Exec("DROP TRIGGER refuse_rows");
  const auto marks = msgqueue::testing::HighWatermarks(brokers_, "InsightsEvents");
  ASSERT_EQ(migrations_->MigrateSP1toSP2(producer_.get()), nullptr) << Log();
  EXPECT_EQ(Rows(Current(kVolA)), 10);
  EXPECT_EQ(Events(kVolA, marks)["fileInfo"].size(), 1u);
  EXPECT_FALSE(Exists("statussummary"));
}

// A page of "fileinfo" whose progress cannot be recorded (as when the process stops between the
// two) leaves nothing behind: the next start moves it again and drops "fileinfo".
TEST_F(MigrationsTest, FileinfoPageWithoutItsProgressIsMovedAgain) {
  CurrentVolume(kVolA, kTimeA);
  LegacyFileInfo();
  FileInfoRows(kVolA, 1500);
  ASSERT_EQ(db_.CreateMigrationProgressTable(), nullptr);
  Exec(
      "CREATE TRIGGER cut_short BEFORE INSERT ON qel_migration_progress FOR EACH ROW BEGIN IF "
      "NEW.phase = 'pages' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'stopped'; END IF; "
      "END");

  ASSERT_EQ(migrations_->UpdateSP2(), nullptr) << Log();
  EXPECT_TRUE(Exists("fileinfo"));
  EXPECT_EQ(Rows(Current(kVolA)), 0);

  Exec("DROP TRIGGER cut_short");
  ASSERT_EQ(migrations_->UpdateSP2(), nullptr) << Log();
  EXPECT_EQ(Rows(Current(kVolA)), 1500);
  EXPECT_FALSE(Exists("fileinfo"));
}

// Volume A's pages cannot be read at the first start. Before the next, its agent scans it again
// (a full scan re-creates the file table). The legacy files are older than that scan: they are
// neither stamped with the agent's run nor added to its table, and the legacy tables go.
TEST_F(MigrationsTest, LegacyFilesStayOutOfARunTheyWereNotPartOf) {
  LegacySummaryTables();
  LegacySummary(kVolA, "agent-a", kTimeA);
  LegacyStatus(kVolA, "agent-a", kTimeA);
  LegacyFiles(Old(kVolA), 10);
  store_->fail_target = Renamed(kVolA);
  store_->fail_reads = -1;
  ASSERT_EQ(migrations_->MigrateSP1toSP2(producer_.get()), nullptr) << Log();
  ASSERT_TRUE(Exists("statussummary"));

  const uint32_t run = CurrentVolume(kVolA, kTimeA + 1000);
  ASSERT_EQ(db_.DropAndCreateFileInfoV2ByVolumeId(kVolA), nullptr);
  Exec("INSERT INTO " + Current(kVolA) +
           " VALUES('agent-row', 'p', 'new', 0, ?, ?, 1, NULL, 1, NULL)",
       MakeArgs(kVolA, run));
  const auto marks = msgqueue::testing::HighWatermarks(brokers_, "InsightsEvents");
  store_->fail_reads = 0;

  ASSERT_EQ(migrations_->MigrateSP1toSP2(producer_.get()), nullptr) << Log();
  EXPECT_EQ(Rows(Current(kVolA)), 1);
  EXPECT_EQ(Rows(Current(kVolA), "runid=" + std::to_string(run)), 1);
  EXPECT_TRUE(Events(kVolA, marks)["fileInfo"].empty());
  for (const std::string& t :
       {std::string("volumesummary"), std::string("statussummary"), Renamed(kVolA)}) {
    EXPECT_FALSE(Exists(t)) << t;
  }
}

// Volume B's rows of "fileinfo" cannot be read at the first start. Before the next, its agent
// scans it again (a full scan re-creates the file table). The rows are older than that scan: they
// are not added to its table, and "fileinfo" goes.
TEST_F(MigrationsTest, FileinfoRowsStayOutOfAScanTheyWereNotPartOf) {
  CurrentVolume(kVolA, kTimeA);
  CurrentVolume(kVolB, kTimeB);
  LegacyFileInfo();
  FileInfoRows(kVolA, 30);
  FileInfoRows(kVolB, 20);
  store_->fail_target = kVolB;
  store_->fail_reads = -1;
  ASSERT_EQ(migrations_->UpdateSP2(), nullptr) << Log();
  ASSERT_TRUE(Exists("fileinfo"));
  ASSERT_EQ(Rows(Current(kVolA)), 30);

  const uint32_t run = CurrentVolume(kVolB, kTimeB + 1000);
  ASSERT_EQ(db_.DropAndCreateFileInfoV2ByVolumeId(kVolB), nullptr);
  Exec("INSERT INTO " + Current(kVolB) +
           " VALUES('agent-row', 'p', 'new', 0, ?, ?, 1, NULL, 1, NULL)",
       MakeArgs(kVolB, run));
  store_->fail_reads = 0;

  ASSERT_EQ(migrations_->UpdateSP2(), nullptr) << Log();
  EXPECT_EQ(Rows(Current(kVolB)), 1);
  EXPECT_EQ(Rows(Current(kVolB), "fileid='agent-row'"), 1);
  EXPECT_EQ(Rows(Current(kVolA)), 30);
  EXPECT_FALSE(Exists("fileinfo"));
  EXPECT_THAT(Log(), HasSubstr("Volume " + kVolB + " was scanned again since its update began"));
}

TEST_F(MigrationsTest, FileinfoOf2500RowsMovesInThreePagesAndIsDropped) {
  const uint32_t run = CurrentVolume(kVolA, kTimeA);
  ASSERT_NE(run, 0u);
  LegacyFileInfo();
  FileInfoRows(kVolA, 2500);

  ASSERT_EQ(migrations_->UpdateSP2(), nullptr) << Log();

  EXPECT_EQ(store_->pages[kVolA], (std::vector<size_t>{1000, 1000, 500, 0}));
  EXPECT_EQ(Rows(Current(kVolA)), 2500);
  EXPECT_EQ(Rows(Current(kVolA), "fileid='" + kVolA +
                                     "-00002001' AND filename='f2001' AND runid=7 AND "
                                     "scannerrunid=3 AND action='Add' AND size=2001"),
            1);
  EXPECT_FALSE(Exists("fileinfo"));
  EXPECT_THAT(Log(), HasSubstr("Moved data from fileinfo to new table for " + kVolA));
  EXPECT_EQ(Rows("qel_migration_progress"), 0);
}

// Volume B's pages cannot be read: after a few tries "fileinfo" stays. The next start moves only
// B (A is neither read nor re-created, so a row an agent stored for A in between stays) and then
// drops "fileinfo". A read that fails only twice does not keep the table.
TEST_F(MigrationsTest, FileinfoStaysUntilEveryVolumeIsMoved) {
  struct Case {
    int fail_reads;
    bool moved_at_once;
  };
  CurrentVolume(kVolA, kTimeA);
  CurrentVolume(kVolB, kTimeB);
  for (const Case c : {Case{2, true}, Case{-1, false}}) {
    SCOPED_TRACE(c.fail_reads);
    Exec("DROP TABLE IF EXISTS fileinfo");
    Exec("DROP TABLE IF EXISTS qel_migration_progress");
    LegacyFileInfo();
    FileInfoRows(kVolA, 1500);
    FileInfoRows(kVolB, 20);
    store_->fail_target = kVolB;
    store_->fail_reads = c.fail_reads;
    sleeps_.clear();

    ASSERT_EQ(migrations_->UpdateSP2(), nullptr) << Log();
    EXPECT_EQ(sleeps_.size(), 2u);
    EXPECT_EQ(Rows(Current(kVolA)), 1500);
    EXPECT_EQ(Exists("fileinfo"), !c.moved_at_once);
    if (c.moved_at_once) {
      EXPECT_EQ(Rows(Current(kVolB)), 20);
      continue;
    }
    EXPECT_THAT(Log(), HasSubstr("Error while getting fileinfo of " + kVolB + " in DB"));
    Exec("INSERT INTO " + Current(kVolA) +
             " VALUES('agent-row', 'p', 'new', 0, ?, 1, 1, NULL, 1, NULL)",
         MakeArgs(kVolA));
    store_->fail_reads = 0;
    store_->calls.clear();

    ASSERT_EQ(migrations_->UpdateSP2(), nullptr) << Log();
    EXPECT_EQ(store_->Count("GetFileInfoV2 " + kVolA), 0u);
    EXPECT_EQ(Rows(Current(kVolA)), 1501);
    EXPECT_EQ(Rows(Current(kVolB)), 20);
    EXPECT_FALSE(Exists("fileinfo"));
  }
}

}  // namespace

// Prints the first-layout migration rate for one volume of 200,000 files (stored and published
// page by page); the figure is for reading, not a limit.
TEST_F(MigrationsTest, FirstLayoutRateOfA200000RowVolume) {
  constexpr int kFiles = 200'000;
  LegacySummaryTables();
  LegacySummary(kVolA, "agent-a", kTimeA);
  LegacyStatus(kVolA, "agent-a", kTimeA);
  LegacyFiles(Old(kVolA), kFiles);
  applog::SetOutput([](std::string_view) {});

  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(migrations_->MigrateSP1toSP2(producer_.get()), nullptr);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;

  EXPECT_EQ(Rows(Current(kVolA)), kFiles);
  EXPECT_FALSE(Exists("statussummary"));
  std::printf("first-layout migration: %d rows in %.2f s, %.0f rows/s\n", kFiles, took.count(),
              kFiles / took.count());
}
