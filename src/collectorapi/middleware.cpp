/*
 * Builds the layers that wrap each collector route, plus the handler conventions declared beside
 * them. WithContext gives each request a context that a scope guard cancels when the inner layers
 * return. ContextErrorAdapter clears that context's error slot, serves the next layer, then
 * answers whatever error a later layer left there; this is how ValidateAuthToken reports a refusal
 * without writing anything itself. ErrorHandler does the same for the error a RestHandler returns.
 * CountRequests builds one RouteSeries per route up front, picks a series by exact path and
 * method, and records the status a StatusRecorder captured once the inner handler has returned.
 */
#include "collectorapi/middleware.h"

#include <array>
#include <atomic>
#include <chrono>
#include <unordered_map>

#include "applog/log.h"
#include "collectorapi/handler_util.h"
#include "metrics/metrics.h"
#include "restkit/url.h"
#include "wire/duration.h"

namespace collectorapi {
namespace {

// The request record for the debug log: method, URL, protocol and headers; the Authorization
// header is left out and token parameters are redacted.
std::string RequestText(const restkit::Request& r) {
  // The record lists method, redacted URI and protocol, then each header except Authorization as
  // key:[values], then host and remote address; for example, header Accept with values a and b
  // gives "Accept:[a b]".
  std::string s =
      "&{" + r.Method + " " + restkit::RedactedURI(r.Url.String()) + " " + r.Proto() + " map[";
  bool first = true;
  for (const auto& [key, values] : r.Headers.All()) {
    if (key == "Authorization") continue;
    // The separator goes before every written header after the first, so a skipped Authorization
    // header leaves no double space.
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

// Every route's counters share this name and help; resolve passes them unchanged on each call, so
// all statuses land in one counter family.
constexpr std::string_view kRequestsName = "qel_http_requests_total";
constexpr std::string_view kRequestsHelp = "REST requests answered, by route and status.";

// The series of one route: its latency histogram, and its request counters by status, each
// resolved on the status's first use and kept in a slot the later requests read without a lock.
class RouteSeries {
 public:
  // The histogram is registered when the series is built, so each route's latency series exists
  // before its first request; counters only appear per status on first use.
  RouteSeries(metrics::Registry& registry, std::string route)
      : registry_(registry),
        route_(std::move(route)),
        latency_(registry.AddHistogram(
            "qel_http_request_duration_seconds",
            "Time from a REST request's head read to its reply handed to the connection, by "
            "route.",
            metrics::LatencyBuckets(), {{"route", route_}})) {}

  // Called once per request after the inner handler returns, so the time includes the whole reply.
  void Observe(int status, std::chrono::steady_clock::time_point start) {
    latency_.ObserveSince(start);
    counter(status).Inc();
  }

 private:
  // Statuses outside the slot range call this directly, so they pay a registry lookup on every
  // request.
  metrics::Counter& resolve(int status) {
    return registry_.AddCounter(kRequestsName, kRequestsHelp,
                                {{"route", route_}, {"status", std::to_string(status)}});
  }
  metrics::Counter& counter(int status) {
    // Keeps the slot index in 0..499; for example, 404 maps to slot 304, while 600..999 (which
    // StatusRecorder lets through) go to the registry each time.
    if (status < kFirst || status >= kFirst + static_cast<int>(by_status_.size())) {
      return resolve(status);
    }
    std::atomic<metrics::Counter*>& slot = by_status_[static_cast<size_t>(status - kFirst)];
    // The acquire load pairs with the release store below, so a thread that sees the pointer also
    // sees the counter it points to.
    metrics::Counter* c = slot.load(std::memory_order_acquire);
    if (c == nullptr) {
      // Two first requests may both resolve: the registry gives both the same series.
      c = &resolve(status);
      slot.store(c, std::memory_order_release);
    }
    return *c;
  }

  static constexpr int kFirst = 100;
  metrics::Registry& registry_;
  const std::string route_;
  metrics::Histogram& latency_;
  std::array<std::atomic<metrics::Counter*>, 500> by_status_{};  // 100..599
};

// Takes the status the handler writes, as the connection's writer settles it: the first status
// line wins, a body without one means 200.
class StatusRecorder final : public restkit::ResponseWriter {
 public:
  explicit StatusRecorder(restkit::ResponseWriter& w) : w_(w) {}
  restkit::Header& GetHeader() override { return w_.GetHeader(); }
  void Write(std::string_view data) override {
    // A body written before any status is sent with 200 by the connection, so 200 is recorded.
    if (status_ == 0) status_ = 200;
    w_.Write(data);
  }
  void WriteHeader(int code) override {
    // Only the first status counts. A code outside 100..999 is recorded as 500, while the inner
    // writer still receives the code as given; for example, WriteHeader(42) counts as 500.
    if (status_ == 0) status_ = code < 100 || code > 999 ? 500 : code;
    w_.WriteHeader(code);
  }
  bool HeaderWritten() const override { return w_.HeaderWritten(); }
  // A handler that wrote nothing is answered 200, so an unset status reads as 200.
  int Status() const { return status_ == 0 ? 200 : status_; }

 private:
  restkit::ResponseWriter& w_;
  int status_ = 0;
};

}  // namespace

restkit::Handler CountRequests(restkit::Handler next, const restkit::Routes& routes,
                               metrics::Registry& registry) {
  struct Table {
    explicit Table(metrics::Registry& registry) : other(registry, "other") {}
    // By path; the routes are immutable once built, so requests read them without a lock.
    std::unordered_map<std::string, std::pair<std::string, std::unique_ptr<RouteSeries>>> routes;
    RouteSeries other;
  };
  // Held by shared_ptr so that every copy of the returned handler shares one table and one set of
  // series.
  auto table = std::make_shared<Table>(registry);
  // try_emplace keeps the first route for each pattern. A later route with the same path, even
  // with another method, gets no entry, and its requests are matched against the first route's
  // method.
  for (const restkit::Route& route : routes) {
    table->routes.try_emplace(route.Pattern, route.Method,
                              std::make_unique<RouteSeries>(registry, route.Name));
  }
  return [table, next = std::move(next)](restkit::ResponseWriter& w, restkit::Request& r) {
    const auto start = std::chrono::steady_clock::now();
    // The default is other. A known path with another method, such as GET on a POST route, also
    // stays other.
    RouteSeries* series = &table->other;
    if (auto it = table->routes.find(r.Url.Path);
        it != table->routes.end() && it->second.first == r.Method) {
      series = it->second.second.get();
    }
    // The recorder replaces w for every inner layer, so the status is the one the connection
    // actually settles on.
    StatusRecorder recorder(w);
    next(recorder, r);
    series->Observe(recorder.Status(), start);
  };
}

restkit::Handler WithContext(restkit::Handler next) {
  return [next = std::move(next)](restkit::ResponseWriter& w, restkit::Request& r) {
    restkit::ContextPtr ctx;
    // FormValue looks in the query and the form body. An empty, absent or unparsable value, such
    // as timeout=abc, is ignored rather than refused, and the request gets a cancel-only context.
    if (const std::string& timeout = r.FormValue("timeout"); !timeout.empty()) {
      // A duration beyond what the clocks hold from now is clamped by WithTimeout to a deadline
      // that is never reached.
      if (auto d = wire::ParseDuration(timeout); d.ok()) ctx = restkit::Context::WithTimeout(*d);
    }
    if (!ctx) ctx = restkit::Context::WithCancel();
    applog::LogFields{"REST", "HANDLER"}.Debugf("WithContext: r=%p ctxKey=%v ctx=%v\n", &r,
                                                restkit::kRestCtxKey, *ctx);
    restkit::SetContext(r, ctx);
    // The guard cancels the context when next returns or throws, so work started under it cannot
    // outlive the request.
    struct CancelOnReturn {
      restkit::ContextPtr ctx;
      ~CancelOnReturn() { ctx->Cancel(); }
    } cancel{std::move(ctx)};
    next(w, r);
  };
}

restkit::Adapter Logger(std::string label) {
  // The colon is appended once here, so records read "label: Start" and "label: End".
  return [label = std::move(label) + ":"](restkit::Handler next) -> restkit::Handler {
    return [label, next = std::move(next)](restkit::ResponseWriter& w, restkit::Request& r) {
      applog::LogFields log{"REST", "HANDLER"};
      // The URI is redacted once and reused in the closing record, so an access_token value never
      // reaches the log.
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
    // Clearing first means an error stored earlier cannot produce a reply for this request; only
    // what the later layers set is answered.
    restkit::SetContext(r, restkit::GetContext(r)->WithError(nullptr));
    next(w, r);
    // When the slot is empty, the reply is whatever the inner layers wrote.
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
      // On refusal the error is only stored in the context and next is not served; nothing is
      // written here, so ContextErrorAdapter, further out, writes the 401.
      if (!id.ok()) {
        applog::LogFields{"AREST", "JWTTOKEN", id.error()}.Error(url);
        restkit::SetRestHandlerError(r, id.error());
        return;
      }
      // The identity is layered onto the current context, keeping the deadline and error slot set
      // by the outer layers.
      restkit::SetContext(
          r, restkit::GetContext(r)->WithValue("user", id->User)->WithValue("role", id->Role));
      next(w, r);
    };
  };
}

restkit::Handler ErrorHandler(std::shared_ptr<restkit::RestHandler> handler) {
  return [handler = std::move(handler)](restkit::ResponseWriter& w, restkit::Request& r) {
    // A null error means the handler's own reply stands as written.
    if (apperr::Error err = handler->ServeHTTP(w, r)) restkit::setHTTPErrorResponse(w, err);
  };
}

// ---- handler conventions ----

bool PostOnly(restkit::ResponseWriter& w, const restkit::Request& r,
              std::optional<applog::Level> level) {
  // The comparison is exact, so HEAD, GET or a lowercase "post" are all refused.
  if (r.Method == "POST") return true;
  w.GetHeader().Set("Allow", "POST");
  // The 405 is written before the level check, so the reply is the same whether or not anything is
  // logged.
  w.WriteHeader(405);
  applog::LogFields log{"COLLECTOR", "HANDLER"};
  if (!level) return false;
  // Any level other than error logs at debug.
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
  return apperr::New(
      apperr::ErrInitDBFailed,
      "Error while trying to unmarshal .Invalid JSON " + restkit::EchoedBody(r.Body()),
      std::move(cause));
}

// With no body written, the reply is 200 and empty.
void ReplyOK(restkit::ResponseWriter& w) { w.WriteHeader(200); }

}  // namespace collectorapi
