// Captures the records the logger writes, at a fixed level, for tests of code that logs. One
// capture at a time: it replaces the logger's output and level source while it lives and puts
// the defaults back when it goes. Not safe while other threads log.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "applog/log.h"
#include "applog/testing.h"

namespace qeltest {

class LogCapture {
 public:
  // `level` as the level node would hold it ("info", "debug", ...).
  explicit LogCapture(std::string level = "info") {
    applog::testing::Reset();
    applog::SetLevelSource(std::make_shared<Fixed>(std::move(level)));
    applog::SetOutput([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
    applog::SetProcessLogOutput([this](std::string_view line) {
      std::lock_guard lock(mu_);
      process_.emplace_back(line);
    });
  }
  ~LogCapture() {
    applog::SetOutput(nullptr);
    applog::SetProcessLogOutput(nullptr);
    applog::SetLevelSource(nullptr);
    applog::testing::Reset();
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The records written at error level.
  std::vector<std::string> Errors() const {
    std::vector<std::string> out;
    for (const std::string& line : Lines()) {
      if (line.find("level=\"error\"") != std::string::npos) out.push_back(line);
    }
    return out;
  }
  // The lines written to the plain process log.
  std::vector<std::string> ProcessLines() const {
    std::lock_guard lock(mu_);
    return process_;
  }

 private:
  class Fixed final : public applog::LevelSource {
   public:
    explicit Fixed(std::string level) : level_(std::move(level)) {}
    apperr::Result<std::string> ReadAndWatch(std::function<void(std::string)>) override {
      return level_;
    }

   private:
    std::string level_;
  };

  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::vector<std::string> process_;
};

}  // namespace qeltest
