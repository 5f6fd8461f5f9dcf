/*
 * Parses request targets and query strings, decodes form parameters, guesses content types and
 * writes the stock replies (Error, NotFound, Redirect). A target goes through ParseRequestURI into
 * a URL with a decoded Path. RawPath keeps the client's own spelling only when it differs from the
 * standard re-escaping, and EscapedPath and String turn the URL back into text. Request::Form
 * merges the url-encoded body with the query once and caches the result. Redirect relies on
 * CleanPath, HtmlEscape, HexEscapeNonASCII and StatusText to build its Location header and its
 * body.
 */
#include "restkit/http.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace restkit {
namespace {

const std::string kEmpty;

bool IsTokenByte(char c) {
  static constexpr std::string_view kSpecial = "!#$%&'*+-.^_`|~";
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         kSpecial.find(c) != std::string_view::npos;
}

// Gives -1 for any byte that is not a hex digit, which makes Unescape reject the escape.
int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes `s`; `plus_space` turns '+' into ' ' (form encoding). False on a bad escape.
bool Unescape(std::string_view s, bool plus_space, std::string& out) {
  out.clear();
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // An escape needs two more bytes after the '%': "%4" at the end of the input fails, and so
      // does "%" alone.
      if (i + 2 >= s.size()) return false;
      int hi = Unhex(s[i + 1]), lo = Unhex(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      // "%2F" gives 2*16+15 = 47, the byte '/'.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return true;
}

bool Unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// Whether `c` must be percent-encoded inside a URL path.
bool PathShouldEscape(unsigned char c) {
  // Unreserved bytes and the listed delimiters stay literal. Everything else is escaped, including
  // space, '?', '#', '%', '*' and every byte of 0x80 or above.
  if (Unreserved(c)) return false;
  switch (c) {
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return false;
    default:
      return true;
  }
}

std::string EscapePath(std::string_view p) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(p.size());
  for (unsigned char c : p) {
    if (PathShouldEscape(c)) {
      out.push_back('%');
      // The high nibble, then the low nibble, in upper-case hex: a space (0x20) becomes "%20".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// Whether `s` is a path as a client may legitimately send it: every byte either needs no
// escaping, is one of the sub-delimiters, or starts an escape.
bool ValidEncodedPath(std::string_view s) {
  // These bytes are accepted in a client's path even though EscapePath would escape some of them,
  // such as '!', '(' and '['.
  static constexpr std::string_view kAllowed = "!$&'()*+,;=:@[]";
  for (unsigned char c : s) {
    // A '%' passes here unchecked; EscapedPath then runs Unescape, which rejects a malformed
    // escape.
    if (kAllowed.find(static_cast<char>(c)) != std::string_view::npos || c == '%') continue;
    if (PathShouldEscape(c)) return false;
  }
  return true;
}

// Replaces the five characters that could end an attribute or a tag; Redirect uses it for the href
// of its body.
std::string HtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// Only bytes of 0x80 or above are escaped, in lower-case hex; ASCII, including spaces, passes
// through. Redirect applies it to the Location value.
std::string HexEscapeNonASCII(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c >= 0x80) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// Only ASCII letters are folded, and strings of different lengths never match.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view key) {
  for (char c : key) {
    if (!IsTokenByte(c)) return std::string(key);
  }
  std::string out(key);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    upper = c == '-';
  }
  return out;
}

const std::string& Header::Get(std::string_view key) const {
  auto it = m_.find(CanonicalHeaderKey(key));
  if (it == m_.end() || it->second.empty()) return kEmpty;
  return it->second.front();
}

bool Header::Has(std::string_view key) const { return m_.count(CanonicalHeaderKey(key)) != 0; }

const std::vector<std::string>* Header::Values(std::string_view key) const {
  auto it = m_.find(CanonicalHeaderKey(key));
  return it == m_.end() ? nullptr : &it->second;
}

void Header::Set(std::string_view key, std::string value) {
  auto& v = m_[CanonicalHeaderKey(key)];
  v.clear();
  v.push_back(std::move(value));
}

void Header::Add(std::string_view key, std::string value) {
  m_[CanonicalHeaderKey(key)].push_back(std::move(value));
}

void Header::Del(std::string_view key) { m_.erase(CanonicalHeaderKey(key)); }

// Pairs are split on '&' and then at the first '='. A pair without '=' gives an empty value:
// "a=1&a=2&b" yields a:["1","2"] and b:[""]. Empty pairs, as in "a=1&&b=2", are skipped.
Values ParseQuery(std::string_view query) {
  Values out;
  while (!query.empty()) {
    std::string_view pair = query;
    if (size_t amp = query.find('&'); amp != std::string_view::npos) {
      pair = query.substr(0, amp);
      query.remove_prefix(amp + 1);
    } else {
      query = {};
    }
    // A pair holding ';' is not valid in a query any more and is skipped as a whole.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::string_view k = pair, v;
    if (size_t eq = pair.find('='); eq != std::string_view::npos) {
      k = pair.substr(0, eq);
      v = pair.substr(eq + 1);
    }
    std::string key, value;
    // A bad escape drops only this pair, without an error; the rest of the query is still parsed.
    if (!Unescape(k, true, key) || !Unescape(v, true, value)) continue;
    // Repeated keys keep their values in the order they appear.
    out[key].push_back(std::move(value));
  }
  return out;
}

// RawPath is used only if its bytes are allowed and it still decodes to Path. If Path was changed
// after parsing, the old RawPath no longer matches and is ignored: for Path "/c" with RawPath
// "/a%20b", the result is "/c".
std::string URL::EscapedPath() const {
  if (!RawPath.empty() && ValidEncodedPath(RawPath)) {
    std::string decoded;
    if (Unescape(RawPath, false, decoded) && decoded == Path) return RawPath;
  }
  // EscapePath would turn the asterisk-form target into "%2A", so it is returned as is.
  if (Path == "*") return "*";
  return EscapePath(Path);
}

std::string URL::String() const {
  std::string out = EscapedPath();
  // ForceQuery keeps a bare '?' when the query is empty, so "/x?" comes back as "/x?".
  if (ForceQuery || !RawQuery.empty()) {
    out.push_back('?');
    out += RawQuery;
  }
  return out;
}

bool ParseRequestURI(std::string_view target, URL& out) {
  // `out` is reset first, so nothing from an earlier parse survives.
  out = URL{};
  std::string_view rest = target;
  // The split is at the first '?', and the path checks below see only what precedes it: "/a?b?c"
  // gives the query "b?c".
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    out.RawQuery = std::string(rest.substr(q + 1));
    out.ForceQuery = out.RawQuery.empty();
    rest = rest.substr(0, q);
  }
  if (rest == "*") {
    out.Path = "*";
    return true;
  }
  // A target that is only a query, such as "?x", has no path and is rejected.
  if (rest.empty()) return false;
  if (rest.front() != '/') {
    // absolute-form: scheme "://" authority path
    size_t colon = rest.find("://");
    if (colon == std::string_view::npos || colon == 0) return false;
    rest.remove_prefix(colon + 3);
    size_t slash = rest.find('/');
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  }
  // In a path, '+' stays a literal plus; only query and form decoding turn it into a space.
  if (!Unescape(rest, false, out.Path)) return false;
  // "/a%2Fb" decodes to "/a/b", which re-escapes to "/a/b" and differs from the input, so RawPath
  // keeps "/a%2Fb" and the encoded slash survives.
  if (EscapePath(out.Path) != rest) out.RawPath = std::string(rest);
  return true;
}

// Major 1 and minor 1 give "HTTP/1.1".
std::string Request::Proto() const {
  return "HTTP/" + std::to_string(ProtoMajor) + "." + std::to_string(ProtoMinor);
}

// The result is parsed on the first call and cached. Later changes to Body, Headers or Url are not
// seen.
const Values& Request::Form() {
  if (form_parsed_) return form_;
  form_parsed_ = true;
  if (Method == "POST" || Method == "PUT" || Method == "PATCH") {
    std::string_view ct = Headers.Get("Content-Type");
    // Parameters such as "; charset=utf-8" are cut off before the case-insensitive comparison.
    if (size_t semi = ct.find(';'); semi != std::string_view::npos) ct = ct.substr(0, semi);
    while (!ct.empty() && (ct.back() == ' ' || ct.back() == '\t')) ct.remove_suffix(1);
    while (!ct.empty() && (ct.front() == ' ' || ct.front() == '\t')) ct.remove_prefix(1);
    // Only Body as it stands at the first call is parsed; this code reads nothing more from the
    // connection.
    if (EqualFoldASCII(ct, "application/x-www-form-urlencoded")) form_ = ParseQuery(Body);
  }
  // Query values are appended after body values. With body "a=1" and query "a=2", the result is
  // a:["1","2"] and FormValue("a") gives "1".
  for (auto& [k, vs] : ParseQuery(Url.RawQuery)) {
    auto& dst = form_[k];
    dst.insert(dst.end(), std::make_move_iterator(vs.begin()), std::make_move_iterator(vs.end()));
  }
  return form_;
}

// Parses the form if needed; a missing key or a key with no values gives the shared empty string.
const std::string& Request::FormValue(std::string_view key) {
  const Values& f = Form();
  auto it = f.find(key);
  if (it == f.end() || it->second.empty()) return kEmpty;
  return it->second.front();
}

// Unknown codes give an empty string, which then appears as empty text in Redirect's body.
std::string_view StatusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

// Only the first 512 bytes are examined. The checks run in order: byte-order marks, then markup
// after leading white space, then binary signatures at the very start. Last, a scan for control
// bytes decides between octet-stream and plain text.
std::string_view DetectContentType(std::string_view data) {
  if (data.size() > 512) data = data.substr(0, 512);
  auto starts = [&](std::string_view sig) { return data.substr(0, sig.size()) == sig; };
  // Byte-order marks.
  if (starts("\xFE\xFF")) return "text/plain; charset=utf-16be";
  if (starts("\xFF\xFE")) return "text/plain; charset=utf-16le";
  if (starts("\xEF\xBB\xBF")) return "text/plain; charset=utf-8";
  // Markup is recognised after leading white space.
  size_t ws = 0;
  while (ws < data.size() && (data[ws] == '\t' || data[ws] == '\n' || data[ws] == '\x0c' ||
                              data[ws] == '\r' || data[ws] == ' ')) {
    ++ws;
  }
  std::string_view body = data.substr(ws);
  static constexpr std::array<std::string_view, 17> kHtml = {"<!DOCTYPE HTML",
                                                             "<HTML",
                                                             "<HEAD",
                                                             "<SCRIPT",
                                                             "<IFRAME",
                                                             "<H1",
                                                             "<DIV",
                                                             "<FONT",
                                                             "<TABLE",
                                                             "<A",
                                                             "<STYLE",
                                                             "<TITLE",
                                                             "<B",
                                                             "<BODY",
                                                             "<BR",
                                                             "<P",
                                                             "<!--"};
  for (std::string_view sig : kHtml) {
    // A signature must be followed by one more byte, a space or '>': "<p>" matches "<P", "<pre>"
    // does not, and a body of exactly "<p" is skipped.
    if (body.size() <= sig.size()) continue;
    bool match = true;
    for (size_t i = 0; i < sig.size() && match; ++i) {
      char c = body[i];
      // Lower-case letters in the data are raised only where the signature has a letter, so
      // "<html>" matches "<HTML" while '!' and '-' must match exactly.
      if (sig[i] >= 'A' && sig[i] <= 'Z' && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
      match = c == sig[i];
    }
    char term = body[sig.size()];
    if (match && (term == ' ' || term == '>')) return "text/html; charset=utf-8";
  }
  // The XML check comes after the white space but is case-sensitive.
  if (body.substr(0, 5) == "<?xml") return "text/xml; charset=utf-8";
  // The signatures from here on are matched at offset 0 of the data, not after the white space.
  if (starts("%PDF-")) return "application/pdf";
  if (starts("%!PS-Adobe-")) return "application/postscript";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  if (starts("\x89PNG\x0D\x0A\x1A\x0A")) return "image/png";
  if (starts("\xFF\xD8\xFF")) return "image/jpeg";
  if (starts("\x1F\x8B\x08")) return "application/x-gzip";
  if (starts(std::string_view("PK\x03\x04", 4))) return "application/zip";
  if (starts(std::string_view("\x00\x61\x73\x6D", 4))) return "application/wasm";
  // Tab, LF, FF, CR and ESC, and every byte of 0x80 or above, count as text, so UTF-8 stays
  // text/plain. Empty data also ends as text/plain.
  for (unsigned char c : data) {
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

// Content-Length is dropped because the body written here is the message plus a newline, not
// whatever the handler had sized. The Content-Type and nosniff headers come before WriteHeader.
void Error(ResponseWriter& w, std::string_view text, int code) {
  Header& h = w.GetHeader();
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  std::string body(text);
  body.push_back('\n');
  w.Write(body);
}

void NotFound(ResponseWriter& w, Request&) { Error(w, "404 page not found", 404); }

// Targets without a scheme and not starting with "//" are resolved against the request's path and
// cleaned. Absolute URLs and "//host" targets pass through unchanged.
void Redirect(ResponseWriter& w, const Request& r, std::string_view target, int code) {
  std::string url(target);
  bool has_scheme = false;
  // A colon counts as a scheme separator only before any '/', '?' or '#': "mailto:x" has a scheme,
  // while "/a:b" and "p?x=a:b" do not.
  if (size_t colon = url.find(':'); colon != std::string::npos) {
    size_t first_sep = url.find_first_of("/?#");
    has_scheme = first_sep == std::string::npos || colon < first_sep;
  }
  if (!has_scheme && url.rfind("//", 0) != 0) {
    // A relative target is joined to the directory of the request path: request "/a/b" with target
    // "../d" gives "/a/../d", which CleanPath turns into "/d".
    if (url.empty() || url.front() != '/') {
      std::string old = r.Url.Path.empty() ? "/" : r.Url.Path;
      url = old.substr(0, old.rfind('/') + 1) + url;
    }
    std::string query;
    // The query is split off so that CleanPath never touches it, and is appended again afterwards.
    if (size_t q = url.find('?'); q != std::string::npos) {
      query = url.substr(q);
      url.resize(q);
    }
    bool trailing = !url.empty() && url.back() == '/';
    url = CleanPath(url);
    // CleanPath drops a trailing slash, so it is restored here: "/a/b/" stays "/a/b/".
    if (trailing && url.back() != '/') url.push_back('/');
    url += query;
  }
  Header& h = w.GetHeader();
  bool had_ct = h.Has("Content-Type");
  h.Set("Location", HexEscapeNonASCII(url));
  // Content-Type and the HTML body are added only when the handler had not set a Content-Type.
  // HEAD gets the type without a body.
  if (!had_ct && (r.Method == "GET" || r.Method == "HEAD")) {
    h.Set("Content-Type", "text/html; charset=utf-8");
  }
  w.WriteHeader(code);
  if (!had_ct && r.Method == "GET") {
    // A 302 to "/d" gives the body `<a href="/d">Found</a>.` followed by two newlines.
    std::string body =
        "<a href=\"" + HtmlEscape(url) + "\">" + std::string(StatusText(code)) + "</a>.\n\n";
    w.Write(body);
  }
}

// Purely lexical: empty and "." segments vanish, and ".." removes the segment before it. In a
// rooted path a ".." at the top is dropped ("/../a" gives "/a"); in a relative path leading ".."
// are kept ("../../a" stays).
std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t dotdots = 0;  // leading ".." kept in a relative path
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // Entries beyond the first `dotdots` are real segments. For "a/../../b", the first ".." pops
      // "a" and the second is kept, giving "../b".
      if (parts.size() > dotdots) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
        ++dotdots;
      }
      continue;
    }
    parts.push_back(seg);
  }
  std::string out;
  if (rooted) out.push_back('/');
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out.push_back('/');
    out += parts[k];
  }
  // "a/.." leaves nothing and becomes "."; a rooted path never gets here empty, since it keeps its
  // "/".
  if (out.empty()) return ".";
  return out;
}

}  // namespace restkit
