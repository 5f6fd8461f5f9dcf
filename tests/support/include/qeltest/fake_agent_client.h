// A scanner agents' client that never leaves the process: it records every start, stop and
// status question it is given and answers each as the test set it up (success by default, a
// status question "running"). For the logic that drives agents (scan runs, the job manager);
// the real client is tested against a TLS agent. Safe to share between threads; nothing blocks.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agentclient/agentclient.h"

namespace qeltest {

class FakeAgentClient final : public agentclient::AgentClient {
 public:
  struct Start {
    std::string Host;
    uint32_t ScannerRunID = 0;
    bool IsIncremental = false;
    std::optional<agentclient::VolumeScanInfoMap> LastScannedVolumes;
    bool ToCheckMedia = false;
    std::string MediaVolPath;
  };
  struct Stop {
    std::string Host;
    uint32_t ScannerRunID = 0;
  };
  struct StatusQuestion {
    std::string AgentName;
    std::string Host;
    uint64_t RunID = 0;
  };

  std::string GetAgentURI(std::string_view host) const override;
  apperr::Error StartScanRun(
      const std::string& host, uint32_t scannerRunID, bool isIncremental,
      const std::optional<agentclient::VolumeScanInfoMap>& lastScannedVolumes, bool toCheckMedia,
      const std::string& mediaVolPath) override;
  apperr::Error StopScanRun(const std::string& host, uint32_t scannerRunID) override;
  apperr::Result<agentclient::JobStatusResponseT> GetJobStatusScanner(const std::string& agentName,
                                                                      const std::string& host,
                                                                      uint64_t runID) override;

  // Every start (stop) from now on fails with `err` (null: succeeds again).
  void FailStarts(apperr::Error err);
  void FailStops(apperr::Error err);
  // The answer to status questions about run `runID` from now on: a status text, or an error.
  void AnswerStatus(uint64_t runID, apperr::Result<std::string> answer);

  std::vector<Start> Starts();
  std::vector<Stop> Stops();
  std::vector<StatusQuestion> StatusQuestions();

 private:
  std::mutex mu_;
  apperr::Error start_err_;
  apperr::Error stop_err_;
  std::map<uint64_t, apperr::Result<std::string>> answers_;
  std::vector<Start> starts_;
  std::vector<Stop> stops_;
  std::vector<StatusQuestion> questions_;
};

}  // namespace qeltest
