// Starting and stopping scan runs, the schedule moves after scheduled starts and stops, the
// give-up of a start that keeps failing, and the scheduler's load at start-up.
#include <filesystem>
#include <latch>
#include <thread>
#include <vector>

#include "qeltest/errors.h"
#include "qeltest/tls_agent.h"
#include "runs_fixture.h"
#include "wire/json.h"

namespace runstest {
namespace {

using qeltest::CodeOf;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string StartBody(uint32_t run, bool incremental, const std::string& volumes, bool check_media,
                      const std::string& media) {
  return R"({"scannerrunid":)" + std::to_string(run) + R"(,"incrementalscan":)" +
         (incremental ? "true" : "false") + R"(,"lastScannedVolumes":)" + volumes +
         R"(,"tocheckmedia":)" + (check_media ? "true" : "false") + R"(,"mediavolpath":")" + media +
         R"("})";
}

TEST_F(RunsTest, ManualStartIncremental) {
  struct Case {
    std::string name;
    std::optional<std::string> own, fallback;  // the agent's own and the default setting
    bool incremental;
  };
  const Case cases[] = {
      {"own setting yes", "yes", "no", true},
      {"own setting Yes", "Yes", "yes", false},
      {"own setting empty", "", "yes", false},
      {"no own setting: the default", std::nullopt, "yes", true},
      {"no setting at all", std::nullopt, std::nullopt, false},
  };
  const auto resid = AddAgent("a1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(config_->zkDeleteScanConfig("127.0.0.1"), nullptr);
    ASSERT_EQ(config_->zkDeleteScanConfig(zkstore::kDefaultScanInfoName), nullptr);
    if (c.own) SetScanSettings("127.0.0.1", *c.own);
    if (c.fallback) SetScanSettings(std::string(zkstore::kDefaultScanInfoName), *c.fallback);
    const size_t before_requests = agent_->RequestCount();
    const int64_t before = Unix(std::chrono::system_clock::now());

    ASSERT_EQ(runs_->StartRun(resid, false), nullptr) << Log();

    const uint32_t run = LastRunId(resid);
    const RunRow row = Run(run);
    EXPECT_EQ(row.status, "running");
    EXPECT_EQ(row.runsource, "manual");
    EXPECT_EQ(row.stopsource, "none");
    EXPECT_GE(row.starttime, before);
    EXPECT_LE(row.starttime, Unix(std::chrono::system_clock::now()));
    EXPECT_EQ(row.endtime, row.starttime);
    EXPECT_EQ(row.lastupdatedtime, row.starttime);
    EXPECT_EQ(row.incrementalscan, c.incremental ? 1 : 0);
    EXPECT_EQ(row.description, std::nullopt);

    ASSERT_EQ(agent_->RequestCount(), before_requests + 1);
    const auto req = agent_->Requests().back();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/api/v1/startscanrun");
    EXPECT_EQ(req.Header("Content-Type"), "application/json");
    // No volume of a previous run is known: null.
    EXPECT_EQ(req.body, StartBody(run, c.incremental, "null", true, ""));
    // The agent's report ends the run, so the next case may start another.
    ASSERT_EQ(runs_->UpdateScannerRunStatus(run, 1, "completed", ""), nullptr);
  }
}

TEST_F(RunsTest, StartSendsVolumesAndMedia) {
  const auto resid = AddAgent("main");
  AddAgent("other", {"none", "", "", ""}, model::kUnsetTime, model::kUnsetTime, "other.example");
  ASSERT_EQ(runs_->StartRun(resid, false), nullptr);
  const uint32_t first = LastRunId(resid);
  datastore::VolumeScanStatus vol;
  vol.AgentName = "main";
  vol.VolumeID = "vol-1";
  vol.VolumeName = "data";
  vol.ScannerRunID = first;
  vol.Status = "completed";
  ASSERT_EQ(db_.AddVolumeScanSummary(resid, vol), nullptr);
  ASSERT_EQ(runs_->UpdateScannerRunStatus(first, 1, "completed", ""), nullptr);
  // The second name (after a blank) is this agent's: its path, trimmed.
  SetMedia("/media/other, /media/main ", "other, main");

  ASSERT_EQ(runs_->StartRun(resid, false), nullptr);
  const uint32_t second = LastRunId(resid);
  ASSERT_NE(second, first);
  EXPECT_EQ(agent_->Requests().back().body,
            StartBody(second, false,
                      R"({"vol-1":{"volumeid":"vol-1","agentname":"main","lastscanstatus":)"
                      R"("completed","volumename":"data"}})",
                      false, "/media/main"));
}

// A previous run whose volumes were all deleted is told to the agent as an empty object, unlike
// an agent without a previous run (null).
TEST_F(RunsTest, StartAfterAllVolumesDeletedSendsAnEmptyObject) {
  const auto resid = AddAgent("emptied");
  ASSERT_EQ(runs_->StartRun(resid, false), nullptr);
  const uint32_t first = LastRunId(resid);
  EXPECT_EQ(agent_->Requests().back().body, StartBody(first, false, "null", true, ""));
  datastore::VolumeScanStatus vol;
  vol.AgentName = "emptied";
  vol.VolumeID = "vol-gone";
  vol.VolumeName = "gone";
  vol.ScannerRunID = first;
  vol.Status = "deleted";
  ASSERT_EQ(db_.AddVolumeScanSummary(resid, vol), nullptr);
  ASSERT_EQ(runs_->UpdateScannerRunStatus(first, 1, "completed", ""), nullptr);

  ASSERT_EQ(runs_->StartRun(resid, false), nullptr);
  const uint32_t second = LastRunId(resid);
  ASSERT_NE(second, first);
  EXPECT_EQ(agent_->Requests().back().body, StartBody(second, false, "{}", true, ""));
}

TEST_F(RunsTest, MediaPathByNamePosition) {
  AddAgent("a", {"none", "", "", ""}, model::kUnsetTime, model::kUnsetTime, "ha");
  AddAgent("b", {"none", "", "", ""}, model::kUnsetTime, model::kUnsetTime, "hb");
  struct Case {
    std::string paths, servers, host, want;
  };
  const Case cases[] = {
      {"/m1, /m2 ", "a, b", "hb", "/m2"},
      {"/m1, /m2 ", "a, b", "ha", "/m1"},
      {"/m1, /m2 ", "a, b", "hc", ""},         // no name of this host
      {"/m1", "a, b", "hb", ""},               // one path, two names
      {"/m1, /m2", "nobody, b", "hb", "/m2"},  // unknown names are passed over
      {"/m1", "", "ha", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.paths + " | " + c.servers + " | " + c.host);
    EXPECT_EQ(runs_->GetMediaForHost(c.paths, c.servers, c.host), c.want);
  }
}

TEST_F(RunsTest, ManualStartWhileRunning) {
  const auto resid = AddAgent("busy");
  ASSERT_TRUE(db_.AddToRunHistory(resid, "manual").ok());
  EXPECT_EQ(runs_->StartRun(resid, false), nullptr);
  EXPECT_EQ(RunCount(resid), 1);
  EXPECT_EQ(agent_->RequestCount(), 0u);
  EXPECT_THAT(Log(), HasSubstr("Scan Job already running for resid: " + std::to_string(resid)));
}

// Starts of one agent that arrive together (the scheduler's, manual ones, other instances')
// open one run between them; the others find it running and start nothing.
TEST_F(RunsTest, ConcurrentStartsOpenOneRun) {
  const auto resid = AddAgent("raced");
  constexpr int kStarts = 16;
  std::latch go(kStarts);
  std::vector<apperr::Error> errs(kStarts);
  std::vector<std::thread> starters;
  for (int i = 0; i < kStarts; ++i) {
    starters.emplace_back([&, i] {
      go.arrive_and_wait();
      errs[static_cast<size_t>(i)] = runs_->StartRun(resid, false);
    });
  }
  for (auto& t : starters) t.join();
  for (const auto& err : errs) EXPECT_EQ(err, nullptr) << apperr::Text(err);

  EXPECT_EQ(RunCount(resid), 1);
  EXPECT_EQ(agent_->RequestCount(), 1u);
  const std::string log = Log();
  const std::string busy = "Scan Job already running for resid: " + std::to_string(resid);
  size_t refused = 0;
  for (size_t at = log.find(busy); at != std::string::npos; at = log.find(busy, at + 1)) {
    ++refused;
  }
  EXPECT_EQ(refused, static_cast<size_t>(kStarts - 1));
}

TEST_F(RunsTest, RefusedStartMarksRunFailed) {
  const int closed = static_cast<int>(dstest::ClosedPort());
  struct Case {
    std::string name;
    int status;        // the agent's answer
    std::string port;  // empty: the fake agent's
    std::string code;  // of the error returned ("" for a plain error)
    std::string text;
  };
  const Case cases[] = {
      {"agent refuses", 503, "", "", "Falied response code for 127.0.0.1:"},
      {"agent unreachable", 200, std::to_string(closed), "ErrContactingAgentFailed",
       "Error while performing request to start scanner on : 127.0.0.1:" + std::to_string(closed)},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentAnswers(c.status);
    const auto resid = AddAgent("refusing" + std::to_string(n++), {"none", "", "", ""},
                                model::kUnsetTime, model::kUnsetTime, "127.0.0.1", c.port);
    clock_.Set(kT0 + std::chrono::minutes(n));
    const apperr::Error err = runs_->StartRun(resid, false);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(CodeOf(err), c.code);
    EXPECT_THAT(apperr::Text(err), HasSubstr(c.text));
    const RunRow row = Run(LastRunId(resid));
    EXPECT_EQ(row.status, "failed");
    EXPECT_EQ(row.description, apperr::Text(err));
    EXPECT_EQ(row.endtime, Unix(clock_.Now()));
    EXPECT_EQ(row.lastupdatedtime, Unix(clock_.Now()));
    EXPECT_EQ(row.runsource, "manual");
    EXPECT_THAT(Log(), HasSubstr("marking job as failed"));
  }
}

TEST_F(RunsTest, ScheduledStartMovesSchedule) {
  struct Case {
    std::string name;
    model::ScheduleT schedule;
    bool running;  // a run is still going: the occurrence is skipped
    TimePoint want_row, want_entry;
  };
  const Case cases[] = {
      {"daily", {"daily", "", "7200", "90"}, false, At(2030, 6, 11, 2), At(2030, 6, 11, 2)},
      {"once", {"once", "2030-Jun-10", "36000", ""}, false, kStoredUnset, model::kUnsetTime},
      {"daily, still running",
       {"daily", "", "7200", ""},
       true,
       At(2030, 6, 11, 2),
       At(2030, 6, 11, 2)},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TimePoint stop = kT0 + 90min;
    const auto resid = AddAgent("sched" + std::to_string(n++), c.schedule, kT0, stop);
    scheduler_->AddJob(resid, kT0, stop);
    if (c.running) {
      ASSERT_TRUE(db_.AddToRunHistory(resid, "manual").ok());
    }
    const size_t requests = agent_->RequestCount();

    ASSERT_EQ(runs_->StartRun(resid, true), nullptr) << Log();

    EXPECT_EQ(RunCount(resid), 1);
    EXPECT_EQ(agent_->RequestCount(), requests + (c.running ? 0 : 1));
    if (!c.running) {
      EXPECT_EQ(Run(LastRunId(resid)).runsource, "scheduler");
    }
    const auto agent = Agent(resid);
    EXPECT_EQ(agent.NextRunTime, c.want_row);
    EXPECT_EQ(agent.NextStopTime, stop);  // the stop moves with the scheduled stop
    EXPECT_EQ(agent.Schedule, c.schedule);
    const auto jobs = scheduler_->Jobs();
    ASSERT_EQ(jobs.size(), static_cast<size_t>(n));
    EXPECT_EQ(jobs.back().nextTriggerTime, c.want_entry);
    EXPECT_EQ(jobs.back().nextStopTime, stop);
  }
}

TEST_F(RunsTest, StopAndScheduledStopMove) {
  struct Case {
    std::string name;
    bool scheduled, running;
    int answer;
    std::string code;  // of the error, "" for success
  };
  const Case cases[] = {
      {"manual, nothing running", false, false, 200, ""},
      {"manual, running", false, true, 200, ""},
      {"manual, agent has no run", false, true, 405, "ErrNoRunningJobs"},
      {"manual, agent fails", false, true, 500, "ErrContactingAgentFailed"},
      {"scheduled, nothing running", true, false, 200, ""},
      {"scheduled, running", true, true, 200, ""},
      {"scheduled, agent fails", true, true, 500, "ErrContactingAgentFailed"},
  };
  const model::ScheduleT daily{"daily", "", "7200", "90"};
  const TimePoint next_start = At(2030, 6, 11, 2);  // already moved by the scheduled start
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentAnswers(c.answer);
    const auto resid = AddAgent("stop" + std::to_string(n++), daily, next_start, kT0);
    scheduler_->SetJob(resid, next_start, kT0);
    uint32_t run = 0;
    if (c.running) {
      auto added = db_.AddToRunHistory(resid, "manual");
      ASSERT_TRUE(added.ok());
      run = *added;
    }
    const size_t requests = agent_->RequestCount();

    const apperr::Error err =
        c.scheduled ? runs_->StopRun(resid, next_start, true) : runs_->StopRun(resid, {}, false);

    EXPECT_EQ(CodeOf(err), c.code) << apperr::Text(err);
    EXPECT_EQ(err == nullptr, c.code.empty());
    ASSERT_EQ(agent_->RequestCount(), requests + (c.running ? 1 : 0));
    if (c.running) {
      const auto req = agent_->Requests().back();
      EXPECT_EQ(req.target, "/api/v1/stopscanrun");
      EXPECT_EQ(req.body, R"({"scannerrunid":)" + std::to_string(run) + R"(,"trigger":"stop"})");
      EXPECT_EQ(Run(run).status, "running");  // the stop itself changes no run row
    }
    // A scheduled stop that succeeded (or found nothing to stop) moves the stop on.
    const bool moved = c.scheduled && c.code.empty();
    const TimePoint want_stop = moved ? next_start + 90min : kT0;
    EXPECT_EQ(Agent(resid).NextStopTime, want_stop);
    EXPECT_EQ(Agent(resid).NextRunTime, next_start);
    EXPECT_EQ(scheduler_->Jobs().back().nextStopTime, want_stop);
  }
}

TEST_F(RunsTest, ManualStartAndStopByHost) {
  const auto resid = AddAgent("byhost");
  ASSERT_EQ(runs_->StartRunByHostName("127.0.0.1", false), nullptr);
  EXPECT_EQ(RunCount(resid), 1);
  ASSERT_EQ(runs_->StopRunByHostName("127.0.0.1", {}, false), nullptr);
  EXPECT_EQ(agent_->RequestCount(), 2u);
  EXPECT_NE(runs_->StartRunByHostName("unknown.example", false), nullptr);
  EXPECT_NE(runs_->StopRunByHostName("unknown.example", {}, false), nullptr);
  EXPECT_EQ(agent_->RequestCount(), 2u);
}

// Six failed attempts of a daily start through the real scheduler, 5 minutes apart; then the
// entry and the agent row move to the next day's start and the attempts count from 0 again.
TEST_F(RunsTest, FailingStartGivesUpAfterSix) {
  AgentAnswers(503);
  const TimePoint start = At(2030, 6, 10, 2);
  const auto resid = AddAgent("flaky", {"daily", "", "7200", ""}, start, model::kUnsetTime);
  clock_.Set(start - 1s);
  ASSERT_EQ(runs_->SchedulerInit(), nullptr);
  ASSERT_EQ(scheduler_->Jobs().size(), 1u);
  ASSERT_EQ(scheduler_->Jobs()[0].nextTriggerTime, start);

  for (int i = 0; i < 6; ++i) {
    clock_.Set(start + std::chrono::minutes(5 * i));
    scheduler_->RunPass();
    scheduler_->WaitIdle();
    EXPECT_EQ(RunCount(resid), i + 1);
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM runhistory WHERE resid=? AND status='failed' AND "
                  "runsource='scheduler'",
                  datastore::MakeArgs(resid)),
            6);
  const auto jobs = scheduler_->Jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].nextTriggerTime, At(2030, 6, 11, 2));
  EXPECT_EQ(jobs[0].runAttemptCount, 0u);
  EXPECT_EQ(Agent(resid).NextRunTime, At(2030, 6, 11, 2));
  EXPECT_THAT(Log(),
              HasSubstr("Giving up scan start of agent flaky (resid " + std::to_string(resid) +
                        ", host 127.0.0.1) after 6 failed attempts"));

  // Nothing more today; tomorrow's start is tried again.
  clock_.Set(start + 30min);
  scheduler_->RunPass();
  scheduler_->WaitIdle();
  EXPECT_EQ(RunCount(resid), 6);
  AgentAnswers(200);
  clock_.Set(At(2030, 6, 11, 2, 0, 3));  // a pass a few seconds after the start time
  scheduler_->RunPass();
  scheduler_->WaitIdle();
  EXPECT_EQ(RunCount(resid), 7);
  EXPECT_EQ(Run(LastRunId(resid)).status, "running");
  EXPECT_EQ(scheduler_->Jobs()[0].nextTriggerTime, At(2030, 6, 12, 2));
}

TEST_F(RunsTest, SchedulerInitLoadsStartsAhead) {
  AddAgent("none");
  const auto daily = AddAgent("daily", {"daily", "", "7200", "60"}, At(2020, 1, 1, 2), kT0);
  AddAgent("past-once", {"once", "2030-Jun-09", "0", ""});
  const auto future_once =
      AddAgent("future-once", {"once", "2030-Jun-12", "3600", "30"}, At(2020, 1, 1, 2));
  ASSERT_EQ(runs_->SchedulerInit(), nullptr);
  const auto jobs = scheduler_->Jobs();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].clTierID, daily);
  EXPECT_EQ(jobs[0].nextTriggerTime, At(2030, 6, 11, 2));
  EXPECT_EQ(jobs[0].nextStopTime, At(2030, 6, 11, 3));
  EXPECT_EQ(jobs[1].clTierID, future_once);
  EXPECT_EQ(jobs[1].nextTriggerTime, At(2030, 6, 12, 1));
  EXPECT_EQ(jobs[1].nextStopTime, At(2030, 6, 12, 1, 30));
  // The rows keep their stored times until a scheduled start moves them.
  EXPECT_EQ(Agent(daily).NextRunTime, At(2020, 1, 1, 2));
}

// A reload replaces whatever the list held (entries of this instance's own registrations,
// entries another instance has fired since) by the agent table's starts ahead; an agent whose
// schedule does not compute is left out and the others are loaded.
TEST_F(RunsTest, ReloadSchedulerReplacesTheListByTheAgentTable) {
  const auto daily = AddAgent("daily", {"daily", "", "7200", "60"}, At(2020, 1, 1, 2), kT0);
  AddAgent("bad", {"daily", "", "two o'clock", ""});
  const auto future_once =
      AddAgent("future-once", {"once", "2030-Jun-12", "3600", "30"}, At(2020, 1, 1, 2));
  scheduler_->AddJob(daily, At(2030, 6, 10, 2), model::kUnsetTime);  // stale: fired elsewhere
  scheduler_->AddJob(4242, At(2030, 6, 11, 5), model::kUnsetTime);   // no such agent any more
  ASSERT_EQ(runs_->ReloadScheduler(), nullptr);
  const auto jobs = scheduler_->Jobs();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].clTierID, daily);
  EXPECT_EQ(jobs[0].nextTriggerTime, At(2030, 6, 11, 2));
  EXPECT_EQ(jobs[0].nextStopTime, At(2030, 6, 11, 3));
  EXPECT_EQ(jobs[1].clTierID, future_once);
  EXPECT_EQ(jobs[1].nextTriggerTime, At(2030, 6, 12, 1));
  EXPECT_THAT(Log(), HasSubstr("Error adding schedule for job: "));
  // Twice gives the same list, not a second entry per agent.
  ASSERT_EQ(runs_->ReloadScheduler(), nullptr);
  EXPECT_EQ(scheduler_->Jobs().size(), 2u);
}

TEST_F(RunsTest, SchedulerInitInvalidSchedule) {
  AddAgent("bad", {"daily", "", "two o'clock", ""});
  const apperr::Error err = runs_->SchedulerInit();
  ASSERT_NE(err, nullptr);
  EXPECT_THAT(apperr::Text(err),
              StartsWith("Error during scheduler initialization: ErrInvalidSchedule: Error "
                         "occurred converting schedule start time for daily schedule"));
  EXPECT_THAT(Log(), HasSubstr("Error adding schedule for job: "));
}

// The agent client over HTTPS, towards an agent that requires a client certificate of the test
// CA: a collector whose certificate comes from another CA never gets its start through, and the
// run is marked failed.
TEST_F(RunsTest, HttpsAgentRefusingTheCertificate) {
  namespace fs = std::filesystem;
  const fs::path etc = qeltest::Env("QEL_TEST_ETC_DIR");
  struct Case {
    std::string name;
    std::string etc;  // the collector's certificate files
    bool ok;
  };
  const Case cases[] = {
      {"the collector's certificate of the test CA", etc.string(), true},
      {"the collector's certificate of another CA", qeltest::Env("QEL_TEST_BAD_ETC_DIR"), false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    agentclient::Settings https;
    https.EtcDir = c.etc;
    https.Timeout = 10s;
    auto client = agentclient::InitClient(https);
    ASSERT_TRUE(client.ok()) << apperr::Text(client.error());
    auto runs = NewRuns(*client);
    qeltest::TLSAgent agent(etc / "certs/servercert.pem", etc / "certs/serverkey.pem",
                            (etc / "certs/rootCAs/SSCert.pem").string(), 0, 0, "");
    const auto resid =
        AddAgent("tls" + std::to_string(n++), {"none", "", "", ""}, model::kUnsetTime,
                 model::kUnsetTime, "127.0.0.1", std::to_string(agent.Port()));
    const apperr::Error err = runs->StartRun(resid, false);
    const RunRow row = Run(LastRunId(resid));
    if (c.ok) {
      EXPECT_EQ(err, nullptr) << apperr::Text(err);
      EXPECT_EQ(row.status, "running");
      EXPECT_EQ(agent.Handshakes(), 1);
      EXPECT_THAT(agent.ClientSubject(), HasSubstr("CN=qel-collector"));
    } else {
      EXPECT_EQ(CodeOf(err), "ErrContactingAgentFailed") << apperr::Text(err);
      EXPECT_EQ(row.status, "failed");
      EXPECT_EQ(row.description, apperr::Text(err));
      EXPECT_EQ(agent.Handshakes(), 0);
    }
  }
}

}  // namespace
}  // namespace runstest
