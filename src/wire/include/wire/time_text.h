// Instants as the service's log texts write them. Pure functions; safe from any thread.
#pragma once

#include <chrono>
#include <string>

namespace wire {

// `t` in UTC as "2006-01-02 15:04:05.999999999 +0000 UTC": the fraction of a second without
// trailing zeros, left out when it is zero.
std::string TimeText(std::chrono::system_clock::time_point t);

}  // namespace wire
