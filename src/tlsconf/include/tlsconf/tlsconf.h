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
// Also home of the client TLS set-up every TLS client of the service shares: where the CA
// bundle, client certificate and key are found (`FindClientFiles`) and the OpenSSL client
// context built from them (`NewClientContext`). Everything here is safe to call from any thread;
// the readers block for small file reads.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <memory>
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

// The directory of the service's configuration, certificates and keys when the setting
// QEL_ETC_DIR does not name another one.
inline constexpr std::string_view kDefaultEtcDir = "/etc/opt/kerrow/qel";

// The settings file of `role`: for "server" "<etc_dir>/tls.config", for any other role
// "/etc/opt/kerrow/veldane/tls.config".
std::string ConfigPath(std::string_view role, std::string_view etc_dir = kDefaultEtcDir);

// Reads the settings file of `role` (every caller of this service passes "server"). Never
// fails: an unreadable file gives the defaults, unknown lines are ignored.
TLSConfig readTLSConfig(std::string_view role, std::string_view etc_dir = kDefaultEtcDir);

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

// Reads a whole certificate, key or wrapped-key file. A failure names the system call, the path
// and the lower-case system text: "open <path>: no such file or directory", "read <path>: is a
// directory".
apperr::Result<std::string> ReadFile(const std::string& path);

// The texts of OpenSSL's queued errors, oldest first, joined by "; " (the queue is cleared);
// `if_none` when the queue is empty.
std::string OpenSSLErrors(std::string_view if_none = "");

// The number of certificates in a PEM text, counted up to the first block that does not parse
// as one (for callers that refuse a CA bundle that trusts nothing).
size_t CountCertificates(const std::string& pem);

// The client TLS files under their paths relative to the working directory.
inline constexpr std::string_view kCAFile = "certs/rootCAs/SSCert.pem";
inline constexpr std::string_view kCertFile = "certs/servercert.pem";
inline constexpr std::string_view kKeyFile = "certs/serverkey.pem";

// The client TLS material of a connection.
struct ClientFiles {
  std::string CAFile;    // PEM bundle; every certificate in it is trusted
  std::string CertFile;  // client certificate (PEM), optionally followed by its chain
  std::string KeyFile;   // client key (PEM, unencrypted)
};

// `relative` when it exists under the working directory, else "<etc_dir>/<relative>" when that
// exists, else `relative` (whose read then fails with the relative path in its text).
std::string FindCertFile(std::string_view relative, std::string_view etc_dir);
// The three files of kCAFile, kCertFile and kKeyFile, each looked up with FindCertFile.
ClientFiles FindClientFiles(std::string_view etc_dir);

// Which part of the client TLS material a failure of NewClientContext concerns, so that callers
// can name it in their own records. The error's text is its cause's text.
class ClientTLSError final : public apperr::Err {
 public:
  enum class Part { kContext, kCA, kKeyPair };
  ClientTLSError(Part part, apperr::Error cause) : part_(part), cause_(std::move(cause)) {}
  std::string Error() const override { return apperr::Text(cause_); }
  Part part() const { return part_; }
  const apperr::Error& cause() const { return cause_; }

 private:
  Part part_;
  apperr::Error cause_;
};

// The part a NewClientContext failure concerns; kContext for any other error.
ClientTLSError::Part ClientTLSPart(const apperr::Error& err);

// A client context: every certificate of the CA bundle trusted (also an intermediate one), the
// client certificate with its chain and the key, the server's certificate verified, the
// protocol versions bounded by `versions`. The peer's name is set per connection by the
// caller. Failures are ClientTLSError values with these texts:
//   CA bundle: the file read errors ("open <path>: no such file or directory"); a bundle
//     without certificates is read as one that trusts nothing;
//   key pair: the file read errors, "tls: failed to find any PEM data in certificate input",
//     "tls: failed to find \"CERTIFICATE\" PEM block in certificate input", "tls: failed to
//     find any PEM data in key input", "tls: found a certificate rather than a key in the PEM
//     for the private key", "tls: failed to parse private key", "tls: private key does not
//     match public key";
//   context: OpenSSL's refusal of a version bound or of the material.
apperr::Result<std::shared_ptr<SSL_CTX>> NewClientContext(const ClientFiles& files,
                                                          const TLSConfig& versions);

}  // namespace tlsconf
