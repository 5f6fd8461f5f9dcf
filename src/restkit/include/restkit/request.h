// One HTTP request as handlers see it: the head parsed, the body read on demand, and the
// request's context.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "apperr/error.h"
#include "apperr/result.h"
#include "restkit/context.h"
#include "restkit/header.h"
#include "restkit/url.h"

namespace restkit {

// Reading a body stopped: more bytes than the server's body limit (answered 413), or bytes
// that break the chunked framing (answered 400). The server answers such a request itself,
// whatever the handler wrote, and closes the connection.
extern const apperr::Error ErrBodyTooLarge;  // "http: request body too large"
// The client closed the connection before the whole body arrived.
extern const apperr::Error ErrBodyIncomplete;  // "unexpected EOF"
// No body bytes arrived for the server's body time-out (answered 408), or a form body read
// before the caller is checked did not arrive within the head time-out (the connection is
// closed without a reply, as for a slow head).
extern const apperr::Error ErrBodyTimeout;  // "http: request body timeout"

// Where a request's body comes from: the connection it arrives on. Used by one request at a
// time; reads block until bytes arrive.
class BodySource {
 public:
  // Why bytes are read: for the handler, or for the form parameters a layer looks at before
  // the caller has been checked. The latter is bounded in time like the request head, since
  // anyone may send it.
  enum class Purpose { kHandler, kForm };

  virtual ~BodySource() = default;
  // Appends body bytes to `out` until the body has ended (returns true) or `out` holds at least
  // `max` bytes (returns false). A failure (ErrBodyTooLarge, a framing error, ErrBodyIncomplete,
  // ErrBodyTimeout) is final.
  virtual apperr::Result<bool> ReadUpTo(std::string& out, size_t max, Purpose purpose) = 0;
};

// The largest form body read to find parameters ("access_token", "timeout") before the token
// check; a larger form body is left for the handler and its parameters are not looked at.
inline constexpr size_t kMaxFormBodyBytes = 64 * 1024;

// One HTTP request. Owned by the connection that read it and valid while the handler runs; its
// body is read from the connection only when a layer asks for it, so a request refused before
// (by the token check) costs no memory for its body. Not safe for concurrent use.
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

  std::string Proto() const;

  // Reads the whole body (the server bounds it) and keeps it; later calls read nothing more.
  // Null on success, else the reason the body could not be read (the same on every call).
  apperr::Error ReadBody();
  // The body bytes read so far: the whole body after a successful ReadBody.
  const std::string& Body() const { return body_; }
  std::string TakeBody() { return std::move(body_); }
  // Gives the request a body already in memory (tests, and requests built by hand).
  void SetBody(std::string body);
  // Makes `source` (which must outlive the request's use) the origin of the body.
  void SetBodySource(BodySource* source);
  // Whether the whole body has been read (or there is none).
  bool BodyDone() const { return source_ == nullptr; }

  // Whether the client has closed its end of the connection, so that nobody will read the
  // reply: for handlers that work a long time before they answer. False when unknown.
  bool PeerGone() const { return peer_gone_ && peer_gone_(); }
  // Sets how PeerGone finds out (the connection serving the request).
  void SetPeerGone(std::function<bool()> probe) { peer_gone_ = std::move(probe); }

  // Whether the request carries a form body whose parameters Form looks at: a POST, PUT or
  // PATCH with the Content-Type "application/x-www-form-urlencoded".
  bool HasFormBody() const;
  // The first value of `key` among the form body's parameters (an
  // "application/x-www-form-urlencoded" POST, PUT or PATCH body of at most kMaxFormBodyBytes)
  // and then the query's; "" when absent. Parsed once on first use; the body stays available
  // to ReadBody.
  const std::string& FormValue(std::string_view key);
  // Query and form parameters (form body first), parsed once.
  const Values& Form();

  // Whether the request carries a context (from WithContext until ClearHandler ends it).
  bool HasContext() const { return ctx_ != nullptr; }

 private:
  friend const ContextPtr& GetContext(const Request& r);
  friend void SetContext(Request& r, ContextPtr ctx);

  bool form_parsed_ = false;
  Values form_;
  std::string body_;
  BodySource* source_ = nullptr;  // null once the body has ended
  apperr::Error body_err_;
  ContextPtr ctx_;
  std::function<bool()> peer_gone_;
};

// The request's context. A request without one is a programming error: the process aborts with
// the message "Can't find ctx".
const ContextPtr& GetContext(const Request& r);
// Makes `ctx` the request's context (replacing any; null removes it).
void SetContext(Request& r, ContextPtr ctx);
// Makes the request's context one derived from it with the error slot set to `err`. Same
// "Can't find ctx" rule as GetContext.
void SetRestHandlerError(Request& r, apperr::Error err);
// The error slot of `ctx`.
apperr::Error getResponseValue(const ContextPtr& ctx);

}  // namespace restkit
