// Duration text ("1m30s", "1.234ms"), as the service's settings and log texts write it.
// Pure functions; safe from any thread; nothing blocks.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "apperr/result.h"

namespace wire {

// The text of `d`: the largest units first, trailing zeros dropped: "0s", "1ns", "1.5µs",
// "1.234ms", "2m3.5s", "1h0m0s", "-1s".
std::string FormatDuration(std::chrono::nanoseconds d);

// Parses a signed sequence of decimal numbers with units ns, us (or µs, μs), ms, s, m, h, such
// as "300ms", "-1.5h", "2h45m"; "0" alone is allowed. The error texts are the service's own:
// `time: invalid duration "x"`, `time: missing unit in duration "1"`,
// `time: unknown unit "d" in duration "1d"`.
apperr::Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

}  // namespace wire
