// The job manager over in-memory doubles of the agent table, the run history, the volume records
// and the agents' client, on a manual clock: runs silent for 30 minutes are asked about at their
// agent and settled by the answer; nothing real sleeps.
#include "collector/jobs.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "collector/counts.h"
#include "collector/events.h"
#include "metrics/metrics.h"
#include "msgqueue/producer.h"
#include "qeltest/fake_agent_client.h"
#include "qeltest/manual_clock.h"
#include "qeltest/mem_agents.h"

namespace collector {
namespace {

using namespace std::chrono_literals;

class RecordingProducer final : public msgqueue::Producer {
 public:
  apperr::Error Send(std::string_view topic, std::string_view key,
                     std::string_view value) override {
    std::lock_guard lock(mu_);
    sent_.push_back({std::string(topic), std::string(key), std::string(value)});
    return nullptr;
  }
  apperr::Error Close() override { return nullptr; }
  std::vector<std::array<std::string, 3>> Sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  std::mutex mu_;
  std::vector<std::array<std::string, 3>> sent_;
};

// The value of one series (name and labels as the text writes them) in `registry`; -1 when absent.
double Sample(const metrics::Registry& registry, const std::string& series) {
  const std::string text = registry.Text();
  const size_t at = text.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  return std::stod(text.substr(at + series.size() + 2));
}

int64_t Seconds(timing::Clock::WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

class JobManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    datastore::ServerMetadataJSON a;
    a.Name = "srv";
    a.Host = "srv.example";
    a.Port = "9000";
    a.FDN = "fdn-srv";
    resid_ = agents_->Put(a);
    // Opened now; its last update is now.
    run_ = *agents_->AddToRunHistory(resid_, "scheduler");
  }

  // One pass, once the questions it handed out are answered and recorded.
  void Pass() {
    jobs_->Pass();
    jobs_->WaitIdle();
  }

  // The run `id`'s row.
  qeltest::MemRun RunRow(uint32_t id) {
    std::optional<qeltest::MemRun> run = agents_->Run(id);
    if (!run) {
      ADD_FAILURE() << "no run " << id;
      return {};
    }
    return *run;
  }

  std::shared_ptr<qeltest::ManualClock> clock_ = std::make_shared<qeltest::ManualClock>();
  std::shared_ptr<qeltest::MemAgents> agents_ = std::make_shared<qeltest::MemAgents>(clock_);
  std::shared_ptr<qeltest::MemRunVolumes> volumes_ = std::make_shared<qeltest::MemRunVolumes>();
  std::shared_ptr<qeltest::FakeAgentClient> client_ = std::make_shared<qeltest::FakeAgentClient>();
  std::shared_ptr<RecordingProducer> producer_ = std::make_shared<RecordingProducer>();
  metrics::Registry registry_;
  std::shared_ptr<Counts> counts_ = std::make_shared<Counts>(registry_);
  std::shared_ptr<JobManager> jobs_ =
      std::make_shared<JobManager>(JobManagerDeps{.registry = agents_,
                                                  .history = agents_,
                                                  .volumes = volumes_,
                                                  .agent_client = client_,
                                                  .producer = producer_,
                                                  .clock = clock_,
                                                  .call_threads = 1,
                                                  .counts = counts_});
  datastore::TierIDT resid_ = 0;
  uint32_t run_ = 0;
};

TEST_F(JobManagerTest, ARunHeardFromWithinThirtyMinutesIsLeftAlone) {
  clock_->Advance(30min - 1s);
  Pass();
  EXPECT_TRUE(client_->StatusQuestions().empty());
  EXPECT_EQ(RunRow(run_).Status, "running");
}

// A run silent for 30 minutes is asked about at the address it was started at (the listing names
// the host alone; the agent listens on its own port).
TEST_F(JobManagerTest, ASilentRunIsAskedAboutAtItsAgent) {
  clock_->Advance(30min);
  Pass();
  const auto asked = client_->StatusQuestions();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].AgentName, "srv");
  EXPECT_EQ(asked[0].Host, "srv.example:9000");
  EXPECT_EQ(asked[0].RunID, run_);
}

TEST_F(JobManagerTest, TheAnswerSettlesTheRun) {
  struct Case {
    const char* name;
    apperr::Result<std::string> answer;
    std::string status;       // of the row afterwards
    std::string description;  // of the row afterwards
    bool closed;              // end time set, volumes closed, aggregator told
    std::string outcome;      // the job manager's count it moves
  };
  const std::vector<Case> cases = {
      {"still running", std::string("running"), "running", "", false, "running"},
      {"agent unreachable", apperr::Plain("connection refused"), "failed",
       "unable to contact scanner", true, "unreachable"},
      {"agent says failed", std::string("failed"), "failed", "scanner could not update status",
       true, "failed"},
      {"agent says completed", std::string("completed"), "completed", "", true, "finished"},
      {"empty answer", std::string(""), "", "", true, "finished"},
  };
  // The fixture's run is over: each pass settles the case's run, and only it moves a count.
  ASSERT_EQ(agents_->UpdateScannerRunHistory({.ScannerRunID = run_, .Status = "completed"}),
            nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t run = agents_->PutRun(qeltest::MemRun{
        .ResID = resid_, .LastUpdatedTime = Seconds(clock_->Now()), .Status = "running"});
    client_->AnswerStatus(run, c.answer);
    const auto updates = volumes_->Updates().size();
    const auto sent = producer_->Sent().size();
    const std::string outcome = "qel_job_manager_runs_total{outcome=\"" + c.outcome + "\"}";
    const double counted = Sample(registry_, outcome);
    const double passes = Sample(registry_, "qel_job_manager_passes_total");
    clock_->Advance(31min);
    const int64_t now = Seconds(clock_->Now());

    Pass();

    EXPECT_EQ(Sample(registry_, outcome), counted + 1);
    EXPECT_EQ(Sample(registry_, "qel_job_manager_passes_total"), passes + 1);

    const qeltest::MemRun row = RunRow(run);
    EXPECT_EQ(row.Status, c.status);
    EXPECT_EQ(row.Description, c.description);
    EXPECT_EQ(row.LastUpdatedTime, now);  // asked now: silent for another 30 minutes
    EXPECT_EQ(row.EndTime, c.closed ? now : 0);
    const auto volume_updates = volumes_->Updates();
    const auto events = producer_->Sent();
    if (!c.closed) {
      EXPECT_EQ(volume_updates.size(), updates);
      EXPECT_EQ(events.size(), sent);
      continue;
    }
    ASSERT_EQ(volume_updates.size(), updates + 1);
    const auto& closed = volume_updates.back();
    EXPECT_EQ(closed.Statuses, (std::vector<std::string>{"queued", "running"}));
    EXPECT_EQ(closed.Params.ScannerRunID, run);
    EXPECT_EQ(closed.Params.Status, c.status);
    EXPECT_EQ(closed.Params.EndTime, now);
    EXPECT_FALSE(closed.Params.SetLastUpdatedTime);  // the volumes keep their own
    ASSERT_EQ(events.size(), sent + 1);
    EXPECT_EQ(events.back()[1], kStatusUpdateEvent);
    EXPECT_NE(events.back()[2].find("\"scannerrunid\":" + std::to_string(run)), std::string::npos)
        << events.back()[2];
  }
}

// Events sent through the counted producer are counted by key, acknowledged or failed; a key
// outside the five counts as "other".
TEST_F(JobManagerTest, EventSendsAreCountedByKey) {
  class Refusing final : public msgqueue::Producer {
   public:
    apperr::Error Send(std::string_view, std::string_view key, std::string_view) override {
      return key == kEpochEvent ? apperr::Plain("broker down") : nullptr;
    }
    apperr::Error Close() override { return nullptr; }
  };
  auto counted = CountedProducer(std::make_shared<Refusing>(), counts_);
  EXPECT_EQ(PublishEvent(counted.get(), kStatusEvent, "{}"), nullptr);
  EXPECT_NE(PublishEvent(counted.get(), kEpochEvent, "{}"), nullptr);
  EXPECT_EQ(PublishEvent(counted.get(), "odd", "{}"), nullptr);

  EXPECT_EQ(Sample(registry_, "qel_events_sent_total{key=\"status\"}"), 1);
  EXPECT_EQ(Sample(registry_, "qel_events_failed_total{key=\"status\"}"), 0);
  EXPECT_EQ(Sample(registry_, "qel_events_failed_total{key=\"epoch\"}"), 1);
  EXPECT_EQ(Sample(registry_, "qel_events_sent_total{key=\"other\"}"), 1);
  EXPECT_EQ(Sample(registry_, "qel_event_send_duration_seconds_count{key=\"epoch\"}"), 1);
}

TEST_F(JobManagerTest, NothingIsAskedAfterStop) {
  clock_->Advance(30min);
  jobs_->Stop();
  Pass();
  EXPECT_TRUE(client_->StatusQuestions().empty());
  EXPECT_EQ(RunRow(run_).Status, "running");
}

// The loop on its own thread: the manual clock moves 30 minutes at once, the loop's wait ends and
// its pass settles the run.
TEST_F(JobManagerTest, TheLoopSettlesARunOnceThirtyMinutesHavePassed) {
  client_->AnswerStatus(run_, std::string("completed"));
  std::thread loop([this] { jobs_->Run(); });
  ASSERT_TRUE(clock_->AwaitWaiters(1));
  const uint64_t waits = clock_->WaitsStarted();

  clock_->Advance(30min);
  // The loop made its pass and waits for the next one.
  ASSERT_TRUE(clock_->AwaitWaitsStarted(waits + 1));
  jobs_->WaitIdle();

  EXPECT_EQ(RunRow(run_).Status, "completed");
  EXPECT_EQ(client_->StatusQuestions().size(), 1u);
  jobs_->Stop();
  loop.join();
}

}  // namespace
}  // namespace collector
