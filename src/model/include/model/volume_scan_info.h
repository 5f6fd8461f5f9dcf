// What the collector knows of one volume of an agent's previous scan run: read from the volume
// tables and sent to the agent with the start of its next run. A plain value; safe to copy and
// share once built.
#pragma once

#include <map>
#include <string>
#include <tuple>

#include "wire/record.h"

namespace model {

struct VolumeScanInfoRequestT {
  std::string VolumeId;
  std::string AgentName;
  std::string LastScanStatus;
  std::string VolumeName;
  static constexpr auto kFields = std::make_tuple(
      wire::F("volumeid", "VolumeId", &VolumeScanInfoRequestT::VolumeId),
      wire::F("agentname", "AgentName", &VolumeScanInfoRequestT::AgentName),
      wire::F("lastscanstatus", "LastScanStatus", &VolumeScanInfoRequestT::LastScanStatus),
      wire::F("volumename", "VolumeName", &VolumeScanInfoRequestT::VolumeName));
  bool operator==(const VolumeScanInfoRequestT&) const = default;
};

// Volume identifier to what is known of that volume; written with its keys in ascending byte
// order, and as null when empty.
using VolumeScanInfoMap = std::map<std::string, VolumeScanInfoRequestT>;

}  // namespace model
