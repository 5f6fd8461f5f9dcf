// Request targets and their parameters: the parts of a URL the service uses, and the decoding
// of query strings and form bodies. Stateless functions; safe from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace restkit {

// Decoded request parameters (query string or form body): each key with its values in order.
using Values = std::map<std::string, std::vector<std::string>, std::less<>>;

// Parses "a=1&b=x+y%21" as a browser encodes a form; pairs with bad escapes or a ';' are
// skipped.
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

// Parses an origin-form ("/a/b?c") or absolute-form ("http://h/a") request target. Nullopt for a
// target that is neither or has a bad percent escape in its path.
std::optional<URL> ParseRequestURI(std::string_view target);

// The request's URL text with the value of every "access_token" parameter replaced by
// "REDACTED", so that tokens never reach a log. Parameters are taken to start at the first
// '?', '#' or ';' and to be separated by any of '&', ';', '#' and '?'; a name counts as
// "access_token" when its decoded form holds that word in any letter case, so no spelling of
// the name (escaped, with '+' or spaces, in a fragment) keeps a token in clear.
std::string RedactedURI(std::string_view request_uri);

// How much of a request body a reply or a log record may echo.
inline constexpr size_t kEchoedBodyLimit = 4096;

// A request body as a reply or a log record may echo it: the value of every "access_token"
// parameter (a name=value pair, named as RedactedURI reads names) replaced by "REDACTED", and a
// body longer than kEchoedBodyLimit cut there (at the start of a UTF-8 sequence) with its size
// noted after the cut: "…(249 MiB in all)". A shorter body without a token comes back as
// it is.
std::string EchoedBody(std::string_view body);

}  // namespace restkit
