#include "model/schedule.h"

#include <array>

#include "schedule_wire.h"

namespace model {
namespace internal {

ScheduleWire ToWire(const ScheduleT& s) {
  ScheduleWire w;
  w.StartDate = s.StartDate;
  w.StartTime = s.StartTime;
  w.Duration = s.Duration;
  return w;
}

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

}  // namespace internal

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
  internal::ScheduleWire w = internal::ToWire(out);
  apperr::Error err = wire::Unmarshal(json, w);
  if (auto e = internal::FromWire(w, out)) return e;
  return err;
}

}  // namespace model
