// Registration, the start-up FDN repair and the look-up by host name, against the test MariaDB,
// the configuration tree on ZooKeeper over TLS, the scheduler and a fake policy service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "scan_fixture.h"

namespace {

using dstest::CodeOf;
using dstest::MessageOf;
using scantest::LocalTime;
using scantest::StoredUnset;
using scantest::TimePoint;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

const model::ScheduleT kDaily{"daily", "", "3600", "120"};
const model::ScheduleT kNone{"none", "", "", ""};

class RegistrationTest : public scantest::ScanTest {};

TEST_F(RegistrationTest, ServerGetsTheDefaultScheduleAndOneEntry) {
  SetDefault(Default(kDaily));
  auto agent = Agent("srv", true);
  ASSERT_EQ(reg_->RegisterAgent(agent), nullptr);
  ASSERT_NE(agent.ID, 0u);

  const auto next = LocalTime(2024, 3, 14, 1, 0);  // 01:00 has passed today
  const auto stop = next + std::chrono::hours(2);
  auto row = Row(agent.ID);
  EXPECT_EQ(row.Schedule, kDaily);
  EXPECT_EQ(row.NextRunTime, next);
  EXPECT_EQ(row.NextStopTime, stop);
  EXPECT_TRUE(row.IsServer);
  auto entries = EntriesFor(agent.ID);
  ASSERT_THAT(entries, SizeIs(1));
  EXPECT_EQ(entries[0].nextTriggerTime, next);
  EXPECT_EQ(entries[0].nextStopTime, stop);
  EXPECT_EQ(entries[0].runAttemptCount, 0u);
  EXPECT_EQ(entries[0].stopRunAttemptCount, 0u);
  EXPECT_THAT(Log(),
              HasSubstr(wire::Sprintf("Adding a new schedule %d with trigger time", agent.ID)));
}

TEST_F(RegistrationTest, NonServerIsStoredWithoutScheduleAndItsEntryNeverFires) {
  SetDefault(Default(kDaily));
  auto agent = Agent("desk", false);
  agent.Schedule = kDaily;  // whatever the agent sent is replaced
  ASSERT_EQ(reg_->RegisterAgent(agent), nullptr);

  auto row = Row(agent.ID);
  EXPECT_EQ(row.Schedule, kNone);
  EXPECT_EQ(row.NextRunTime, StoredUnset());
  EXPECT_EQ(row.NextStopTime, StoredUnset());
  auto entries = EntriesFor(agent.ID);
  ASSERT_THAT(entries, SizeIs(1));
  EXPECT_EQ(entries[0].nextTriggerTime, model::kUnsetTime);
  EXPECT_EQ(entries[0].nextStopTime, model::kUnsetTime);

  SetNow(LocalTime(2031, 1, 1, 0, 0));
  sched_->RunPass();
  sched_->WaitIdle();
  EXPECT_THAT(trigger_->starts, IsEmpty());
  EXPECT_THAT(trigger_->stops, IsEmpty());
}

TEST_F(RegistrationTest, UnchangedRegistrationLeavesSchedulerAlone) {
  SetDefault(Default(kDaily));
  auto first = Agent("srv", true);
  ASSERT_EQ(reg_->RegisterAgent(first), nullptr);
  // The scan loop has moved the entry on since.
  const auto moved = LocalTime(2024, 3, 20, 5, 0);
  ASSERT_EQ(sched_->ModifyScheduleForTrigger(first.ID, moved), nullptr);

  auto again = Agent("srv", true);
  ASSERT_EQ(reg_->RegisterAgent(again), nullptr);
  EXPECT_EQ(again.ID, first.ID);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM scanner_agents"), 1);
  auto entries = EntriesFor(first.ID);
  ASSERT_THAT(entries, SizeIs(1));
  EXPECT_EQ(entries[0].nextTriggerTime, moved);
}

// A known FDN from a new host: the row's host changes, its schedule and times stay, and the
// agent's one scheduler entry carries those times, whatever it held before.
// A known FDN from a new host keeps its row's schedule; the row's times, passed by now, are
// computed afresh from that schedule and written back, and the one entry follows the row.
TEST_F(RegistrationTest, NewHostRefreshesTheOneEntryWithTheRowsTimes) {
  struct Case {
    std::string name;
    bool server;
  };
  for (const Case& c : {Case{"server", true}, Case{"non-server", false}}) {
    SCOPED_TRACE(c.name);
    SetDefault(Default(kDaily));
    SetNow(LocalTime(2024, 3, 13, 10, 0));
    auto first = Agent("a-" + c.name, c.server);
    ASSERT_EQ(reg_->RegisterAgent(first), nullptr);
    const auto before = Row(first.ID);
    // An entry that went stale, as the start-up load or a failed run can leave it.
    ASSERT_EQ(sched_->ModifyScheduleForTrigger(first.ID, LocalTime(2024, 3, 13, 9, 0)), nullptr);

    // Later, with another default: a fresh computation would give other times.
    SetDefault(Default({"weekly", "3", "0", "30"}));
    SetNow(LocalTime(2024, 3, 15, 12, 0));
    auto moved = Agent("a-" + c.name, c.server, "new-host.example");
    ASSERT_EQ(reg_->RegisterAgent(moved), nullptr);
    EXPECT_EQ(moved.ID, first.ID);

    const auto after = Row(first.ID);
    EXPECT_EQ(after.Host, "new-host.example");
    EXPECT_EQ(after.Schedule, before.Schedule);
    // The next occurrence of the row's own schedule after Friday 12:00, not the new default's.
    const auto next =
        c.server ? *scheduler::CalcNextTriggerTimeForSchedule(false, before.Schedule, sched_->Now())
                 : model::kUnsetTime;
    const auto stop =
        c.server ? *scheduler::CalcNextStopRunTimeForSchedule(next, before.Schedule.Duration)
                 : model::kUnsetTime;
    if (c.server) ASSERT_GT(next, before.NextRunTime);
    if (c.server) {
      EXPECT_EQ(after.NextRunTime, next);
      EXPECT_EQ(after.NextStopTime, stop);
    } else {
      EXPECT_EQ(after.NextRunTime, before.NextRunTime);
      EXPECT_EQ(after.NextStopTime, before.NextStopTime);
    }
    auto entries = EntriesFor(first.ID);
    ASSERT_THAT(entries, SizeIs(1));
    // The row's unset time comes back in whole seconds; the entry holds the unset time itself.
    EXPECT_EQ(entries[0].nextTriggerTime, next);
    EXPECT_EQ(entries[0].nextStopTime, stop);
    EXPECT_EQ(entries[0].runAttemptCount, 0u);
  }
}

TEST_F(RegistrationTest, OnlyNoTurnsIncrementalScansOff) {
  struct Case {
    std::string value;
    bool incremental;
  };
  const std::vector<Case> cases = {{"no", false}, {"No", true}, {"", true}, {"yes", true}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    SetDefault(Default(kDaily, c.value));
    auto agent = Agent("inc" + std::to_string(n++), true);
    agent.IsIncremental = !c.incremental;
    ASSERT_EQ(reg_->RegisterAgent(agent), nullptr);
    EXPECT_EQ(agent.IsIncremental, c.incremental);
    EXPECT_EQ(Count("SELECT isincremental FROM scanner_agents WHERE resid=?",
                    datastore::MakeArgs(agent.ID)),
              c.incremental ? 1 : 0);
  }
}

TEST_F(RegistrationTest, FailuresStoreNothing) {
  struct Case {
    std::string name;
    std::optional<model::AgtScanInfo> def;
    std::string code;  // of the error returned, "" for a plain one
    std::string text;
  };
  const std::vector<Case> cases = {
      {"no default", std::nullopt, "", "default scanner schedule not found in ZK"},
      {"bad monthly offset", Default({"monthly", "0", "0", ""}), "ErrInvalidSchedule",
       "Invalid start-date offset(0)"},
      {"bad duration", Default({"daily", "", "0", "1h"}), "ErrInvalidSchedule",
       "Error occurred converting stop run time for schedule"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.def) SetDefault(*c.def);
    auto agent = Agent("srv", true);
    apperr::Error err = reg_->RegisterAgent(agent);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(CodeOf(err), c.code);
    EXPECT_THAT(apperr::Text(err), HasSubstr(c.text));
    EXPECT_EQ(Count("SELECT COUNT(*) FROM scanner_agents"), 0);
    EXPECT_THAT(sched_->Jobs(), IsEmpty());
  }
  EXPECT_THAT(Log(), HasSubstr("Error while getting default scanner schedule from ZK: "));
  EXPECT_THAT(Log(), HasSubstr("Error while computing next run time from schedule {Type:monthly"));
  EXPECT_THAT(Log(), HasSubstr("Error while computing next stop time from schedule"));
}

TEST_F(RegistrationTest, CheckMissingFDNFillsFromThePolicyService) {
  InsertRow("", "nameless.example", "fdn-x", false, "{}");
  const auto a = InsertRow("a", "a.example", "", true, "{}");
  const auto b = InsertRow("b", "b.example", "", false, "{}");
  const auto c = InsertRow("c", "c.example", "fdn-c", false, "{}");
  PolicyKnows("a", "fdn-a");
  PolicyKnows("b", "fdn-b");

  ASSERT_EQ(reg_->CheckMissingFDN(), nullptr);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM scanner_agents WHERE name=''"), 0);
  for (auto [id, fdn] : {std::pair{a, "fdn-a"}, {b, "fdn-b"}, {c, "fdn-c"}}) {
    EXPECT_EQ(Count("SELECT COUNT(*) FROM scanner_agents WHERE resid=? AND fdn=?",
                    datastore::MakeArgs(id, fdn)),
              1)
        << fdn;
  }
  EXPECT_EQ(policy_server_->RequestCount(), 2u);
  EXPECT_THAT(Log(), HasSubstr("Agent a fetched from policy and updating with fdn fdn-a "));
}

TEST_F(RegistrationTest, CheckMissingFDNGoesOnPastPolicyFailures) {
  InsertRow("a", "a.example", "", true, "{}");
  InsertRow("b", "b.example", "", true, "{}");
  PolicyKnows("b", "fdn-b");
  // "a" is unknown to the policy service: it is logged and left, "b" is repaired.
  apperr::Error err = reg_->CheckMissingFDN();
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(policy_server_->RequestCount(), 2u);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM scanner_agents WHERE fdn=''"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM scanner_agents WHERE name='b' AND fdn='fdn-b'"), 1);
  EXPECT_THAT(Log(), HasSubstr("Agent a is left without an fdn, continuing: Unknown Agent"));

  // The policy service down: the service still starts.
  auto down = std::make_shared<collector::Registration>(
      db_ptr_, db_ptr_, config_,
      collector::NewPolicyClient({"http://127.0.0.1:" + std::to_string(dstest::ClosedPort())}),
      sched_);
  EXPECT_EQ(down->CheckMissingFDN(), nullptr);
  EXPECT_THAT(Log(), HasSubstr("Unable to request agent from policy : "));
}

TEST_F(RegistrationTest, PhysicalResourceIdByHostName) {
  const auto srv = InsertRow("srv", "srv.example", "fdn-srv", true, "{}");
  InsertRow("desk", "desk.example", "fdn-desk", false, "{}");
  auto found = reg_->GetPhysicalResourceIdByHostName("srv.example");
  ASSERT_TRUE(found.ok()) << apperr::Text(found.error());
  EXPECT_EQ(*found, srv);
  EXPECT_EQ(policy_server_->RequestCount(), 0u);

  // Not a server agent's host: the policy service fills the FDN of the rows of that name, and
  // the call still fails with the look-up's error.
  const auto named = InsertRow("other.example", "other-host", "", true, "{}");
  PolicyKnows("other.example", "fdn-other");
  for (const std::string host : {"desk.example", "other.example"}) {
    SCOPED_TRACE(host);
    PolicyKnows("desk.example", "fdn-desk");
    auto missing = reg_->GetPhysicalResourceIdByHostName(host);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(CodeOf(missing.error()), "ErrDBAccessFailed");
    EXPECT_THAT(MessageOf(missing.error()),
                HasSubstr("Getting resid failed for agent with physical host name : " + host));
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM scanner_agents WHERE resid=? AND fdn='fdn-other'",
                  datastore::MakeArgs(named)),
            1);

  auto unknown = reg_->GetPhysicalResourceIdByHostName("nowhere.example");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), collector::UnknownAgent);
}

// The registration form: what decodes and what fails, and that it reads back what it writes.
TEST(RegistrationJSON, DecodesTheRegistrationForm) {
  using namespace std::chrono;
  struct Case {
    std::string name;
    std::string body;
    bool ok;
    TimePoint next;  // the next run read (the unset time: left as it was)
  };
  const TimePoint unset = model::kUnsetTime;
  const TimePoint mar5 = sys_days{year{2024} / March / 5} + hours(1);
  const std::vector<Case> cases = {
      {"times absent", R"({"servername":"a"})", true, unset},
      {"times null", R"({"servername":"a","nextrun":null,"nextstoprun":null})", true, unset},
      {"UTC", R"({"servername":"a","nextrun":"2024-03-05T01:00:00Z"})", true, mar5},
      {"offset and fraction", R"({"servername":"a","nextrun":"2024-03-05T02:30:00.25+01:30"})",
       true, mar5 + milliseconds(250)},
      {"negative offset", R"({"servername":"a","nextrun":"2024-03-04T23:00:00-02:00"})", true,
       mar5},
      {"empty text", R"({"servername":"a","nextrun":""})", false, unset},
      {"stop empty", R"({"servername":"a","nextstoprun":""})", false, unset},
      {"no zone", R"({"servername":"a","nextrun":"2024-03-05T01:00:00"})", false, unset},
      {"space for T", R"({"servername":"a","nextrun":"2024-03-05 01:00:00Z"})", false, unset},
      {"31 February", R"({"servername":"a","nextrun":"2024-02-31T01:00:00Z"})", false, unset},
      {"a number", R"({"servername":"a","nextrun":1709600400})", false, unset},
      // A time point holds about the years 1678 to 2262; beyond is refused, to the nanosecond.
      {"year 1012", R"({"servername":"a","nextrun":"1012-03-05T01:00:00.5+01:00"})", false, unset},
      {"year 9999", R"({"servername":"a","nextrun":"9999-12-31T23:59:59Z"})", false, unset},
      {"latest", R"({"servername":"a","nextrun":"2262-04-11T23:47:16.854775807Z"})", true,
       TimePoint::max()},
      {"after the latest", R"({"servername":"a","nextrun":"2262-04-11T23:47:16.854775808Z"})",
       false, unset},
      {"earliest", R"({"servername":"a","nextrun":"1677-09-21T00:12:43.145224192Z"})", true,
       TimePoint::min()},
      {"before the earliest",
       R"({"servername":"a","nextrun":"1677-09-21T01:12:43.145224191+01:00"})", false, unset},
      {"stop in year 0", R"({"servername":"a","nextstoprun":"0000-01-01T00:00:00Z"})", false,
       unset},
      {"type Daily", R"({"servername":"a","schedule":{"type":"Daily"}})", false, unset},
      {"type empty", R"({"servername":"a","schedule":{"type":""}})", false, unset},
      {"port a number", R"({"servername":"a","port":8000})", false, unset},
      {"not JSON", R"({"servername":)", false, unset},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    datastore::ServerMetadataJSON agent;
    agent.NextRunTime = unset;
    apperr::Error err = collector::UnmarshalServerMetadataJSON(c.body, agent);
    EXPECT_EQ(err == nullptr, c.ok) << apperr::Text(err);
    if (c.ok) {
      EXPECT_EQ(agent.Name, "a");
      EXPECT_EQ(agent.NextRunTime, c.next);
    }
  }

  // Keys in any letter case, the schedule by its own rules; written form reads back the same.
  datastore::ServerMetadataJSON agent;
  ASSERT_EQ(collector::UnmarshalServerMetadataJSON(
                R"({"RESID":7,"servername":"n","port":"8000","host_uri":"h","fqdn":"f",)"
                R"("iscluster":true,"isserver":true,"schedule":{"type":"weekly","startdate":"2",)"
                R"("starttime":"0","duration":"30"},"nextrun":"2024-03-05T01:00:00Z",)"
                R"("nextstoprun":"2024-03-05T01:30:00Z","isincremental":true})",
                agent),
            nullptr);
  EXPECT_EQ(agent.ID, 7u);
  EXPECT_TRUE(agent.IsIncremental);
  EXPECT_EQ(agent.Schedule, (model::ScheduleT{"weekly", "2", "0", "30"}));
  const std::string text = collector::MarshalServerMetadataJSON(agent);
  EXPECT_EQ(text, R"({"resid":7,"servername":"n","port":"8000","host_uri":"h","fqdn":"f",)"
                  R"("iscluster":true,"isserver":true,"schedule":{"type":"weekly","startdate":"2",)"
                  R"("starttime":"0","duration":"30"},"nextrun":"2024-03-05T01:00:00Z",)"
                  R"("nextstoprun":"2024-03-05T01:30:00Z","IsIncremental":true})");
  datastore::ServerMetadataJSON back;
  ASSERT_EQ(collector::UnmarshalServerMetadataJSON(text, back), nullptr);
  EXPECT_EQ(collector::MarshalServerMetadataJSON(back), text);
}

}  // namespace
