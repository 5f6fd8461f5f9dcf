// The policy client over plain HTTP with libcurl.
//
// One client serves every thread of the process. Each exchange borrows an easy handle from a
// small pool and gives it back afterwards; a handle keeps its connections open between
// exchanges, so consecutive requests from the same thread of work reuse a connection instead
// of dialling the policy service each time.
//
// What comes back is bounded: the reply body is collected up to kMaxReplyBytes and the
// exchange fails beyond it, whatever length the peer announces; nothing is reserved from a
// length the peer claims, so memory follows the bytes that actually arrive.
#include <curl/curl.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "applog/log.h"
#include "collector/policy.h"
#include "httpclient/curl.h"
#include "wire/format.h"

namespace collector {
namespace {

// The largest reply body accepted from the policy service (an agent record is a few hundred
// bytes).
constexpr curl_off_t kMaxReplyBytes = curl_off_t{16} << 20;
// The part of an error reply's body written to the debug log: enough for any error record the
// policy service sends, without turning a peer's megabytes into one log line.
constexpr size_t kMaxLoggedBody = 4096;

// `base` followed by `path`, with exactly one slash between them.
std::string joinURL(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string url(base);
  if (!path.empty() && path.front() != '/') url += '/';
  url += path;
  return url;
}

// Shared by every thread; each call blocks for one exchange, at most the configured time-out.
class CurlPolicyClient final : public PolicyClient {
 public:
  explicit CurlPolicyClient(PolicySettings settings) : settings_(std::move(settings)) {
    headers_ = httpclient::NewHeaders({"Content-Type: application/json"});
  }

  apperr::Result<std::string> MakeRequest(std::string_view path, std::string_view body) override {
    applog::LogFields log{"COLLECTOR", "EXECUTE"};
    const std::string url = joinURL(settings_.BaseURL, path);
    httpclient::EasyHandle handle = pool_.Take();
    if (!handle || !headers_) {
      return sendFailed(apperr::Plain("unable to allocate an HTTP request"));
    }
    CURL* h = handle.get();
    httpclient::Reply ex(static_cast<size_t>(kMaxReplyBytes), true);
    char errbuf[CURL_ERROR_SIZE] = {};
    const long timeout_ms = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(settings_.Timeout).count());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers_.get());
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, kMaxReplyBytes);
    ex.Attach(h);

    const CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    pool_.Give(std::move(handle));

    if (ex.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
      return readFailed(apperr::Plain(
          wire::Sprintf("reply body larger than %d bytes", static_cast<int64_t>(kMaxReplyBytes))));
    }
    if (rc != CURLE_OK) {
      auto cause = apperr::Plain(errbuf[0] != '\0' ? std::string(errbuf)
                                                   : std::string(curl_easy_strerror(rc)));
      if (ex.head_done) return readFailed(cause);
      return sendFailed(cause);
    }
    if (status != 200) {
      if (ex.body.size() <= kMaxLoggedBody) {
        log.Debugf("Policy service replied with status %d: %s", status, ex.body);
      } else {
        log.Debugf("Policy service replied with status %d: %s... (%d bytes)", status,
                   std::string_view(ex.body).substr(0, kMaxLoggedBody), ex.body.size());
      }
      return apperr::NewPeerServiceError(static_cast<int>(status), std::move(ex.body));
    }
    return std::move(ex.body);
  }

 private:
  static apperr::Error sendFailed(const apperr::Error& cause) {
    auto err = apperr::New(apperr::ErrInvalidInputFormat,
                           wire::Sprintf("Unable to create post request : %v", cause), cause);
    applog::LogFields{"COLLECTOR", "EXECUTE", err}.Errorf("Unable to create post request : %v",
                                                          cause);
    return err;
  }

  static apperr::Error readFailed(const apperr::Error& cause) {
    return apperr::New(
        apperr::ErrInvalidInputFormat,
        wire::Sprintf("Unable to read from policy, unable to get agent list : %v", cause), cause);
  }

  const PolicySettings settings_;
  httpclient::Slist headers_;
  httpclient::HandlePool pool_;
};

}  // namespace

std::shared_ptr<PolicyClient> NewPolicyClient(PolicySettings settings) {
  httpclient::InitCurl();
  return std::make_shared<CurlPolicyClient>(std::move(settings));
}

}  // namespace collector
