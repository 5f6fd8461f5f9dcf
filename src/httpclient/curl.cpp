/*
 * Shared libcurl plumbing: a one-time global init, header lists built with an empty Expect, a
 * mutex-guarded pool of easy handles, and a Reply whose static callbacks reach it through the
 * pointer Attach stores on the handle. Attach must run before the transfer starts. Give resets the
 * handle's options before it is pooled.
 */
#include "httpclient/curl.h"

namespace httpclient {

void InitCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Slist NewHeaders(std::initializer_list<const char*> lines) {
  curl_slist* list = nullptr;
  for (const char* line : lines) {
    curl_slist* next = curl_slist_append(list, line);
    if (next == nullptr) {
      curl_slist_free_all(list);
      return nullptr;
    }
    list = next;
  }
  // On failure the partial list is freed and `next` is null, so the returned Slist is null.
  curl_slist* next = curl_slist_append(list, "Expect:");
  if (next == nullptr) curl_slist_free_all(list);
  return Slist(next);
}

EasyHandle HandlePool::Take() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      EasyHandle h = std::move(idle_.back());
      idle_.pop_back();
      return h;
    }
  }
  // The lock is released before curl_easy_init.
  return EasyHandle(curl_easy_init());
}

void HandlePool::Give(EasyHandle h) {
  curl_easy_reset(h.get());
  std::lock_guard lock(mu_);
  // A handle beyond max_idle_ is destroyed when `h` leaves scope, which runs curl_easy_cleanup.
  if (idle_.size() < max_idle_) idle_.push_back(std::move(h));
}

void Reply::Attach(CURL* h) {
  handle_ = h;
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Reply::onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Reply::onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
}

size_t Reply::onBody(char* data, size_t size, size_t count, void* user) {
  auto* r = static_cast<Reply*>(user);
  const size_t n = size * count;
  if (!r->keep_body_) {
    r->cut_off = true;
    return 0;  // anything but n ends the transfer
  }
  // Comparing against the space left avoids overflow, given body.size() never exceeds max_body_.
  // For example, with max 10, 8 bytes held and n of 3: 3 > 2, so too_large is set.
  if (n > r->max_body_ - r->body.size()) {
    r->too_large = true;
    return 0;
  }
  r->body.append(data, n);
  return n;
}

size_t Reply::onHeader(char* data, size_t size, size_t count, void* user) {
  auto* r = static_cast<Reply*>(user);
  const size_t n = size * count;
  // A line holding only its line end closes a header block; an interim block (1xx) is followed
  // by another.
  if (n <= 2 && (n == 0 || data[0] == '\r' || data[0] == '\n')) {
    long status = 0;
    curl_easy_getinfo(r->handle_, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200) r->head_done = true;
  }
  return n;
}

}  // namespace httpclient
