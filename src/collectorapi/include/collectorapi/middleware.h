// The middleware every collector route is wrapped in, outermost first:
//   ClearHandler (restkit) -> WithContext -> Logger -> ContextErrorAdapter -> ValidateAuthToken
//   (all routes but the health route) -> ErrorHandler -> the handler.
// Each function returns an adapter for restkit::Adapt (or, for ErrorHandler, the innermost
// handler). The handlers they build are safe for concurrent calls and block only in the layers
// below them.
#pragma once

#include <memory>
#include <string>

#include "jwtauth/jwtauth.h"
#include "restkit/rest.h"

namespace metrics {
class Registry;
}  // namespace metrics

namespace collectorapi {

// Gives the request its context: one that expires after the "timeout" parameter (query or form
// body, a duration such as "2s" or "1m30s") when it parses as a duration, else one without
// deadline; the context is cancelled when the request's later layers return.
restkit::Handler WithContext(restkit::Handler next);

// Logs the request's start, its URL and record, and after it the method, URI and elapsed time
// (debug, module REST, operation HANDLER), and wraps the writer in a restkit::ResponseLogger.
// `label` names the route's handler chain in the records. Tokens passed as the "access_token"
// parameter are written as "REDACTED".
restkit::Adapter Logger(std::string label);

// Clears the request's error slot, serves the next layer, then writes the error reply for the
// error a later layer left in the slot.
restkit::Handler ContextErrorAdapter(restkit::Handler next);

// Checks the request's token and the route's permission. On success "user" and "role" go into
// the request's context and the next layer is served; on failure the refusal is left in the
// error slot for ContextErrorAdapter (401).
restkit::Adapter ValidateAuthToken(const std::shared_ptr<const jwtauth::Validator>& validator);

// Serves a RestHandler and writes the error reply for the error it returns.
restkit::Handler ErrorHandler(std::shared_ptr<restkit::RestHandler> handler);

// Wraps the whole API (the router's handler): counts each request by route and status
// ("qel_http_requests_total") and observes its time in the route's latency histogram
// ("qel_http_request_duration_seconds"). A request's route is the table's route whose path and
// method it matches exactly; anything else (unknown paths, other methods, redirects to a clean
// path) counts as route "other", so requests for made-up paths cannot add series. The series
// of every route in `routes` exist (at zero) in `registry`, which must outlive the handler, once
// this returns.
restkit::Handler CountRequests(restkit::Handler next, const restkit::Routes& routes,
                               metrics::Registry& registry);

}  // namespace collectorapi
