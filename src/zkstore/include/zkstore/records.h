// The JSON records kept in the configuration tree and exchanged with the settings routes: a
// scan schedule and scanner settings (shared records of the model module, named here too) and
// the request naming one agent's settings (`AgentFdnInfo`). Plain values; nothing here blocks.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "model/agt_scan_info.h"
#include "model/schedule.h"
#include "wire/record.h"

namespace zkstore {

using model::AgtScanInfo;
using model::CheckScheduleFrequency;
using model::kScheduleDaily;
using model::kScheduleMonthly;
using model::kScheduleNone;
using model::kScheduleOnce;
using model::kScheduleWeekly;
using model::ScheduleT;
using model::UnmarshalAgtScanInfo;
using model::UnmarshalScheduleT;

// The request record naming one agent's settings.
struct AgentFdnInfo {
  std::string AgtFdn;

  static constexpr std::string_view kTypeName = "AgentFdnInfo";
  static constexpr auto kFields = std::make_tuple(wire::F("fdn", "AgtFdn", &AgentFdnInfo::AgtFdn));
};

}  // namespace zkstore
