// Durations in Go's text form, as the service's settings and log texts write them.
// Pure functions; safe from any thread; nothing blocks.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "apperr/result.h"

namespace wire {

// Go's time.Duration.String: "0s", "1ns", "1.5µs", "1.234ms", "2m3.5s", "1h0m0s", "-1s".
std::string FormatDuration(std::chrono::nanoseconds d);

// Go's time.ParseDuration: a signed sequence of decimal numbers with units ns, us (or µs, μs),
// ms, s, m, h, such as "300ms", "-1.5h", "2h45m"; "0" alone is allowed. Errors carry Go's texts:
// `time: invalid duration "x"`, `time: missing unit in duration "1"`,
// `time: unknown unit "d" in duration "1d"`.
apperr::Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

}  // namespace wire
