/*
 * Implements the schedule frequency reader and the schedule decoders: the "type" text is decoded,
 * checked against the five names, and only then stored.
 */
#include "model/schedule.h"

#include <array>

#include "wire/json.h"

namespace model {

apperr::Error DecodeScheduleFrequency(std::string_view json, std::string& out) {
  std::string text;
  if (json != "null") {
    if (json.front() != '"') {
      // A value not starting with a quote is no string, so this always fails; the decode runs only
      // to supply the cause.
      apperr::Error cause = wire::Unmarshal(json, text);
      return apperr::New(apperr::ErrInvalidScheduleFrequency,
                         "Error Unmarshalling(JSON) schedule frequency", cause);
    }
    if (auto e = wire::Unmarshal(json, text)) {
      return apperr::New(apperr::ErrInvalidScheduleFrequency,
                         "Error Unmarshalling(JSON) schedule frequency", e);
    }
  }
  // Null leaves the text empty, which matches no name, so null fails too; out changes only after
  // the check passes.
  if (auto e = CheckScheduleFrequency(text)) return e;
  out = std::move(text);
  return nullptr;
}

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
  return wire::Unmarshal(json, out);
}

apperr::Error DecodeScheduleMember(std::string_view json, ScheduleT& out) {
  // A null schedule member is not an error and leaves out unchanged.
  if (json == "null") return nullptr;
  return UnmarshalScheduleT(json, out);
}

}  // namespace model
