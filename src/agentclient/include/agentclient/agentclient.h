// The client of the scanner agents' own REST service: it tells an agent to start a scan run,
// to stop one, and asks for the status of a run. Each operation makes exactly one request and
// never retries; a hung agent costs its caller at most the request time-out.
//
// One client serves the whole process (the scheduler, the REST handlers and the job manager use
// it at once). It talks HTTPS with a private root pool and one client certificate, or plain
// HTTP when the service is switched to insecure communication.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "apperr/error.h"
#include "apperr/result.h"
#include "model/volume_scan_info.h"
#include "tlsconf/tlsconf.h"
#include "wire/record.h"

namespace agentclient {

// What the collector knows of the volumes of the agent's previous run.
using VolumeScanInfoRequestT = model::VolumeScanInfoRequestT;
using VolumeScanInfoMap = model::VolumeScanInfoMap;

// Body of the start request.
struct ScanRunConfig {
  uint32_t ScannerRunID = 0;
  bool IsIncremental = false;
  // Absent (null) when the agent has no previous run; present and empty ({}) when that run's
  // volumes were all deleted.
  std::optional<VolumeScanInfoMap> LastScannedVolumes;
  bool ToCheckMedia = false;
  std::string MediaVolPath;

  static constexpr auto kFields =
      std::make_tuple(wire::F("scannerrunid", "ScannerRunID", &ScanRunConfig::ScannerRunID),
                      wire::F("incrementalscan", "IsIncremental", &ScanRunConfig::IsIncremental),
                      wire::F("lastScannedVolumes", "LastScannedVolumes",
                              &ScanRunConfig::LastScannedVolumes, wire::kEmptyList),
                      wire::F("tocheckmedia", "ToCheckMedia", &ScanRunConfig::ToCheckMedia),
                      wire::F("mediavolpath", "MediaVolPath", &ScanRunConfig::MediaVolPath));
};

// Body of the stop request; the trigger is always "stop".
struct ScannerStopConfig {
  uint32_t ScannerRunID = 0;
  std::string Trigger;

  static constexpr auto kFields =
      std::make_tuple(wire::F("scannerrunid", "ScannerRunID", &ScannerStopConfig::ScannerRunID),
                      wire::F("trigger", "Trigger", &ScannerStopConfig::Trigger));
};

// Body of the status request.
struct ScannerJobStatusRequestT {
  uint64_t RunID = 0;

  static constexpr auto kFields =
      std::make_tuple(wire::F("runId", "RunID", &ScannerJobStatusRequestT::RunID));
};

// An agent's answer to the status request. Callers act on "running" and "failed"; any other
// status is a final state, passed on as the agent sent it.
struct JobStatusResponseT {
  uint64_t RunID = 0;
  std::string Status;

  static constexpr auto kFields =
      std::make_tuple(wire::F("runId", "RunID", &JobStatusResponseT::RunID),
                      wire::F("status", "Status", &JobStatusResponseT::Status));
  bool operator==(const JobStatusResponseT&) const = default;
};

// The port of an agent whose host names none.
inline constexpr std::string_view kDefaultAgentPort = "8000";

// How the client is set up. The service fills it once from its environment.
struct Settings {
  // Plain HTTP instead of HTTPS (the setting QEL_NOHTTPS; see NoHTTPS).
  bool NoHTTPS = false;
  // Where the certificate files are looked up when they are not under the working directory.
  std::string EtcDir = std::string(tlsconf::kDefaultEtcDir);
  // Total time of one request: sending it, the reply's head and its body together.
  std::chrono::milliseconds Timeout = std::chrono::seconds(300);
};

// Whether a value of QEL_NOHTTPS switches to plain HTTP: only exactly "true" or "TRUE" does.
bool NoHTTPS(const char* value);

// The agents' client. Safe for concurrent use from any number of threads; each operation blocks
// for one request, at most the time-out of its settings.
class AgentClient {
 public:
  virtual ~AgentClient() = default;

  // The base URL of an agent: the scheme prefix ("https://", or "http://" in plain mode) and
  // `host`, with ":8000" appended when `host` holds no ":" at all (so an IPv6 literal, which
  // holds colons, is taken as it stands).
  virtual std::string GetAgentURI(std::string_view host) const = 0;

  // Tells the agent at `host` to start the scan run `scannerRunID`. `lastScannedVolumes` is
  // absent when the agent has no previous run. Success is any reply status outside 300..599.
  virtual apperr::Error StartScanRun(const std::string& host, uint32_t scannerRunID,
                                     bool isIncremental,
                                     const std::optional<VolumeScanInfoMap>& lastScannedVolumes,
                                     bool toCheckMedia, const std::string& mediaVolPath) = 0;

  // Tells the agent at `host` to stop the scan run `scannerRunID`. A 405 reply means the agent
  // has no run to stop (ErrNoRunningJobs).
  virtual apperr::Error StopScanRun(const std::string& host, uint32_t scannerRunID) = 0;

  // Asks the agent at `host` for the status of run `runID`; `agentName` serves only for
  // messages. A reply for another run is refused.
  virtual apperr::Result<JobStatusResponseT> GetJobStatusScanner(const std::string& agentName,
                                                                 const std::string& host,
                                                                 uint64_t runID) = 0;
};

// Builds the client. In plain mode it logs the warning that communications are insecure and
// needs no files; otherwise it is InitClient.
apperr::Result<std::shared_ptr<AgentClient>> NewAgentClient(const Settings& settings);

// The HTTPS client: reads the CA bundle ("certs/rootCAs/SSCert.pem", every certificate in it
// trusted and nothing else), the client certificate ("certs/servercert.pem") and its key
// ("certs/serverkey.pem"), and bounds the protocol versions by the TLS settings file of the
// role "server". Fails when a file cannot be read or the key pair is invalid.
apperr::Result<std::shared_ptr<AgentClient>> InitClient(const Settings& settings);

// The start-up step: NewAgentClient, and when it fails the fatal record "Failed to initialize
// HTTPs client.", which ends the process with exit status 1 (with 255 should the fatal record
// return at level panic).
std::shared_ptr<AgentClient> MustInitClient(const Settings& settings);

}  // namespace agentclient
