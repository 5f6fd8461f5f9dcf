// The agent's log: one line per step on standard output, with the local time. Safe from any
// thread; each line is written whole.
#pragma once

#include <fmt/core.h>

#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace agentsim {

inline void LogLine(const std::string& line) {
  static std::mutex mu;
  char stamp[32];
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  std::lock_guard lock(mu);
  std::fprintf(stdout, "%s agent-sim: %s\n", stamp, line.c_str());
  std::fflush(stdout);
}

template <class... A>
void Log(fmt::format_string<A...> f, A&&... args) {
  LogLine(fmt::format(f, std::forward<A>(args)...));
}

}  // namespace agentsim
