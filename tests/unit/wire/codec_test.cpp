// Record members with their own JSON form (wire::Codec): when their decode functions run, how
// their failures rank against type errors, and how they are written.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "apperr/error.h"
#include "wire/json.h"
#include "wire/time_text.h"

namespace codectest {

// The decode functions called, in order, with the text each was given.
thread_local std::vector<std::string> calls;

// A level written as a name: "low" or "high" only.
apperr::Error DecodeLevel(std::string_view json, int& out) {
  calls.push_back("level " + std::string(json));
  if (json == R"("low")") {
    out = 1;
  } else if (json == R"("high")") {
    out = 2;
  } else {
    return apperr::Plain("bad level " + std::string(json));
  }
  return nullptr;
}
void EncodeLevel(std::string& out, const int& level) {
  out += level == 2 ? R"("high")" : R"("low")";
}

// A tag, decoded as a string by a decode of its own; the text "fail" fails.
apperr::Error DecodeTag(std::string_view json, std::string& out) {
  calls.push_back("tag " + std::string(json));
  if (json == R"("fail")") return apperr::Plain("bad tag");
  return wire::Unmarshal(json, out);
}

struct Gauge {
  std::string Name;
  int Level = 0;
  int64_t Count = 0;
  std::string Tag;
  std::chrono::system_clock::time_point At{};

  static constexpr auto kFields = std::make_tuple(
      wire::F("name", "Name", &Gauge::Name),
      wire::F("level", "Level", &Gauge::Level, wire::Codec<int>{&DecodeLevel, &EncodeLevel}),
      wire::F("count", "Count", &Gauge::Count),
      wire::F("tag", "Tag", &Gauge::Tag, wire::Codec<std::string>{&DecodeTag}, wire::kOmitEmpty),
      wire::F("at", "At", &Gauge::At, wire::kRFC3339));
};

struct Panel {
  std::vector<Gauge> Gauges;
  int64_t Width = 0;
  static constexpr auto kFields = std::make_tuple(wire::F("gauges", "Gauges", &Panel::Gauges),
                                                  wire::F("width", "Width", &Panel::Width));
};

class CodecTest : public ::testing::Test {
 protected:
  void SetUp() override { calls.clear(); }
};

TEST_F(CodecTest, RunAfterTheOtherMembersInDeclaredOrderWithTheLastText) {
  Gauge g;
  g.Tag = "before";
  ASSERT_EQ(wire::Unmarshal(R"({"tag":"t1","level":"high","count":3,"TAG":"t2","name":"n"})", g),
            nullptr);
  EXPECT_EQ(calls, (std::vector<std::string>{R"(level "high")", R"(tag "t2")"}));
  EXPECT_EQ(g.Name, "n");
  EXPECT_EQ(g.Level, 2);
  EXPECT_EQ(g.Count, 3);
  EXPECT_EQ(g.Tag, "t2");
}

TEST_F(CodecTest, AbsentIsNotCalledAndNullIsHandedOver) {
  Gauge g;
  g.Level = 7;
  ASSERT_EQ(wire::Unmarshal(R"({"name":"n"})", g), nullptr);
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(g.Level, 7);
  EXPECT_EQ(apperr::Text(wire::Unmarshal(R"({"level":null})", g)), "bad level null");
  EXPECT_EQ(g.Level, 7);
}

TEST_F(CodecTest, AFailureWinsOverTypeErrorsAndEndsTheRecordsCodecs) {
  const struct {
    const char* json;
  } cases[] = {
      {R"({"count":"x","level":"medium","tag":"t","name":"n"})"},  // type error before
      {R"({"level":"medium","tag":"t","count":"x","name":"n"})"},  // type error after
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    calls.clear();
    Gauge g;
    g.Tag = "kept";
    EXPECT_EQ(apperr::Text(wire::Unmarshal(c.json, g)), R"(bad level "medium")");
    EXPECT_EQ(calls, (std::vector<std::string>{R"(level "medium")"}));
    EXPECT_EQ(g.Tag, "kept");
    EXPECT_EQ(g.Name, "n");  // the other members are still read
  }
  // Without a failing codec, the type error stands.
  Gauge g;
  EXPECT_EQ(apperr::Text(wire::Unmarshal(R"({"count":"x","level":"low"})", g)),
            "json: cannot unmarshal string into Go struct field Gauge.count of type int64");
  EXPECT_EQ(g.Level, 1);
}

TEST_F(CodecTest, TheFirstFailureOfTheWholeValueWins) {
  Panel p;
  EXPECT_EQ(apperr::Text(wire::Unmarshal(
                R"({"width":"w","gauges":[{"level":"x"},{"tag":"fail","level":"low"}]})", p)),
            R"(bad level "x")");
  ASSERT_EQ(p.Gauges.size(), 2u);
  EXPECT_EQ(p.Gauges[1].Level, 1);
}

// A decode function that decodes JSON itself runs while the enclosing document is still being
// walked: the members after it are still read.
TEST_F(CodecTest, ADecodeInsideADecodeLeavesTheEnclosingDocumentIntact) {
  Panel p;
  ASSERT_EQ(wire::Unmarshal(R"({"gauges":[{"tag":"a"},{"tag":"b","name":"n"}],"width":9})", p),
            nullptr);
  ASSERT_EQ(p.Gauges.size(), 2u);
  EXPECT_EQ(p.Gauges[0].Tag, "a");
  EXPECT_EQ(p.Gauges[1].Tag, "b");
  EXPECT_EQ(p.Gauges[1].Name, "n");
  EXPECT_EQ(p.Width, 9);
}

TEST_F(CodecTest, EncodeUsesTheMembersOwnForm) {
  using namespace std::chrono;
  Gauge g;
  g.Name = "n";
  g.Level = 2;
  g.Count = 3;
  g.At = sys_days{year{2024} / March / 5} + hours(1) + milliseconds(500);
  EXPECT_EQ(wire::Marshal(g),
            R"({"name":"n","level":"high","count":3,"at":"2024-03-05T01:00:00.5Z"})");
  // A member without its own encode function keeps its type's form; kOmitEmpty still applies.
  g.Tag = "t";
  EXPECT_EQ(wire::Marshal(g),
            R"({"name":"n","level":"high","count":3,"tag":"t","at":"2024-03-05T01:00:00.5Z"})");
  Gauge back;
  back.Tag = "x";
  ASSERT_EQ(wire::Unmarshal(R"({"at":"2024-03-05T02:00:00.5+01:00"})", back), nullptr);
  EXPECT_EQ(back.At, g.At);
  EXPECT_EQ(apperr::Text(wire::Unmarshal(R"({"at":5})", back)),
            "Time.UnmarshalJSON: input is not a JSON string");
  EXPECT_EQ(apperr::Text(wire::Unmarshal(R"({"at":"2024-03-05"})", back)),
            R"(parsing time "2024-03-05" as "2006-01-02T15:04:05Z07:00": cannot parse)");
}

}  // namespace codectest
