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

// The reading rules of a schedule's "type" member (`json`: its JSON text): exactly one of the
// five names; another string, an empty one, null or a non-string fails with
// ErrInvalidScheduleFrequency and leaves `out` as it was.
apperr::Error DecodeScheduleFrequency(std::string_view json, std::string& out);

// A scan schedule. `Type` holds a `ScheduleFrequencyT` text: empty (no "type" member read,
// counts as no schedule) or one of the five names above. Encoded and decoded with wire::Marshal
// and wire::Unmarshal; "type" is read by DecodeScheduleFrequency, and its failure is the
// decoding's error even when another member is also wrongly typed.
struct ScheduleT {
  std::string Type;
  std::string StartDate;
  std::string StartTime;
  std::string Duration;

  static constexpr std::string_view kTypeName = "ScheduleT";
  static constexpr auto kFields = std::make_tuple(
      wire::F("type", "Type", &ScheduleT::Type, wire::Codec<std::string>{&DecodeScheduleFrequency}),
      wire::F("startdate", "StartDate", &ScheduleT::StartDate),
      wire::F("starttime", "StartTime", &ScheduleT::StartTime),
      wire::F("duration", "Duration", &ScheduleT::Duration));
  bool operator==(const ScheduleT&) const = default;
};

// Checks a schedule type text read from JSON: null when it is one of the five names, else
// ErrInvalidScheduleFrequency "Invalid data for schedule type, data: <text>".
apperr::Error CheckScheduleFrequency(std::string_view type);

// Decodes a JSON `ScheduleT` (lenient record decoding, strict "type"): wire::Unmarshal.
apperr::Error UnmarshalScheduleT(std::string_view json, ScheduleT& out);

// A schedule as the member of another record (wire::Codec): null leaves `out` as it was;
// anything else is decoded as by UnmarshalScheduleT, whose failure (also a wrongly typed member
// of the schedule) is the enclosing decoding's error.
apperr::Error DecodeScheduleMember(std::string_view json, ScheduleT& out);
inline constexpr wire::Codec<ScheduleT> kScheduleMember{&DecodeScheduleMember};

}  // namespace model
