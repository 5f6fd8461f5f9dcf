// The schedule arithmetic in UTC and in New York (EST -05:00, EDT -04:00; in 2024 the clocks go
// forward on 10 March at 02:00 and back on 3 November at 02:00). Times in the tables carry their
// offset, so every expected value is one exact instant.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "qeltest/errors.h"
#include "scheduler/scheduler.h"

namespace {

using scheduler::kUnsetTime;
using scheduler::ScheduleT;
using scheduler::TimePoint;

// A zone database name handed to TZ; resolving it relies on the system time-zone data.
constexpr const char* kNewYork = "America/New_York";
constexpr const char* kUtc = "UTC";

// Runs the process in the zone `tz` for the lifetime of the object.
class Zone {
 public:
  // Keeps any previous TZ so the destructor can restore it. tzset makes the C library reread TZ,
  // so local-time conversions in this process use the new zone at once.
  explicit Zone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  // Puts the old value back, or removes TZ when there was none, then calls tzset again so later
  // cases start from the process's own zone.
  ~Zone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  // Copying is disabled because each copy would restore TZ when destroyed.
  Zone(const Zone&) = delete;
  Zone& operator=(const Zone&) = delete;

 private:
  // Empty when TZ was unset, which differs from TZ set to an empty string.
  std::optional<std::string> old_;
};

// "2024-03-10T01:30:00[.frac](Z|+hh:mm|-hh:mm)" as an instant; "unset" is kUnsetTime.
TimePoint At(const std::string& s) {
  // Lets tables write "unset" for "no trigger" and still use the same helper.
  if (s == "unset") return kUnsetTime;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0, used = 0;
  // %n stores how many characters the six fields used, so the fraction and offset can be parsed
  // separately. %n is not counted in sscanf's return value, hence the comparison with 6.
  if (std::sscanf(s.c_str(), "%d-%d-%dT%d:%d:%d%n", &y, &mo, &d, &h, &mi, &sec, &used) != 6) {
    ADD_FAILURE() << "bad time in test: " << s;
    // After recording the failure, returns the default instant so the row fails instead of
    // crashing.
    return {};
  }
  std::string rest = s.substr(static_cast<size_t>(used));
  std::chrono::nanoseconds frac{0};
  // Each digit after the dot is weighted by a scale that starts at 100000000 ns and drops tenfold
  // per digit. ".75" gives 7 × 100000000 + 5 × 10000000 = 750000000 ns, and ".000000001" gives 1
  // ns.
  if (!rest.empty() && rest[0] == '.') {
    size_t n = 1;
    long long scale = 100'000'000;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') {
      frac += std::chrono::nanoseconds((rest[n] - '0') * scale);
      scale /= 10;
      ++n;
    }
    rest = rest.substr(n);
  }
  int offset = 0;
  // Apart from "Z", the rest must be exactly six characters: a sign, then hh:mm.
  if (rest != "Z") {
    int oh = 0, om = 0;
    if (rest.size() != 6 || std::sscanf(rest.c_str() + 1, "%d:%d", &oh, &om) != 2) {
      ADD_FAILURE() << "bad offset in test: " << s;
      return {};
    }
    // A sign other than '-' counts as plus. For "-05:00" the offset is -18000 s.
    offset = (rest[0] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
  }
  const auto day = std::chrono::sys_days{std::chrono::year{y} / mo / d};
  // Subtracting the offset turns the local reading into UTC: 02:30 at -05:00 gives seconds +
  // 18000, that is 07:30 UTC. sys_days already counts UTC days, so TZ plays no part.
  return TimePoint(day) + std::chrono::hours(h) + std::chrono::minutes(mi) +
         std::chrono::seconds(sec - offset) + frac;
}

// An instant in UTC with nanoseconds, for failure messages.
std::string Show(TimePoint t) {
  if (t == kUnsetTime) return "unset";
  // Flooring to days rounds toward minus infinity, so an instant before the epoch still splits
  // into a day and a non-negative time of day.
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day ymd{day};
  // hh_mm_ss splits the remainder into hours, minutes, seconds and nanosecond subseconds for the
  // %09lld field.
  const std::chrono::hh_mm_ss<std::chrono::nanoseconds> clock{t - day};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02lld:%02lld:%02lld.%09lldZ",
                static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()), static_cast<long long>(clock.hours().count()),
                static_cast<long long>(clock.minutes().count()),
                static_cast<long long>(clock.seconds().count()),
                static_cast<long long>(clock.subseconds().count()));
  return buf;
}

// Brace-initialises ScheduleT from type, start date, start time and duration, in that order. Most
// rows leave the duration empty.
ScheduleT Sched(const char* type, const char* date, const char* time, const char* duration = "") {
  return ScheduleT{type, date, time, duration};
}

struct NextCase {
  const char* zone;
  const char* what;
  ScheduleT schedule;
  // The first argument to CalcNextTriggerTimeForSchedule. In these rows it changes only once
  // schedules, which then give unset.
  bool afterStart;
  const char* now;
  const char* want;
};

// Each row fixes a zone, a schedule, afterStart, now and the expected next trigger. When the
// expectation equals now, a schedule due at this exact instant still counts as upcoming for daily,
// weekly and monthly, while a once schedule at its instant gives unset, and so does any once
// schedule after a start, even with a date that would not parse.
TEST(CalcNextTriggerTimeForSchedule, Table) {
  // The daily rows describe this rule. Drop now's sub-second part, subtract its local clock time
  // to reach local midnight, and add the start time as elapsed seconds. If that instant is already
  // past, step one calendar day in local time. Example: now 02:30 with start 7200 gives midnight +
  // 2 h = 02:00, which has passed, so the result is 02:00 the next day. A start of -3600 gives
  // 23:00 the previous evening, which has passed, so the result is 23:00 today. Elapsed seconds
  // and calendar steps can disagree by an hour across clock changes.
  const std::vector<NextCase> cases = {
      // No schedule.
      {kUtc, "none", Sched("none", "", "7200"), false, "2024-01-15T01:30:00Z", "unset"},
      {kUtc, "empty type", Sched("", "x", "x"), false, "2024-01-15T01:30:00Z", "unset"},
      {kUtc, "unknown type", Sched("Daily", "", "7200"), false, "2024-01-15T01:30:00Z", "unset"},

      // Daily at 02:00: before, at the exact instant, after.
      {kUtc, "daily before", Sched("daily", "", "7200"), false, "2024-01-15T01:30:00Z",
       "2024-01-15T02:00:00Z"},
      {kUtc, "daily at the instant", Sched("daily", "", "7200"), false, "2024-01-15T02:00:00Z",
       "2024-01-15T02:00:00Z"},
      {kUtc, "daily after", Sched("daily", "", "7200"), false, "2024-01-15T02:30:00Z",
       "2024-01-16T02:00:00Z"},
      {kUtc, "daily one nanosecond after", Sched("daily", "", "7200"), false,
       "2024-01-15T02:00:00.000000001Z", "2024-01-16T02:00:00Z"},
      {kUtc, "daily: now's sub-second part is dropped", Sched("daily", "", "7200"), false,
       "2024-01-15T01:30:00.75Z", "2024-01-15T02:00:00Z"},
      {kUtc, "daily signed start time", Sched("daily", "", "+3600"), false, "2024-01-15T00:30:00Z",
       "2024-01-15T01:00:00Z"},
      {kUtc, "daily negative start time: yesterday 23:00, then a day on",
       Sched("daily", "", "-3600"), false, "2024-01-15T00:30:00Z", "2024-01-15T23:00:00Z"},
      {kUtc, "daily start time beyond a day", Sched("daily", "", "90000"), false,
       "2024-01-15T00:30:00Z", "2024-01-16T01:00:00Z"},
      {kNewYork, "daily before", Sched("daily", "", "7200"), false, "2024-01-15T01:30:00-05:00",
       "2024-01-15T02:00:00-05:00"},
      {kNewYork, "daily at the instant", Sched("daily", "", "7200"), false,
       "2024-01-15T02:00:00-05:00", "2024-01-15T02:00:00-05:00"},
      {kNewYork, "daily after", Sched("daily", "", "7200"), false, "2024-01-15T02:30:00-05:00",
       "2024-01-16T02:00:00-05:00"},
      {kNewYork, "daily in summer", Sched("daily", "", "7200"), false, "2024-07-01T10:00:00-04:00",
       "2024-07-02T02:00:00-04:00"},

      // Daily on the spring-forward day: 7200 s after midnight is 03:00 EDT.
      {kNewYork, "spring forward, before the change", Sched("daily", "", "7200"), false,
       "2024-03-10T01:30:00-05:00", "2024-03-10T03:00:00-04:00"},
      // At 03:30 EDT, now minus its clock is 23:00 EST the day before; 7200 s on is 01:00 EST,
      // passed, and a calendar day later is 01:00 EDT on the 11th.
      {kNewYork, "spring forward, after the change", Sched("daily", "", "7200"), false,
       "2024-03-10T03:30:00-04:00", "2024-03-11T01:00:00-04:00"},
      // The calendar step lands on 02:00 of the 10th, which does not exist: read as EST.
      {kNewYork, "calendar step onto the skipped hour", Sched("daily", "", "7200"), false,
       "2024-03-09T02:30:00-05:00", "2024-03-10T03:00:00-04:00"},
      {kNewYork, "calendar step the day after the change", Sched("daily", "", "7200"), false,
       "2024-03-11T12:00:00-04:00", "2024-03-12T02:00:00-04:00"},

      // Daily on the fall-back day (01:00 to 02:00 happens twice).
      // At the second 01:30 (EST), now minus its clock is 01:00 EDT; 7200 s on is 02:00 EST.
      {kNewYork, "fall back, in the repeated hour", Sched("daily", "", "7200"), false,
       "2024-11-03T01:30:00-05:00", "2024-11-03T02:00:00-05:00"},
      {kNewYork, "fall back, after the change", Sched("daily", "", "3600"), false,
       "2024-11-03T03:00:00-05:00", "2024-11-04T01:00:00-05:00"},
      // The calendar step lands on 01:30 of the 3rd, which exists twice: the first one (EDT).
      {kNewYork, "calendar step onto the repeated hour", Sched("daily", "", "5400"), false,
       "2024-11-02T02:00:00-04:00", "2024-11-03T01:30:00-04:00"},
      {kNewYork, "calendar step over fall back keeps 02:00", Sched("daily", "", "7200"), false,
       "2024-11-02T12:00:00-04:00", "2024-11-03T02:00:00-05:00"},

      // Weekly: Monday ("2") at 00:00.
      {kUtc, "weekly from a Wednesday", Sched("weekly", "2", "0"), false, "2024-01-17T12:00:00Z",
       "2024-01-22T00:00:00Z"},
      {kUtc, "weekly on Monday 00:00:00", Sched("weekly", "2", "0"), false, "2024-01-15T00:00:00Z",
       "2024-01-15T00:00:00Z"},
      {kUtc, "weekly later on Monday", Sched("weekly", "2", "0"), false, "2024-01-15T00:00:01Z",
       "2024-01-22T00:00:00Z"},
      {kUtc, "weekly on Sunday before Monday", Sched("weekly", "2", "0"), false,
       "2024-01-14T23:59:59Z", "2024-01-15T00:00:00Z"},
      {kUtc, "weekly day 8 is the next Sunday", Sched("weekly", "8", "3600"), false,
       "2024-01-17T12:00:00Z", "2024-01-21T01:00:00Z"},
      {kUtc, "weekly Saturday 23:00", Sched("weekly", "7", "82800"), false, "2024-01-20T22:00:00Z",
       "2024-01-20T23:00:00Z"},
      {kNewYork, "weekly from a Wednesday", Sched("weekly", "2", "0"), false,
       "2024-01-17T12:00:00-05:00", "2024-01-22T00:00:00-05:00"},
      // 00:00 Monday in New York is already Monday 05:00 in UTC: the weekday is the local one.
      {kNewYork, "weekly on Monday 00:00:00", Sched("weekly", "2", "0"), false,
       "2024-01-15T00:00:00-05:00", "2024-01-15T00:00:00-05:00"},
      {kNewYork, "weekly: calendar week step over spring forward", Sched("weekly", "2", "0"), false,
       "2024-03-09T12:00:00-05:00", "2024-03-11T00:00:00-04:00"},
      // Wednesday after the change: Sunday 00:00 is reached by 24-hour spans (23:00 EST on
      // Saturday), so Sunday "7200" is 01:00 EST, passed, and a week on is 01:00 EDT.
      {kNewYork, "weekly: day spans back over spring forward", Sched("weekly", "1", "7200"), false,
       "2024-03-13T12:00:00-04:00", "2024-03-17T01:00:00-04:00"},
      {kNewYork, "weekly: calendar week step over fall back", Sched("weekly", "7", "36000"), false,
       "2024-11-02T12:00:00-04:00", "2024-11-09T10:00:00-05:00"},

      // Monthly.
      {kUtc, "monthly 31 from 15 April is 1 May", Sched("monthly", "31", "0"), false,
       "2024-04-15T12:00:00Z", "2024-05-01T00:00:00Z"},
      {kUtc, "monthly 31 in May", Sched("monthly", "31", "0"), false, "2024-05-15T12:00:00Z",
       "2024-05-31T00:00:00Z"},
      {kUtc, "monthly at the instant", Sched("monthly", "15", "43200"), false,
       "2024-05-15T12:00:00Z", "2024-05-15T12:00:00Z"},
      {kUtc, "monthly passed: a calendar month on", Sched("monthly", "15", "43200"), false,
       "2024-05-15T12:00:01Z", "2024-06-15T12:00:00Z"},
      {kUtc, "monthly step from the 31st normalises", Sched("monthly", "31", "0"), false,
       "2024-01-31T12:00:00Z", "2024-03-02T00:00:00Z"},
      {kUtc, "monthly step over the year end", Sched("monthly", "1", "0"), false,
       "2024-12-15T00:00:00Z", "2025-01-01T00:00:00Z"},
      {kNewYork, "monthly 31 from 15 April is 1 May", Sched("monthly", "31", "0"), false,
       "2024-04-15T12:00:00-04:00", "2024-05-01T00:00:00-04:00"},
      {kNewYork, "monthly: calendar month step over spring forward", Sched("monthly", "1", "3600"),
       false, "2024-03-05T12:00:00-05:00", "2024-04-01T01:00:00-04:00"},
      {kNewYork, "monthly: calendar month step into summer", Sched("monthly", "10", "7200"), false,
       "2024-02-15T12:00:00-05:00", "2024-03-10T03:00:00-04:00"},
      // The 5th reached by 24-hour spans from 20 March (EDT) back to 29 Feb 23:00 EST: 00:00 EST
      // on the 5th, passed, and a calendar month on keeps 00:00.
      {kNewYork, "monthly: day spans back over spring forward", Sched("monthly", "5", "3600"),
       false, "2024-03-20T12:00:00-04:00", "2024-04-05T00:00:00-04:00"},
      {kNewYork, "monthly: calendar month step over fall back", Sched("monthly", "1", "3600"),
       false, "2024-10-15T12:00:00-04:00", "2024-11-01T01:00:00-04:00"},
      // From 15 November (EST) 14 spans of 24 hours back reach 1 November 01:00 EDT, so
      // "3600" is 02:00 EDT, passed, and a calendar month on keeps 02:00.
      {kNewYork, "monthly: day spans back over fall back", Sched("monthly", "1", "3600"), false,
       "2024-11-15T12:00:00-05:00", "2024-12-01T02:00:00-05:00"},

      // Once: midnight UTC of the date plus the start time, read with the local offset of now.
      {kUtc, "once ahead", Sched("once", "2024-Mar-05", "3600"), false, "2024-03-01T00:00:00Z",
       "2024-03-05T01:00:00Z"},
      {kUtc, "once at the instant", Sched("once", "2024-Mar-05", "3600"), false,
       "2024-03-05T01:00:00Z", "unset"},
      {kUtc, "once passed", Sched("once", "2024-Mar-05", "3600"), false, "2024-03-05T01:00:01Z",
       "unset"},
      {kUtc, "once after a start", Sched("once", "2024-Mar-05", "3600"), true,
       "2024-03-01T00:00:00Z", "unset"},
      {kUtc, "once after a start, bad date", Sched("once", "2024-03-05", "x"), true,
       "2024-03-01T00:00:00Z", "unset"},
      {kUtc, "once month in any case", Sched("once", "2024-mAR-05", "0"), false,
       "2024-03-01T00:00:00Z", "2024-03-05T00:00:00Z"},
      {kUtc, "once on 29 February", Sched("once", "2028-Feb-29", "0"), false,
       "2024-03-01T00:00:00Z", "2028-02-29T00:00:00Z"},
      {kUtc, "once start time past the day", Sched("once", "2024-Dec-31", "86400"), false,
       "2024-03-01T00:00:00Z", "2025-01-01T00:00:00Z"},
      {kNewYork, "once ahead in winter", Sched("once", "2024-Mar-05", "3600"), false,
       "2024-03-01T00:00:00-05:00", "2024-03-05T01:00:00-05:00"},
      // The offset is the one in force now, not the one of the date.
      {kNewYork, "once ahead, now in summer", Sched("once", "2024-Mar-05", "3600"), false,
       "2023-07-01T00:00:00-04:00", "2024-03-05T01:00:00-04:00"},
      {kNewYork, "once passed", Sched("once", "2024-Mar-05", "3600"), false,
       "2024-03-05T01:00:00-05:00", "unset"},
      {kNewYork, "once after a start", Sched("once", "2024-Mar-05", "3600"), true,
       "2024-03-01T00:00:00-05:00", "unset"},
  };
  // Weekly rows count days 1 (Sunday) to 7 (Saturday) from the local Sunday midnight, reached by
  // whole 24-hour spans back, and step a calendar week when passed; day 8 lands on the next
  // Sunday. Monthly rows count the day from the first of the month the same way, so day 31 in a
  // 30-day month falls on the 1st of the next month. A passed monthly time steps one calendar
  // month, and the 31st plus a month overflows into March.
  for (const NextCase& c : cases) {
    // Builds a new Zone per row and destroys it at the end of the iteration, so rows from both
    // zones can be mixed freely.
    Zone zone(c.zone);
    SCOPED_TRACE(std::string(c.zone) + ": " + c.what);
    apperr::Result<TimePoint> got =
        scheduler::CalcNextTriggerTimeForSchedule(c.afterStart, c.schedule, At(c.now));
    // ASSERT ends the whole test on the first row that errs, since no row here expects an error.
    ASSERT_TRUE(got.ok()) << apperr::Text(got.error());
    // Both sides are exact instants, so a gap of one nanosecond fails. Show prints both in UTC
    // with nanoseconds to make such gaps visible.
    EXPECT_EQ(*got, At(c.want)) << "got " << Show(*got) << ", want " << Show(At(c.want));
  }
}

struct ErrCase {
  ScheduleT schedule;
  const char* message;
  // The text of the one wrapped error; message is the full top-level message.
  const char* cause;  // "" for none
};

// A once date must have a four-digit year, a three-letter month and a two-digit day, name a real
// calendar date, and carry nothing extra. A start time must be a plain signed decimal integer; one
// that parses but overflows the time range gets its own cause. Weekly and monthly day numbers
// below 1 are refused with the number in the message and no cause. That check comes before the
// start time is read, as the monthly "-31" row with start "x" shows.
TEST(CalcNextTriggerTimeForSchedule, RefusesWhatDoesNotParse) {
  constexpr const char* kOnce = "Error occurred converting schedule start date for once schedule";
  constexpr const char* kDaily = "Error occurred converting schedule start time for daily schedule";
  constexpr const char* kWeeklyDate =
      "Error occurred converting schedule start date for weekly schedule";
  constexpr const char* kWeeklyTime =
      "Error occurred converting schedule start time for weekly schedule";
  constexpr const char* kMonthlyTime =
      "Error occurred converting schedule start time for monthly schedule";
  const std::vector<ErrCase> cases = {
      {Sched("once", "2024-03-05", "3600"), kOnce, ""},
      {Sched("once", "24-Mar-05", "3600"), kOnce, ""},
      {Sched("once", "2024-Mar-5", "3600"), kOnce, ""},
      {Sched("once", "2024-March-05", "3600"), kOnce, ""},
      {Sched("once", "2024-Mar-05 ", "3600"), kOnce, ""},
      {Sched("once", "2024-Feb-30", "3600"), kOnce, ""},
      {Sched("once", "2023-Feb-29", "3600"), kOnce, ""},
      {Sched("once", "2024-Mar-00", "3600"), kOnce, ""},
      {Sched("once", "", "3600"), kOnce, ""},
      {Sched("once", "2024-Mar-05", "1h"), kOnce, "strconv.Atoi: parsing \"1h\": invalid syntax"},
      {Sched("once", "2024-03-05", ""), kOnce, "strconv.Atoi: parsing \"\": invalid syntax"},
      {Sched("daily", "", ""), kDaily, "strconv.Atoi: parsing \"\": invalid syntax"},
      {Sched("daily", "", " 7200"), kDaily, "strconv.Atoi: parsing \" 7200\": invalid syntax"},
      {Sched("daily", "", "7200\n"), kDaily, "strconv.Atoi: parsing \"7200\\n\": invalid syntax"},
      {Sched("daily", "", "0x10"), kDaily, "strconv.Atoi: parsing \"0x10\": invalid syntax"},
      {Sched("daily", "", "1.5"), kDaily, "strconv.Atoi: parsing \"1.5\": invalid syntax"},
      {Sched("daily", "", "-"), kDaily, "strconv.Atoi: parsing \"-\": invalid syntax"},
      {Sched("daily", "", "+-1"), kDaily, "strconv.Atoi: parsing \"+-1\": invalid syntax"},
      {Sched("daily", "", "9223372036854775808"), kDaily,
       "strconv.Atoi: parsing \"9223372036854775808\": value out of range"},
      {Sched("daily", "", "-9223372036854775809"), kDaily,
       "strconv.Atoi: parsing \"-9223372036854775809\": value out of range"},
      // Parses, but lands far outside the years a time can hold.
      {Sched("daily", "", "9223372036854775807"), kDaily, "schedule time out of range"},
      {Sched("daily", "", "-9223372036854775808"), kDaily, "schedule time out of range"},
      {Sched("weekly", "Mon", "0"), kWeeklyDate, "strconv.Atoi: parsing \"Mon\": invalid syntax"},
      {Sched("weekly", "0", "0"),
       "Error occurred converting schedule start date for weekly schedule, Invalid start-date "
       "offset(0)",
       ""},
      {Sched("weekly", "-1", "0"),
       "Error occurred converting schedule start date for weekly schedule, Invalid start-date "
       "offset(-1)",
       ""},
      {Sched("weekly", "2", "x"), kWeeklyTime, "strconv.Atoi: parsing \"x\": invalid syntax"},
      {Sched("weekly", "9223372036854775807", "0"), kWeeklyTime, "schedule time out of range"},
      {Sched("monthly", "", "0"),
       "Error occurred converting schedule start date for Monthly schedule",
       "strconv.Atoi: parsing \"\": invalid syntax"},
      {Sched("monthly", "0", "0"),
       "Error occurred converting schedule start date for monthly schedule, Invalid start-date "
       "offset(0)",
       ""},
      {Sched("monthly", "-31", "x"),
       "Error occurred converting schedule start date for monthly schedule, Invalid start-date "
       "offset(-31)",
       ""},
      {Sched("monthly", "1", "x"), kMonthlyTime, "strconv.Atoi: parsing \"x\": invalid syntax"},
  };
  // A single zone and a single now serve every row.
  Zone zone(kNewYork);
  for (const ErrCase& c : cases) {
    SCOPED_TRACE(c.schedule.Type + " date=\"" + c.schedule.StartDate + "\" time=\"" +
                 c.schedule.StartTime + "\"");
    apperr::Result<TimePoint> got =
        scheduler::CalcNextTriggerTimeForSchedule(false, c.schedule, At("2024-04-15T12:00:00Z"));
    // On an unexpected success, the message shows the time that was computed.
    ASSERT_FALSE(got.ok()) << Show(*got);
    EXPECT_EQ(qeltest::CodeOf(got.error()), "ErrInvalidSchedule");
    EXPECT_EQ(qeltest::MessageOf(got.error()), c.message);
    apperr::Error cause = qeltest::CauseOf(got.error());
    // A null cause compares as empty text, which matches rows whose cause is "".
    EXPECT_EQ(cause ? apperr::Text(cause) : std::string(), c.cause);
  }
}

// The duration counts minutes: 90 after 01:00 gives 02:30, and the trigger's sub-second part
// carries through. An empty duration gives unset whatever the trigger, and an unset trigger with a
// valid duration also gives unset. A malformed or overflowing duration fails even when the trigger
// is unset.
TEST(CalcNextStopRunTimeForSchedule, Table) {
  struct Case {
    const char* nextTrigger;
    const char* duration;
    const char* want;  // "" when it fails
  };
  const std::vector<Case> cases = {
      {"2024-03-05T01:00:00Z", "", "unset"},
      {"2024-03-05T01:00:00Z", "90", "2024-03-05T02:30:00Z"},
      {"2024-03-05T01:00:00.5Z", "90", "2024-03-05T02:30:00.5Z"},
      {"2024-03-05T01:00:00Z", "0", "2024-03-05T01:00:00Z"},
      {"2024-03-05T01:00:00Z", "-30", "2024-03-05T00:30:00Z"},
      {"2024-03-05T01:00:00Z", "+1440", "2024-03-06T01:00:00Z"},
      {"unset", "90", "unset"},
      {"unset", "", "unset"},
      {"2024-03-05T01:00:00Z", "1h", ""},
      {"2024-03-05T01:00:00Z", " 90", ""},
      {"unset", "abc", ""},
      {"2024-03-05T01:00:00Z", "9223372036854775807", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.nextTrigger) + " + \"" + c.duration + "\"");
    apperr::Result<TimePoint> got =
        scheduler::CalcNextStopRunTimeForSchedule(At(c.nextTrigger), c.duration);
    // An empty want marks a row expected to fail; testing the first character is enough.
    if (*c.want == '\0') {
      ASSERT_FALSE(got.ok()) << Show(*got);
      EXPECT_EQ(qeltest::CodeOf(got.error()), "ErrInvalidSchedule");
      EXPECT_EQ(qeltest::MessageOf(got.error()),
                "Error occurred converting stop run time for schedule");
      continue;
    }
    ASSERT_TRUE(got.ok()) << apperr::Text(got.error());
    EXPECT_EQ(*got, At(c.want)) << "got " << Show(*got);
  }
}

// 1 is Sunday through 7 Saturday, taken from the local calendar date. 02:00 UTC on a Sunday is
// still Saturday evening in New York, so 7. Half a second before the epoch falls on the Wednesday
// before it, so the day must be floored toward minus infinity to give 4, not the epoch's Thursday.
TEST(GetWeekdayFromTime, CountsFromSundayInTheLocalZone) {
  struct Case {
    const char* zone;
    const char* t;
    int want;
  };
  const std::vector<Case> cases = {
      {kUtc, "2024-01-14T00:00:00Z", 1},          {kUtc, "2024-01-14T23:59:59.9Z", 1},
      {kUtc, "2024-01-15T00:00:00Z", 2},          {kUtc, "2024-01-20T12:00:00Z", 7},
      {kUtc, "2024-01-21T02:00:00Z", 1},          {kNewYork, "2024-01-21T02:00:00Z", 7},
      {kNewYork, "2024-01-20T23:59:59-05:00", 7}, {kNewYork, "2024-03-10T03:00:00-04:00", 1},
      {kUtc, "1969-12-31T23:59:59.5Z", 4},
  };
  for (const Case& c : cases) {
    // Each row sets its own zone, because the same instant gives a different weekday in UTC and in
    // New York.
    Zone zone(c.zone);
    EXPECT_EQ(scheduler::GetWeekdayFromTime(At(c.t)), c.want) << c.zone << " " << c.t;
  }
}

}  // namespace
