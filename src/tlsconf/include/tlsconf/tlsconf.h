// TLS settings shared by every TLS client of the service: the lowest and highest protocol
// version to allow and the preferred key-exchange curves, read from a small text file that an
// administrator may edit ("tls.config"). A missing or unreadable file means the defaults
// (TLS 1.2 to TLS 1.3; curves X25519, P-256, P-384).
//
// File syntax, one setting per line (each line trimmed; empty lines and lines starting with
// "#" are comments; names are case-sensitive):
//   min_version=TLS12        (TLS10, TLS11, TLS12, TLS13; an unknown name is ignored)
//   max_version=TLS13
//   X25519                   (a curve: X25519, P256, P384, P521; accumulates in file order)
// Every other line is ignored. No check that the minimum does not exceed the maximum is made
// here: a handshake with such settings fails.
//
// Also home of `EtcDir`, the service's configuration directory. Everything here is safe to
// call from any thread; `readTLSConfig` blocks for one small file read.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "apperr/error.h"
#include "apperr/result.h"

namespace tlsconf {

// Protocol version numbers of the TLS standard.
inline constexpr uint16_t kVersionTLS10 = 0x0301;  // 769
inline constexpr uint16_t kVersionTLS11 = 0x0302;  // 770
inline constexpr uint16_t kVersionTLS12 = 0x0303;  // 771
inline constexpr uint16_t kVersionTLS13 = 0x0304;  // 772

// Named-group identifiers of the TLS standard.
inline constexpr uint16_t kCurveP256 = 23;
inline constexpr uint16_t kCurveP384 = 24;
inline constexpr uint16_t kCurveP521 = 25;
inline constexpr uint16_t kCurveX25519 = 29;

// The settings read from the file.
struct TLSConfig {
  uint16_t MinVersion = kVersionTLS12;
  uint16_t MaxVersion = kVersionTLS13;
  std::vector<uint16_t> CurvePreferences;  // in order of preference
};

// The default curves: X25519, P-256, P-384 (P-521 is not among them).
const std::vector<uint16_t>& DefaultCurves();

// The directory of the service's configuration, certificates and keys: the setting
// QEL_ETC_DIR when set (and not empty), otherwise "/etc/opt/kerrow/qel".
std::string EtcDir();

// The settings file of `role`: for "server" "<EtcDir()>/tls.config", for any other role
// "/etc/opt/kerrow/veldane/tls.config".
std::string ConfigPath(std::string_view role);

// Reads the settings file of `role` (every caller of this service passes "server"). Never
// fails: an unreadable file gives the defaults, unknown lines are ignored.
TLSConfig readTLSConfig(std::string_view role);

// Parses the text of a settings file.
TLSConfig ParseTLSConfig(std::string_view text);

// The name of a protocol version ("TLS12") or of a curve ("X25519"); "" when unknown.
std::string_view VersionName(uint16_t version);
std::string_view CurveName(uint16_t curve);

// Applies the minimum and maximum version of `config` to an OpenSSL context. Fails when
// OpenSSL refuses a version.
apperr::Error ApplyVersions(SSL_CTX* ctx, const TLSConfig& config);

// The curve preferences as an OpenSSL group list ("X25519:P-256:P-384"), for
// SSL_CTX_set1_groups_list.
std::string OpenSSLGroups(const TLSConfig& config);

// Reads a whole certificate, key or wrapped-key file. Failures read as Go's file errors:
// "open <path>: no such file or directory", "read <path>: is a directory".
apperr::Result<std::string> ReadFile(const std::string& path);

// The texts of OpenSSL's queued errors, oldest first, joined by "; " (the queue is cleared);
// `if_none` when the queue is empty.
std::string OpenSSLErrors(std::string_view if_none = "");

}  // namespace tlsconf
