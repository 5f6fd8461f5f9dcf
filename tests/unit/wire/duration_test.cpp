/*
 * Checks wire::FormatDuration and wire::ParseDuration on nanosecond counts. It covers the text
 * each count formats to, the texts that parse, and the exact error text for each rejected one. It
 * also checks that formatted counts, the int64 extremes included, parse back to themselves.
 */
#include "wire/duration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>

namespace {

using std::chrono::nanoseconds;
// Nanoseconds per unit, so kH is 3,600,000,000,000 and a case such as 2 * kMin + 3500 * kMs is
// 123,500,000,000.
constexpr int64_t kUs = 1000;
constexpr int64_t kMs = 1000 * kUs;
constexpr int64_t kS = 1000 * kMs;
constexpr int64_t kMin = 60 * kS;
constexpr int64_t kH = 60 * kMin;

// Below one second a count takes the largest unit that fits, with a trimmed decimal fraction. From
// one second up it is split into h, m and s with the fraction on the seconds. Once hours appear,
// minutes and seconds are always written, as in 1h0m0s, and zero is "0s".
TEST(FormatDuration, Forms) {
  struct Case {
    int64_t ns;
    std::string want;
  };
  // The int64 minimum is one nanosecond larger in magnitude than the maximum, which shows only in
  // the last digit, .854775808 against .854775807.
  const Case cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1 * kUs, "1\xc2\xb5s"},
      {1100, "1.1\xc2\xb5s"},
      {1500 * kUs, "1.5ms"},
      {1234 * kUs, "1.234ms"},
      {kS, "1s"},
      {2 * kMin + 3500 * kMs, "2m3.5s"},
      {kH, "1h0m0s"},
      {90 * kMin, "1h30m0s"},
      {kH + kMin + kS + 1, "1h1m1.000000001s"},
      {-kS, "-1s"},
      {-1500 * kUs, "-1.5ms"},
      {std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(wire::FormatDuration(nanoseconds(c.ns)), c.want) << c.ns;
}

// A text is an optional sign and then one or more number-unit pairs whose values add up. A bare
// zero needs no unit, a number may begin or end at its decimal point, and fraction digits below a
// nanosecond are dropped, not rounded. The escaped unit spellings give one microsecond, the same
// as us.
TEST(ParseDuration, ValidTexts) {
  struct Case {
    std::string in;
    int64_t want;
  };
  const Case cases[] = {
      {"0", 0},
      {"+0", 0},
      {"-0", 0},
      {"0s", 0},
      {"5s", 5 * kS},
      {"1h30m", 90 * kMin},
      {"1.5s", 1500 * kMs},
      {"-1.5h", -90 * kMin},
      {"+2m", 2 * kMin},
      {"300ms", 300 * kMs},
      {"1us", kUs},
      {"1\xc2\xb5s", kUs},
      {"1\xce\xbcs", kUs},
      {"7ns", 7},
      {".5s", 500 * kMs},
      {"1.s", kS},
      {"1h1m1s1ms1us1ns", kH + kMin + kS + kMs + kUs + 1},
      {"0.000000001s", 1},
      {"1.0000000001s", kS},  // below a nanosecond is dropped
      {"9223372036854775807ns", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808ns", std::numeric_limits<int64_t>::min()},
  };
  for (const auto& c : cases) {
    const auto r = wire::ParseDuration(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error()->Error();
    EXPECT_EQ(r->count(), c.want) << c.in;
  }
}

// No number at all is an invalid duration, and trailing digits without a unit are a missing unit.
// Any other unit text, running up to the next digit, is an unknown unit. A total past the int64
// range is invalid as well: 2562047h48m exceeds the maximum of 2562047h47m16.854775807s.
TEST(ParseDuration, Errors) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"x", R"(time: invalid duration "x")"},
      {"-", R"(time: invalid duration "-")"},
      {".s", R"(time: invalid duration ".s")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"1.5", R"(time: missing unit in duration "1.5")"},
      {"1h2", R"(time: missing unit in duration "1h2")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1hx", R"(time: unknown unit "hx" in duration "1hx")"},
      {"1 s", R"(time: unknown unit " s" in duration "1 s")"},
      {"1\xc2\xb5", R"(time: unknown unit "\xc2\xb5" in duration "1\xc2\xb5")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"2562047h48m", R"(time: invalid duration "2562047h48m")"},
  };
  for (const auto& c : cases) {
    const auto r = wire::ParseDuration(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error()->Error(), c.want) << c.in;
  }
}

// Whatever FormatDuration writes must parse back to the exact count, so no form may lose a digit,
// down to the trailing nanosecond of 25 * kH + 1.
TEST(Duration, RoundTrip) {
  for (int64_t ns : {int64_t{1}, int64_t{1500}, 3 * kMs + 7, 61 * kS, 25 * kH + 1, -7 * kMin,
                     std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()}) {
    const auto text = wire::FormatDuration(nanoseconds(ns));
    const auto back = wire::ParseDuration(text);
    ASSERT_TRUE(back.ok()) << text;
    EXPECT_EQ(back->count(), ns) << text;
  }
}

}  // namespace
