#include "model/agt_scan_info.h"

#include "schedule_wire.h"

namespace model {
namespace {

// The twin of AgtScanInfo with the schedule's "type" captured raw (schedule_wire.h).
struct AgtScanInfoWire {
  int64_t Version = 0;
  std::string Fdn;
  std::string IncrementalScan;
  internal::ScheduleWire Schedule;

  static constexpr std::string_view kTypeName = "AgtScanInfo";
  static constexpr auto kFields = std::make_tuple(
      wire::F("version", "Version", &AgtScanInfoWire::Version),
      wire::F("fdn", "Fdn", &AgtScanInfoWire::Fdn),
      wire::F("is_incremental", "IncrementalScan", &AgtScanInfoWire::IncrementalScan),
      wire::F("schedule", "Schedule", &AgtScanInfoWire::Schedule));
};

}  // namespace

apperr::Error UnmarshalAgtScanInfo(std::string_view json, AgtScanInfo& out) {
  AgtScanInfoWire w;
  w.Version = out.Version;
  w.Fdn = out.Fdn;
  w.IncrementalScan = out.IncrementalScan;
  w.Schedule = internal::ToWire(out.Schedule);
  apperr::Error err = wire::Unmarshal(json, w);
  out.Version = w.Version;
  out.Fdn = std::move(w.Fdn);
  out.IncrementalScan = std::move(w.IncrementalScan);
  if (auto e = internal::FromWire(w.Schedule, out.Schedule)) return e;
  return err;
}

}  // namespace model
