// Scanner settings (`AgtScanInfo`): the default ("scnrdefaultinfo") or one agent's own, kept as
// JSON in the configuration tree and used when a scan starts. Plain values; nothing here blocks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "apperr/error.h"
#include "model/schedule.h"
#include "wire/record.h"

namespace model {

struct AgtScanInfo {
  int64_t Version = 0;
  std::string Fdn;
  std::string IncrementalScan;
  ScheduleT Schedule;

  static constexpr std::string_view kTypeName = "AgtScanInfo";
  static constexpr auto kFields =
      std::make_tuple(wire::F("version", "Version", &AgtScanInfo::Version),
                      wire::F("fdn", "Fdn", &AgtScanInfo::Fdn),
                      wire::F("is_incremental", "IncrementalScan", &AgtScanInfo::IncrementalScan),
                      wire::F("schedule", "Schedule", &AgtScanInfo::Schedule));
  bool operator==(const AgtScanInfo&) const = default;
};

// Decodes a JSON `AgtScanInfo` (lenient record decoding, strict schedule "type"):
// wire::Unmarshal.
apperr::Error UnmarshalAgtScanInfo(std::string_view json, AgtScanInfo& out);

}  // namespace model
