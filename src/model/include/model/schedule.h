// A scan schedule (`ScheduleT`): the JSON record the agent table stores as text and the scanner
// settings carry, with the reading rules of its frequency. Plain values; nothing here blocks.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <tuple>

#include "apperr/error.h"
#include "wire/record.h"

namespace model {

// The schedule frequencies, the only texts "type" accepts when read from JSON.
inline constexpr std::string_view kScheduleNone = "none";
inline constexpr std::string_view kScheduleOnce = "once";
inline constexpr std::string_view kScheduleDaily = "daily";
inline constexpr std::string_view kScheduleWeekly = "weekly";
inline constexpr std::string_view kScheduleMonthly = "monthly";

// The unset time, 2 January 2006 15:04:05.999999 UTC: stored as an agent's next start or next
// stop, it means there is none.
inline constexpr std::chrono::system_clock::time_point kUnsetTime =
    std::chrono::sys_days{std::chrono::year{2006} / std::chrono::January / 2} +
    std::chrono::hours(15) + std::chrono::minutes(4) + std::chrono::seconds(5) +
    std::chrono::microseconds(999999);

// A scan schedule. `Type` holds a `ScheduleFrequencyT` text: empty (no "type" member read,
// counts as no schedule) or one of the five names above.
//
// Encode with wire::Marshal. DECODE WITH `UnmarshalScheduleT` (or `UnmarshalAgtScanInfo` for
// the settings around it), not plain wire::Unmarshal: they apply the frequency's own reading
// rules ("type" must be exactly one of the five names; another string, an empty one, null or a
// non-string fails with ErrInvalidScheduleFrequency).
struct ScheduleT {
  std::string Type;
  std::string StartDate;
  std::string StartTime;
  std::string Duration;

  static constexpr std::string_view kTypeName = "ScheduleT";
  static constexpr auto kFields =
      std::make_tuple(wire::F("type", "Type", &ScheduleT::Type),
                      wire::F("startdate", "StartDate", &ScheduleT::StartDate),
                      wire::F("starttime", "StartTime", &ScheduleT::StartTime),
                      wire::F("duration", "Duration", &ScheduleT::Duration));
  bool operator==(const ScheduleT&) const = default;
};

// Checks a schedule type text read from JSON: null when it is one of the five names, else
// ErrInvalidScheduleFrequency "Invalid data for schedule type, data: <text>".
apperr::Error CheckScheduleFrequency(std::string_view type);

// Decodes a JSON `ScheduleT` (lenient record decoding, strict "type").
apperr::Error UnmarshalScheduleT(std::string_view json, ScheduleT& out);

}  // namespace model
