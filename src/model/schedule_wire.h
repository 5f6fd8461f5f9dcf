// The JSON twin of ScheduleT whose "type" is captured as raw JSON, so that the frequency's own
// reading rules can tell a missing member from null, a string and a value of another kind.
// Private to the module.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "apperr/error.h"
#include "model/schedule.h"
#include "wire/json.h"
#include "wire/record.h"

namespace model::internal {

struct ScheduleWire {
  wire::RawJSON Type;
  std::string StartDate;
  std::string StartTime;
  std::string Duration;

  static constexpr std::string_view kTypeName = "ScheduleT";
  static constexpr auto kFields =
      std::make_tuple(wire::F("type", "Type", &ScheduleWire::Type),
                      wire::F("startdate", "StartDate", &ScheduleWire::StartDate),
                      wire::F("starttime", "StartTime", &ScheduleWire::StartTime),
                      wire::F("duration", "Duration", &ScheduleWire::Duration));
};

// The twin of `s` before decoding (members the JSON leaves out keep their values).
ScheduleWire ToWire(const ScheduleT& s);

// Applies the frequency's reading rules to the captured "type" and moves the record into
// `out`; its error wins over any error of the other members, as a failing member reader ends
// decoding.
apperr::Error FromWire(ScheduleWire& w, ScheduleT& out);

}  // namespace model::internal
