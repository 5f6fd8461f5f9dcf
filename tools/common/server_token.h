// Tokens of the suite signed HS256 with the QEL key, for the tools that call the collector's
// token-checked routes: service tokens (type "sauth") of any role, the agents' role "server"
// among them.
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdint>
#include <cstdio>
#include <optional>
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

// `s` as a quoted JSON string: quotes, backslashes and control bytes escaped.
inline std::string JSONQuote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// A service token for `role` ("server", "readadmin", "executeadmin", "rootadmin") naming
// `subject`; `expires` (seconds since 1970) adds the "exp" claim, without it the token does not
// expire.
inline std::string RoleToken(const std::string& key, std::string_view role,
                             std::string_view subject,
                             std::optional<int64_t> expires = std::nullopt) {
  std::string claims =
      R"({"type":"sauth","roles":)" + JSONQuote(role) + R"(,"sub":)" + JSONQuote(subject);
  if (expires) claims += R"(,"exp":)" + std::to_string(*expires);
  claims += "}";
  const std::string input = B64Url(R"({"alg":"HS256","typ":"JWT"})") + "." + B64Url(claims);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &len);
  return input + "." + B64Url(std::string_view(reinterpret_cast<char*>(mac), len));
}

// The agents' token: role "server", no expiry.
inline std::string ServerToken(const std::string& key, std::string_view subject) {
  return RoleToken(key, "server", subject);
}

}  // namespace benchtools
