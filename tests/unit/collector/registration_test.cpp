// Registration, the start-up FDN repair and agent resolution over in-memory doubles of the agent
// table, the configuration tree and the policy service.
#include "collector/registration.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "collector/agents.h"
#include "datastore/conn.h"
#include "qeltest/mem_agents.h"
#include "qeltest/mem_zk.h"
#include "scheduler/scheduler.h"

namespace collector {
namespace {

using namespace std::chrono_literals;
using datastore::ServerMetadataJSON;
using scheduler::TimePoint;

const TimePoint kNow = std::chrono::sys_days{std::chrono::year{2030} / 6 / 12} + 10h;
const model::ScheduleT kDaily{"daily", "", "7200", "120"};

class RegistrationLogicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(config_->zkSetScanConfig(zkstore::kDefaultScanInfoName,
                                       model::AgtScanInfo{1, "default", "yes", kDaily}),
              nullptr);
  }
  static ServerMetadataJSON Server(const std::string& host) {
    ServerMetadataJSON a;
    a.Name = "srv";
    a.Host = host;
    a.Port = "8000";
    a.FDN = "fdn-srv";
    a.IsServer = true;
    return a;
  }

  TimePoint now_ = kNow;
  std::shared_ptr<qeltest::MemAgents> agents_ = std::make_shared<qeltest::MemAgents>();
  std::shared_ptr<zkstore::Store> config_ =
      qeltest::NewMemStore(std::make_shared<qeltest::MemTree>());
  std::shared_ptr<qeltest::FakeAgentLookup> policy_ = std::make_shared<qeltest::FakeAgentLookup>();
  std::shared_ptr<scheduler::Scheduler> sched_ =
      std::make_shared<scheduler::Scheduler>([this] { return now_; }, 1);
  Registration reg_{agents_, agents_, config_, policy_, sched_};
};

// The agent registered yesterday and the service restarted since (the start-up load computed
// fresh times but left the row alone); now it registers from a new address. Its row's times
// have passed: they are computed afresh, written back, and the entry set to them, so nothing
// fires at the next pass.
TEST_F(RegistrationLogicTest, NewAddressWithPastTimesIsReplannedAndWrittenBack) {
  ServerMetadataJSON first = Server("old.example");
  ASSERT_EQ(reg_.RegisterAgent(first), nullptr);
  const auto id = first.ID;
  ASSERT_NE(id, 0u);

  now_ = kNow + 30h;  // both stored times now lie in the past
  sched_->ReplaceJobs({});
  ServerMetadataJSON again = Server("new.example");
  ASSERT_EQ(reg_.RegisterAgent(again), nullptr);

  const TimePoint next = *scheduler::CalcNextTriggerTimeForSchedule(false, kDaily, now_);
  const auto row = agents_->GetAgentByResId(id);
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row->Host, "new.example");
  EXPECT_EQ(row->NextRunTime, next);
  EXPECT_EQ(row->NextStopTime, next + 120min);
  const auto jobs = sched_->Jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].clTierID, id);
  EXPECT_EQ(jobs[0].nextTriggerTime, next);
  EXPECT_EQ(jobs[0].nextStopTime, next + 120min);
  EXPECT_GT(jobs[0].nextTriggerTime, now_);
}

// Times still ahead are the row's own and are not written again.
TEST_F(RegistrationLogicTest, NewAddressWithTimesAheadKeepsThem) {
  ServerMetadataJSON first = Server("old.example");
  ASSERT_EQ(reg_.RegisterAgent(first), nullptr);
  const int writes = agents_->ScheduleWrites();
  ServerMetadataJSON again = Server("new.example");
  ASSERT_EQ(reg_.RegisterAgent(again), nullptr);
  EXPECT_EQ(agents_->ScheduleWrites(), writes);
  ASSERT_EQ(sched_->Jobs().size(), 1u);
  EXPECT_EQ(sched_->Jobs()[0].nextTriggerTime, first.NextRunTime);
}

// A record without what the agent is found by (its FDN) or reached at (host, port) is refused
// and nothing is stored or scheduled.
TEST_F(RegistrationLogicTest, RecordsThatCannotBeUsedAreRefused) {
  struct Case {
    const char* name;
    void (*clear)(ServerMetadataJSON&);
  };
  const Case cases[] = {
      {"fqdn", [](ServerMetadataJSON& a) { a.FDN.clear(); }},
      {"host_uri", [](ServerMetadataJSON& a) { a.Host.clear(); }},
      {"port", [](ServerMetadataJSON& a) { a.Port.clear(); }},
  };
  for (const Case& c : cases) {
    ServerMetadataJSON a = Server("srv.example");
    c.clear(a);
    EXPECT_NE(CheckRegistrationFields(a), nullptr) << c.name;
    const apperr::Error err = reg_.RegisterAgent(a);
    EXPECT_THAT(apperr::Text(err), ::testing::HasSubstr(c.name)) << c.name;
  }
  EXPECT_THAT(agents_->Rows(), ::testing::IsEmpty());
  EXPECT_THAT(sched_->Jobs(), ::testing::IsEmpty());
  EXPECT_EQ(CheckRegistrationFields(Server("srv.example")), nullptr);
}

// One agent without an FDN that the policy service does not know (or cannot be asked about) must
// not stop the start-up: it is skipped and the others are repaired.
TEST_F(RegistrationLogicTest, CheckMissingFDNGoesOnPastAgentsItCannotRepair) {
  for (const char* name : {"ghost", "down", "known"}) {
    ServerMetadataJSON a = Server(std::string(name) + ".example");
    a.Name = name;
    a.FDN.clear();
    agents_->Put(a);
  }
  policy_->Set("down", apperr::Plain("Unable to create post request : connection refused"));
  policy_->Set("known", AgentT{.Name = "known", .Host = "known.example:8000", .Fdn = "fdn-known"});

  EXPECT_EQ(reg_.CheckMissingFDN(), nullptr);
  EXPECT_THAT(policy_->Asked(), ::testing::ElementsAre("ghost", "down", "known"));
  std::vector<std::string> fdns;
  for (const auto& row : agents_->Rows()) fdns.push_back(row.FDN);
  EXPECT_THAT(fdns, ::testing::ElementsAre("", "", "fdn-known"));

  // Listing the agents is the one failure that is still returned.
  agents_->FailOn("GetAgentFdnIsEmpty", apperr::Plain("db down"));
  EXPECT_NE(reg_.CheckMissingFDN(), nullptr);
}

// The policy service renamed an agent the collector keeps (same FDN and host): data under the new
// name belongs to the stored row.
TEST(AgentResolverTest, RenamedAgentResolvesToItsStoredId) {
  auto agents = std::make_shared<qeltest::MemAgents>();
  auto policy = std::make_shared<qeltest::FakeAgentLookup>();
  ServerMetadataJSON row;
  row.Name = "old-name";
  row.Host = "srv.example";
  row.Port = "8000";
  row.FDN = "fdn-srv";
  const auto id = agents->Put(row);
  policy->Set("new-name", AgentT{.Name = "new-name", .Host = "srv.example:8000", .Fdn = "fdn-srv"});

  AgentResolver resolver(agents, policy);
  auto got = resolver.getAgentID("new-name");
  ASSERT_TRUE(got.ok()) << apperr::Text(got.error());
  EXPECT_EQ(*got, id);
  EXPECT_EQ(agents->Rows().size(), 1u);

  // Unknown to both: still UnknownAgent.
  EXPECT_EQ(resolver.getAgentID("nobody").error(), UnknownAgent);
}

}  // namespace
}  // namespace collector
