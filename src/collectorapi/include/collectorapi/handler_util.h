// The conventions every collector handler follows, as shared helpers: the POST-only guard, the
// body decoded whole as JSON, plain-text error replies (after which ErrorHandler appends the
// JSON error body of the returned error), and the two success replies.
// Stateless; safe from any thread; nothing blocks.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "apperr/error.h"
#include "apperr/result.h"
#include "applog/log.h"
#include "restkit/http.h"
#include "wire/json.h"

namespace collectorapi {

// True for a POST. Otherwise sets "Allow: POST", replies 405 with an empty body, logs "Invalid
// Method. Only Post is Allowed " at `level` (module COLLECTOR, operation HANDLER; nothing when
// absent) and returns false; the handler then returns no error.
bool PostOnly(restkit::ResponseWriter& w, const restkit::Request& r,
              std::optional<applog::Level> level = applog::Level::kError);

// A plain-text error reply: `status`, "Content-Type: text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff", and `text` followed by a line feed.
void TextError(restkit::ResponseWriter& w, std::string_view text, int status);

// Reads the whole request body (bounded by the server's body limit) and decodes it into `out`.
// A body that cannot be read returns the read error (the server then answers the request itself:
// 413 for a body over the limit, 400 for broken framing). A decoding failure replies
// "Invalid JSON " with 400 and returns the decoding error, which the handler wraps in its own
// ErrorT as the cause.
template <class T>
apperr::Error DecodeBody(restkit::ResponseWriter& w, restkit::Request& r, T& out) {
  QEL_TRY(r.ReadBody());
  if (apperr::Error err = wire::Unmarshal(r.Body(), out)) {
    TextError(w, "Invalid JSON ", 400);
    return err;
  }
  return nullptr;
}

// The common ErrorT for a body that did not decode: ErrInitDBFailed "Error while trying to
// unmarshal .Invalid JSON " followed by the raw body, with the decoding error as cause.
apperr::Error InvalidJSONError(const restkit::Request& r, apperr::Error cause);

// Success without a result: 200, empty body, no Content-Type.
void ReplyOK(restkit::ResponseWriter& w);

// Success with a result: 200 and the record's JSON with one line feed after it; no Content-Type
// is set, so the server's detection makes it "text/plain; charset=utf-8".
template <class T>
void ReplyJSON(restkit::ResponseWriter& w, const T& result) {
  std::string body;
  wire::MarshalTo(body, result);
  body.push_back('\n');
  w.WriteHeader(200);
  w.Write(body);
}

}  // namespace collectorapi
