// The job manager against the test MariaDB and Kafka broker, with the agent played by a fake
// HTTP server: which runs it asks about, what each answer writes to the run and volume rows, and
// the "statusUpdate" events read back from the topic.
#include "collector/jobs.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "../msgqueue/kafka_reader.h"
#include "../msgqueue/test_producer.h"
#include "collector/events.h"
#include "msgqueue/producer.h"
#include "qeltest/manual_clock.h"
#include "runs_fixture.h"
#include "wire/json.h"

namespace runstest {
namespace {

using ::testing::HasSubstr;

// A last-update time far from the real clock, so only the test's clock decides.
constexpr int64_t kL = 1'900'000'000;

struct VolumeRow {
  std::string status, description;
  int64_t endtime = 0;
  bool operator==(const VolumeRow&) const = default;
};

// The agent's answer to a status request: `status` for the run asked about, or for `run_id`
// when given.
qeltest::FakeHttpServer::Response StatusReply(const qeltest::FakeHttpServer::Request& r,
                                              const std::string& status,
                                              std::optional<uint64_t> run_id = std::nullopt) {
  agentclient::ScannerJobStatusRequestT req;
  EXPECT_EQ(wire::Unmarshal(r.body, req), nullptr) << r.body;
  qeltest::FakeHttpServer::Response out;
  out.body = wire::Marshal(agentclient::JobStatusResponseT{run_id.value_or(req.RunID), status});
  return out;
}

class JobsTest : public RunsTest {
 protected:
  void SetUp() override {
    RunsTest::SetUp();
    if (HasFatalFailure()) return;
    brokers_ = qeltest::Env("QEL_TEST_KAFKA_BROKERS");
    auto made = msgqueue::testing::NewTestProducer();
    ASSERT_TRUE(made.ok()) << apperr::Text(made.error());
    producer_ = *made;
    marks_ = msgqueue::testing::HighWatermarks(brokers_, "InsightsEvents");
    ASSERT_FALSE(marks_.empty());
    jobs_ = NewJobs(4);
    clock_.Set(std::chrono::system_clock::time_point(std::chrono::seconds(kL + 1800)));
  }
  void TearDown() override {
    jobs_.reset();  // its questions in flight finish before the producer closes
    if (producer_) (void)producer_->Close();
    RunsTest::TearDown();
  }

  std::shared_ptr<collector::JobManager> NewJobs(size_t threads, std::function<bool()> gate = {},
                                                 std::shared_ptr<timing::Clock> clock = nullptr) {
    return std::make_shared<collector::JobManager>(
        collector::JobManagerDeps{.registry = db_ptr_,
                                  .history = db_ptr_,
                                  .volumes = db_ptr_,
                                  .agent_client = client_,
                                  .producer = producer_,
                                  .now = clock_.Fn(),
                                  .clock = std::move(clock),
                                  .call_threads = threads,
                                  .gate = std::move(gate)});
  }
  // One pass, once the questions it handed out are answered and recorded.
  void Pass() {
    jobs_->Pass();
    jobs_->WaitIdle();
  }

  // The agent answers a status request for run N with `status` for N (or for `run_id` when
  // given).
  void AgentReportsStatus(std::string status, std::optional<uint64_t> run_id = std::nullopt) {
    std::lock_guard lock(answer_mu_);
    answer_ = [status, run_id](const qeltest::FakeHttpServer::Request& r) {
      return StatusReply(r, status, run_id);
    };
  }

  // An agent whose stored host carries the fake agent's port, with one run last updated at
  // `last_update`; the run id.
  uint32_t RunningJob(const std::string& name, int64_t last_update = kL,
                      std::string status = "running") {
    return RunningJobAt(name, "127.0.0.1:" + std::to_string(agent_->Port()), "8000", last_update,
                        std::move(status));
  }
  uint32_t RunningJobAt(const std::string& name, const std::string& host, const std::string& port,
                        int64_t last_update = kL, std::string status = "running") {
    const auto resid =
        AddAgent(name, {"none", "", "", ""}, model::kUnsetTime, model::kUnsetTime, host, port);
    auto run = db_.AddToRunHistory(resid, "scheduler");
    EXPECT_TRUE(run.ok());
    Exec(
        "UPDATE runhistory SET lastupdatedtime=?, status=?, description='before' WHERE "
        "scannerrunid=?",
        datastore::MakeArgs(last_update, status, *run));
    resids_[*run] = resid;
    return *run;
  }
  void AddVolume(uint32_t run, const std::string& id, const std::string& status) {
    datastore::VolumeScanStatus v;
    v.VolumeID = id;
    v.VolumeName = id;
    v.ScannerRunID = run;
    v.EndTime = 5;
    v.Status = status;
    v.Description = "vol " + status;
    ASSERT_EQ(db_.AddVolumeScanSummary(resids_[run], v), nullptr);
  }
  VolumeRow Volume(const std::string& id) {
    VolumeRow v;
    auto r = db_.Db()->QueryRow(
        "SELECT status, description, endtime FROM volumescansummary WHERE volumeid=?",
        datastore::MakeArgs(id));
    EXPECT_TRUE(r.ok()) << apperr::Text(r.error());
    if (r.ok()) {
      EXPECT_EQ(r->Scan(v.status, v.description, v.endtime), nullptr);
    }
    return v;
  }

  // The "statusUpdate" events since the test began that name `agent`.
  std::vector<std::string> StatusUpdates(const std::string& agent) {
    std::vector<std::string> out;
    for (auto& r : msgqueue::testing::ReadRange(
             brokers_, "InsightsEvents", marks_,
             msgqueue::testing::HighWatermarks(brokers_, "InsightsEvents"))) {
      if (r.key == "statusUpdate" && r.value &&
          r.value->find('"' + agent + '"') != std::string::npos) {
        out.push_back(*r.value);
      }
    }
    return out;
  }

  std::string brokers_;
  std::shared_ptr<msgqueue::Producer> producer_;
  std::vector<int64_t> marks_;
  std::shared_ptr<collector::JobManager> jobs_;
  std::map<uint32_t, datastore::TierIDT> resids_;
};

TEST_F(JobsTest, EachAnswerSettlesTheRun) {
  struct Case {
    std::string name;
    int http_status;
    std::string answer;
    bool other_run_id;  // the agent answers for another run (id 0)
    // Expected run row, volume rows and event.
    std::string status, description;
    bool closed;  // end time written, open volumes settled, one event
    std::string log;
  };
  const Case cases[] = {
      {"agent fails", 500, "", false, "failed", "unable to contact scanner", true,
       "Error returned while trying to communicate with qel agent"},
      {"agent answers run 0", 200, "running", true, "failed", "unable to contact scanner", true,
       "Error returned while trying to communicate with qel agent"},
      {"agent reports failed", 200, "failed", false, "failed", "scanner could not update status",
       true, "has failed for res: "},
      {"agent reports running", 200, "running", false, "running", "before", false,
       "still running for res: "},
      {"agent reports completed", 200, "completed", false, "completed", "before", true,
       "is in running status for res: "},
      {"agent reports an empty status", 200, "", false, "", "before", true,
       "is in running status for res: "},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "jm" + std::to_string(n++);
    const uint32_t run = RunningJob(name);
    AddVolume(run, name + "-queued", "queued");
    AddVolume(run, name + "-running", "running");
    AddVolume(run, name + "-done", "completed");
    if (c.http_status != 200) {
      AgentAnswers(c.http_status, "agent broken");
    } else {
      AgentReportsStatus(c.answer, c.other_run_id ? std::optional<uint64_t>(0) : std::nullopt);
    }
    const int64_t now = kL + 1800 + n;
    clock_.Set(std::chrono::system_clock::time_point(std::chrono::seconds(now)));
    const size_t requests = agent_->RequestCount();

    Pass();

    ASSERT_EQ(agent_->RequestCount(), requests + 1);  // only this run is due
    const auto req = agent_->Requests().back();
    EXPECT_EQ(req.target, "/api/v1/scannerstatus");
    EXPECT_EQ(req.body, R"({"runId":)" + std::to_string(run) + "}");
    const RunRow row = Run(run);
    EXPECT_EQ(row.status, c.status);
    EXPECT_EQ(row.description, c.description);
    EXPECT_EQ(row.lastupdatedtime, now);
    EXPECT_EQ(row.endtime, c.closed ? now : row.starttime);
    const std::string vol_desc = c.description == "before" ? "" : c.description;
    for (const std::string open : {"queued", "running"}) {
      const VolumeRow want =
          c.closed ? VolumeRow{c.status, vol_desc.empty() ? "vol " + open : vol_desc, now}
                   : VolumeRow{open, "vol " + open, 5};
      EXPECT_EQ(Volume(name + "-" + open), want) << open;
    }
    EXPECT_EQ(Volume(name + "-done"), (VolumeRow{"completed", "vol completed", 5}));
    const auto events = StatusUpdates(name);
    if (c.closed) {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0], wire::Marshal(collector::VolumeScanStatusUpdate{name, run, now, c.status,
                                                                           vol_desc}));
    } else {
      EXPECT_TRUE(events.empty());
    }
    EXPECT_THAT(Log(), HasSubstr(c.log));
    // Settled or refreshed: not asked again within the next 1800 seconds.
    Pass();
    EXPECT_EQ(agent_->RequestCount(), requests + 1);
    if (c.status == "running") {
      Exec("UPDATE runhistory SET status='completed' WHERE scannerrunid=?",
           datastore::MakeArgs(run));
    }
  }
}

TEST_F(JobsTest, OnlySilentRunningRunsAsked) {
  AgentReportsStatus("running");
  const uint32_t due = RunningJob("due", kL);
  RunningJob("young", kL + 1);
  RunningJob("queued", kL - 100000, "queued");
  clock_.Set(std::chrono::system_clock::time_point(std::chrono::seconds(kL + 1799)));
  Pass();
  EXPECT_EQ(agent_->RequestCount(), 0u);

  clock_.Set(std::chrono::system_clock::time_point(std::chrono::seconds(kL + 1800)));
  Pass();
  ASSERT_EQ(agent_->RequestCount(), 1u);
  EXPECT_EQ(agent_->Requests()[0].body, R"({"runId":)" + std::to_string(due) + "}");

  // The run answered "running" 0 s ago: asked again 1800 s later, with the other one.
  clock_.Set(std::chrono::system_clock::time_point(std::chrono::seconds(kL + 3600)));
  Pass();
  EXPECT_EQ(agent_->RequestCount(), 3u);
}

// An agent stored as a bare host and its own port (as registration stores it) is asked at that
// port, where its run was started, not at the default one.
TEST_F(JobsTest, AgentOnItsOwnPortIsAskedThere) {
  AgentReportsStatus("completed");
  const uint32_t run = RunningJobAt("own-port", "127.0.0.1", std::to_string(agent_->Port()));
  clock_.Set(std::chrono::system_clock::time_point(std::chrono::seconds(kL + 1800)));
  Pass();
  ASSERT_EQ(agent_->RequestCount(), 1u);
  EXPECT_EQ(agent_->Requests()[0].target, "/api/v1/scannerstatus");
  EXPECT_EQ(Run(run).status, "completed");
}

// Stop during a pass: the question in flight is answered and recorded, and no other is asked,
// here the one still waiting for the only call thread.
TEST_F(JobsTest, StopEndsAPass) {
  jobs_ = NewJobs(1);
  RunningJob("first");
  RunningJob("second");
  std::atomic<int> asked{0};
  {
    std::lock_guard lock(answer_mu_);
    answer_ = [this, &asked](const qeltest::FakeHttpServer::Request& r) {
      ++asked;
      jobs_->Stop();  // arrives while the question waits for this agent
      return StatusReply(r, "completed");
    };
  }
  Pass();
  EXPECT_EQ(asked.load(), 1);
  // The answer in progress is still recorded.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM runhistory WHERE status='completed'"), 1);
  // A pass after Stop asks nothing.
  Pass();
  EXPECT_EQ(asked.load(), 1);
}

// The gate closes while a question is in flight (the instance's session became suspect): that
// answer is recorded, no other question is asked, and nothing is asked until it opens again.
// After Stop and Resume the manager asks again.
TEST_F(JobsTest, ClosedGateAsksNothingAndResumeRestarts) {
  std::atomic<bool> open{true};
  jobs_ = NewJobs(1, [&open] { return open.load(); });
  RunningJob("first");
  RunningJob("second");
  std::atomic<int> asked{0};
  {
    std::lock_guard lock(answer_mu_);
    answer_ = [&](const qeltest::FakeHttpServer::Request& r) {
      ++asked;
      open = false;
      return StatusReply(r, "completed");
    };
  }
  Pass();
  EXPECT_EQ(asked.load(), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM runhistory WHERE status='completed'"), 1);
  Pass();
  EXPECT_EQ(asked.load(), 1);

  open = true;
  jobs_->Stop();
  Pass();
  EXPECT_EQ(asked.load(), 1);
  jobs_->Resume();
  Pass();
  EXPECT_EQ(asked.load(), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM runhistory WHERE status='completed'"), 2);
}

// An agent that does not answer holds up only its own run: the runs listed after it are asked
// and settled while it hangs, and a later pass does not ask it a second time.
TEST_F(JobsTest, HungAgentDoesNotDelayTheOthers) {
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool open = false;
  qeltest::FakeHttpServer hung([&](const qeltest::FakeHttpServer::Request& r) {
    {
      std::unique_lock lock(gate_mu);
      gate_cv.wait_for(lock, 8s, [&] { return open; });  // below the client's time-out
    }
    return StatusReply(r, "completed");
  });
  AgentReportsStatus("completed");
  const uint32_t stuck = RunningJobAt("stuck", "127.0.0.1:" + std::to_string(hung.Port()), "8000");
  std::vector<uint32_t> others;
  for (const char* name : {"ok1", "ok2", "ok3", "ok4", "ok5"}) others.push_back(RunningJob(name));

  jobs_->Pass();  // four call threads: the hung question holds one of them
  auto others_settled = [&] {
    for (uint32_t run : others) {
      if (Run(run).status != "completed") return false;
    }
    return true;
  };
  bool settled = false;
  for (int i = 0; i < 1000 && !(settled = others_settled()); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(settled);
  EXPECT_EQ(agent_->RequestCount(), others.size());
  EXPECT_EQ(Run(stuck).status, "running");  // still waiting for its agent
  EXPECT_THAT(StatusUpdates("ok1"), ::testing::SizeIs(1));

  jobs_->Pass();  // the hung question is in flight: not asked again
  {
    std::lock_guard lock(gate_mu);
    open = true;
  }
  gate_cv.notify_all();
  jobs_->WaitIdle();
  EXPECT_EQ(hung.RequestCount(), 1u);
  EXPECT_EQ(Run(stuck).status, "completed");
  EXPECT_EQ(agent_->RequestCount(), others.size());
}

// The loop on a manual clock: the first pass comes one period after Run, and Stop ends the wait
// before it.
TEST_F(JobsTest, RunEndsOnStop) {
  RunningJob("never-asked");
  auto clock = std::make_shared<qeltest::ManualClock>(
      std::chrono::system_clock::time_point(std::chrono::seconds(kL + 1800)));
  jobs_ = NewJobs(4, {}, clock);
  std::thread loop([this] { jobs_->Run(); });
  ASSERT_TRUE(clock->AwaitWaiters(1));
  clock->Advance(collector::JobManager::kPollPeriod - 1ms);
  ASSERT_TRUE(clock->AwaitWaitsStarted(2));  // woken early, waiting again
  jobs_->Stop();
  loop.join();  // before the first 30-second tick
  EXPECT_EQ(agent_->RequestCount(), 0u);
  EXPECT_THAT(Log(), HasSubstr("Started Job Manager in Collector "));
}

TEST_F(JobsTest, RunPassesEveryPeriod) {
  AgentReportsStatus("running");
  RunningJob("asked");
  auto clock = std::make_shared<qeltest::ManualClock>(
      std::chrono::system_clock::time_point(std::chrono::seconds(kL + 1800)));
  jobs_ = NewJobs(4, {}, clock);
  std::thread loop([this] { jobs_->Run(); });
  ASSERT_TRUE(clock->AwaitWaiters(1));
  clock->Advance(collector::JobManager::kPollPeriod);
  ASSERT_TRUE(clock->AwaitWaitsStarted(2));  // the pass ran; the next period's wait
  jobs_->WaitIdle();
  EXPECT_EQ(agent_->RequestCount(), 1u);
  // "running" refreshed the run's last update: the passes of the next half hour ask nothing.
  clock->Advance(collector::JobManager::kPollPeriod);
  ASSERT_TRUE(clock->AwaitWaitsStarted(3));
  jobs_->WaitIdle();
  EXPECT_EQ(agent_->RequestCount(), 1u);
  jobs_->Stop();
  loop.join();
}

}  // namespace
}  // namespace runstest
