// The JSON forms of the scanner-settings records and the reading rules of a schedule's type.
#include "zkstore/records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "wire/json.h"

namespace zkstore {
namespace {

using ::testing::HasSubstr;

TEST(RecordsTest, AgtScanInfoEncodesInDeclaredKeyOrder) {
  AgtScanInfo info{7, "agent<1>", "true", {"weekly", "2", "0", ""}};
  EXPECT_EQ(wire::Marshal(info),
            R"({"version":7,"fdn":"agent\u003c1\u003e","is_incremental":"true",)"
            R"("schedule":{"type":"weekly","startdate":"2","starttime":"0","duration":""}})");
  AgtScanInfo back;
  ASSERT_EQ(UnmarshalAgtScanInfo(wire::Marshal(info), back), nullptr);
  EXPECT_EQ(back, info);
  AgentFdnInfo fdn;
  // AgentFdnInfo takes its member from the key "FDN", and a plain wire::Unmarshal fills it.
  ASSERT_EQ(wire::Unmarshal(R"({"FDN":"a1"})", fdn), nullptr);
  EXPECT_EQ(fdn.AgtFdn, "a1");
}

// Member names match regardless of case, but the type value is compared exactly, so "Daily" is
// refused. An empty string and null are both refused with empty data text. A number or an array
// fails before the name check, with a different message.
TEST(RecordsTest, ScheduleTypeAcceptsExactlyTheFiveNames) {
  struct Case {
    const char* json;
    const char* type;   // expected Type when accepted
    const char* error;  // expected error text (substring) when refused
  } cases[] = {
      {R"({"type":"none"})", "none", nullptr},
      {R"({"type":"once","startdate":"2024-Mar-05"})", "once", nullptr},
      {R"({"TYPE":"daily"})", "daily", nullptr},  // member names ignore case
      {R"({"type":"weekly"})", "weekly", nullptr},
      {R"({"type":"monthly"})", "monthly", nullptr},
      {R"({"starttime":"5"})", "", nullptr},  // absent: no schedule
      {R"({"type":"Daily"})", nullptr,
       "ErrInvalidScheduleFrequency: Invalid data for schedule type, data: Daily"},
      {R"({"type":""})", nullptr,
       "ErrInvalidScheduleFrequency: Invalid data for schedule type, data: "},
      {R"({"type":null})", nullptr,
       "ErrInvalidScheduleFrequency: Invalid data for schedule type, data: "},
      {R"({"type":5})", nullptr,
       "ErrInvalidScheduleFrequency: Error Unmarshalling(JSON) schedule frequency"},
      {R"({"type":["daily"]})", nullptr,
       "ErrInvalidScheduleFrequency: Error Unmarshalling(JSON) schedule frequency"},
  };
  for (const auto& c : cases) {
    ScheduleT s;
    // A fresh ScheduleT for each case keeps one case's accepted type out of the next case's check.
    apperr::Error err = UnmarshalScheduleT(c.json, s);
    if (c.type != nullptr) {
      EXPECT_EQ(err, nullptr) << c.json << ": " << apperr::Text(err);
      EXPECT_EQ(s.Type, c.type) << c.json;
    } else {
      ASSERT_NE(err, nullptr) << c.json;
      EXPECT_THAT(apperr::Text(err), HasSubstr(c.error)) << c.json;
      // Each kind of refusal, whether a bad name or a non-string value, carries
      // ErrInvalidScheduleFrequency. The code is checked through apperr::As as well as the text.
      auto* coded = apperr::As<apperr::ErrorT>(err);
      ASSERT_NE(coded, nullptr);
      EXPECT_EQ(coded->Code(), apperr::ErrInvalidScheduleFrequency);
    }
  }
}

TEST(RecordsTest, ScanInfoDecodingErrors) {
  AgtScanInfo info;
  // The schedule type's error wins over other members' type errors.
  apperr::Error err = UnmarshalAgtScanInfo(R"({"version":"x","schedule":{"type":"hourly"}})", info);
  EXPECT_THAT(apperr::Text(err), HasSubstr("Invalid data for schedule type, data: hourly"));
  // When there is no schedule error, the type error names the member qualified by its record,
  // "AgtScanInfo.version".
  err = UnmarshalAgtScanInfo(R"({"version":"x"})", info);
  EXPECT_THAT(apperr::Text(err), HasSubstr("AgtScanInfo.version"));
  // Empty input fails, and so does text that follows a complete object.
  EXPECT_NE(UnmarshalAgtScanInfo("", info), nullptr);
  EXPECT_NE(UnmarshalAgtScanInfo("{} x", info), nullptr);
  // A null schedule is accepted, and the other members still decode.
  ASSERT_EQ(UnmarshalAgtScanInfo(R"({"schedule":null,"fdn":"a"})", info), nullptr);
  EXPECT_EQ(info.Fdn, "a");
}

}  // namespace
}  // namespace zkstore
