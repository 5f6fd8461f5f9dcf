/*
 * Routes requests by exact path and method over an ordered route list, with 301 redirects to a
 * path's clean form and between slash twins, and an optional static directory that serves files
 * with index.html as fallback. Adapt wraps a handler in adapters and finally in ClearHandler,
 * which drops the request's context when the stack returns or throws. setHTTPErrorResponse turns
 * an apperr error into a JSON or peer-supplied reply with a matching status.
 */
#include "restkit/rest.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <unordered_map>

#include "applog/log.h"
#include "wire/json.h"
#include "wire/path.h"

namespace restkit {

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
  std::string np = wire::CleanPath(rooted);
  // For "a/b/" the rooted form is "/a/b/"; a final slash dropped by cleaning is added back, except
  // for the root, which stays "/" and not "//".
  if (rooted.back() == '/' && np != "/") np.push_back('/');
  return np;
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
  // A dot counts only when no '/' follows it, so "/v1.2/run" has no extension; lookup is
  // case-sensitive, so ".PNG" finds nothing.
  if (dot == std::string_view::npos || path.find('/', dot) != std::string_view::npos) return {};
  auto it = kTypes.find(path.substr(dot));
  return it == kTypes.end() ? std::string_view{} : it->second;
}

bool ReadRegularFile(const std::string& path, std::string& out) {
  struct stat st {};
  // Directories and other non-regular files are refused before opening; on false, `out` is left
  // unchanged.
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
  // The handler keeps a raw pointer to this router, which must outlive it.
  return [this](ResponseWriter& w, Request& r) { ServeHTTP(w, r); };
}

void Router::ServeHTTP(ResponseWriter& w, Request& r) const {
  const std::string& path = r.Url.Path;
  // CONNECT requests are exempt from the redirect to the clean path form.
  if (r.Method != "CONNECT") {
    if (std::string clean = CleanRequestPath(path); clean != path) {
      Redirect(w, r, WithPath(r.Url, std::move(clean)), 301);
      return;
    }
  }
  bool method_mismatch = false;
  // Routes are tried in order and the first that matches both path and method wins; a matching
  // path with another method only records a mismatch and the search goes on.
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
      // Sends the client to the route's own form: path "/a/b/" for pattern "/a/b" goes to "/a/b",
      // and the reverse adds the slash; pattern "/" has no twin.
      std::string target = path.back() == '/' ? path.substr(0, path.size() - 1) : path + "/";
      Redirect(w, r, WithPath(r.Url, std::move(target)), 301);
      return;
    }
    route.HandlerFunc(w, r);
    return;
  }
  // With a static directory, unmatched paths and method mismatches alike go to the files, so 405
  // and the plain 404 occur only without one.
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
  std::string rel = wire::CleanPath("/" + r.Url.Path);
  // Any path that is not a readable regular file gets the directory's index.html instead, still
  // with status 200.
  std::string file = static_dir_ + rel;
  std::string content;
  if (!ReadRegularFile(file, content)) {
    file = static_dir_ + "/index.html";
    if (!ReadRegularFile(file, content)) {
      NotFound(w, r);
      return;
    }
  }
  // The type follows the file actually sent, so the index fallback goes out as HTML; an unknown
  // extension sets no Content-Type.
  if (std::string_view type = MimeByExtension(file); !type.empty()) {
    w.GetHeader().Set("Content-Type", std::string(type));
  }
  w.WriteHeader(200);
  if (r.Method != "HEAD") w.Write(content);
}

// ---------------------------------------------------------------------------------------------
// Middleware stacking

Handler ClearHandler(Handler h) {
  return [h = std::move(h)](ResponseWriter& w, Request& r) {
    // Ends the request's context also when a layer throws: nothing of it outlives the request.
    struct Clear {
      Request& r;
      ~Clear() { SetContext(r, nullptr); }
    } clear{r};
    h(w, r);
  };
}

Handler Adapt(Handler h, const std::vector<Adapter>& adapters) {
  // Each adapter wraps the result of the one before, so [A, B] gives B(A(h)) and B sees the
  // request first; ClearHandler sits outside them all.
  for (const Adapter& a : adapters) h = a(std::move(h));
  return ClearHandler(std::move(h));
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
    // An ErrorT supplies code, message and detail, and its code gives the HTTP status.
    e->PopulateRestError(rest);
    status = e->Code().GetHTTPError();
    wire::MarshalTo(body, ErrResponse{RestErrorJSON{std::move(rest.Code), std::move(rest.Message),
                                                    std::move(rest.Detail)}});
  } else if (const auto* pe = apperr::As<apperr::PeerServiceErrorT>(err)) {
    status = pe->GetHTTPError();
    // A peer error's text is sent as it is, under the JSON content type already set.
    body = pe->PeerError();
  } else {
    std::string text = apperr::Text(err);
    applog::LogFields{"REST", "HANDLER"}.Debugf("ErrorHandler: default - ErrUnknown: %s", text);
    status = 500;
    // Any other error becomes status 500 with code ErrInternalError and the error's text as
    // message.
    wire::MarshalTo(body, ErrResponse{RestErrorJSON{"ErrInternalError", std::move(text), ""}});
  }
  body.push_back('\n');
  w.WriteHeader(status);
  w.Write(body);
}

}  // namespace restkit
