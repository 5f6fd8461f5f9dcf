// Mints compact JSON Web Tokens for tests: any header and claims JSON, signed with HMAC-SHA2
// (or with a given signature segment for tokens that must not verify).
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>
#include <string_view>

namespace mint {

inline std::string B64Url(std::string_view in) {
  static constexpr char kAlpha[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += kAlpha[v >> 18];
    out += kAlpha[(v >> 12) & 63];
    out += kAlpha[(v >> 6) & 63];
    out += kAlpha[v & 63];
  }
  if (in.size() - i == 1) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += kAlpha[v >> 18];
    out += kAlpha[(v >> 12) & 63];
  } else if (in.size() - i == 2) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += kAlpha[v >> 18];
    out += kAlpha[(v >> 12) & 63];
    out += kAlpha[(v >> 6) & 63];
  }
  return out;
}

// header.claims signed with HMAC of `alg` ("HS256", "HS384", "HS512") and `key`.
inline std::string Signed(std::string_view alg, std::string_view claims_json,
                          std::string_view key) {
  std::string input =
      B64Url("{\"alg\":\"" + std::string(alg) + "\",\"typ\":\"JWT\"}") + "." + B64Url(claims_json);
  const EVP_MD* md = alg == "HS384" ? EVP_sha384() : alg == "HS512" ? EVP_sha512() : EVP_sha256();
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &len);
  return input + "." + B64Url(std::string_view(reinterpret_cast<char*>(mac), len));
}

// A token with the given header JSON and signature segment (for "none", RS256 and the like).
inline std::string Raw(std::string_view header_json, std::string_view claims_json,
                       std::string_view signature_segment) {
  return B64Url(header_json) + "." + B64Url(claims_json) + "." + std::string(signature_segment);
}

// A token whose HMAC is computed over the given header JSON (to sign a header naming any alg).
inline std::string SignedHeader(std::string_view header_json, std::string_view claims_json,
                                std::string_view key) {
  std::string input = B64Url(header_json) + "." + B64Url(claims_json);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &len);
  return input + "." + B64Url(std::string_view(reinterpret_cast<char*>(mac), len));
}

}  // namespace mint
