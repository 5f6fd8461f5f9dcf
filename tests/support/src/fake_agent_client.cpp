/*
 * Stands in for the agent client in tests. Each start, stop and status request is appended under
 * one mutex to a list that the test reads back through Starts, Stops and StatusQuestions. Replies
 * come from what the test set beforehand: FailStarts and FailStops set the error that every later
 * start or stop returns, and AnswerStatus sets a status or an error per run. Calls and settings
 * can come from any thread in any order.
 */
#include "qeltest/fake_agent_client.h"

namespace qeltest {

std::string FakeAgentClient::GetAgentURI(std::string_view host) const {
  std::string uri = "https://" + std::string(host);
  // A host containing any colon is taken to carry its own port, so "db1" gets ":" plus the default
  // port while "db1:9000" is kept as given.
  if (host.find(':') == std::string_view::npos)
    uri += ":" + std::string(agentclient::kDefaultAgentPort);
  return uri;
}

apperr::Error FakeAgentClient::StartScanRun(
    const std::string& host, uint32_t scannerRunID, bool isIncremental,
    const std::optional<agentclient::VolumeScanInfoMap>& lastScannedVolumes, bool toCheckMedia,
    const std::string& mediaVolPath) {
  std::lock_guard lock(mu_);
  starts_.push_back(
      Start{host, scannerRunID, isIncremental, lastScannedVolumes, toCheckMedia, mediaVolPath});
  return start_err_;
}

apperr::Error FakeAgentClient::StopScanRun(const std::string& host, uint32_t scannerRunID) {
  std::lock_guard lock(mu_);
  stops_.push_back(Stop{host, scannerRunID});
  return stop_err_;
}

apperr::Result<agentclient::JobStatusResponseT> FakeAgentClient::GetJobStatusScanner(
    const std::string& agentName, const std::string& host, uint64_t runID) {
  std::lock_guard lock(mu_);
  questions_.push_back(StatusQuestion{agentName, host, runID});
  auto it = answers_.find(runID);
  // A run with no scripted answer reads as "running". A scripted error becomes the call's failure,
  // and a scripted string becomes the reported status.
  if (it == answers_.end()) return agentclient::JobStatusResponseT{runID, "running"};
  if (!it->second.ok()) return it->second.error();
  return agentclient::JobStatusResponseT{runID, *it->second};
}

void FakeAgentClient::FailStarts(apperr::Error err) {
  std::lock_guard lock(mu_);
  start_err_ = std::move(err);
}

void FakeAgentClient::FailStops(apperr::Error err) {
  std::lock_guard lock(mu_);
  stop_err_ = std::move(err);
}

void FakeAgentClient::AnswerStatus(uint64_t runID, apperr::Result<std::string> answer) {
  std::lock_guard lock(mu_);
  answers_.insert_or_assign(runID, std::move(answer));
}

std::vector<FakeAgentClient::Start> FakeAgentClient::Starts() {
  std::lock_guard lock(mu_);
  return starts_;
}

std::vector<FakeAgentClient::Stop> FakeAgentClient::Stops() {
  std::lock_guard lock(mu_);
  return stops_;
}

std::vector<FakeAgentClient::StatusQuestion> FakeAgentClient::StatusQuestions() {
  std::lock_guard lock(mu_);
  return questions_;
}

}  // namespace qeltest
