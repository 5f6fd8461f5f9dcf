/*
 * Shared reply helpers the route handlers build on. MakeHandler wraps a function as a RestHandler,
 * and the read and decode helpers answer 400 and return a logged error. WriteReply turns a
 * collector Reply, and any follow-up it carries, into the response. Helpers that reply write the
 * response before returning their error, so the route's error adapter receives an error for an
 * already-answered request.
 */
#include "handlers.h"

#include "applog/log.h"
#include "restkit/url.h"
#include "wire/format.h"

namespace collectorapi {
namespace {

class FuncHandler final : public restkit::RestHandler {
 public:
  explicit FuncHandler(HandlerFunc fn) : fn_(std::move(fn)) {}
  apperr::Error ServeHTTP(restkit::ResponseWriter& w, restkit::Request& r) override {
    return fn_(w, r);
  }

 private:
  HandlerFunc fn_;
};

void logAt(applog::Level level, const apperr::Error& err, const std::string& msg) {
  applog::LogFields log{"COLLECTOR", "HANDLER", err};
  // Only the error level logs as Error; any other level is logged at debug.
  if (level == applog::Level::kError) {
    log.Error(msg);
  } else {
    log.Debug(msg);
  }
}

void writeReply(restkit::ResponseWriter& w, const collector::Reply& reply) {
  // A non-200 reply sends its Body as plain error text. A 200 with an empty body writes only the
  // status.
  if (reply.Status != 200) {
    TextError(w, reply.Body, reply.Status);
    return;
  }
  w.WriteHeader(200);
  if (!reply.Body.empty()) w.Write(reply.Body);
}

}  // namespace

std::shared_ptr<restkit::RestHandler> MakeHandler(HandlerFunc fn) {
  return std::make_shared<FuncHandler>(std::move(fn));
}

apperr::Error ReadBodyOrReply(restkit::ResponseWriter& w, restkit::Request& r) {
  apperr::Error err = r.ReadBody();
  if (!err) return nullptr;
  TextError(w, "Error Reading Request ", 400);
  applog::LogFields{"COLLECTOR", "HANDLER", err}.Errorf(
      "Error while trying to read request body: %v", err);
  return err;
}

apperr::Error DecodeFailed(restkit::ResponseWriter& w, const restkit::Request& r,
                           apperr::Error cause, apperr::ErrorCodeT code, applog::Level level,
                           bool process_log) {
  TextError(w, "Invalid JSON ", 400);
  return LoggedError(
      code, "Error while trying to unmarshal .Invalid JSON " + restkit::EchoedBody(r.Body()),
      std::move(cause), level, process_log ? "Invalid JSON Format" : "");
}

apperr::Error WriteReply(restkit::ResponseWriter& w, const collector::Reply& reply) {
  // Headers are set before writeReply writes any status line.
  for (const auto& [name, value] : reply.Headers) w.GetHeader().Set(name, value);
  writeReply(w, reply);
  // With a follow-up, the first reply's Err is not returned; only the follow-up's is. For example,
  // a follow-up of 200 with an empty body writes nothing but still returns its Err.
  if (!reply.Then) return reply.Err;
  // What follows is written only when it has something to say: a second status line would be
  // dropped on the wire anyway, but not from the request's log.
  collector::Reply next = reply.Then();
  if (next.Status != 200 || !next.Body.empty()) writeReply(w, next);
  return next.Err;
}

apperr::Error Fail(restkit::ResponseWriter& w, std::string_view text, int status,
                   apperr::Error err) {
  TextError(w, text, status);
  return err;
}

apperr::Error LoggedError(apperr::ErrorCodeT code, const std::string& message, apperr::Error cause,
                          applog::Level level, std::string_view process_line) {
  auto err = apperr::New(code, message, std::move(cause));
  logAt(level, err, message);
  // An empty process_line skips the process log; this is how DecodeFailed turns process_log off.
  if (!process_line.empty()) applog::ProcessLog(process_line);
  return err;
}

}  // namespace collectorapi
