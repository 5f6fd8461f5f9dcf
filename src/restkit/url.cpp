#include "restkit/url.h"

#include "text.h"

namespace restkit {

std::optional<std::string> text::Unescape(std::string_view s, bool plus_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = Unhex(s[i + 1]), lo = Unhex(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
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
    std::optional<std::string> key = text::Unescape(k, true);
    std::optional<std::string> value = text::Unescape(v, true);
    if (!key || !value) continue;
    out[*key].push_back(*std::move(value));
  }
  return out;
}

std::string URL::EscapedPath() const {
  if (!RawPath.empty() && ValidEncodedPath(RawPath)) {
    if (text::Unescape(RawPath, false) == Path) return RawPath;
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

std::optional<URL> ParseRequestURI(std::string_view target) {
  URL out;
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
    return out;
  }
  if (rest.empty()) return std::nullopt;
  if (rest.front() != '/') {
    // absolute-form: scheme "://" authority path
    size_t colon = rest.find("://");
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    rest.remove_prefix(colon + 3);
    size_t slash = rest.find('/');
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  }
  std::optional<std::string> path = text::Unescape(rest, false);
  if (!path) return std::nullopt;
  out.Path = *std::move(path);
  if (EscapePath(out.Path) != rest) out.RawPath = std::string(rest);
  return out;
}

namespace {

// Appends `params` (name=value pairs separated by any of '&', ';', '#' and '?') to `out` with the
// value of every pair whose name holds "access_token" replaced by "REDACTED". A pair without '='
// counts as a name alone when `bare_names` is set (as a URL reads it), and is kept as it is
// otherwise.
void appendRedacted(std::string_view params, bool bare_names, std::string& out) {
  for (;;) {
    size_t sep = params.find_first_of("&;#?");
    std::string_view pair = params.substr(0, sep);
    const size_t eq = pair.find('=');
    std::string_view name = pair.substr(0, eq);
    if ((bare_names || eq != std::string_view::npos) && NamesAccessToken(name)) {
      out += name;
      out += "=REDACTED";
    } else {
      out += pair;
    }
    if (sep == std::string_view::npos) break;
    out.push_back(params[sep]);
    params.remove_prefix(sep + 1);
  }
}

// "249 MiB", "12 KiB", "900 bytes": a size as a reader takes it in at a glance.
std::string SizeText(size_t n) {
  if (n >= (size_t{1} << 30)) return std::to_string(n >> 30) + " GiB";
  if (n >= (size_t{1} << 20)) return std::to_string(n >> 20) + " MiB";
  if (n >= (size_t{1} << 10)) return std::to_string(n >> 10) + " KiB";
  return std::to_string(n) + " bytes";
}

}  // namespace

std::string RedactedURI(std::string_view uri) {
  size_t start = uri.find_first_of("?#;");
  if (start == std::string_view::npos) return std::string(uri);
  std::string out(uri.substr(0, start + 1));
  appendRedacted(uri.substr(start + 1), true, out);
  return out;
}

std::string EchoedBody(std::string_view body) {
  std::string_view kept = body;
  if (body.size() > kEchoedBodyLimit) {
    size_t cut = kEchoedBodyLimit;
    // Back off to the start of a UTF-8 sequence, so the cut leaves no broken character.
    for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80;
         ++i) {
      --cut;
    }
    kept = body.substr(0, cut);
  }
  std::string out;
  out.reserve(kept.size() + 32);
  appendRedacted(kept, false, out);
  if (kept.size() < body.size()) out += "\u2026(" + SizeText(body.size()) + " in all)";
  return out;
}

}  // namespace restkit
