#include "restkit/url.h"

#include "text.h"

namespace restkit {

bool text::Unescape(std::string_view s, bool plus_space, std::string& out) {
  out.clear();
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return false;
      int hi = Unhex(s[i + 1]), lo = Unhex(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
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

namespace {

bool Unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// Whether `c` must be percent-encoded inside a URL path.
bool PathShouldEscape(unsigned char c) {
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
  return text::PercentEscape(p, PathShouldEscape, true);
}

// Whether `s` is a path as a client may legitimately send it: every byte either needs no
// escaping, is one of the sub-delimiters, or starts an escape.
bool ValidEncodedPath(std::string_view s) {
  static constexpr std::string_view kAllowed = "!$&'()*+,;=:@[]";
  for (unsigned char c : s) {
    if (kAllowed.find(static_cast<char>(c)) != std::string_view::npos || c == '%') continue;
    if (PathShouldEscape(c)) return false;
  }
  return true;
}

// Whether a parameter name, decoded as leniently as any reader might decode it (valid escapes
// decoded, '+' as a space, letter case folded), holds the word "access_token".
bool NamesAccessToken(std::string_view name) {
  std::string decoded;
  decoded.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '%' && i + 2 < name.size() && text::Unhex(name[i + 1]) >= 0 &&
        text::Unhex(name[i + 2]) >= 0) {
      c = static_cast<char>(text::Unhex(name[i + 1]) * 16 + text::Unhex(name[i + 2]));
      i += 2;
    } else if (c == '+') {
      c = ' ';
    }
    decoded.push_back(text::ToLower(c));
  }
  return decoded.find("access_token") != std::string::npos;
}

}  // namespace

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
    if (!text::Unescape(k, true, key) || !text::Unescape(v, true, value)) continue;
    out[key].push_back(std::move(value));
  }
  return out;
}

std::string URL::EscapedPath() const {
  if (!RawPath.empty() && ValidEncodedPath(RawPath)) {
    std::string decoded;
    if (text::Unescape(RawPath, false, decoded) && decoded == Path) return RawPath;
  }
  if (Path == "*") return "*";
  return EscapePath(Path);
}

std::string URL::String() const {
  std::string out = EscapedPath();
  if (ForceQuery || !RawQuery.empty()) {
    out.push_back('?');
    out += RawQuery;
  }
  return out;
}

bool ParseRequestURI(std::string_view target, URL& out) {
  out = URL{};
  std::string_view rest = target;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    out.RawQuery = std::string(rest.substr(q + 1));
    out.ForceQuery = out.RawQuery.empty();
    rest = rest.substr(0, q);
  }
  if (rest == "*") {
    // Not `= "*"`: GCC 12 reports a false -Wrestrict overlap for that assignment once inlined
    // here (GCC bug 105329).
    out.Path.assign(1, '*');
    return true;
  }
  if (rest.empty()) return false;
  if (rest.front() != '/') {
    // absolute-form: scheme "://" authority path
    size_t colon = rest.find("://");
    if (colon == std::string_view::npos || colon == 0) return false;
    rest.remove_prefix(colon + 3);
    size_t slash = rest.find('/');
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  }
  if (!text::Unescape(rest, false, out.Path)) return false;
  if (EscapePath(out.Path) != rest) out.RawPath = std::string(rest);
  return true;
}

std::string RedactedURI(std::string_view uri) {
  size_t start = uri.find_first_of("?#;");
  if (start == std::string_view::npos) return std::string(uri);
  std::string out(uri.substr(0, start + 1));
  std::string_view rest = uri.substr(start + 1);
  for (;;) {
    size_t sep = rest.find_first_of("&;#?");
    std::string_view pair = rest.substr(0, sep);
    std::string_view name = pair.substr(0, pair.find('='));
    if (NamesAccessToken(name)) {
      out += name;
      out += "=REDACTED";
    } else {
      out += pair;
    }
    if (sep == std::string_view::npos) break;
    out.push_back(rest[sep]);
    rest.remove_prefix(sep + 1);
  }
  return out;
}

}  // namespace restkit
