// Decides whether a REST request may reach its handler: the caller's JSON Web Token (compact
// form, HMAC-SHA2 signed with the suite's QEL key) is extracted and verified, its token type is
// checked, and the request path is looked up in the suite's permission table, whose role is
// matched against the token's role through the grant table.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apperr/result.h"
#include "restkit/http.h"
#include "wire/format.h"

namespace jwtauth {

// One claim value as the token carried it.
struct ClaimValue {
  enum class Kind { kNull, kBool, kNumber, kString, kOther };
  Kind kind = Kind::kNull;
  bool boolean = false;
  double number = 0;
  std::string text;  // kString: the text; kOther: the JSON text of an array or object
};

// The claims of a verified token. Immutable after parsing; safe to share.
class Claims {
 public:
  using Map = std::map<std::string, ClaimValue, std::less<>>;
  Claims() = default;
  explicit Claims(Map m) : m_(std::move(m)) {}
  const ClaimValue* Get(std::string_view key) const;
  // The claim's text, or nullopt when absent or not text.
  std::optional<std::string> String(std::string_view key) const;
  bool Has(std::string_view key) const { return Get(key) != nullptr; }
  const Map& All() const { return m_; }

 private:
  Map m_;
};
// Text form "map[roles:server sub:agent1 type:sauth]" (numbers in their shortest %v form, such
// as 1.8e+09).
void FormatValue(wire::Printer& p, const Claims& c, wire::Verb verb);

// Supplies the raw QEL key bytes (null while no key is loaded).
using KeyFunc = std::function<std::shared_ptr<const std::string>()>;
// Seconds since 1970-01-01 UTC.
using ClockFunc = std::function<std::int64_t()>;
std::int64_t SystemNow();

// The caller a request was allowed for.
struct Identity {
  std::string User;  // the token's "sub" ("" when it has none)
  std::string Role;  // the token's "roles"
};

// Extracts a request's token: the "Authorization" header without a leading "bearer " (any letter
// case), or when that header is absent or empty, the "access_token" parameter. "" when none.
std::string ExtractToken(restkit::Request& r);

// Verifies a compact token: only HS256, HS384 and HS512 ("Unexpected signing method: %v"
// otherwise), the signature with the key `key` supplies (constant-time comparison), then "exp" and
// "nbf" when present. Returns the claims or the parser's error (a plain error).
apperr::Result<Claims> ParseToken(std::string_view token, const KeyFunc& key, std::int64_t now);

// The permission table: request path -> its flag ("t": the row also covers every path one
// level below it; "f": the exact path only) followed by the roles that may call the path. The
// service that serves the paths supplies it (the collector builds it from its route table).
using PermissionTable = std::map<std::string, std::vector<std::string>, std::less<>>;

// The permission check for the request URL `url` (path, then "?" and the query when there is
// one): the table's row for the URL, its path, or (flag "t") its parent; allowed when the
// grant table lets the token's "roles" satisfy a role of the row. Debug records: module
// AUTHVAL, operation AUTHVAL.
bool ValidateAuthorization(std::string_view url, const Claims& claims,
                           const PermissionTable& table);

// Runs the token and permission checks for requests. Safe to share between threads; never
// blocks beyond reading the key.
class Validator {
 public:
  // `table` decides which role each path needs.
  Validator(KeyFunc key, PermissionTable table, ClockFunc now = SystemNow)
      : key_(std::move(key)), table_(std::move(table)), now_(std::move(now)) {}

  // Extracts and verifies the request's token. A failure is ErrTokenInvalidOrExpired "User
  // provided token invalid" with the parser's error as cause.
  apperr::Result<Claims> ValidateReqToken(restkit::Request& r) const;

  // The whole sequence for one request: ErrTokenInvalidOrExpired "Token validataion failed"
  // (cause: the ValidateReqToken error), ErrTokenInvalidOrExpired "Invalid token type" for a
  // "type" other than "uauth" or "sauth", ErrAccessDenied "Permission denied" when the path is
  // not permitted for the token's role; otherwise the caller.
  apperr::Result<Identity> Authorize(restkit::Request& r) const;

 private:
  KeyFunc key_;
  PermissionTable table_;
  ClockFunc now_;
};

}  // namespace jwtauth
