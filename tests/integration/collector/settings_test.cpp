// Scanner settings and the re-planning that follows a change, against the test MariaDB, the
// configuration tree on ZooKeeper over TLS and the scheduler on a fixed clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "scan_fixture.h"

namespace {

using dstest::CodeOf;
using dstest::MessageOf;
using scantest::LocalTime;
using scantest::StoredUnset;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;

const model::ScheduleT kDaily{"daily", "", "3600", "120"};
const model::ScheduleT kWeekly{"weekly", "1", "0", ""};
const model::ScheduleT kNone{"none", "", "", ""};

class SettingsTest : public scantest::ScanTest {
 protected:
  datastore::TierIDT Register(const std::string& name, bool server) {
    auto agent = Agent(name, server);
    EXPECT_EQ(reg_->RegisterAgent(agent), nullptr);
    return agent.ID;
  }
  size_t Occurrences(const std::string& text) {
    const std::string log = Log();
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
};

TEST_F(SettingsTest, NewDefaultReplansUnconfiguredServers) {
  SetDefault(Default(kDaily));
  const auto plain = Register("plain", true);
  const auto own = Register("own", true);
  ASSERT_EQ(settings_->SetAgentScanSettings({1, "own.example", "yes", kDaily}), nullptr);
  // Already on the new schedule, with times of its own that must survive.
  const auto same_next = LocalTime(2024, 3, 24, 0, 0);
  const auto same = InsertRow("same", "same.example", "fdn-same", true, wire::Marshal(kWeekly),
                              same_next, same_next);
  sched_->SetJob(same, same_next, same_next);
  const auto empty = InsertRow("empty", "empty.example", "fdn-empty", true, "{}");
  const auto desk = InsertRow("desk", "desk.example", "fdn-desk", false, wire::Marshal(kDaily));
  std::map<datastore::TierIDT, datastore::ServerMetadataJSON> before;
  for (auto id : {own, same, empty, desk}) before[id] = Row(id);
  const auto own_entry = EntriesFor(own);

  const model::AgtScanInfo weekly = Default(kWeekly, "no");
  ASSERT_EQ(settings_->SetDefaultScannerSettings(weekly), nullptr);

  auto stored = settings_->GetDefaultScannerSettings();
  ASSERT_TRUE(stored.ok()) << apperr::Text(stored.error());
  EXPECT_EQ(*stored, weekly);

  const auto sunday = LocalTime(2024, 3, 17, 0, 0);  // the coming Sunday, 00:00
  auto row = Row(plain);
  EXPECT_EQ(row.Schedule, kWeekly);
  EXPECT_EQ(row.NextRunTime, sunday);
  EXPECT_EQ(row.NextStopTime, StoredUnset());
  auto entries = EntriesFor(plain);
  ASSERT_THAT(entries, SizeIs(1));
  EXPECT_EQ(entries[0].nextTriggerTime, sunday);
  EXPECT_EQ(entries[0].nextStopTime, model::kUnsetTime);

  for (auto& [id, was] : before) {
    SCOPED_TRACE(was.Name);
    auto now = Row(id);
    EXPECT_EQ(now.Schedule, was.Schedule);
    EXPECT_EQ(now.NextRunTime, was.NextRunTime);
    EXPECT_EQ(now.NextStopTime, was.NextStopTime);
  }
  ASSERT_THAT(EntriesFor(same), SizeIs(1));
  EXPECT_EQ(EntriesFor(same)[0].nextTriggerTime, same_next);
  ASSERT_THAT(EntriesFor(own), SizeIs(1));
  EXPECT_EQ(EntriesFor(own)[0].nextTriggerTime, own_entry[0].nextTriggerTime);
  EXPECT_THAT(EntriesFor(empty), IsEmpty());
  EXPECT_THAT(EntriesFor(desk), IsEmpty());
  for (auto id : {same, empty, desk}) {
    EXPECT_EQ(Occurrences(wire::Sprintf("Will not update schedule for %d ", id)), 1u) << id;
  }
  // The agent with its own setting is not even looked at.
  EXPECT_EQ(Occurrences(wire::Sprintf("Updating schedule of %d ", own)), 0u);
}

TEST_F(SettingsTest, TypeNoneClearsTheTimesAndRemovesTheEntry) {
  SetDefault(Default(kDaily));
  const auto id = Register("srv", true);
  ASSERT_THAT(EntriesFor(id), SizeIs(1));

  ASSERT_EQ(settings_->UpdateAgentScanSchedule(id, kNone), nullptr);
  auto row = Row(id);
  EXPECT_EQ(row.Schedule, kNone);
  EXPECT_EQ(row.NextRunTime, StoredUnset());
  EXPECT_EQ(row.NextStopTime, StoredUnset());
  EXPECT_THAT(EntriesFor(id), IsEmpty());

  // Back to a schedule: the entry is added again, once.
  ASSERT_EQ(settings_->UpdateAgentScanSchedule(id, kWeekly), nullptr);
  auto entries = EntriesFor(id);
  ASSERT_THAT(entries, SizeIs(1));
  EXPECT_EQ(entries[0].nextTriggerTime, LocalTime(2024, 3, 17, 0, 0));

  // A server without an entry: "none" has nothing to remove and is no error.
  const auto bare = InsertRow("bare", "bare.example", "fdn-bare", true, wire::Marshal(kDaily));
  EXPECT_EQ(settings_->UpdateAgentScanSchedule(bare, kNone), nullptr);
  EXPECT_EQ(Row(bare).Schedule, kNone);

  // An agent that cannot be read: its read error, nothing else.
  apperr::Error err = settings_->UpdateAgentScanSchedule(99999, kWeekly);
  EXPECT_EQ(CodeOf(err), "ErrDBAccessFailed");
  EXPECT_THAT(EntriesFor(99999), IsEmpty());
}

// Each change of a scheduler entry, and only a change, is signalled (so that another instance
// running the passes reloads): a registration that stores an agent, a new schedule, type "none";
// not an unchanged registration nor an unchanged schedule.
TEST_F(SettingsTest, EntryChangesAreSignalled) {
  SetDefault(Default(kDaily));
  const datastore::TierIDT id = Register("srv", true);
  ASSERT_EQ(schedule_changes_.load(), 1);
  struct Step {
    std::string what;
    std::function<apperr::Error()> run;
    bool fails;
    int signals;  // after the step, in all
  };
  const std::vector<Step> steps = {
      {"same registration",
       [&] {
         auto again = Agent("srv", true);
         return reg_->RegisterAgent(again);
       },
       false, 1},
      {"same schedule", [&] { return settings_->UpdateAgentScanSchedule(id, kDaily); }, false, 1},
      {"new schedule", [&] { return settings_->UpdateAgentScanSchedule(id, kWeekly); }, false, 2},
      {"type none", [&] { return settings_->UpdateAgentScanSchedule(id, kNone); }, false, 3},
      {"unknown agent", [&] { return settings_->UpdateAgentScanSchedule(99999, kWeekly); }, true,
       3},
      {"another registration",
       [&] { return Register("desk", false) != 0 ? nullptr : apperr::Plain("no id"); }, false, 4},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(step.run() != nullptr, step.fails) << step.what;
    EXPECT_EQ(schedule_changes_.load(), step.signals) << step.what;
  }
}

TEST_F(SettingsTest, BadDefaultIsRefusedBeforeAnythingIsStored) {
  SetDefault(Default(kDaily));
  const auto first = Register("first", true);
  const auto second = Register("second", true);
  const model::AgtScanInfo bad = Default({"monthly", "0", "0", ""});

  apperr::Error err = settings_->SetDefaultScannerSettings(bad);
  EXPECT_EQ(CodeOf(err), "ErrInvalidSchedule");
  EXPECT_THAT(MessageOf(err), HasSubstr("Invalid start-date offset(0)"));
  auto stored = settings_->GetDefaultScannerSettings();
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->Schedule, kDaily);
  // No agent was tried; neither changed.
  EXPECT_EQ(Occurrences("Updating schedule of "), 0u);
  EXPECT_THAT(Log(), HasSubstr("Error while computing next run time from schedule"));
  for (auto id : {first, second}) EXPECT_EQ(Row(id).Schedule, kDaily);
}

// A setting's name becomes a node of the configuration tree: only a plain name of an agent's
// own is taken.
TEST_F(SettingsTest, AgentSettingNamesStayBelowTheirOwnNode) {
  SetDefault(Default(kDaily));
  ASSERT_EQ(config_->zkSetScanConfig("a", {1, "a", "", kDaily}), nullptr);
  const std::vector<std::string> names = {"",
                                          ".",
                                          "..",
                                          "scnrdefaultinfo",
                                          "agtglobalinfo",
                                          "agtdefaultinfo",
                                          "a/b",
                                          "../x",
                                          std::string("a\0b", 3)};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const model::AgtScanInfo info{2, name, "", kNone};
    EXPECT_EQ(CodeOf(settings_->SetAgentScanSettings(info)), "ErrInvalidInput");
    EXPECT_EQ(CodeOf(settings_->DeleteAgentScanSettings(name)), "ErrInvalidInput");
    EXPECT_EQ(CodeOf(settings_->GetAgentScanSettings(name).error()), "ErrInvalidInput");
  }
  auto def = settings_->GetDefaultScannerSettings();
  ASSERT_TRUE(def.ok());
  EXPECT_EQ(def->Schedule, kDaily);
  auto all = settings_->GetAllAgentScanSettings();
  ASSERT_TRUE(all.ok());
  ASSERT_THAT(*all, SizeIs(1));
  EXPECT_EQ((*all)[0].Fdn, "a");
  auto conn = config_->Session();
  ASSERT_TRUE(conn.ok());
  auto children = (*conn)->Children(std::string(zkstore::kAgentConfigPath) + "/a");
  ASSERT_TRUE(children.ok());
  EXPECT_THAT(*children, ::testing::ElementsAre("scnrconfig"));
}

}  // namespace
