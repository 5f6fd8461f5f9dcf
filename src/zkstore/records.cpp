#include "zkstore/records.h"

#include <array>

#include "wire/json.h"

namespace zkstore {
namespace {

// Twins of the public records whose "type" is captured as raw JSON, so that its own reading
// rules can tell a missing member from null, a string and a value of another kind.
struct ScheduleWire {
  wire::RawJSON Type;
  std::string StartDate;
  std::string StartTime;
  std::string Duration;

  static constexpr std::string_view kGoName = "ScheduleT";
  static constexpr auto kFields =
      std::make_tuple(wire::F("type", "Type", &ScheduleWire::Type),
                      wire::F("startdate", "StartDate", &ScheduleWire::StartDate),
                      wire::F("starttime", "StartTime", &ScheduleWire::StartTime),
                      wire::F("duration", "Duration", &ScheduleWire::Duration));
};

struct AgtScanInfoWire {
  int64_t Version = 0;
  std::string Fdn;
  std::string IncrementalScan;
  ScheduleWire Schedule;

  static constexpr std::string_view kGoName = "AgtScanInfo";
  static constexpr auto kFields = std::make_tuple(
      wire::F("version", "Version", &AgtScanInfoWire::Version),
      wire::F("fdn", "Fdn", &AgtScanInfoWire::Fdn),
      wire::F("is_incremental", "IncrementalScan", &AgtScanInfoWire::IncrementalScan),
      wire::F("schedule", "Schedule", &AgtScanInfoWire::Schedule));
};

ScheduleWire ToWire(const ScheduleT& s) {
  ScheduleWire w;
  w.StartDate = s.StartDate;
  w.StartTime = s.StartTime;
  w.Duration = s.Duration;
  return w;
}

// Applies the frequency's reading rules to the captured "type"; the error wins over any error
// of the other members, as a failing custom reader ends decoding.
apperr::Error FromWire(ScheduleWire& w, ScheduleT& out) {
  out.StartDate = std::move(w.StartDate);
  out.StartTime = std::move(w.StartTime);
  out.Duration = std::move(w.Duration);
  const std::string& raw = w.Type.text;
  if (raw.empty()) return nullptr;  // member absent: the type stays as it was
  std::string text;
  if (raw != "null") {
    if (raw.front() != '"') {
      apperr::Error cause = wire::Unmarshal(raw, text);
      return apperr::New(apperr::ErrInvalidScheduleFrequency,
                         "Error Unmarshalling(JSON) schedule frequency", cause);
    }
    if (auto e = wire::Unmarshal(raw, text)) {
      return apperr::New(apperr::ErrInvalidScheduleFrequency,
                         "Error Unmarshalling(JSON) schedule frequency", e);
    }
  }
  if (auto e = CheckScheduleFrequency(text)) return e;
  out.Type = std::move(text);
  return nullptr;
}

}  // namespace

apperr::Error CheckScheduleFrequency(std::string_view type) {
  static constexpr std::array<std::string_view, 5> kNames = {
      kScheduleNone, kScheduleOnce, kScheduleDaily, kScheduleWeekly, kScheduleMonthly};
  for (auto n : kNames) {
    if (type == n) return nullptr;
  }
  return apperr::New(apperr::ErrInvalidScheduleFrequency,
                     "Invalid data for schedule type, data: " + std::string(type));
}

apperr::Error UnmarshalScheduleT(std::string_view json, ScheduleT& out) {
  ScheduleWire w = ToWire(out);
  apperr::Error err = wire::Unmarshal(json, w);
  if (auto e = FromWire(w, out)) return e;
  return err;
}

apperr::Error UnmarshalAgtScanInfo(std::string_view json, AgtScanInfo& out) {
  AgtScanInfoWire w;
  w.Version = out.Version;
  w.Fdn = out.Fdn;
  w.IncrementalScan = out.IncrementalScan;
  w.Schedule = ToWire(out.Schedule);
  apperr::Error err = wire::Unmarshal(json, w);
  out.Version = w.Version;
  out.Fdn = std::move(w.Fdn);
  out.IncrementalScan = std::move(w.IncrementalScan);
  if (auto e = FromWire(w.Schedule, out.Schedule)) return e;
  return err;
}

}  // namespace zkstore
