/*
 * Holds a request's body and its lazily parsed form values: the body is either set whole or pulled
 * from a BodySource, and a read error is kept and returned again on later reads. Form parses a
 * small urlencoded body once and merges the URL query into it; the free functions get, replace and
 * read the request's context.
 */
#include "restkit/request.h"

#include <cstdio>
#include <cstdlib>
#include <limits>

#include "applog/log.h"
#include "text.h"

namespace restkit {

const apperr::Error ErrBodyTooLarge = apperr::Plain("http: request body too large");
const apperr::Error ErrBodyIncomplete = apperr::Plain("unexpected EOF");
const apperr::Error ErrBodyTimeout = apperr::Plain("http: request body timeout");

namespace {
const std::string kEmpty;
}  // namespace

std::string Request::Proto() const {
  return "HTTP/" + std::to_string(ProtoMajor) + "." + std::to_string(ProtoMinor);
}

apperr::Error Request::ReadBody() {
  // A read error is sticky, and a null source means the body is already complete, so repeated
  // calls return at once.
  if (body_err_) return body_err_;
  if (source_ == nullptr) return nullptr;
  auto done =
      source_->ReadUpTo(body_, std::numeric_limits<size_t>::max(), BodySource::Purpose::kHandler);
  if (!done) {
    body_err_ = done.error();
    return body_err_;
  }
  source_ = nullptr;
  return nullptr;
}

void Request::SetBody(std::string body) {
  body_ = std::move(body);
  source_ = nullptr;
  body_err_ = nullptr;
}

void Request::SetBodySource(BodySource* source) {
  body_.clear();
  source_ = source;
  body_err_ = nullptr;
}

bool Request::HasFormBody() const {
  if (Method != "POST" && Method != "PUT" && Method != "PATCH") return false;
  std::string_view ct = Headers.Get("Content-Type");
  // Only the media type before ';' is compared, trimmed and ignoring letter case, so
  // "Application/X-WWW-Form-Urlencoded; charset=utf-8" counts.
  if (size_t semi = ct.find(';'); semi != std::string_view::npos) ct = ct.substr(0, semi);
  return text::EqualFold(text::TrimSpace(ct), "application/x-www-form-urlencoded");
}

const Values& Request::Form() {
  if (form_parsed_) return form_;
  // Set before parsing, so a failed or oversized read is not retried and later calls return the
  // same map.
  form_parsed_ = true;
  if (HasFormBody()) {
    // Only a small form body is read here, before any check of the caller; what was read
    // stays in body_ for a later ReadBody.
    bool whole = source_ == nullptr && !body_err_;
    if (source_ != nullptr && !body_err_) {
      // One byte past the limit is requested, so an oversized body shows up as a size above
      // kMaxFormBodyBytes and is left unparsed.
      auto done = source_->ReadUpTo(body_, kMaxFormBodyBytes + 1, BodySource::Purpose::kForm);
      if (!done) {
        body_err_ = done.error();
      } else if (*done) {
        source_ = nullptr;
        whole = true;
      }
    }
    if (whole && body_.size() <= kMaxFormBodyBytes) form_ = ParseQuery(body_);
  }
  // Query values go after body values of the same key: body "a=1" and query "a=2" give ["1","2"],
  // and FormValue returns "1".
  for (auto& [k, vs] : ParseQuery(Url.RawQuery)) {
    auto& dst = form_[k];
    dst.insert(dst.end(), std::make_move_iterator(vs.begin()), std::make_move_iterator(vs.end()));
  }
  return form_;
}

const std::string& Request::FormValue(std::string_view key) {
  const Values& f = Form();
  auto it = f.find(key);
  // A missing key or an empty value list yields a reference to a static empty string.
  if (it == f.end() || it->second.empty()) return kEmpty;
  return it->second.front();
}

const ContextPtr& GetContext(const Request& r) {
  // A request without a context is a setup fault: it is logged, written to stderr, and the process
  // aborts.
  if (!r.ctx_) {
    applog::LogFields{"REST", "HANDLER"}.Error("Can't find ctx");
    std::fputs("Can't find ctx\n", stderr);
    std::abort();
  }
  return r.ctx_;
}

void SetContext(Request& r, ContextPtr ctx) { r.ctx_ = std::move(ctx); }

void SetRestHandlerError(Request& r, apperr::Error err) {
  SetContext(r, GetContext(r)->WithError(std::move(err)));
}

apperr::Error getResponseValue(const ContextPtr& ctx) { return ctx ? ctx->Error() : nullptr; }

}  // namespace restkit
