#include "wire/time_text.h"

#include <cstdint>
#include <optional>
#include <string_view>

#include "apperr/result.h"
#include "wire/format.h"
#include "wire/json.h"

namespace wire {
namespace {

constexpr std::string_view kRFC3339Layout = "2006-01-02T15:04:05Z07:00";

// The number the `n` decimal digits of `s` at `pos` spell; nullopt when one is not a digit or
// `s` ends before them.
std::optional<int> digitsAt(std::string_view s, size_t pos, size_t n) {
  if (pos > s.size() || n > s.size() - pos) return std::nullopt;
  int out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    out = out * 10 + (s[i] - '0');
  }
  return out;
}

// An RFC 3339 date-time: "YYYY-MM-DDTHH:MM:SS", an optional fraction of one or more digits
// (nanoseconds kept, further digits dropped), then "Z" or a "+hh:mm" / "-hh:mm" offset.
apperr::Result<std::chrono::system_clock::time_point> parseRFC3339(std::string_view s) {
  auto bad = [&] {
    return apperr::Plain(Sprintf("parsing time %q as %q: cannot parse", s, kRFC3339Layout));
  };
  using namespace std::chrono;
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') {
    return bad();
  }
  const std::optional<int> year_digits = digitsAt(s, 0, 4), month_digits = digitsAt(s, 5, 2),
                           day_digits = digitsAt(s, 8, 2), hour_digits = digitsAt(s, 11, 2),
                           minute_digits = digitsAt(s, 14, 2), second_digits = digitsAt(s, 17, 2);
  if (!year_digits || !month_digits || !day_digits || !hour_digits || !minute_digits ||
      !second_digits) {
    return bad();
  }
  const int y = *year_digits, mo = *month_digits, d = *day_digits, h = *hour_digits,
            mi = *minute_digits, sec = *second_digits;
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)},
                           day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return bad();
  std::string_view rest = s.substr(19);
  int64_t frac = 0;
  if (rest.size() >= 2 && rest[0] == '.' && rest[1] >= '0' && rest[1] <= '9') {
    size_t n = 1;
    int kept = 0;
    for (; n < rest.size() && rest[n] >= '0' && rest[n] <= '9'; ++n) {
      if (kept < 9) {
        frac = frac * 10 + (rest[n] - '0');
        ++kept;
      }
    }
    for (; kept < 9; ++kept) frac *= 10;
    rest = rest.substr(n);
  }
  seconds offset{0};
  if (rest != "Z") {
    if (rest.size() != 6 || (rest[0] != '+' && rest[0] != '-') || rest[3] != ':') return bad();
    const std::optional<int> oh = digitsAt(rest, 1, 2), om = digitsAt(rest, 4, 2);
    if (!oh || !om || *oh > 23 || *om > 59) return bad();
    offset = hours{*oh} + minutes{*om};
    if (rest[0] == '-') offset = -offset;
  }
  // Whole seconds first: every year of four digits fits them, while a time point (nanoseconds
  // in 64 bits) holds only about the years 1678 to 2262; a time beyond those is refused.
  const seconds whole =
      sys_days{ymd}.time_since_epoch() + hours{h} + minutes{mi} + seconds{sec} - offset;
  const __int128 ns = static_cast<__int128>(whole.count()) * 1'000'000'000 + frac;
  if (ns < system_clock::duration::min().count() || ns > system_clock::duration::max().count()) {
    return apperr::Plain(Sprintf("parsing time %q: out of range", s));
  }
  return std::chrono::system_clock::time_point{
      system_clock::duration{static_cast<system_clock::duration::rep>(ns)}};
}

}  // namespace

apperr::Error DecodeRFC3339(std::string_view json, std::chrono::system_clock::time_point& out) {
  if (json.empty() || json == "null") return nullptr;
  if (json.front() != '"') return apperr::Plain("Time.UnmarshalJSON: input is not a JSON string");
  std::string text;
  QEL_TRY(Unmarshal(json, text));
  QEL_TRY_ASSIGN(out, parseRFC3339(text));
  return nullptr;
}

namespace {

// `t` in UTC: the date, `sep`, the time with a fraction (without trailing zeros) when there is
// one, then `suffix`.
std::string formatUTC(std::chrono::system_clock::time_point t, char sep, std::string_view suffix) {
  using namespace std::chrono;
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{duration_cast<nanoseconds>(t - day)};
  std::string out = Sprintf("%04d-%02d-%02d%c%02d:%02d:%02d", static_cast<int>(ymd.year()),
                            static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                            sep, hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (const auto ns = hms.subseconds().count(); ns != 0) {
    std::string frac = Sprintf(".%09d", ns);
    frac.erase(frac.find_last_not_of('0') + 1);
    out += frac;
  }
  out += suffix;
  return out;
}

}  // namespace

void EncodeRFC3339(std::string& out, const std::chrono::system_clock::time_point& t) {
  MarshalTo(out, formatUTC(t, 'T', "Z"));
}

std::string TimeText(std::chrono::system_clock::time_point t) {
  return formatUTC(t, ' ', " +0000 UTC");
}

}  // namespace wire
