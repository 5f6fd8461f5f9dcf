// The small framework the REST API stands on: route records, a router built from a route table,
// middleware stacking (`Adapt`), the per-request context shared by middleware and handlers, a
// response writer that logs the status it sends, and the one place where an error becomes an
// HTTP error reply.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apperr/error.h"
#include "restkit/http.h"
#include "wire/format.h"
#include "wire/record.h"

namespace restkit {

// A handler that may fail; every collector handler implements it. Implementations are shared
// by all connection threads and must be safe for concurrent calls.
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

// Serves the request and afterwards (also when a layer throws) removes the request's entry
// from the per-request store.
Handler ClearHandler(Handler h);

// Errors a context reports once it is done (Go's texts).
extern const apperr::Error Canceled;          // "context canceled"
extern const apperr::Error DeadlineExceeded;  // "context deadline exceeded"

// The per-request context: cancellation with an optional deadline, the request's error slot
// ("RestCtxKeyError") and the text values "user" and "role". Immutable: the With* operations
// derive a new context sharing the cancellation. Safe to share between threads; `Wait` blocks.
class Context {
 public:
  // A cancellable context without deadline.
  static std::shared_ptr<const Context> WithCancel();
  // A cancellable context that expires `timeout` from now.
  static std::shared_ptr<const Context> WithTimeout(std::chrono::nanoseconds timeout);

  std::shared_ptr<const Context> WithError(apperr::Error err) const;
  std::shared_ptr<const Context> WithValue(std::string key, std::string value) const;

  // Ends the context (and every context derived from it); idempotent.
  void Cancel() const;
  // Null while the context is live; Canceled or DeadlineExceeded once it is done.
  apperr::Error Err() const;
  std::optional<std::chrono::system_clock::time_point> Deadline() const;
  // Waits until the context is done or `timeout` passes; true when done.
  bool Wait(std::chrono::nanoseconds timeout) const;

  const apperr::Error& Error() const { return error_; }
  // The text value of `key` ("user", "role"), or nullopt.
  std::optional<std::string> Value(std::string_view key) const;

  friend void GoFormat(wire::Printer& p, const Context& c, wire::Verb verb);

 private:
  struct CancelState;
  std::shared_ptr<CancelState> cancel_;
  apperr::Error error_;
  std::map<std::string, std::string, std::less<>> values_;
};
using ContextPtr = std::shared_ptr<const Context>;

// The key under which a request's context is kept in the per-request store (its text form
// appears in debug records).
struct CtxKeyT {
  std::string_view Name;
};
inline constexpr CtxKeyT kRestCtxKey{"RestCtxKey"};
void GoFormat(wire::Printer& p, const CtxKeyT& k, wire::Verb verb);

// The request's context from the per-request store. A request without one is a programming
// error: the request is stopped (the connection is closed without a reply) with the message
// "Can't find ctx".
ContextPtr GetContext(const Request& r);
// Stores `ctx` as the request's context (replacing any).
void SetContext(const Request& r, ContextPtr ctx);
// The number of requests that have an entry in the per-request store (for tests and checks).
size_t ContextStoreSize();

// Stores a context derived from the request's one with the error slot set to `err`. Same
// "Can't find ctx" rule as GetContext.
void SetRestHandlerError(const Request& r, apperr::Error err);
// The error slot of `ctx`.
apperr::Error getResponseValue(const ContextPtr& ctx);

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
  static constexpr std::string_view kGoName = "RestErrorT";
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

// The request's URL text with the value of every "access_token" parameter replaced by
// "REDACTED", so that tokens never reach a log.
std::string RedactedURI(std::string_view request_uri);

}  // namespace restkit
