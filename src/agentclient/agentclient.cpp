// The agents' client over libcurl.
//
// One client serves every thread of the process. Each request borrows an easy handle from a
// small pool and gives it back afterwards; a handle keeps its connections open between
// requests, so later requests to the same agent may reuse one.
//
// The TLS material is read once when the client is built and handed to curl as in-memory
// blobs, so every request uses exactly what was checked then. Only the CA bundle is trusted:
// the system's default store is switched off.
//
// What comes back is bounded: a reply body is collected up to kMaxReplyBytes and the request
// fails beyond it, whatever length the agent announces; nothing is reserved from a length the
// agent claims. The start and stop requests do not read the body at all: the transfer ends at
// its first byte, once the status is known.
#include "agentclient/agentclient.h"

#include <curl/curl.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "applog/log.h"
#include "httpclient/curl.h"
#include "wire/format.h"
#include "wire/json.h"

namespace agentclient {
namespace {

// The largest status reply body accepted (a status record is a few dozen bytes).
constexpr size_t kMaxReplyBytes = size_t{16} << 20;
// The part of a status reply body written to the debug log.
constexpr size_t kMaxLoggedBody = 4096;

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// The TLS material of the HTTPS client, read once.
struct TLSMaterial {
  std::string ca;
  std::string cert;
  std::string key;
  long versions = 0;  // CURLOPT_SSLVERSION: minimum | maximum
};

long minVersion(uint16_t v) {
  switch (v) {
    case tlsconf::kVersionTLS10:
      return CURL_SSLVERSION_TLSv1_0;
    case tlsconf::kVersionTLS11:
      return CURL_SSLVERSION_TLSv1_1;
    case tlsconf::kVersionTLS12:
      return CURL_SSLVERSION_TLSv1_2;
    default:
      return CURL_SSLVERSION_TLSv1_3;
  }
}

long maxVersion(uint16_t v) {
  switch (v) {
    case tlsconf::kVersionTLS10:
      return CURL_SSLVERSION_MAX_TLSv1_0;
    case tlsconf::kVersionTLS11:
      return CURL_SSLVERSION_MAX_TLSv1_1;
    case tlsconf::kVersionTLS12:
      return CURL_SSLVERSION_MAX_TLSv1_2;
    default:
      return CURL_SSLVERSION_MAX_TLSv1_3;
  }
}

// How one request ended.
struct Outcome {
  enum class Kind { kBuildFailed, kSendFailed, kReadFailed, kDone };
  Kind kind = Kind::kDone;
  apperr::Error cause;  // for the failures
  int status = 0;
  std::string body;  // when the body was read
};

bool failedStatus(int status) { return status >= 300 && status <= 599; }

class CurlAgentClient final : public AgentClient {
 public:
  CurlAgentClient(const Settings& settings, std::optional<TLSMaterial> tls)
      : scheme_(tls ? "https://" : "http://"), timeout_(settings.Timeout), tls_(std::move(tls)) {
    json_headers_ = httpclient::NewHeaders({"Content-Type: application/json"});
    form_headers_ = httpclient::NewHeaders({"Content-Type: application/x-www-form-urlencoded"});
  }

  std::string GetAgentURI(std::string_view host) const override {
    std::string uri = scheme_;
    uri += host;
    if (host.find(':') == std::string_view::npos) {
      uri += ':';
      uri += kDefaultAgentPort;
    }
    return uri;
  }

  apperr::Error StartScanRun(const std::string& host, uint32_t scannerRunID, bool isIncremental,
                             const std::optional<VolumeScanInfoMap>& lastScannedVolumes,
                             bool toCheckMedia, const std::string& mediaVolPath) override {
    ScanRunConfig config{scannerRunID, isIncremental, lastScannedVolumes, toCheckMedia,
                         mediaVolPath};
    const std::string body = wire::Marshal(config);
    const std::string url = GetAgentURI(host) + "/api/v1/startscanrun";
    // The record shows an absent list of last scanned volumes as an empty one, as it always
    // has; only the body tells the two apart.
    applog::LogFields{"POLICY", "INIT"}.Debugf(
        "Starting scan with configuration values {%d %v %v %v %s}", config.ScannerRunID,
        config.IsIncremental, config.LastScannedVolumes.value_or(VolumeScanInfoMap{}),
        config.ToCheckMedia, config.MediaVolPath);
    Outcome out = post(url, body, json_headers_.get(), false);

    apperr::Error err;
    switch (out.kind) {
      case Outcome::Kind::kBuildFailed:
        err = apperr::New(apperr::ErrContactingAgentFailed,
                          wire::Sprintf("Error while starting scanner on : %s", host), out.cause);
        break;
      case Outcome::Kind::kSendFailed:
      case Outcome::Kind::kReadFailed:
        err = apperr::New(
            apperr::ErrContactingAgentFailed,
            wire::Sprintf("Error while performing request to start scanner on : %s", host),
            out.cause);
        break;
      case Outcome::Kind::kDone:
        if (!failedStatus(out.status)) return nullptr;
        err = apperr::Plain(
            wire::Sprintf("Falied response code for %s : status - %d", host, out.status));
        break;
    }
    applog::LogFields{"CONFIG", "MODIFY", err}.Errorf("Error while starting scanner on %s : %v",
                                                      host, err);
    return err;
  }

  apperr::Error StopScanRun(const std::string& host, uint32_t scannerRunID) override {
    const std::string body = wire::Marshal(ScannerStopConfig{scannerRunID, "stop"});
    const std::string url = GetAgentURI(host) + "/api/v1/stopscanrun";
    Outcome out = post(url, body, json_headers_.get(), false);

    const std::string message =
        wire::Sprintf("Error while performing request to stop scanner on : %s", host);
    apperr::Error err;
    switch (out.kind) {
      case Outcome::Kind::kBuildFailed:
        err = apperr::New(apperr::ErrContactingAgentFailed,
                          wire::Sprintf("Error while stopping scanner on : %s", host), out.cause);
        break;
      case Outcome::Kind::kSendFailed:
      case Outcome::Kind::kReadFailed:
        err = apperr::New(apperr::ErrContactingAgentFailed, message, out.cause);
        break;
      case Outcome::Kind::kDone:
        if (out.status == 405) {
          err = apperr::New(apperr::ErrNoRunningJobs, message);
        } else if (failedStatus(out.status)) {
          err = apperr::New(apperr::ErrContactingAgentFailed, message);
        } else {
          return nullptr;
        }
        break;
    }
    applog::LogFields{"CONFIG", "MODIFY", err}.Errorf("Error while stopping scanner on %s : %v",
                                                      host, err);
    return err;
  }

  apperr::Result<JobStatusResponseT> GetJobStatusScanner(const std::string& agentName,
                                                         const std::string& host,
                                                         uint64_t runID) override {
    applog::LogFields log{"POLICY", "EXECUTE"};
    log.Debugf("Job status request: %s, runID: %d", "server=" + agentName, runID);
    const std::string body = wire::Marshal(ScannerJobStatusRequestT{runID});
    const std::string url = GetAgentURI(host) + "/api/v1/scannerstatus";
    Outcome out = post(url, body, form_headers_.get(), true);

    apperr::Error err;
    switch (out.kind) {
      case Outcome::Kind::kBuildFailed:
        err = apperr::New(
            apperr::ErrContactingAgentFailed,
            wire::Sprintf("Error generating job status request for Agent: %s", agentName),
            out.cause);
        applog::LogFields{"POLICY", "EXECUTE", err}.Debugf(
            "Error generating job status request for Agent: %s", agentName);
        return err;
      case Outcome::Kind::kSendFailed:
        err = apperr::New(apperr::ErrContactingAgentFailed,
                          wire::Sprintf("Error sending job status request to Agent: %s with "
                                        "error %v",
                                        agentName, out.cause),
                          out.cause);
        applog::LogFields{"POLICY", "EXECUTE", err}.Errorf(
            "Error sending job status request to Agent: %s with error %v", agentName, out.cause);
        return err;
      case Outcome::Kind::kReadFailed:
        err = apperr::New(apperr::ErrAgentResponseError,
                          wire::Sprintf("Error reading response for job status request from "
                                        "Agent: %s with error %v",
                                        agentName, out.cause),
                          out.cause);
        applog::LogFields{"POLICY", "EXECUTE", err}.Errorf(
            "Error reading response for job status request from Agent: %s with error %v", agentName,
            out.cause);
        return err;
      case Outcome::Kind::kDone:
        break;
    }

    if (failedStatus(out.status)) {
      log.Errorf("Agent failed to process job status request, Agent: %s with resp status %d ",
                 agentName, out.status);
      return apperr::NewPeerServiceError(out.status, std::move(out.body));
    }
    if (out.body.size() <= kMaxLoggedBody) {
      log.Debugf("Job status response from Agent: %s: %s", agentName, out.body);
    } else {
      log.Debugf("Job status response from Agent: %s: %s... (%d bytes)", agentName,
                 std::string_view(out.body).substr(0, kMaxLoggedBody), out.body.size());
    }
    JobStatusResponseT reply;
    if (apperr::Error cause = wire::Unmarshal(out.body, reply)) {
      err = apperr::New(apperr::ErrAgentResponseInvalidFormat,
                        wire::Sprintf("Error unmarshalling(JSON) response for job status "
                                      "request from Agent: %s with error %v",
                                      agentName, cause),
                        cause);
      applog::LogFields{"POLICY", "EXECUTE", err}.Errorf(
          "Error unmarshalling(JSON) response for job status request from Agent: %s with "
          "error %v",
          agentName, cause);
      return err;
    }
    if (reply.RunID != runID) {
      const std::string message = wire::Sprintf(
          "Report bug, agent responded with incorrect run-id: %d, expected: %d, Agent: %s",
          reply.RunID, runID, agentName);
      err = apperr::New(apperr::ErrAgentResponseInvalidFormat, message);
      applog::LogFields{"POLICY", "EXECUTE", err}.Errorf("%s", message);
      return err;
    }
    return reply;
  }

 private:
  // One POST of `body` to `url`. The reply body is collected when `read_body`, else the
  // transfer ends at its first byte.
  Outcome post(const std::string& url, const std::string& body, curl_slist* hdrs, bool read_body) {
    Outcome out;
    // A URL that does not parse (a host with blanks or other bytes no URL may hold) is a
    // request that cannot be built.
    std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
    if (!parsed) {
      out.kind = Outcome::Kind::kBuildFailed;
      out.cause = apperr::Plain("unable to allocate a URL");
      return out;
    }
    if (CURLUcode uc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0)) {
      out.kind = Outcome::Kind::kBuildFailed;
      out.cause = apperr::Plain(wire::Sprintf("parse %q: %s", url, curl_url_strerror(uc)));
      return out;
    }
    httpclient::EasyHandle handle = pool_.Take();
    if (!handle || !hdrs) {
      out.kind = Outcome::Kind::kBuildFailed;
      out.cause = apperr::Plain("unable to allocate an HTTP request");
      return out;
    }
    CURL* h = handle.get();
    httpclient::Reply ex(kMaxReplyBytes, read_body);
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_CURLU, parsed.get());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);
    // A body that is not read may announce any length; one that is read may not announce more
    // than the cap.
    if (read_body) {
      curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxReplyBytes));
    }
    ex.Attach(h);
    if (tls_) setTLS(h, *tls_);

    const CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    pool_.Give(std::move(handle));

    out.status = static_cast<int>(status);
    if (ex.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
      out.kind = Outcome::Kind::kReadFailed;
      out.cause = apperr::Plain(wire::Sprintf("reply body larger than %d bytes", kMaxReplyBytes));
      return out;
    }
    if (rc != CURLE_OK && !(ex.cut_off && rc == CURLE_WRITE_ERROR)) {
      out.cause = apperr::Plain(errbuf[0] != '\0' ? std::string(errbuf)
                                                  : std::string(curl_easy_strerror(rc)));
      out.kind = ex.head_done ? Outcome::Kind::kReadFailed : Outcome::Kind::kSendFailed;
      return out;
    }
    out.body = std::move(ex.body);
    return out;
  }

  static void setTLS(CURL* h, const TLSMaterial& tls) {
    // The blobs point into the client, which outlives every request.
    curl_blob ca{const_cast<char*>(tls.ca.data()), tls.ca.size(), CURL_BLOB_NOCOPY};
    curl_blob cert{const_cast<char*>(tls.cert.data()), tls.cert.size(), CURL_BLOB_NOCOPY};
    curl_blob key{const_cast<char*>(tls.key.data()), tls.key.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &ca);
    // Only the bundle is trusted: no default CA file or directory.
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_SSLCERT_BLOB, &cert);
    curl_easy_setopt(h, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(h, CURLOPT_SSLKEY_BLOB, &key);
    curl_easy_setopt(h, CURLOPT_SSLKEYTYPE, "PEM");
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_SSLVERSION, tls.versions);
  }

  const std::string scheme_;
  const std::chrono::milliseconds timeout_;
  const std::optional<TLSMaterial> tls_;
  httpclient::Slist json_headers_;
  httpclient::Slist form_headers_;
  httpclient::HandlePool pool_;
};

// Reads one certificate file for InitClient; the error names the file by its relative path.
apperr::Result<std::string> readCertFile(std::string_view relative, const std::string& path) {
  auto content = tlsconf::ReadFile(path);
  if (!content.ok()) {
    return apperr::Plain(
        wire::Sprintf("Error reading file %s, err: %s", relative, apperr::Text(content.error())));
  }
  return std::move(content).value();
}

}  // namespace

bool NoHTTPS(const char* value) {
  if (value == nullptr) return false;
  const std::string_view v(value);
  return v == "true" || v == "TRUE";
}

apperr::Result<std::shared_ptr<AgentClient>> InitClient(const Settings& settings) {
  httpclient::InitCurl();
  const tlsconf::ClientFiles files = tlsconf::FindClientFiles(settings.EtcDir);
  TLSMaterial tls;
  QEL_TRY_ASSIGN(tls.ca, readCertFile(tlsconf::kCAFile, files.CAFile));
  QEL_TRY_ASSIGN(tls.cert, readCertFile(tlsconf::kCertFile, files.CertFile));
  QEL_TRY_ASSIGN(tls.key, readCertFile(tlsconf::kKeyFile, files.KeyFile));
  const tlsconf::TLSConfig versions = tlsconf::readTLSConfig("server", settings.EtcDir);
  // Building a context checks the key pair (and that OpenSSL takes the version bounds) now,
  // once, instead of on every request.
  QEL_TRY(tlsconf::NewClientContext(files, versions));
  tls.versions = minVersion(versions.MinVersion) | maxVersion(versions.MaxVersion);
  return std::shared_ptr<AgentClient>(std::make_shared<CurlAgentClient>(settings, std::move(tls)));
}

apperr::Result<std::shared_ptr<AgentClient>> NewAgentClient(const Settings& settings) {
  if (!settings.NoHTTPS) return InitClient(settings);
  httpclient::InitCurl();
  applog::Warn("All communications switched from secure(https) to insecure(http)");
  return std::shared_ptr<AgentClient>(std::make_shared<CurlAgentClient>(settings, std::nullopt));
}

std::shared_ptr<AgentClient> MustInitClient(const Settings& settings) {
  auto client = NewAgentClient(settings);
  if (!client.ok()) {
    applog::Fatal("Failed to initialize HTTPs client.");
    std::exit(255);
  }
  return std::move(client).value();
}

}  // namespace agentclient
