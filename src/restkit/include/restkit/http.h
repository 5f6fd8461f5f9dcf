// The HTTP vocabulary shared by the server, the router, middleware and handlers: header maps,
// the request record, the response writer interface and the handler type.
//
// The shapes follow what handlers of this service expect from an HTTP server: a request whose
// body has been read whole before the handler runs, and a response writer on which the handler
// sets headers, writes a status once and then appends body bytes. The server adds the framing
// headers (Date, Content-Length, a detected Content-Type) when the reply is sent.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace restkit {

// A header map with canonical keys ("content-type" is stored as "Content-Type"); keys iterate
// in ascending byte order, the order in which they go on the wire. Not safe for concurrent
// mutation; never blocks.
class Header {
 public:
  using Map = std::map<std::string, std::vector<std::string>, std::less<>>;

  // The first value of `key`, or "" when absent.
  const std::string& Get(std::string_view key) const;
  bool Has(std::string_view key) const;
  const std::vector<std::string>* Values(std::string_view key) const;
  void Set(std::string_view key, std::string value);
  void Add(std::string_view key, std::string value);
  void Del(std::string_view key);
  const Map& All() const { return m_; }
  bool empty() const { return m_.empty(); }

 private:
  Map m_;
};

// "content-type" -> "Content-Type": the first letter and every letter after a hyphen upper
// case, the rest lower case. A key with a space or other non-token byte is kept as given.
std::string CanonicalHeaderKey(std::string_view key);

// Decoded request parameters (query string or form body): each key with its values in order.
using Values = std::map<std::string, std::vector<std::string>, std::less<>>;

// Parses "a=1&b=x+y%21" the way a browser form encodes it; pairs with bad escapes are skipped.
Values ParseQuery(std::string_view query);

// The parts of a request target the service uses.
struct URL {
  std::string Path;         // percent-decoded path
  std::string RawPath;      // the path as sent, when its decoding differs from Path; else empty
  std::string RawQuery;     // after '?', without it
  bool ForceQuery = false;  // the target ended with a bare '?'
  // Path (escaped as sent), then "?" and the query when there is one.
  std::string String() const;
  std::string EscapedPath() const;
};

// Parses an origin-form ("/a/b?c") or absolute-form ("http://h/a") request target. Returns false
// for a target that is neither or has a bad percent escape in its path.
bool ParseRequestURI(std::string_view target, URL& out);

// One HTTP request with its body already read whole. Owned by the connection that read it and
// valid while the handler runs; handlers may take the body by move. Not safe for concurrent
// mutation.
class Request {
 public:
  std::string Method;
  std::string RequestURI;  // the target exactly as sent
  URL Url;
  int ProtoMajor = 1;
  int ProtoMinor = 1;
  Header Headers;
  std::string Host;
  std::string RemoteAddr;  // "ip:port" of the peer
  std::string Body;

  std::string Proto() const;
  // The first value of `key` among the form body's parameters (an
  // "application/x-www-form-urlencoded" POST, PUT or PATCH body) and then the query's; "" when
  // absent. Parsed once on first use; the body is left in place for the handler.
  const std::string& FormValue(std::string_view key);
  // Query and form parameters (form body first), parsed once.
  const Values& Form();

 private:
  bool form_parsed_ = false;
  Values form_;
};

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

// Serves one request. Must be safe to call from many connection threads at once.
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

// Lexically cleans a slash-separated path: collapses repeated slashes, removes "." segments and
// resolves ".." segments; "" becomes ".". A trailing slash is removed except for "/".
std::string CleanPath(std::string_view p);

}  // namespace restkit
