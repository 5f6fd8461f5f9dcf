// A token of the suite's servers (type "sauth", role "server") signed HS256 with the QEL key, for
// the tools that load the collector's token-checked routes.
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace benchtools {

// Unpadded base64url.
inline std::string B64Url(std::string_view in) {
  static constexpr char kAlpha[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlpha[(acc >> bits) & 63]);
    }
  }
  if (bits > 0) out.push_back(kAlpha[(acc << (6 - bits)) & 63]);
  return out;
}

inline std::string ServerToken(const std::string& key, std::string_view subject) {
  const std::string input =
      B64Url(R"({"alg":"HS256","typ":"JWT"})") + "." +
      B64Url(R"({"type":"sauth","roles":"server","sub":")" + std::string(subject) + R"("})");
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &len);
  return input + "." + B64Url(std::string_view(reinterpret_cast<char*>(mac), len));
}

}  // namespace benchtools
