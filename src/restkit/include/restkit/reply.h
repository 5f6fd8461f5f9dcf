// Writing replies: the response writer handlers write to, the handler type, and the standard
// replies (plain-text errors, 404, redirects).
#pragma once

#include <functional>
#include <string_view>

#include "restkit/header.h"
#include "restkit/request.h"

namespace restkit {

// Where a handler writes its reply. Headers set after the status line has been written have no
// effect; a second WriteHeader is ignored; Write without WriteHeader implies status 200.
// Implementations belong to one request and are not safe for concurrent use.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Header& GetHeader() = 0;
  virtual void Write(std::string_view data) = 0;
  virtual void WriteHeader(int code) = 0;
  // Whether the status line has been written (explicitly or by a first Write).
  virtual bool HeaderWritten() const = 0;
};

// Serves one request. Must be safe to call from many handler threads at once.
using Handler = std::function<void(ResponseWriter&, Request&)>;

// The standard reason phrase of an HTTP status ("Not Found"), or "" for an unknown code.
std::string_view StatusText(int code);

// The media type of a reply body judged from its first 512 bytes, as browsers sniff it:
// "text/plain; charset=utf-8" for text, "text/html; charset=utf-8" for markup,
// "application/octet-stream" for unrecognised binary data, and a few well-known formats.
std::string_view DetectContentType(std::string_view data);

// Writes a plain-text error reply: the status, "Content-Type: text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff", and the text followed by a line feed.
void Error(ResponseWriter& w, std::string_view text, int code);

// Answers 404 with "404 page not found" and a line feed.
void NotFound(ResponseWriter& w, Request& r);

// Answers a redirect to `url` with `code` (Location header; for GET and HEAD the HTML content
// type, for GET a short HTML body), resolving a relative `url` against the request path and
// cleaning it while keeping a trailing slash and the query.
void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int code);

}  // namespace restkit
