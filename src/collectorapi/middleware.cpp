#include "collectorapi/middleware.h"

#include <chrono>

#include "applog/log.h"
#include "collectorapi/handler_util.h"
#include "wire/duration.h"

namespace collectorapi {
namespace {

// The request record for the debug log: method, URL, protocol and headers; the Authorization
// header is left out and token parameters are redacted.
std::string RequestText(const restkit::Request& r) {
  std::string s =
      "&{" + r.Method + " " + restkit::RedactedURI(r.Url.String()) + " " + r.Proto() + " map[";
  bool first = true;
  for (const auto& [key, values] : r.Headers.All()) {
    if (key == "Authorization") continue;
    if (!first) s.push_back(' ');
    first = false;
    s += key + ":[";
    for (size_t i = 0; i < values.size(); ++i) {
      if (i) s.push_back(' ');
      s += values[i];
    }
    s.push_back(']');
  }
  s += "] " + r.Host + " " + r.RemoteAddr + "}";
  return s;
}

}  // namespace

restkit::Handler WithContext(restkit::Handler next) {
  return [next = std::move(next)](restkit::ResponseWriter& w, restkit::Request& r) {
    restkit::ContextPtr ctx;
    if (const std::string& timeout = r.FormValue("timeout"); !timeout.empty()) {
      // A duration beyond what the clocks hold from now is clamped by WithTimeout to a deadline
      // that is never reached.
      if (auto d = wire::ParseDuration(timeout); d.ok()) ctx = restkit::Context::WithTimeout(*d);
    }
    if (!ctx) ctx = restkit::Context::WithCancel();
    applog::LogFields{"REST", "HANDLER"}.Debugf("WithContext: r=%p ctxKey=%v ctx=%v\n", &r,
                                                restkit::kRestCtxKey, *ctx);
    restkit::SetContext(r, ctx);
    struct CancelOnReturn {
      restkit::ContextPtr ctx;
      ~CancelOnReturn() { ctx->Cancel(); }
    } cancel{std::move(ctx)};
    next(w, r);
  };
}

restkit::Adapter Logger(std::string label) {
  return [label = std::move(label) + ":"](restkit::Handler next) -> restkit::Handler {
    return [label, next = std::move(next)](restkit::ResponseWriter& w, restkit::Request& r) {
      applog::LogFields log{"REST", "HANDLER"};
      std::string uri = restkit::RedactedURI(r.RequestURI);
      log.Debugf("%s Start\n", label);
      log.Debugf("URL=%s URI=%s\n", r.Url.Path, uri);
      log.Debugf("%v\n", RequestText(r));
      restkit::ResponseLogger lw(w);
      auto start = std::chrono::steady_clock::now();
      next(lw, r);
      auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::steady_clock::now() - start);
      log.Debugf("%s\t%s\t%v\n", r.Method, uri, elapsed);
      log.Debugf("%s End\n", label);
    };
  };
}

restkit::Handler ContextErrorAdapter(restkit::Handler next) {
  return [next = std::move(next)](restkit::ResponseWriter& w, restkit::Request& r) {
    restkit::SetContext(r, restkit::GetContext(r)->WithError(nullptr));
    next(w, r);
    if (apperr::Error err = restkit::getResponseValue(restkit::GetContext(r))) {
      restkit::setHTTPErrorResponse(w, err);
    }
  };
}

restkit::Adapter ValidateAuthToken(const std::shared_ptr<const jwtauth::Validator>& validator) {
  return [validator](restkit::Handler next) -> restkit::Handler {
    return [validator, next = std::move(next)](restkit::ResponseWriter& w, restkit::Request& r) {
      std::string url = restkit::RedactedURI(r.Url.String());
      applog::LogFields{"AREST", "JWTTOKEN"}.Debug(url);
      auto id = validator->Authorize(r);
      if (!id.ok()) {
        applog::LogFields{"AREST", "JWTTOKEN", id.error()}.Error(url);
        restkit::SetRestHandlerError(r, id.error());
        return;
      }
      restkit::SetContext(
          r, restkit::GetContext(r)->WithValue("user", id->User)->WithValue("role", id->Role));
      next(w, r);
    };
  };
}

restkit::Handler ErrorHandler(std::shared_ptr<restkit::RestHandler> handler) {
  return [handler = std::move(handler)](restkit::ResponseWriter& w, restkit::Request& r) {
    if (apperr::Error err = handler->ServeHTTP(w, r)) restkit::setHTTPErrorResponse(w, err);
  };
}

// ---- handler conventions ----

bool PostOnly(restkit::ResponseWriter& w, const restkit::Request& r,
              std::optional<applog::Level> level) {
  if (r.Method == "POST") return true;
  w.GetHeader().Set("Allow", "POST");
  w.WriteHeader(405);
  applog::LogFields log{"COLLECTOR", "HANDLER"};
  if (!level) return false;
  if (*level == applog::Level::kError) {
    log.Error("Invalid Method. Only Post is Allowed ");
  } else {
    log.Debug("Invalid Method. Only Post is Allowed ");
  }
  return false;
}

void TextError(restkit::ResponseWriter& w, std::string_view text, int status) {
  restkit::Error(w, text, status);
}

apperr::Error InvalidJSONError(const restkit::Request& r, apperr::Error cause) {
  return apperr::New(apperr::ErrInitDBFailed,
                     "Error while trying to unmarshal .Invalid JSON " + r.Body(), std::move(cause));
}

void ReplyOK(restkit::ResponseWriter& w) { w.WriteHeader(200); }

}  // namespace collectorapi
