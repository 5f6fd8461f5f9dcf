// The small framework the REST API stands on: route records, a router built from a route table,
// middleware stacking (`Adapt`), a response writer that logs the status it sends, and the one
// place where an error becomes an HTTP error reply. The per-request context that middleware and
// handlers share is carried by the request itself (restkit/request.h).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "apperr/error.h"
#include "restkit/http.h"
#include "wire/format.h"
#include "wire/record.h"

namespace restkit {

// A handler that may fail; every collector handler implements it. Implementations are shared
// by all handler threads and must be safe for concurrent calls.
class RestHandler {
 public:
  virtual ~RestHandler() = default;
  virtual apperr::Error ServeHTTP(ResponseWriter& w, Request& r) = 0;
};

// One entry of a route table.
struct Route {
  std::string Name;
  std::string Method;   // the one method the route accepts
  std::string Pattern;  // the path it serves, matched exactly
  Handler HandlerFunc;  // normally a middleware stack
};
using Routes = std::vector<Route>;

// Dispatches requests by exact path and method. Paths that are not in clean form (doubled
// slashes, dot segments) and paths that differ from a route only by a trailing slash are
// redirected (301, query kept); a path no route serves gets 404 "404 page not found"; a path
// served only for other methods gets 405 with an empty body. Immutable once built; safe for
// concurrent use; never blocks by itself.
class Router {
 public:
  void ServeHTTP(ResponseWriter& w, Request& r) const;
  // A handler that serves through this router (which must outlive it).
  Handler AsHandler() const;

 private:
  friend std::shared_ptr<Router> NewRouter(const Routes&, bool, std::string);
  void serveStatic(ResponseWriter& w, Request& r) const;
  Routes routes_;
  std::string static_dir_;  // non-empty: a catch-all file server after every route
};

// Builds the router from the table, in table order. With `serve_static` and a non-empty
// `static_dir`, paths no route serves are answered with files from `static_dir` (a missing file
// with its "index.html").
std::shared_ptr<Router> NewRouter(const Routes& routes, bool serve_static, std::string static_dir);

// A middleware layer: takes the next handler and returns the handler wrapping it.
using Adapter = std::function<Handler(Handler)>;

// Applies the adapters in list order, each wrapping the previous result, so the last one is the
// outermost layer and sees the request first; then wraps everything in `ClearHandler`.
Handler Adapt(Handler h, const std::vector<Adapter>& adapters);

// Serves the request and afterwards (also when a layer throws) ends the request's context: the
// request carries none any more.
Handler ClearHandler(Handler h);

// Wraps the response writer of one request and logs each status it writes (debug, module REST,
// operation HANDLER, "http status=%v(%s)\n" with the reason phrase). Belongs to one request.
class ResponseLogger final : public ResponseWriter {
 public:
  explicit ResponseLogger(ResponseWriter& w) : w_(w) {}
  Header& GetHeader() override { return w_.GetHeader(); }
  void Write(std::string_view data) override { w_.Write(data); }
  void WriteHeader(int code) override;
  bool HeaderWritten() const override { return w_.HeaderWritten(); }

 private:
  ResponseWriter& w_;
};

// The JSON error body of a REST reply: {"error":{"code":…,"message":…,"detail":…}}.
struct RestErrorJSON {
  std::string Code;
  std::string Message;
  std::string Detail;
  static constexpr std::string_view kTypeName = "RestErrorT";
  static constexpr auto kFields =
      std::make_tuple(wire::F("code", "Code", &RestErrorJSON::Code),
                      wire::F("message", "Message", &RestErrorJSON::Message),
                      wire::F("detail", "Detail", &RestErrorJSON::Detail));
};
struct ErrResponse {
  RestErrorJSON Error;
  static constexpr auto kFields = std::make_tuple(wire::F("error", "Error", &ErrResponse::Error));
};

// Writes the HTTP error reply for `err`: for an ErrorT its code's status and the JSON error
// body; for a PeerServiceErrorT the peer's status and text; for any other error 500 with code
// "ErrInternalError". The JSON content type and "X-Content-Type-Options: nosniff" are set; when
// the status was already written the body is appended to what was written.
void setHTTPErrorResponse(ResponseWriter& w, const apperr::Error& err);

}  // namespace restkit
