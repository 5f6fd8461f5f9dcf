/*
 * Exercises token parsing and verification, token extraction from requests, path-and-role
 * authorization against a permission table, and the Validator that chains them. Tokens are minted
 * by qeltest/mint with kKey and checked against the fixed clock kNow, so expiry and not-before
 * boundaries are exact. Key, Claims and Req build the inputs, and kTable is shared by the
 * authorization and Validator tests. The debug-record test redirects applog output and resets it
 * before reading what it captured.
 */
#include "jwtauth/jwtauth.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "applog/log.h"
#include "qeltest/mint.h"

namespace {

// The rows these tests need, as a service would supply them (the collector builds its own from
// its route table), plus a row that covers the paths below it.
const jwtauth::PermissionTable kTable = {
    {"/api/v1/collector/getdefscncfg", {"f", "readadmin"}},
    {"/api/v1/collector/getallagentscantatus", {"f", "readadmin"}},
    {"/api/v1/collector/scnrstart", {"f", "executeadmin"}},
    {"/api/v1/collector/setdefscncfg", {"f", "rootadmin"}},
    {"/api/v2/collector/detaileddata", {"f", "server"}},
    {"/api/v2/collector/isalive", {"f", "readadmin"}},
    {"/api/v2/collector/scnregsiter", {"f", "server"}},
    {"/api/v2/collector/volumesummary", {"f", "server"}},
    {"/api/v1/tree", {"t", "readadmin"}},
};

// Signs every minted token and is handed to the parser through Key(), so a token signed with any
// other key fails verification.
const std::string kKey = "0123456789abcdef0123456789abcdef";
// Fixed clock for the time cases. An exp equal to kNow still verifies and one second below is
// expired. An nbf equal to kNow verifies and anything above it is not yet valid.
constexpr std::int64_t kNow = 1700000000;

// The closure holds one shared_ptr to the key, so every call returns the same pointer.
jwtauth::KeyFunc Key(std::string k = kKey) {
  auto p = std::make_shared<const std::string>(std::move(k));
  return [p] { return p; };
}

// Builds claim JSON by plain concatenation with no escaping, so extra must begin with a comma. The
// sub is always agent7, which the Validator test expects back as the user.
std::string Claims(std::string_view type, std::string_view roles, std::string extra = "") {
  return "{\"type\":\"" + std::string(type) + "\",\"roles\":\"" + std::string(roles) +
         "\",\"sub\":\"agent7\"" + extra + "}";
}

TEST(ParseToken, Cases) {
  const std::string good = Claims("sauth", "server");
  struct Case {
    std::string name;
    std::string token;
    std::string error;  // "" = verifies
  };
  // Each case pairs a token with the exact error text, and an empty error means the token must
  // verify.
  const Case cases[] = {
      {"HS256", mint::Signed("HS256", good, kKey), ""},
      {"HS384", mint::Signed("HS384", good, kKey), ""},
      {"HS512", mint::Signed("HS512", good, kKey), ""},
      {"no exp is fine", mint::Signed("HS256", "{\"type\":\"uauth\"}", kKey), ""},
      {"exp ahead", mint::Signed("HS256", Claims("sauth", "server", ",\"exp\":1700000000"), kKey),
       ""},
      {"expired", mint::Signed("HS256", Claims("sauth", "server", ",\"exp\":1699999999"), kKey),
       "Token is expired"},
      {"not yet valid",
       mint::Signed("HS256", Claims("sauth", "server", ",\"nbf\":1700000001.5"), kKey),
       "Token is not valid yet"},
      {"nbf reached", mint::Signed("HS256", Claims("sauth", "server", ",\"nbf\":1700000000"), kKey),
       ""},
      {"exp of the wrong type",
       mint::Signed("HS256", Claims("sauth", "server", ",\"exp\":\"never\""), kKey),
       "exp claim is not a number"},
      {"other key", mint::Signed("HS256", good, "another key"), "signature is invalid"},
      {"truncated signature",
       [&] {
         // An HS256 signature is 32 bytes, or 43 base64url characters. Dropping 3 leaves 40
         // characters, which are 240 bits or exactly 30 bytes. Decoding therefore succeeds and the
         // failure comes from the signature comparison rather than from base64.
         std::string t = mint::Signed("HS256", good, kKey);
         return t.substr(0, t.size() - 3);  // 40 characters: 30 whole bytes
       }(),
       "signature is invalid"},
      {"none", mint::Raw("{\"alg\":\"none\"}", good, ""), "Unexpected signing method: none"},
      {"RS256 even when HMAC-signed",
       mint::SignedHeader("{\"alg\":\"RS256\",\"typ\":\"JWT\"}", good, kKey),
       "Unexpected signing method: RS256"},
      {"ES256", mint::Raw("{\"alg\":\"ES256\"}", good, "c2ln"), "Unexpected signing method: ES256"},
      {"no alg", mint::Raw("{\"typ\":\"JWT\"}", good, "c2ln"), "Unexpected signing method: <nil>"},
      {"lower-case alg", mint::SignedHeader("{\"alg\":\"hs256\"}", good, kKey),
       "Unexpected signing method: hs256"},
      {"two segments", "abc.def", "token contains an invalid number of segments"},
      {"four segments", "a.b.c.d", "token contains an invalid number of segments"},
      {"bad base64", "a$c.def.ghi", "illegal base64 data at input byte 1"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A fresh KeyFunc per case, all yielding the same key.
    auto r = jwtauth::ParseToken(tc.token, Key(), kNow);
    if (tc.error.empty()) {
      // On success the error text is still streamed, so an unexpected failure shows its cause.
      EXPECT_TRUE(r.ok()) << apperr::Text(r.error());
    } else {
      // ASSERT stops the case before error() is read from a result that holds a value.
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error()->Error(), tc.error);
    }
  }
  // A KeyFunc that yields a null pointer must make parsing fail rather than verify against
  // nothing.
  auto no_key = jwtauth::ParseToken(
      mint::Signed("HS256", good, kKey), [] { return std::shared_ptr<const std::string>(); }, kNow);
  EXPECT_FALSE(no_key.ok());
}

TEST(ParseToken, OnlyTheCanonicalSpellingOfASignature) {
  const std::string token = mint::Signed("HS256", Claims("sauth", "server"), kKey);
  ASSERT_TRUE(jwtauth::ParseToken(token, Key(), kNow).ok());
  // 32 bytes of HMAC-SHA256 take 43 characters, the last carrying 2 unused low bits: three more
  // spellings of the same bytes, and each again with a pad.
  static constexpr std::string_view kAlpha =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // Position of the final signature character in the base64url alphabet, whose index carries the
  // character's 6 bits.
  const size_t last = kAlpha.find(token.back());
  std::vector<std::string> others;
  // 43 characters hold 258 bits but only 256 are used, so XOR with 1, 2 or 3 changes just the two
  // unused bits. Each variant decodes to the same bytes yet must be rejected as non-canonical.
  for (size_t low = 1; low < 4; ++low) {
    std::string t = token;
    t.back() = kAlpha[last ^ low];
    others.push_back(t);
  }
  // Iterates over a copy because push_back on others would invalidate iterators into it. The loop
  // adds a padded form of each altered token.
  for (std::string t : std::vector<std::string>(others)) others.push_back(t + "=");
  // Padding is refused even on the canonical signature.
  others.push_back(token + "=");
  others.push_back(token + "==");
  for (const auto& t : others) {
    auto r = jwtauth::ParseToken(t, Key(), kNow);
    ASSERT_FALSE(r.ok()) << t;
    EXPECT_THAT(r.error()->Error(), testing::StartsWith("illegal base64 data at input byte"));
  }
}

TEST(ParseToken, TimesBeyondRangeAreRefused) {
  struct Case {
    std::string claim, error;
  };
  // 9223372036854775808 is 2^63, one past the int64 maximum. The accepted -9223372036854775808 is
  // -2^63, the int64 minimum, which a double holds exactly.
  const Case cases[] = {
      {",\"nbf\":9223372036854775808", "nbf claim is out of range"},
      {",\"nbf\":1e300", "nbf claim is out of range"},
      {",\"nbf\":-1e300", "nbf claim is out of range"},
      {",\"exp\":9223372036854775808", "exp claim is out of range"},
      {",\"exp\":18446744073709551615", "exp claim is out of range"},
      {",\"exp\":-9.3e18", "exp claim is out of range"},
      {",\"exp\":9223372036854774784", ""},  // the largest double below 2^63
      {",\"nbf\":-9223372036854775808", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.claim);
    auto r = jwtauth::ParseToken(mint::Signed("HS256", Claims("sauth", "server", tc.claim), kKey),
                                 Key(), kNow);
    if (tc.error.empty()) {
      EXPECT_TRUE(r.ok()) << apperr::Text(r.error());
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error()->Error(), tc.error);
    }
  }
}

// A null claim and a numeric exp are kept alongside the string claims.
TEST(ParseToken, ClaimsAndTheirTextForm) {
  auto r = jwtauth::ParseToken(
      mint::Signed("HS256", Claims("sauth", "server", ",\"exp\":1800000000,\"n\":null"), kKey),
      Key(), kNow);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->String("roles"), "server");
  // String yields a value only for string claims, so the numeric exp gives nullopt.
  EXPECT_EQ(r->String("exp"), std::nullopt);
  // The text form lists keys in sorted order, prints the number as 1.8e+09 and prints null as
  // <nil>.
  EXPECT_EQ(wire::Sprintf("%v", *r), "map[exp:1.8e+09 n:<nil> roles:server sub:agent7 type:sauth]");
}

// Builds a POST whose RequestURI keeps the raw target while Url holds the parsed form. A target
// that does not parse is flagged but still returns a request with a default Url.
restkit::Request Req(std::string target, std::string auth = "") {
  restkit::Request r;
  r.Method = "POST";
  r.RequestURI = target;
  std::optional<restkit::URL> url = restkit::ParseRequestURI(target);
  EXPECT_TRUE(url.has_value()) << target;
  if (url) r.Url = *std::move(url);
  // The header is set only when non-empty, so an empty auth tests a request with no Authorization
  // header at all.
  if (!auth.empty()) r.Headers.Set("Authorization", auth);
  return r;
}

TEST(ExtractToken, HeaderPrefixesAndParameter) {
  struct Case {
    std::string header, target, body, want;
  };
  // The Bearer prefix matches in any case, a header without it is taken whole, the header wins
  // over the query parameter, and the form body is a third source.
  const Case cases[] = {
      {"Bearer abc.def.ghi", "/x", "", "abc.def.ghi"},
      {"BEARER abc.def.ghi", "/x", "", "abc.def.ghi"},
      {"bEaReR abc", "/x", "", "abc"},
      {"abc.def.ghi", "/x", "", "abc.def.ghi"},
      {"Bearer", "/x", "", "Bearer"},  // too short to carry the prefix
      {"", "/x?access_token=q.r.s", "", "q.r.s"},
      {"", "/x", "access_token=f.g.h", "f.g.h"},
      {"Bearer from.header.x", "/x?access_token=q.r.s", "", "from.header.x"},
      {"", "/x", "", ""},
  };
  for (const auto& tc : cases) {
    auto r = Req(tc.target, tc.header);
    if (!tc.body.empty()) {
      // The body is read as form data only with this content type.
      r.SetBody(tc.body);
      r.Headers.Set("Content-Type", "application/x-www-form-urlencoded");
    }
    EXPECT_EQ(jwtauth::ExtractToken(r), tc.want) << tc.header << " " << tc.target;
  }
}

TEST(ValidateAuthorization, TableRowsAndGrantLadder) {
  // Wraps a roles value of string kind, the only kind authorization accepts.
  auto claims = [](std::string roles) {
    jwtauth::Claims::Map m;
    m["roles"] = jwtauth::ClaimValue{jwtauth::ClaimValue::Kind::kString, false, 0, roles};
    return jwtauth::Claims(m);
  };
  struct Case {
    std::string url, roles;
    bool allowed;
  };
  // The ladder runs readadmin, executeadmin, rootadmin, with each granting the rows of those
  // below. server is outside the ladder, so rootadmin is refused a server row. The query is
  // ignored and a trailing slash matches. Role names are case-sensitive and unknown paths are
  // refused.
  const Case cases[] = {
      {"/api/v2/collector/volumesummary", "server", true},
      {"/api/v1/collector/getdefscncfg", "server", false},
      {"/api/v1/collector/getdefscncfg", "readadmin", true},
      {"/api/v1/collector/getdefscncfg", "executeadmin", true},
      {"/api/v1/collector/getdefscncfg", "rootadmin", true},
      {"/api/v1/collector/scnrstart", "readadmin", false},
      {"/api/v1/collector/scnrstart", "executeadmin", true},
      {"/api/v1/collector/scnrstart", "rootadmin", true},
      {"/api/v1/collector/setdefscncfg", "executeadmin", false},
      {"/api/v1/collector/setdefscncfg", "rootadmin", true},
      {"/api/v2/collector/detaileddata", "rootadmin", false},
      {"/api/v1/collector/getdefscncfg?x=1", "readadmin", true},
      {"/api/v1/collector/getdefscncfg/", "readadmin", true},
      {"/api/v1/collector/getdefscncfg/below", "readadmin", false},  // flag "f"
      {"/api/v1/collector/unknown", "rootadmin", false},
      {"/api/v2/collector/isalive", "readadmin", true},
      {"/api/v2/collector/scnregsiter", "server", true},
      {"/api/v1/collector/getallagentscantatus", "readadmin", true},
      {"nopath", "rootadmin", false},
      {"/api/v2/collector/volumesummary", "Server", false},
      {"/api/v1/tree/leaf", "readadmin", true},  // flag "t": one level below
      {"/api/v1/tree/leaf/deeper", "readadmin", false},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(jwtauth::ValidateAuthorization(tc.url, claims(tc.roles), kTable), tc.allowed)
        << tc.url << " " << tc.roles;
  }
  // Empty claims carry no roles and are refused.
  EXPECT_FALSE(jwtauth::ValidateAuthorization("/api/v2/collector/volumesummary", {}, kTable));
  jwtauth::Claims::Map m;
  // A roles claim of another kind is refused even though its text contains server.
  m["roles"] = jwtauth::ClaimValue{jwtauth::ClaimValue::Kind::kOther, false, 0, "[\"server\"]"};
  EXPECT_FALSE(jwtauth::ValidateAuthorization("/api/v2/collector/volumesummary", jwtauth::Claims(m),
                                              kTable));
}

TEST(ValidateAuthorization, DebugRecordsAndNoTokenInThem) {
  std::vector<std::string> lines;
  std::mutex mu;
  // Captures every log line, with the mutex serialising appends to lines.
  applog::SetOutput([&](std::string_view l) {
    std::lock_guard<std::mutex> lock(mu);
    lines.emplace_back(l);
  });
  jwtauth::Claims::Map m;
  m["roles"] = jwtauth::ClaimValue{jwtauth::ClaimValue::Kind::kString, false, 0, "readadmin"};
  // The access_token value in this URL must not reach the log.
  EXPECT_FALSE(jwtauth::ValidateAuthorization("/api/v1/nothing/x?access_token=s3cret",
                                              jwtauth::Claims(m), kTable));
  EXPECT_FALSE(jwtauth::ValidateAuthorization("/api/v1/collector/getdefscncfg/x", {}, kTable));
  EXPECT_FALSE(
      jwtauth::ValidateAuthorization("/api/v2/collector/detaileddata", jwtauth::Claims(m), kTable));
  // Output is reset before the captured lines are read, so nothing more writes to locals that are
  // about to go out of scope.
  applog::SetOutput(nullptr);
  std::string all;
  for (const auto& l : lines) all += l;
  // The claims record shows the URL with the token value replaced by REDACTED, followed by the
  // claims in their text form.
  EXPECT_THAT(all,
              testing::HasSubstr("msg=\"The claims is /api/v1/nothing/x?access_token=REDACTED, "
                                 "map[roles:readadmin]\""));
  EXPECT_THAT(all, testing::HasSubstr("msg=\"val: []\""));
  EXPECT_THAT(all, testing::HasSubstr("msg=\"[Failed at api Perm]\""));
  EXPECT_THAT(all, testing::HasSubstr("msg=\"[Failed at val]\""));
  EXPECT_THAT(all, testing::HasSubstr("msg=\"[Failed at end ]\""));
  // The secret must appear in none of the records.
  EXPECT_THAT(all, testing::Not(testing::HasSubstr("s3cret")));
}

TEST(Validator, RefusalsCarryTheirCodesAndMessages) {
  // The clock lambda pins verification time to kNow.
  jwtauth::Validator v(Key(), kTable, [] { return kNow; });
  struct Case {
    std::string name, target, auth;
    std::string error;  // "" = allowed
  };
  // The wrong-type case passes the token without a Bearer prefix, which extraction still accepts.
  // The type claim must be the text sauth, so rauth and a numeric type give the same refusal.
  const Case cases[] = {
      {"allowed", "/api/v2/collector/volumesummary",
       "Bearer " + mint::Signed("HS256", Claims("sauth", "server"), kKey), ""},
      {"no token", "/api/v2/collector/volumesummary", "",
       "ErrTokenInvalidOrExpired: Token validataion failed, ErrTokenInvalidOrExpired: User "
       "provided token invalid, no token present in request"},
      {"wrong type", "/api/v2/collector/volumesummary",
       mint::Signed("HS256", Claims("rauth", "server"), kKey),
       "ErrTokenInvalidOrExpired: Invalid token type"},
      {"type not text", "/api/v2/collector/volumesummary",
       mint::Signed("HS256", "{\"type\":1,\"roles\":\"server\"}", kKey),
       "ErrTokenInvalidOrExpired: Invalid token type"},
      {"wrong role", "/api/v1/collector/getdefscncfg",
       mint::Signed("HS256", Claims("sauth", "server"), kKey),
       "ErrAccessDenied: Permission denied"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = Req(tc.target, tc.auth);
    auto id = v.Authorize(r);
    if (tc.error.empty()) {
      ASSERT_TRUE(id.ok()) << apperr::Text(id.error());
      // The identity takes User from the sub claim and Role from the roles claim.
      EXPECT_EQ(id->User, "agent7");
      EXPECT_EQ(id->Role, "server");
    } else {
      ASSERT_FALSE(id.ok());
      EXPECT_EQ(id.error()->Error(), tc.error);
    }
  }
}

}  // namespace
