/*
 * Checks the MariaDB datastore end to end: Init creating its tables and keeping rows across a
 * restart, agent registration including many identical ones racing, the agent lookups, schedule
 * and FDN updates, run history writes and status reads, the connection pool under more callers
 * than connections, and the error codes Init returns. Two helpers build fixed inputs: At turns
 * Unix seconds into a TimePoint, and Agent makes a server agent with a daily schedule. Each
 * AgentsTest builds on dstest::DatastoreTest, whose db_ is the SqlDb under test.
 */
#include <gtest/gtest.h>

#include <thread>

#include "fixture.h"

namespace {

using namespace datastore;
using dstest::CodeOf;
using dstest::MessageOf;

TimePoint At(int64_t unix_seconds) { return TimePoint(std::chrono::seconds(unix_seconds)); }

// Next stop is 3600 seconds after next run; every field but name, host and fdn is the same on each
// call, which lets the registration tests tell what changed.
ServerMetadataJSON Agent(std::string name, std::string host, std::string fdn) {
  ServerMetadataJSON a;
  a.Name = std::move(name);
  a.Host = std::move(host);
  a.Port = "8000";
  a.FDN = std::move(fdn);
  a.IsServer = true;
  a.Schedule = ScheduleT{"daily", "", "3600", "60"};
  a.NextRunTime = At(1710000000);
  a.NextStopTime = At(1710003600);
  return a;
}

class AgentsTest : public dstest::DatastoreTest {};

TEST_F(AgentsTest, InitCreatesEveryObjectAndASecondStartKeepsRows) {
  // Each of the six tables is looked up in information_schema for this test's database.
  for (const char* t : {"scanner_agents", "runhistory", "run_latest", "volumeinfo", "epochinfo",
                        "volumescansummary"}) {
    EXPECT_EQ(Count("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema=? AND "
                    "table_name=?",
                    MakeArgs(db_name_, t)),
              1)
        << t;
  }
  auto a = Agent("a1", "h1", "fdn1");
  ASSERT_EQ(db_.AddAgent(a), nullptr);
  // ShutDown then Init again on the same database must keep the existing row.
  db_.ShutDown();
  ASSERT_EQ(db_.Init(), nullptr);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM scanner_agents"), 1);
}

// Identical registrations racing each other are one registration: one inserts the row, every
// other one ends as a registration of a known agent, none fails on the duplicate key.
TEST_F(AgentsTest, ConcurrentIdenticalRegistrationsAllSucceed) {
  // Three rounds, each with its own fdn, so each race starts with no row.
  for (int round = 0; round < 3; ++round) {
    const std::string fdn = "fdn-race-" + std::to_string(round);
    constexpr int kThreads = 50;
    // Each thread writes only its own slot, and the slots are read only after every join.
    std::vector<apperr::Error> errs(kThreads);
    std::vector<TierIDT> ids(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        auto a = Agent("race-" + std::to_string(round), "h", fdn);
        errs[i] = db_.AddAgent(a);
        // AddAgent fills in ID even when the agent was already registered, so every thread must
        // end with the same id.
        ids[i] = a.ID;
      });
    }
    for (auto& t : threads) t.join();
    int inserted = 0;
    for (int i = 0; i < kThreads; ++i) {
      if (errs[i] == nullptr) {
        ++inserted;
      } else {
        EXPECT_EQ(errs[i], ErrAgentAlreadyRegistered) << apperr::Text(errs[i]);
      }
      EXPECT_EQ(ids[i], ids[0]);
    }
    EXPECT_EQ(inserted, 1);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM scanner_agents WHERE fdn=?", MakeArgs(fdn)), 1);
  }
}

// AddAgent outcomes by what matches: same fdn and host is a repeat, same fdn on a new host is a
// move, and a taken name with a new fdn is a clash.
TEST_F(AgentsTest, AddAgentRegistersRefreshesAndRefuses) {
  auto a = Agent("a1", "h1", "fdn1");
  ASSERT_EQ(db_.AddAgent(a), nullptr);
  ASSERT_NE(a.ID, 0u);

  auto again = Agent("a1", "h1", "fdn1");
  EXPECT_EQ(db_.AddAgent(again), ErrAgentAlreadyRegistered);
  // The refused repeat still gets the stored id.
  EXPECT_EQ(again.ID, a.ID);

  auto moved = Agent("renamed", "h2", "fdn1");
  moved.Port = "9";
  // Same fdn on a new host is accepted as a move, keeping the old id.
  EXPECT_EQ(db_.AddAgent(moved), nullptr);
  EXPECT_EQ(moved.ID, a.ID);
  auto stored = db_.GetAgentByResId(a.ID);
  ASSERT_TRUE(stored.ok()) << apperr::Text(stored.error());
  EXPECT_EQ(stored->Host, "h2");
  EXPECT_EQ(stored->Name, "a1");  // only the host changes
  EXPECT_EQ(stored->Port, "8000");

  // Name a1 is held by fdn1, so a different fdn under that name fails the insert.
  auto clash = Agent("a1", "h3", "fdn2");
  auto err = db_.AddAgent(clash);
  EXPECT_EQ(CodeOf(err), "ErrDBAccessFailed");
  EXPECT_EQ(MessageOf(err), "Insert into agentschedule table failed");
}

TEST_F(AgentsTest, AgentLookups) {
  auto a = Agent("a1", "h1", "fdn1");
  auto b = Agent("b1", "h2", "fdn2");
  // b is not a server, which the physical host lookup below depends on.
  b.IsServer = false;
  ASSERT_EQ(db_.AddAgent(a), nullptr);
  ASSERT_EQ(db_.AddAgent(b), nullptr);

  auto id = db_.GetAgentIdByName("b1");
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(*id, b.ID);
  auto unknown = db_.GetAgentIdByName("nobody");
  // An unknown name yields ErrNoRows itself, not a wrapped error.
  EXPECT_EQ(unknown.error(), ErrNoRows);

  auto got = db_.GetAgentByResId(a.ID);
  ASSERT_TRUE(got.ok()) << apperr::Text(got.error());
  EXPECT_EQ(got->Schedule, a.Schedule);
  EXPECT_EQ(got->NextRunTime, a.NextRunTime);
  EXPECT_EQ(got->NextStopTime, a.NextStopTime);
  EXPECT_TRUE(got->IsServer);
  EXPECT_EQ(MessageOf(db_.GetAgentByResId(999).error()),
            "Getting from agentschedule table failed for agent with resID : 999");

  EXPECT_EQ(*db_.GetResIdByHost("h2"), b.ID);
  EXPECT_EQ(MessageOf(db_.GetResIdByHost("zz").error()),
            "Getting resid failed for agent with host name : zz");
  // The physical host lookup finds only server agents: h2 belongs to b and is not found.
  EXPECT_EQ(*db_.GetResIdByPhysicalHost("h1"), a.ID);
  EXPECT_EQ(MessageOf(db_.GetResIdByPhysicalHost("h2").error()),
            "Getting resid failed for agent with physical host name : h2");

  EXPECT_EQ(*db_.GetHostFromName("a1"), "h1");
  // An unknown name gives an empty host, not an error.
  EXPECT_EQ(*db_.GetHostFromName("none"), "");

  auto all = db_.GetAllResAndSchedule();
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].Name, "a1");
  EXPECT_EQ((*all)[1].Schedule, b.Schedule);
  EXPECT_EQ((*all)[1].NextStopTime, b.NextStopTime);

  // Returns the agents whose host is not listed: with h1 listed only b remains, an empty list
  // returns both, and listing both returns none.
  auto unconf = db_.GetUnconfiguredResID({"h1"});
  ASSERT_TRUE(unconf.ok());
  EXPECT_EQ(*unconf, std::vector<TierIDT>{b.ID});
  EXPECT_EQ(db_.GetUnconfiguredResID({})->size(), 2u);
  EXPECT_TRUE(db_.GetUnconfiguredResID({"h1", "h2"})->empty());
}

TEST_F(AgentsTest, ScheduleFdnAndEmptyHosts) {
  auto a = Agent("a1", "h1", "");
  ASSERT_EQ(db_.AddAgent(a), nullptr);
  ScheduleT weekly{"weekly", "2", "7200", ""};
  // Next run, next stop and schedule are set in one call.
  ASSERT_EQ(db_.UpdateAgentScheduleById(a.ID, At(1720000000), At(1720000100), weekly), nullptr);
  auto got = db_.GetAgentByResId(a.ID);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->Schedule, weekly);
  EXPECT_EQ(got->NextRunTime, At(1720000000));

  // Lists the names of agents with an empty fdn; once a1 has one, none remain.
  EXPECT_EQ(*db_.GetAgentFdnIsEmpty(), std::vector<std::string>{"a1"});
  ASSERT_EQ(db_.UpdateAgentFDN("fdn-new", "a1"), nullptr);
  EXPECT_TRUE(db_.GetAgentFdnIsEmpty()->empty());

  auto nameless = Agent("", "h9", "fdn9");
  ASSERT_EQ(db_.AddAgent(nameless), nullptr);
  // Removes the agent with an empty name, leaving only a1.
  ASSERT_EQ(db_.DeleteAllHostsIfEmpty(), nullptr);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM scanner_agents"), 1);

  // A stored schedule whose type is not a known frequency fails to read.
  Exec("UPDATE scanner_agents SET schedule=? WHERE resid=?",
       MakeArgs("{\"type\":\"hourly\"}", a.ID));
  EXPECT_EQ(MessageOf(db_.GetAgentByResId(a.ID).error()),
            "Error unmarshalling schedule for agent :a1");
  EXPECT_FALSE(db_.GetAllResAndSchedule().ok());
}

TEST_F(AgentsTest, RunHistory) {
  auto a = Agent("a1", "h1", "fdn1");
  auto b = Agent("b1", "h2", "fdn2");
  ASSERT_EQ(db_.AddAgent(a), nullptr);
  ASSERT_EQ(db_.AddAgent(b), nullptr);

  auto run = db_.AddToRunHistory(a.ID, "manual");
  ASSERT_TRUE(run.ok()) << apperr::Text(run.error());
  // A new run starts with start, end and last updated times equal, stop source none, status
  // running, and a NULL description and incremental flag.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM runhistory WHERE scannerrunid=? AND starttime=endtime AND "
                  "endtime=lastupdatedtime AND stopsource='none' AND runsource='manual' AND "
                  "status='running' AND description IS NULL AND incrementalscan IS NULL",
                  MakeArgs(*run)),
            1);

  auto st = db_.GetScannerStatusByRunID(*run);
  ASSERT_TRUE(st.ok());
  // The status reply's AgentName holds the host h1, not the name a1.
  EXPECT_EQ(st->AgentName, "h1");
  EXPECT_EQ(st->Status, "running");
  EXPECT_EQ(st->Description, "");
  // An unknown run id gives an all-zero reply, not an error.
  EXPECT_EQ(*db_.GetScannerStatusByRunID(4242), ScannerRunStatusResp{});

  ASSERT_EQ(db_.UpdateScannerRunHistoryWithRunType(*run, true), nullptr);
  // Count returns the selected value: incrementalscan is 1 once the run is marked incremental.
  EXPECT_EQ(Count("SELECT incrementalscan FROM runhistory WHERE scannerrunid=?", MakeArgs(*run)),
            1);

  // Returns the id of the agent's run in that status, or 0 when it has none.
  EXPECT_EQ(*db_.GetScanStatusOnAgent(a.ID, "running"), *run);
  EXPECT_EQ(*db_.GetScanStatusOnAgent(a.ID, "completed"), 0u);
  EXPECT_EQ(*db_.GetScanStatusOnAgent(b.ID, "running"), 0u);

  auto jobs = db_.GetScannerRunDetailsWithStatus("running");
  ASSERT_TRUE(jobs.ok());
  ASSERT_EQ(jobs->size(), 1u);
  EXPECT_EQ((*jobs)[0].AgentName, "a1");
  EXPECT_EQ((*jobs)[0].AgentHost, "h1");
  EXPECT_EQ((*jobs)[0].RunID, *run);
  EXPECT_EQ((*jobs)[0].ResID, a.ID);

  // Writes end time 77, status and description of the run.
  ASSERT_EQ(db_.UpdateScannerRunHistory(ScannerRun{*run, 77, "completed", "done"}), nullptr);
  st = db_.GetScannerStatusByRunID(*run);
  EXPECT_EQ(st->EndTime, 77);
  EXPECT_EQ(st->Description, "done");

  // Only members whose Set flag is on are written: end time stays 77 while last updated time and
  // status change, and Count reads back 555.
  RunUpdateParams p;
  p.ScannerRunID = *run;
  p.SetLastUpdatedTime = true;
  p.LastUpdatedTime = 555;
  p.SetStatus = true;
  p.Status = "failed";
  ASSERT_EQ(db_.UpdateScannerRunHistoryWithParams(p), nullptr);
  EXPECT_EQ(Count("SELECT lastupdatedtime FROM runhistory WHERE scannerrunid=? AND status='failed' "
                  "AND endtime=77",
                  MakeArgs(*run)),
            555);
  // Parameters with no flag set change nothing and do not fail.
  EXPECT_EQ(db_.UpdateScannerRunHistoryWithParams(RunUpdateParams{}), nullptr);

  // Newest run of every agent; an agent that never ran has zero values.
  auto run2 = db_.AddToRunHistory(a.ID, "scheduler");
  ASSERT_TRUE(run2.ok());
  auto all = db_.GetScanStatusForAllAgents();
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 2u);
  for (const auto& s : *all) {
    if (s.AgentName == "h1") {
      EXPECT_EQ(s.Status, "running");
    } else {
      // b never ran: its host with zero times and empty texts.
      EXPECT_EQ(s, (ScannerRunStatusResp{"h2", 0, 0, "", ""}));
    }
  }
}

// Many callers beyond the pool's size: all finish, none sees a failure, the
// pool never opens more than its limit.
TEST(PoolConcurrency, CallersBeyondThePoolSizeWait) {
  auto pool = dstest::ServerPool();
  // As the checks below bear out, at most four connections are open at once and at most two stay
  // idle.
  auto small = dstest::MySQLPool("", PoolSettings{4, 2, std::chrono::seconds(300)});
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  // Twenty-four threads of ten 10 ms queries each keep more callers than connections, so some must
  // wait.
  for (int t = 0; t < 24; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        auto row = small->QueryRow("SELECT SLEEP(0.01), ?", MakeArgs(i));
        if (!row.ok()) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto stats = small->GetStats();
  EXPECT_LE(stats.MaxOpenSeen, 4);
  EXPECT_GT(stats.WaitCount, 0);
  // Every connection is handed back once the threads finish.
  EXPECT_EQ(stats.InUse, 0);
  EXPECT_LE(stats.Idle, 2);
}

TEST(DatastoreInit, FailuresCarryTheirCodes) {
  datastore::SqlDb db;
  auto creds = dstest::TestCreds();
  // A wrong password fails when Init creates the database.
  creds->creds.Password = "wrong";
  db.SetCredentialSource(creds);
  ASSERT_EQ(db.SetDatabaseName(dstest::UniqueDBName("bad")), nullptr);
  auto err = db.Init();
  EXPECT_EQ(CodeOf(err), "ErrInitDBFailed");
  EXPECT_NE(MessageOf(err).find("Unable to create Database"), std::string::npos);

  auto creds2 = dstest::TestCreds();
  // A failing credential source gives ErrDBAccessFailed with its text appended.
  creds2->creds_err = apperr::Plain("no creds");
  datastore::SqlDb db2;
  db2.SetCredentialSource(creds2);
  err = db2.Init();
  EXPECT_EQ(CodeOf(err), "ErrDBAccessFailed");
  EXPECT_EQ(MessageOf(err), "Error while getting datastore config, exiting, err: no creds");

  auto creds3 = dstest::TestCreds();
  // Secure mode with a CA file that does not exist: the open error is passed through as it is.
  creds3->secure = {"yes", "/nonexistent/ca.pem", "", ""};
  datastore::SqlDb db3;
  db3.SetCredentialSource(creds3);
  err = db3.Init();
  EXPECT_EQ(apperr::Text(err), "open /nonexistent/ca.pem: no such file or directory");

  auto creds4 = dstest::TestCreds();
  // A file that exists but holds no certificate fails when its certificates are appended.
  creds4->secure = {"yes", "/etc/hostname", "", ""};
  datastore::SqlDb db4;
  db4.SetCredentialSource(creds4);
  EXPECT_EQ(apperr::Text(db4.Init()), "Failed to Append certs from pem");

  // A name holding a semicolon and spaces is refused with ErrInvalidInput.
  EXPECT_EQ(CodeOf(db4.SetDatabaseName("x; DROP DATABASE y")), "ErrInvalidInput");
}

}  // namespace
