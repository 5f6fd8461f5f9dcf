/*
 * Implements the checks the header declares. ParseToken splits the compact token and decodes the
 * header to pick an HMAC-SHA2 digest. It verifies the signature with the loaded key before
 * decoding the claims, then applies exp and nbf. ValidateAuthorization maps the request URL to a
 * permission-table row, possibly through its parent path. It then asks the fixed grant table
 * whether the token's roles string satisfies one of the row's roles. Validator ties these together
 * per request: ExtractToken, ParseToken with the clock, a token-type check, then the permission
 * check.
 */
#include "jwtauth/jwtauth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <simdjson.h>

#include <cctype>
#include <ctime>

#include "applog/log.h"
#include "restkit/url.h"
#include "wire/base64.h"

namespace jwtauth {
namespace {

namespace dom = simdjson::dom;

// Decodes one token segment: unpadded base64url in its one canonical spelling, so that a
// signature has exactly one accepted text.
apperr::Result<std::string> DecodeSegment(std::string_view s) {
  return wire::DecodeBase64URLStrict(s);
}

// Seconds since 1970 from a numeric claim; nullopt for a value no 64-bit count holds (at or
// beyond 2^63, below -2^63, or not a number), which a token may not use to escape its checks.
std::optional<std::int64_t> ClaimSeconds(double v) {
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  // NaN fails both comparisons and so is rejected. 1.8e9 becomes 1800000000.
  if (!(v >= -kLimit && v < kLimit)) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

// Parses a JSON object into claim values; the reason for anything else.
apperr::Result<Claims::Map> ParseObject(const std::string& json) {
  // One parser per thread reuses its buffers across calls without sharing a parser between
  // threads.
  thread_local dom::parser parser;
  dom::element doc;
  if (auto err = parser.parse(json).get(doc); err) {
    return apperr::Plain(simdjson::error_message(err));
  }
  dom::object obj;
  if (doc.get_object().get(obj)) return apperr::Plain("not a JSON object");
  Claims::Map out;
  for (auto field : obj) {
    ClaimValue v;
    dom::element e = field.value;
    switch (e.type()) {
      case dom::element_type::NULL_VALUE:
        v.kind = ClaimValue::Kind::kNull;
        break;
      case dom::element_type::BOOL:
        v.kind = ClaimValue::Kind::kBool;
        v.boolean = e.get_bool().value_unsafe();
        break;
      case dom::element_type::INT64:
        v.kind = ClaimValue::Kind::kNumber;
        v.number = static_cast<double>(e.get_int64().value_unsafe());
        break;
      case dom::element_type::UINT64:
        v.kind = ClaimValue::Kind::kNumber;
        // Values beyond 2^53 are rounded when stored as a double.
        v.number = static_cast<double>(e.get_uint64().value_unsafe());
        break;
      case dom::element_type::DOUBLE:
        v.kind = ClaimValue::Kind::kNumber;
        v.number = e.get_double().value_unsafe();
        break;
      case dom::element_type::STRING:
        v.kind = ClaimValue::Kind::kString;
        v.text = std::string(e.get_string().value_unsafe());
        break;
      default:
        v.kind = ClaimValue::Kind::kOther;
        // Arrays and objects keep their minified JSON text.
        v.text = simdjson::minify(e);
        break;
    }
    out[std::string(field.key)] = std::move(v);  // a repeated member: the last one counts
  }
  return out;
}

// A claim value in its text form: null as "<nil>", numbers in the shortest %v form.
std::string ClaimText(const ClaimValue& v) {
  switch (v.kind) {
    case ClaimValue::Kind::kNull:
      return "<nil>";
    case ClaimValue::Kind::kBool:
      return v.boolean ? "true" : "false";
    case ClaimValue::Kind::kNumber:
      // A number such as 1800000000 prints in the shortest %v form, 1.8e+09.
      return wire::Sprintf("%v", v.number);
    case ClaimValue::Kind::kString:
    case ClaimValue::Kind::kOther:
      return v.text;
  }
  return {};
}

const EVP_MD* DigestOf(std::string_view alg) {
  if (alg == "HS256") return EVP_sha256();
  if (alg == "HS384") return EVP_sha384();
  if (alg == "HS512") return EVP_sha512();
  return nullptr;
}

// The verification key for a token whose header names `alg`: only the HMAC-SHA2 methods are
// accepted, so a token cannot choose "none" or a public-key method.
apperr::Result<std::shared_ptr<const std::string>> getTokenKey(const ClaimValue* alg,
                                                               const KeyFunc& key) {
  // alg must be a JSON string naming HS256, HS384 or HS512. A non-string alg such as 5 is reported
  // by its text.
  if (alg == nullptr || alg->kind != ClaimValue::Kind::kString || DigestOf(alg->text) == nullptr) {
    return apperr::Plain("Unexpected signing method: " +
                         (alg == nullptr ? std::string("<nil>") : ClaimText(*alg)));
  }
  // An empty KeyFunc is treated the same as a key that is not loaded.
  std::shared_ptr<const std::string> k = key ? key() : nullptr;
  if (!k) return apperr::Plain("the QEL key is not loaded");
  return k;
}

// Only s is folded to lower case, so lower_prefix must already be lower case.
bool EqualFoldPrefix(std::string_view s, std::string_view lower_prefix) {
  if (s.size() < lower_prefix.size()) return false;
  for (size_t i = 0; i < lower_prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != lower_prefix[i]) return false;
  }
  return true;
}

// Required role -> the token roles that satisfy it.
const std::map<std::string, std::vector<std::string>, std::less<>>& GrantTable() {
  // A higher admin role satisfies the lower ones: a required readadmin is met by a token role of
  // executeadmin.
  static const std::map<std::string, std::vector<std::string>, std::less<>> kGrants = {
      {"readadmin", {"readadmin", "executeadmin", "rootadmin"}},
      {"executeadmin", {"executeadmin", "rootadmin"}},
      {"rootadmin", {"rootadmin"}},
      {"server", {"server"}},
  };
  return kGrants;
}

}  // namespace

const ClaimValue* Claims::Get(std::string_view key) const {
  auto it = m_.find(key);
  return it == m_.end() ? nullptr : &it->second;
}

std::optional<std::string> Claims::String(std::string_view key) const {
  const ClaimValue* v = Get(key);
  if (v == nullptr || v->kind != ClaimValue::Kind::kString) return std::nullopt;
  return v->text;
}

void FormatValue(wire::Printer& p, const Claims& c, wire::Verb verb) {
  std::string s = "map[";
  bool first = true;
  for (const auto& [k, v] : c.All()) {
    if (!first) s.push_back(' ');
    first = false;
    s += k;
    s.push_back(':');
    s += ClaimText(v);
  }
  s.push_back(']');
  // The whole text is formatted as one string, under the type name the printer is given.
  p.FormatString(s, verb, "jwt.MapClaims");
}

std::int64_t SystemNow() { return static_cast<std::int64_t>(std::time(nullptr)); }

std::string ExtractToken(restkit::Request& r) {
  const std::string& auth = r.Headers.Get("Authorization");
  if (!auth.empty()) {
    // "Bearer abc" gives "abc". "Bearer " alone gives "", and then the access_token parameter is
    // not consulted.
    if (auth.size() > 6 && EqualFoldPrefix(auth, "bearer ")) return auth.substr(7);
    return auth;
  }
  return r.FormValue("access_token");
}

apperr::Result<Claims> ParseToken(std::string_view token, const KeyFunc& key, std::int64_t now) {
  size_t d1 = token.find('.');
  size_t d2 = d1 == std::string_view::npos ? d1 : token.find('.', d1 + 1);
  // Exactly two dots are required: "a.b.c" passes, while "a.b" and "a.b.c.d" fail.
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos) {
    return apperr::Plain("token contains an invalid number of segments");
  }
  std::string_view header_b64 = token.substr(0, d1);
  std::string_view claims_b64 = token.substr(d1 + 1, d2 - d1 - 1);
  std::string_view sig_b64 = token.substr(d2 + 1);

  QEL_TRY_ASSIGN(std::string raw_header, DecodeSegment(header_b64));
  auto parsed_header = ParseObject(raw_header);
  if (!parsed_header.ok()) {
    return apperr::Plain("malformed token header: " + parsed_header.error()->Error());
  }
  const Claims::Map header = *std::move(parsed_header);
  auto alg_it = header.find("alg");
  // Only the header is decoded before the signature check, because it names the digest.
  auto k = getTokenKey(alg_it == header.end() ? nullptr : &alg_it->second, key);
  if (!k) return k.error();

  // The signature first: nothing of an unverified token is looked at.
  QEL_TRY_ASSIGN(const std::string sig, DecodeSegment(sig_b64));
  // alg_it is valid here, because getTokenKey rejected a missing or unsupported alg.
  const EVP_MD* md = DigestOf(alg_it->second.text);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  // The signed text is the header and claims segments with the dot between them, exactly as sent.
  std::string_view signing_input = token.substr(0, d2);
  const std::string& secret = **k;
  if (HMAC(md, secret.data(), static_cast<int>(secret.size()),
           reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size(), mac,
           &mac_len) == nullptr) {
    return apperr::Plain("signature could not be computed");
  }
  // Lengths are compared first, because CRYPTO_memcmp compares a fixed number of bytes.
  if (sig.size() != mac_len || CRYPTO_memcmp(sig.data(), mac, mac_len) != 0) {
    return apperr::Plain("signature is invalid");
  }

  QEL_TRY_ASSIGN(std::string raw_claims, DecodeSegment(claims_b64));
  auto claims = ParseObject(raw_claims);
  if (!claims.ok()) return apperr::Plain("malformed token claims: " + claims.error()->Error());
  Claims c(*std::move(claims));
  if (const ClaimValue* exp = c.Get("exp")) {
    if (exp->kind != ClaimValue::Kind::kNumber) return apperr::Plain("exp claim is not a number");
    auto secs = ClaimSeconds(exp->number);
    if (!secs) return apperr::Plain("exp claim is out of range");
    // At now equal to exp the token still passes: with exp 100, now 100 is accepted and now 101 is
    // expired.
    if (now > *secs) return apperr::Plain("Token is expired");
  }
  if (const ClaimValue* nbf = c.Get("nbf")) {
    if (nbf->kind != ClaimValue::Kind::kNumber) return apperr::Plain("nbf claim is not a number");
    auto secs = ClaimSeconds(nbf->number);
    if (!secs) return apperr::Plain("nbf claim is out of range");
    if (now < *secs) {
      return apperr::Plain("Token is not valid yet");
    }
  }
  return c;
}

bool ValidateAuthorization(std::string_view url, const Claims& claims,
                           const PermissionTable& table) {
  applog::LogFields log{"AUTHVAL", "AUTHVAL"};
  std::string u(url);
  // One trailing slash is dropped before lookup.
  if (!u.empty() && u.back() == '/') u.pop_back();
  // The URL may carry the token itself as a parameter; the record shows it redacted.
  log.Debugf("The claims is %v, %v", restkit::RedactedURI(u), claims);
  // Lookup order for "/api/jobs/42?x=1": the full URL first, then "/api/jobs/42", then the parent
  // "/api/jobs" if its flag is "t".
  auto row = table.find(u);
  if (row == table.end()) {
    if (size_t q = u.find('?'); q != std::string::npos) u.resize(q);
    row = table.find(u);
  }
  if (row == table.end()) {
    log.Debugf("val: %v", std::vector<std::string>{});
    size_t slash = u.rfind('/');
    if (slash == std::string::npos) return false;
    auto parent = table.find(std::string_view(u).substr(0, slash));
    if (parent == table.end()) {
      log.Debug("Failed at api Perm");
      return false;
    }
    if (parent->second.empty() || parent->second.front() != "t") {
      log.Debug("Failed at val");
      return false;
    }
    row = parent;
  }
  const ClaimValue* roles = claims.Get("roles");
  if (roles == nullptr) {
    log.Debug("Failed at api roles");
    return false;
  }
  const auto& grants = GrantTable();
  // Index 0 holds the flag; roles start at index 1. A required role missing from the grant table
  // never matches.
  for (size_t i = 1; i < row->second.size(); ++i) {
    auto g = grants.find(row->second[i]);
    // A roles claim that is not a string matches no row.
    if (g == grants.end() || roles->kind != ClaimValue::Kind::kString) continue;
    for (const auto& granted : g->second) {
      if (granted == roles->text) return true;
    }
  }
  log.Debug("Failed at end ");
  return false;
}

apperr::Result<Claims> Validator::ValidateReqToken(restkit::Request& r) const {
  std::string token = ExtractToken(r);
  apperr::Result<Claims> claims =
      token.empty() ? apperr::Result<Claims>(apperr::Plain("no token present in request"))
                    : ParseToken(token, key_, now_());
  if (!claims) {
    return apperr::New(apperr::ErrTokenInvalidOrExpired, "User provided token invalid",
                       claims.error());
  }
  return claims;
}

apperr::Result<Identity> Validator::Authorize(restkit::Request& r) const {
  auto claims = ValidateReqToken(r);
  if (!claims) {
    return apperr::New(apperr::ErrTokenInvalidOrExpired, "Token validataion failed",
                       claims.error());
  }
  auto type = claims->String("type");
  // A missing or non-string type fails like a wrong one.
  if (!type || (*type != "uauth" && *type != "sauth")) {
    return apperr::New(apperr::ErrTokenInvalidOrExpired, "Invalid token type");
  }
  if (!ValidateAuthorization(r.Url.String(), *claims, table_)) {
    return apperr::New(apperr::ErrAccessDenied, "Permission denied");
  }
  // A missing or non-string sub or roles becomes "".
  return Identity{claims->String("sub").value_or(""), claims->String("roles").value_or("")};
}

}  // namespace jwtauth
