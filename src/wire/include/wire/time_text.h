// Instants as the service's log texts write them, and as RFC 3339 text in JSON. Pure functions;
// safe from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "apperr/error.h"
#include "wire/record.h"

namespace wire {

// `t` in UTC as "2006-01-02 15:04:05.999999999 +0000 UTC": the fraction of a second without
// trailing zeros, left out when it is zero.
std::string TimeText(std::chrono::system_clock::time_point t);

// An instant's JSON form as a string of RFC 3339 text, for a record member (wire::Codec).
//
// Decoding: null leaves `out` as it was; otherwise a JSON string holding
// "YYYY-MM-DDTHH:MM:SS", an optional fraction of one or more digits (nanoseconds kept, further
// digits dropped), then "Z" or a "+hh:mm" / "-hh:mm" offset. Anything else fails ("parsing time
// ... cannot parse", "Time.UnmarshalJSON: input is not a JSON string"), and so does an instant
// a time point cannot hold (about the years 1678 to 2262).
apperr::Error DecodeRFC3339(std::string_view json, std::chrono::system_clock::time_point& out);
// Encoding: "YYYY-MM-DDTHH:MM:SS[.fraction]Z" in UTC, the fraction without trailing zeros.
void EncodeRFC3339(std::string& out, const std::chrono::system_clock::time_point& t);

inline constexpr Codec<std::chrono::system_clock::time_point> kRFC3339{&DecodeRFC3339,
                                                                       &EncodeRFC3339};

}  // namespace wire
