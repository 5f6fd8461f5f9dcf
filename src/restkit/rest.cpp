#include "restkit/rest.h"

#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <unordered_map>

#include "applog/log.h"
#include "wire/duration.h"
#include "wire/json.h"

namespace restkit {

const apperr::Error Canceled = apperr::Plain("context canceled");
const apperr::Error DeadlineExceeded = apperr::Plain("context deadline exceeded");

namespace {

// Location of a redirect: the request's URL with another path, query kept.
std::string WithPath(const URL& u, std::string path) {
  URL v = u;
  v.Path = std::move(path);
  v.RawPath.clear();
  return v.String();
}

// The clean form of a request path: rooted, no doubled slashes or dot segments, and a trailing
// slash kept when the path had one.
std::string CleanRequestPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string rooted = p.front() == '/' ? std::string(p) : "/" + std::string(p);
  std::string np = CleanPath(rooted);
  if (rooted.back() == '/' && np != "/") np.push_back('/');
  return np;
}

// The per-request store: one context per request being served.
struct Store {
  std::mutex mu;
  std::unordered_map<const Request*, ContextPtr> m;
};
Store& TheStore() {
  static Store* s = new Store;  // used by connection threads until the process ends
  return *s;
}

std::string_view MimeByExtension(std::string_view path) {
  static const std::unordered_map<std::string_view, std::string_view> kTypes = {
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".wasm", "application/wasm"},
      {".xml", "text/xml; charset=utf-8"},
  };
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || path.find('/', dot) != std::string_view::npos) return {};
  auto it = kTypes.find(path.substr(dot));
  return it == kTypes.end() ? std::string_view{} : it->second;
}

bool ReadRegularFile(const std::string& path, std::string& out) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::ostringstream ss;
  ss << f.rdbuf();
  out = std::move(ss).str();
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Router

std::shared_ptr<Router> NewRouter(const Routes& routes, bool serve_static, std::string static_dir) {
  auto r = std::shared_ptr<Router>(new Router());
  r->routes_ = routes;
  if (serve_static && !static_dir.empty()) r->static_dir_ = std::move(static_dir);
  return r;
}

Handler Router::AsHandler() const {
  return [this](ResponseWriter& w, Request& r) { ServeHTTP(w, r); };
}

void Router::ServeHTTP(ResponseWriter& w, Request& r) const {
  const std::string& path = r.Url.Path;
  if (r.Method != "CONNECT") {
    if (std::string clean = CleanRequestPath(path); clean != path) {
      Redirect(w, r, WithPath(r.Url, std::move(clean)), 301);
      return;
    }
  }
  bool method_mismatch = false;
  for (const Route& route : routes_) {
    const std::string& pat = route.Pattern;
    bool exact = pat == path;
    // Strict slash: "/a/b/" reaches the route "/a/b" (and "/a/b" the route "/a/b/") by redirect.
    bool slash_twin = !exact && pat.size() > 1 &&
                      ((path.size() == pat.size() + 1 && path.back() == '/' &&
                        path.compare(0, pat.size(), pat) == 0) ||
                       (pat.size() == path.size() + 1 && pat.back() == '/' &&
                        pat.compare(0, path.size(), path) == 0));
    if (!exact && !slash_twin) continue;
    if (route.Method != r.Method) {
      method_mismatch = true;
      continue;
    }
    if (slash_twin) {
      std::string target = path.back() == '/' ? path.substr(0, path.size() - 1) : path + "/";
      Redirect(w, r, WithPath(r.Url, std::move(target)), 301);
      return;
    }
    route.HandlerFunc(w, r);
    return;
  }
  if (!static_dir_.empty()) {
    serveStatic(w, r);
    return;
  }
  if (method_mismatch) {
    w.WriteHeader(405);
    return;
  }
  NotFound(w, r);
}

void Router::serveStatic(ResponseWriter& w, Request& r) const {
  // CleanPath of a rooted path cannot climb above the root, so the file stays inside the
  // directory.
  std::string rel = CleanPath("/" + r.Url.Path);
  std::string file = static_dir_ + rel;
  std::string content;
  if (!ReadRegularFile(file, content)) {
    file = static_dir_ + "/index.html";
    if (!ReadRegularFile(file, content)) {
      NotFound(w, r);
      return;
    }
  }
  if (std::string_view type = MimeByExtension(file); !type.empty()) {
    w.GetHeader().Set("Content-Type", std::string(type));
  }
  w.WriteHeader(200);
  if (r.Method != "HEAD") w.Write(content);
}

// ---------------------------------------------------------------------------------------------
// Middleware stacking and the per-request store

Handler ClearHandler(Handler h) {
  return [h = std::move(h)](ResponseWriter& w, Request& r) {
    struct Clear {
      const Request& r;
      ~Clear() {
        Store& s = TheStore();
        std::lock_guard<std::mutex> lock(s.mu);
        s.m.erase(&r);
      }
    } clear{r};
    h(w, r);
  };
}

Handler Adapt(Handler h, const std::vector<Adapter>& adapters) {
  for (const Adapter& a : adapters) h = a(std::move(h));
  return ClearHandler(std::move(h));
}

ContextPtr GetContext(const Request& r) {
  Store& s = TheStore();
  std::lock_guard<std::mutex> lock(s.mu);
  auto it = s.m.find(&r);
  if (it == s.m.end()) throw std::logic_error("Can't find ctx");
  return it->second;
}

void SetContext(const Request& r, ContextPtr ctx) {
  Store& s = TheStore();
  std::lock_guard<std::mutex> lock(s.mu);
  s.m[&r] = std::move(ctx);
}

size_t ContextStoreSize() {
  Store& s = TheStore();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.m.size();
}

void SetRestHandlerError(const Request& r, apperr::Error err) {
  Store& s = TheStore();
  std::lock_guard<std::mutex> lock(s.mu);
  auto it = s.m.find(&r);
  if (it == s.m.end()) throw std::logic_error("Can't find ctx");
  it->second = it->second->WithError(std::move(err));
}

apperr::Error getResponseValue(const ContextPtr& ctx) { return ctx ? ctx->Error() : nullptr; }

void GoFormat(wire::Printer& p, const CtxKeyT& k, wire::Verb verb) {
  p.FormatString(k.Name, verb, "rest.CtxKeyT");
}

// ---------------------------------------------------------------------------------------------
// Context

struct Context::CancelState {
  std::optional<std::chrono::system_clock::time_point> deadline;
  std::chrono::steady_clock::time_point steady_deadline;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  mutable bool canceled = false;

  bool Expired() const { return deadline && std::chrono::steady_clock::now() >= steady_deadline; }
};

ContextPtr Context::WithCancel() {
  auto c = std::make_shared<Context>();
  c->cancel_ = std::make_shared<CancelState>();
  return c;
}

ContextPtr Context::WithTimeout(std::chrono::nanoseconds timeout) {
  auto c = std::make_shared<Context>();
  c->cancel_ = std::make_shared<CancelState>();
  c->cancel_->deadline = std::chrono::system_clock::now() +
                         std::chrono::duration_cast<std::chrono::system_clock::duration>(timeout);
  c->cancel_->steady_deadline = std::chrono::steady_clock::now() + timeout;
  return c;
}

ContextPtr Context::WithError(apperr::Error err) const {
  auto c = std::make_shared<Context>(*this);
  c->error_ = std::move(err);
  return c;
}

ContextPtr Context::WithValue(std::string key, std::string value) const {
  auto c = std::make_shared<Context>(*this);
  c->values_[std::move(key)] = std::move(value);
  return c;
}

void Context::Cancel() const {
  if (!cancel_) return;
  std::lock_guard<std::mutex> lock(cancel_->mu);
  if (cancel_->canceled || cancel_->Expired()) return;  // the first reason stays
  cancel_->canceled = true;
  cancel_->cv.notify_all();
}

apperr::Error Context::Err() const {
  if (!cancel_) return nullptr;
  std::lock_guard<std::mutex> lock(cancel_->mu);
  if (cancel_->canceled) return Canceled;
  if (cancel_->Expired()) return DeadlineExceeded;
  return nullptr;
}

std::optional<std::chrono::system_clock::time_point> Context::Deadline() const {
  return cancel_ ? cancel_->deadline : std::nullopt;
}

bool Context::Wait(std::chrono::nanoseconds timeout) const {
  if (!cancel_) return false;
  auto until = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> lock(cancel_->mu);
  if (cancel_->deadline && cancel_->steady_deadline < until) until = cancel_->steady_deadline;
  cancel_->cv.wait_until(lock, until, [&] { return cancel_->canceled; });
  return cancel_->canceled || cancel_->Expired();
}

std::optional<std::string> Context::Value(std::string_view key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

void GoFormat(wire::Printer& p, const Context& c, wire::Verb verb) {
  std::string s = "context.Background";
  if (c.cancel_ && c.cancel_->deadline) {
    auto left = c.cancel_->steady_deadline - std::chrono::steady_clock::now();
    std::time_t t = std::chrono::system_clock::to_time_t(*c.cancel_->deadline);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000 UTC", &tm);
    s += ".WithDeadline(" + std::string(buf) + " [" +
         wire::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(left)) + "])";
  } else {
    s += ".WithCancel";
  }
  if (c.error_) s += ".WithValue(RestCtxKeyError, " + c.error_->Error() + ")";
  for (const auto& [k, v] : c.values_) s += ".WithValue(" + k + ", " + v + ")";
  p.FormatString(s, verb, "*context.valueCtx");
}

// ---------------------------------------------------------------------------------------------
// Replies

void ResponseLogger::WriteHeader(int code) {
  applog::LogFields{"REST", "HANDLER"}.Debugf("http status=%v(%s)\n", code, StatusText(code));
  w_.WriteHeader(code);
}

void setHTTPErrorResponse(ResponseWriter& w, const apperr::Error& err) {
  Header& h = w.GetHeader();
  h.Set("Content-Type", "application/json; charset=UTF-8");
  h.Set("X-Content-Type-Options", "nosniff");
  std::string body;
  int status;
  if (const auto* e = apperr::As<apperr::ErrorT>(err)) {
    apperr::RestErrorT rest;
    e->PopulateRestError(rest);
    status = e->Code().GetHTTPError();
    wire::MarshalTo(body, ErrResponse{RestErrorJSON{std::move(rest.Code), std::move(rest.Message),
                                                    std::move(rest.Detail)}});
  } else if (const auto* pe = apperr::As<apperr::PeerServiceErrorT>(err)) {
    status = pe->GetHTTPError();
    body = pe->PeerError();
  } else {
    std::string text = apperr::Text(err);
    applog::LogFields{"REST", "HANDLER"}.Debugf("ErrorHandler: default - ErrUnknown: %s", text);
    status = 500;
    wire::MarshalTo(body, ErrResponse{RestErrorJSON{"ErrInternalError", std::move(text), ""}});
  }
  body.push_back('\n');
  w.WriteHeader(status);
  w.Write(body);
}

std::string RedactedURI(std::string_view uri) {
  size_t q = uri.find('?');
  if (q == std::string_view::npos) return std::string(uri);
  std::string out(uri.substr(0, q + 1));
  std::string_view query = uri.substr(q + 1);
  bool first = true;
  while (true) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    if (!first) out.push_back('&');
    first = false;
    size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    // Compare the decoded key: "access%5Ftoken" names the same parameter.
    Values decoded = ParseQuery(std::string(key) + "=");
    if (decoded.count("access_token") != 0) {
      out += key;
      out += "=REDACTED";
    } else {
      out += pair;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

}  // namespace restkit
