// The pieces the service's HTTP clients share, over libcurl: its process-wide set-up, easy
// handles kept for reuse (each keeps its open connections between requests), request header
// lists, and the capture of one reply that bounds its body and tells a failure to send from a
// failure to read.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace httpclient {

// libcurl's process-wide set-up; every call after the first does nothing. Safe from any thread.
void InitCurl();

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// A request header list of `lines` followed by an empty "Expect:" (no 100-continue round trip
// before larger bodies); null when it cannot be built.
Slist NewHeaders(std::initializer_list<const char*> lines);

// Easy handles not in use. Safe to share between threads; never blocks beyond its lock.
class HandlePool {
 public:
  // `max_idle`: handles kept for reuse; more, needed only while more requests run at once, are
  // released when their request ends.
  explicit HandlePool(size_t max_idle = 16) : max_idle_(max_idle) {}

  // An idle handle, or a new one (null when curl cannot make one).
  EasyHandle Take();
  // Forgets the options of the finished request (they point into its caller's frame) and keeps
  // the handle, with its open connections, for the next request.
  void Give(EasyHandle h);

 private:
  const size_t max_idle_;
  std::mutex mu_;
  std::vector<EasyHandle> idle_;
};

// What one request collects from its reply. The body is kept up to `max_body` bytes (the
// transfer fails beyond it, whatever length the peer announced), or, without `keep_body`, the
// transfer ends at the first body byte, once the status is known. Used by one request.
class Reply {
 public:
  Reply(size_t max_body, bool keep_body) : max_body_(max_body), keep_body_(keep_body) {}
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;

  // Points the body and header callbacks of `h` at this reply.
  void Attach(CURL* h);

  std::string body;
  bool too_large = false;  // the body went past `max_body`
  bool cut_off = false;    // ended on purpose at the first body byte
  // The final header block (status 200 or above) has arrived: a failure after this is a
  // failure to read the reply, not to send the request.
  bool head_done = false;

 private:
  static size_t onBody(char* data, size_t size, size_t count, void* user);
  static size_t onHeader(char* data, size_t size, size_t count, void* user);

  CURL* handle_ = nullptr;
  const size_t max_body_;
  const bool keep_body_;
};

}  // namespace httpclient
