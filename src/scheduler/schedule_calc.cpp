// The schedule arithmetic: next start, next stop and the day of the week, in the process's local
// time zone (TZ, read through localtime_r).
//
// Instants are worked on as 128-bit nanosecond counts since the epoch, so that no start time,
// offset or duration a schedule can hold overflows on the way; only the result must fit a
// TimePoint (about the years 1678 to 2262), else the schedule is refused as one whose start time
// cannot be converted.
//
// Local wall-clock times are turned into instants by ResolveLocal: a wall-clock time that exists
// twice (the hour repeated when the clocks go back) is the first of the two instants; one that
// does not exist (the hour skipped when the clocks go forward) is read with the offset in force
// before the change, so 02:30 on a day that jumps from 02:00 to 03:00 becomes 03:30.
#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "scheduler/scheduler.h"

namespace scheduler {
namespace {

using Wide = __int128;

constexpr int64_t kNsPerSec = 1'000'000'000;
constexpr int64_t kSecsPerDay = 86'400;
constexpr Wide kNsPerDay = Wide{kSecsPerDay} * kNsPerSec;

constexpr std::string_view kOnceDateMsg =
    "Error occurred converting schedule start date for once schedule";
constexpr std::string_view kDailyTimeMsg =
    "Error occurred converting schedule start time for daily schedule";
constexpr std::string_view kWeeklyDateMsg =
    "Error occurred converting schedule start date for weekly schedule";
constexpr std::string_view kWeeklyTimeMsg =
    "Error occurred converting schedule start time for weekly schedule";
constexpr std::string_view kMonthlyDateMsg =
    "Error occurred converting schedule start date for Monthly schedule";
constexpr std::string_view kMonthlyOffsetMsg =
    "Error occurred converting schedule start date for monthly schedule";
constexpr std::string_view kMonthlyTimeMsg =
    "Error occurred converting schedule start time for monthly schedule";
constexpr std::string_view kStopMsg = "Error occurred converting stop run time for schedule";

apperr::Error Invalid(std::string_view msg, apperr::Error cause = nullptr) {
  return apperr::New(apperr::ErrInvalidSchedule, std::string(msg), std::move(cause));
}

// The cause attached when a computed time lies outside what a TimePoint holds.
apperr::Error OutOfRange() { return apperr::Plain("schedule time out of range"); }

// `s` in double quotes, with quotes, backslashes and control bytes escaped.
std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (b < 0x20 || b == 0x7f) {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xf];
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

// A decimal integer of 64 bits: an optional sign, then one or more digits, nothing else (no
// blanks, no base prefix). The errors are the service's integer conversion texts.
apperr::Result<int64_t> Atoi(std::string_view s) {
  auto fail = [&](std::string_view why) {
    return apperr::Plain("strconv.Atoi: parsing " + Quote(s) + ": " + std::string(why));
  };
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return fail("invalid syntax");
  const uint64_t limit =
      negative ? uint64_t{1} << 63 : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("invalid syntax");
    auto d = static_cast<uint64_t>(c - '0');
    if (n > (limit - d) / 10) return fail("value out of range");
    n = n * 10 + d;
  }
  if (negative) return static_cast<int64_t>(0 - n);  // wraps to the negative value, 2^63 included
  return static_cast<int64_t>(n);
}

Wide ToNs(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::optional<TimePoint> FromNs(Wide ns) {
  if (ns < std::numeric_limits<int64_t>::min() || ns > std::numeric_limits<int64_t>::max()) {
    return std::nullopt;
  }
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(
      std::chrono::nanoseconds(static_cast<int64_t>(ns))));
}

// Whole seconds (rounded down) and the nanoseconds past them.
struct Split {
  int64_t secs;
  int64_t sub;
};

Split SplitNs(int64_t ns) {
  int64_t secs = ns / kNsPerSec;
  int64_t sub = ns % kNsPerSec;
  if (sub < 0) {
    secs -= 1;
    sub += kNsPerSec;
  }
  return {secs, sub};
}

std::tm LocalTm(int64_t secs) {
  std::tm tm{};
  auto t = static_cast<std::time_t>(secs);
  localtime_r(&t, &tm);
  return tm;
}

// The local zone's offset from UTC in seconds at the instant `secs`.
int64_t OffsetAt(int64_t secs) { return LocalTm(secs).tm_gmtoff; }

// The instant (seconds) of the local wall-clock time `wall` (fields may be out of their ranges
// and are normalised as calendar arithmetic does); see the file comment for the hours a change
// of offset skips or repeats.
int64_t ResolveLocal(std::tm wall) {
  wall.tm_isdst = 0;
  const int64_t local = timegm(&wall);  // the wall-clock fields as if they were UTC
  const int64_t before = OffsetAt(local - kSecsPerDay);
  const int64_t after = OffsetAt(local + kSecsPerDay);
  const int64_t early = local - before;
  const int64_t late = local - after;
  const bool early_ok = early + OffsetAt(early) == local;
  const bool late_ok = late + OffsetAt(late) == local;
  if (early_ok && late_ok) return std::min(early, late);
  if (late_ok) return late;
  return early;  // exists with the earlier offset, or is skipped: read with the earlier offset
}

// `t` moved by `days` and `months` on the local calendar, keeping its wall-clock time.
std::optional<Wide> CalendarStep(Wide t, int days, int months) {
  std::optional<TimePoint> tp = FromNs(t);
  if (!tp) return std::nullopt;
  Split s = SplitNs(static_cast<int64_t>(ToNs(*tp)));
  std::tm tm = LocalTm(s.secs);
  tm.tm_mday += days;
  tm.tm_mon += months;
  return Wide{ResolveLocal(tm)} * kNsPerSec + s.sub;
}

// Now's hour, minute, second and sub-second part in the local zone, as nanoseconds.
Wide ClockOf(const Split& now, const std::tm& local) {
  const int64_t secs = int64_t{local.tm_hour} * 3600 + int64_t{local.tm_min} * 60 + local.tm_sec;
  return Wide{secs} * kNsPerSec + now.sub;
}

// The result of the daily, weekly and monthly rules: `t`, or `t` stepped on the calendar when
// now lies after it.
apperr::Result<TimePoint> AheadOf(Wide t, Wide now, int days, int months,
                                  std::string_view time_msg) {
  if (now > t) {
    std::optional<Wide> stepped = CalendarStep(t, days, months);
    if (!stepped) return Invalid(time_msg, OutOfRange());
    t = *stepped;
  }
  std::optional<TimePoint> out = FromNs(t);
  if (!out) return Invalid(time_msg, OutOfRange());
  return *out;
}

// "YYYY-Mon-DD": four-digit year, English month abbreviation in any letter case, two-digit day
// that exists in that month. The day count since the epoch.
std::optional<int64_t> ParseOnceDate(std::string_view s) {
  static constexpr std::array<std::string_view, 12> kMonths = {
      "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
  if (s.size() != 11 || s[4] != '-' || s[8] != '-') return std::nullopt;
  auto digits = [&](size_t from, size_t count) -> std::optional<int> {
    int v = 0;
    for (size_t i = from; i < from + count; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  std::optional<int> year = digits(0, 4);
  std::optional<int> day = digits(9, 2);
  if (!year || !day) return std::nullopt;
  std::string mon;
  for (size_t i = 5; i < 8; ++i) {
    mon += static_cast<char>(std::tolower(static_cast<unsigned char>(s[i])));
  }
  auto it = std::find(kMonths.begin(), kMonths.end(), mon);
  if (it == kMonths.end()) return std::nullopt;
  const auto month = static_cast<unsigned>(it - kMonths.begin() + 1);
  std::chrono::year_month_day ymd{std::chrono::year{*year}, std::chrono::month{month},
                                  std::chrono::day{static_cast<unsigned>(*day)}};
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days(ymd).time_since_epoch().count();
}

apperr::Result<TimePoint> NextOnce(bool afterStart, const ScheduleT& schedule, TimePoint now) {
  if (afterStart) return kUnsetTime;
  std::optional<int64_t> days = ParseOnceDate(schedule.StartDate);
  apperr::Result<int64_t> secs = Atoi(schedule.StartTime);
  if (!days || !secs.ok()) return Invalid(kOnceDateMsg, secs.error());
  const Wide now_ns = ToNs(now);
  const int64_t offset_now = OffsetAt(SplitNs(static_cast<int64_t>(now_ns)).secs);
  // Midnight UTC plus the start time, its fields read in a zone with today's local offset.
  const Wide t = (Wide{*days} * kSecsPerDay + *secs - offset_now) * kNsPerSec;
  if (!(t > now_ns)) return kUnsetTime;
  std::optional<TimePoint> out = FromNs(t);
  if (!out) return Invalid(kOnceDateMsg, OutOfRange());
  return *out;
}

apperr::Result<TimePoint> NextDaily(const ScheduleT& schedule, TimePoint now) {
  apperr::Result<int64_t> secs = Atoi(schedule.StartTime);
  if (!secs.ok()) return Invalid(kDailyTimeMsg, secs.error());
  const Wide now_ns = ToNs(now);
  const Split n = SplitNs(static_cast<int64_t>(now_ns));
  const std::tm local = LocalTm(n.secs);
  const Wide t = now_ns - ClockOf(n, local) + Wide{*secs} * kNsPerSec;
  return AheadOf(t, now_ns, 1, 0, kDailyTimeMsg);
}

// Weekly and monthly: day `n` counted from the first day of the current week or month.
apperr::Result<TimePoint> NextByDayOffset(const ScheduleT& schedule, TimePoint now, bool weekly) {
  const std::string_view date_msg = weekly ? kWeeklyDateMsg : kMonthlyDateMsg;
  const std::string_view offset_msg = weekly ? kWeeklyDateMsg : kMonthlyOffsetMsg;
  const std::string_view time_msg = weekly ? kWeeklyTimeMsg : kMonthlyTimeMsg;
  apperr::Result<int64_t> n = Atoi(schedule.StartDate);
  if (!n.ok()) return Invalid(date_msg, n.error());
  if (*n <= 0) {
    return Invalid(std::string(offset_msg) + ", Invalid start-date offset(" + std::to_string(*n) +
                   ")");
  }
  apperr::Result<int64_t> secs = Atoi(schedule.StartTime);
  if (!secs.ok()) return Invalid(time_msg, secs.error());
  const Wide now_ns = ToNs(now);
  const Split split = SplitNs(static_cast<int64_t>(now_ns));
  const std::tm local = LocalTm(split.secs);
  const int first = weekly ? local.tm_wday + 1 : local.tm_mday;  // day number of now, from 1
  const Wide t = now_ns - ClockOf(split, local) - Wide{first - 1} * kNsPerDay +
                 Wide{*n - 1} * kNsPerDay + Wide{*secs} * kNsPerSec;
  return AheadOf(t, now_ns, weekly ? 7 : 0, weekly ? 0 : 1, time_msg);
}

}  // namespace

TimePoint SystemNow() { return std::chrono::system_clock::now(); }

apperr::Result<TimePoint> CalcNextTriggerTimeForSchedule(bool afterStart, const ScheduleT& schedule,
                                                         TimePoint now) {
  const std::string& type = schedule.Type;
  if (type == model::kScheduleOnce) return NextOnce(afterStart, schedule, now);
  if (type == model::kScheduleDaily) return NextDaily(schedule, now);
  if (type == model::kScheduleWeekly) return NextByDayOffset(schedule, now, true);
  if (type == model::kScheduleMonthly) return NextByDayOffset(schedule, now, false);
  return kUnsetTime;  // "none", empty or unknown: no schedule
}

apperr::Result<TimePoint> CalcNextStopRunTimeForSchedule(TimePoint nextTrigger,
                                                         const std::string& duration) {
  if (duration.empty()) return kUnsetTime;
  apperr::Result<int64_t> minutes = Atoi(duration);
  if (!minutes.ok()) return Invalid(kStopMsg, minutes.error());
  if (nextTrigger == kUnsetTime) return kUnsetTime;
  std::optional<TimePoint> out = FromNs(ToNs(nextTrigger) + Wide{*minutes} * 60 * kNsPerSec);
  if (!out) return Invalid(kStopMsg, OutOfRange());
  return *out;
}

int GetWeekdayFromTime(TimePoint t) {
  return LocalTm(SplitNs(static_cast<int64_t>(ToNs(t))).secs).tm_wday + 1;
}

}  // namespace scheduler
