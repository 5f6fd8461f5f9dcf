// The broker record: the collector's pool as the REST layer starts it, and its records.
#include "collectorapi/cal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "applog/log.h"
#include "applog/testing.h"

namespace {

using ::testing::Contains;

// Reports the level "debug" without ever calling the watcher, so the pool's debug records get
// written.
class DebugSource : public applog::LevelSource {
 public:
  apperr::Result<std::string> ReadAndWatch(std::function<void(std::string)>) override {
    return std::string("debug");
  }
};

TEST(CALTest, StartsTheNamedPoolAndLogsItsStartAndStop) {
  std::mutex mu;
  std::vector<std::string> lines;
  applog::testing::Reset();
  applog::SetLevelSource(std::make_shared<DebugSource>());
  // The sink locks mu before appending, so records written from any thread are stored whole.
  applog::SetOutput([&](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  });

  workpool::WorkerPool::Options options;
  options.num_workers = 2;
  collectorapi::CAL cal = collectorapi::NewCAL(options);
  EXPECT_EQ(cal.CollectorBrokers->Name(), "collector Brokers");
  EXPECT_EQ(cal.CollectorBrokers->NumWorkers(), 2);
  EXPECT_EQ(cal.AggProd, nullptr);  // handed in by the REST layer
  // Stopping through the copy acts on the pool the original holds, as the state read next shows.
  collectorapi::CAL copy = cal;     // copies share the pool
  copy.Stop();
  EXPECT_EQ(cal.CollectorBrokers->State(), 1 | 2 | 4);

  applog::SetOutput(nullptr);
  applog::testing::Reset();
  std::vector<std::string> got;
  // Keeps only the start and stop records. Each is cut at " source=" and loses a trailing newline,
  // so the comparison ignores where it was logged.
  for (const auto& l : lines) {
    if (l.find("Inited") != std::string::npos || l.find("Pool stopped") != std::string::npos) {
      std::string line = l.substr(0, l.find(" source="));  // the record up to its source
      if (line.ends_with('\n')) line.pop_back();
      got.push_back(line);
    }
  }
  EXPECT_THAT(got, Contains("level=\"debug\" msg=\"collector Pool Inited with workers=2\\n\""));
  EXPECT_THAT(got, Contains("level=\"debug\" msg=\"[collector Brokers Pool stopped]\""));
  // Each record appears once, so the pool is not started or stopped twice.
  EXPECT_EQ(got.size(), 2u);
}

}  // namespace
