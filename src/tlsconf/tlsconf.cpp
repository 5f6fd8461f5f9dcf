#include "tlsconf/tlsconf.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace tlsconf {
namespace {

constexpr std::string_view kDefaultEtcDir = "/etc/opt/kerrow/qel";
constexpr std::string_view kOtherRoleFile = "/etc/opt/kerrow/veldane/tls.config";
constexpr std::string_view kMinPrefix = "min_version=";
constexpr std::string_view kMaxPrefix = "max_version=";

constexpr std::array<std::pair<std::string_view, uint16_t>, 4> kVersions = {{
    {"TLS10", kVersionTLS10},
    {"TLS11", kVersionTLS11},
    {"TLS12", kVersionTLS12},
    {"TLS13", kVersionTLS13},
}};

constexpr std::array<std::pair<std::string_view, uint16_t>, 4> kCurves = {{
    {"X25519", kCurveX25519},
    {"P256", kCurveP256},
    {"P384", kCurveP384},
    {"P521", kCurveP521},
}};

// Length of the Unicode white space character starting `s`, 0 when there is none (the
// characters a "trim space" of the suite's other components removes).
size_t SpaceLen(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  static constexpr std::string_view kMultiByte[] = {
      "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
      "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200a",
      "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};
  for (std::string_view m : kMultiByte) {
    if (s.substr(0, m.size()) == m) return m.size();
  }
  return 0;
}

size_t SpaceLenBack(std::string_view s) {
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    std::string_view tail = s.substr(s.size() - n);
    if (SpaceLen(tail) == n) return n;
  }
  return 0;
}

std::string_view Trim(std::string_view s) {
  for (size_t n; (n = SpaceLen(s)) > 0;) s.remove_prefix(n);
  for (size_t n; (n = SpaceLenBack(s)) > 0;) s.remove_suffix(n);
  return s;
}

bool LookUp(const auto& table, std::string_view name, uint16_t& out) {
  for (const auto& [n, v] : table) {
    if (n == name) {
      out = v;
      return true;
    }
  }
  return false;
}

}  // namespace

const std::vector<uint16_t>& DefaultCurves() {
  static const std::vector<uint16_t> curves = {kCurveX25519, kCurveP256, kCurveP384};
  return curves;
}

std::string EtcDir() {
  const char* dir = std::getenv("QEL_ETC_DIR");
  if (dir != nullptr && *dir != '\0') return dir;
  return std::string(kDefaultEtcDir);
}

std::string ConfigPath(std::string_view role) {
  if (role == "server") return EtcDir() + "/tls.config";
  return std::string(kOtherRoleFile);
}

TLSConfig ParseTLSConfig(std::string_view text) {
  TLSConfig config;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = Trim(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.empty() || line.front() == '#') continue;
    uint16_t value = 0;
    if (line.starts_with(kMinPrefix)) {
      if (LookUp(kVersions, Trim(line.substr(kMinPrefix.size())), value)) {
        config.MinVersion = value;
      }
    } else if (line.starts_with(kMaxPrefix)) {
      if (LookUp(kVersions, Trim(line.substr(kMaxPrefix.size())), value)) {
        config.MaxVersion = value;
      }
    } else if (LookUp(kCurves, line, value)) {
      config.CurvePreferences.push_back(value);
    }
  }
  if (config.CurvePreferences.empty()) config.CurvePreferences = DefaultCurves();
  return config;
}

TLSConfig readTLSConfig(std::string_view role) {
  auto text = ReadFile(ConfigPath(role));
  if (!text.ok()) {
    TLSConfig defaults;
    defaults.CurvePreferences = DefaultCurves();
    return defaults;
  }
  return ParseTLSConfig(*text);
}

apperr::Result<std::string> ReadFile(const std::string& path) {
  // Go's errors name the system call and use the lower-case system text.
  auto fail = [&path](std::string_view op, int err) {
    std::string reason = std::strerror(err);
    if (!reason.empty())
      reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    return apperr::Plain(std::string(op) + " " + path + ": " + reason);
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("open", errno);
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail("read", err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string OpenSSLErrors(std::string_view if_none) {
  std::string out;
  char buf[256];
  while (unsigned long e = ERR_get_error()) {
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? std::string(if_none) : out;
}

std::string_view VersionName(uint16_t version) {
  for (const auto& [n, v] : kVersions) {
    if (v == version) return n;
  }
  return {};
}

std::string_view CurveName(uint16_t curve) {
  for (const auto& [n, v] : kCurves) {
    if (v == curve) return n;
  }
  return {};
}

apperr::Error ApplyVersions(SSL_CTX* ctx, const TLSConfig& config) {
  if (SSL_CTX_set_min_proto_version(ctx, config.MinVersion) != 1) {
    return apperr::Plain("tls: unsupported minimum version " + std::to_string(config.MinVersion));
  }
  if (SSL_CTX_set_max_proto_version(ctx, config.MaxVersion) != 1) {
    return apperr::Plain("tls: unsupported maximum version " + std::to_string(config.MaxVersion));
  }
  return nullptr;
}

std::string OpenSSLGroups(const TLSConfig& config) {
  std::string out;
  for (uint16_t c : config.CurvePreferences) {
    std::string_view name;
    switch (c) {
      case kCurveX25519:
        name = "X25519";
        break;
      case kCurveP256:
        name = "P-256";
        break;
      case kCurveP384:
        name = "P-384";
        break;
      case kCurveP521:
        name = "P-521";
        break;
      default:
        continue;
    }
    if (!out.empty()) out += ':';
    out += name;
  }
  return out;
}

}  // namespace tlsconf
