// Fuzzes the token parser and verifier with a fixed key and clock.
//
// First byte even: the rest is a compact token as a caller would send it, verified as is (almost
// all such tokens fail on their signature, which is the point: nothing before that check may
// misbehave). Odd: the rest is split into a header JSON, a claims JSON and a request URL; the
// two JSON texts are encoded and signed with the fixed key, so the token passes the signature
// check and the header and claims readers, the time checks, the token type and the permission
// tables see the fuzzer's values. The signed token then goes through the request-level sequence
// as the middleware runs it, in the Authorization header.
//
// Beyond "no crash, no undefined behaviour, no leak": a token signed with another key never
// verifies.
#include <fuzzer/FuzzedDataProvider.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "applog/log.h"
#include "jwtauth/jwtauth.h"
#include "restkit/request.h"
#include "restkit/url.h"
#include "server_token.h"
#include "wire/format.h"

namespace {

constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";
constexpr std::int64_t kNow = 1700000000;

// "header.claims.signature" with an HMAC of the digest `which` picks (SHA-256, -384, -512).
std::string Sign(std::string_view header, std::string_view claims, std::string_view key,
                 unsigned which) {
  const EVP_MD* md = which % 3 == 0 ? EVP_sha256() : which % 3 == 1 ? EVP_sha384() : EVP_sha512();
  std::string input = benchtools::B64Url(header) + "." + benchtools::B64Url(claims);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &len);
  return input + "." +
         benchtools::B64Url(std::string_view(reinterpret_cast<const char*>(mac), len));
}

const jwtauth::KeyFunc& Key() {
  static const auto* key =
      new jwtauth::KeyFunc([k = std::make_shared<const std::string>(kKey)] { return k; });
  return *key;
}

void Quiet() {
  static const bool done = [] {
    applog::SetOutput([](std::string_view) {});
    applog::SetProcessLogOutput([](std::string_view) {});
    return true;
  }();
  (void)done;
}

// A permission table with both kinds of row: a path that also covers the paths one level
// below it ("t") and exact paths ("f"), for the roles the service grants.
const jwtauth::PermissionTable& Table() {
  static const auto* table = new jwtauth::PermissionTable{
      {"/api/v1/collector", {"t", "admin"}},
      {"/api/v2/collector/detaileddata", {"f", "server"}},
      {"/api/v2/collector/isalive", {"f", "server", "admin"}},
  };
  return *table;
}

// What a verified token leads to: its text form and the permission check for `url`.
void UseClaims(const jwtauth::Claims& claims, std::string_view url) {
  (void)wire::Sprintf("%v %+v", claims, claims);
  (void)jwtauth::ValidateAuthorization(url, claims, Table());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Quiet();
  if (size == 0) return 0;
  if (data[0] % 2 == 0) {
    const std::string_view token(reinterpret_cast<const char*>(data) + 1, size - 1);
    auto claims = jwtauth::ParseToken(token, Key(), kNow);
    if (claims.ok()) UseClaims(*claims, "/api/v2/collector/detaileddata");
    return 0;
  }
  FuzzedDataProvider in(data + 1, size - 1);
  const unsigned which = in.ConsumeIntegral<uint8_t>();
  const std::string header = in.ConsumeRandomLengthString(256);
  const std::string claims_json = in.ConsumeRandomLengthString(1024);
  const std::string target = in.ConsumeRemainingBytesAsString();

  if (jwtauth::ParseToken(Sign(header, claims_json, "another key", which), Key(), kNow).ok()) {
    std::fprintf(stderr, "a token signed with another key verified\n");
    std::abort();
  }
  const std::string token = Sign(header, claims_json, kKey, which);
  auto claims = jwtauth::ParseToken(token, Key(), kNow);
  if (claims.ok()) UseClaims(*claims, target);

  restkit::Request r;
  r.Method = "POST";
  r.RequestURI = target;
  r.Url = restkit::ParseRequestURI(target).value_or(restkit::URL{.Path = "/"});
  r.Headers.Add("Authorization", (which & 4 ? "Bearer " : "bearer ") + token);
  jwtauth::Validator validator(Key(), Table(), [] { return kNow; });
  (void)validator.Authorize(r);
  return 0;
}
