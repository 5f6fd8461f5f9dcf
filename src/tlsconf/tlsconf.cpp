/*
 * Reads the TLS settings text and builds OpenSSL client contexts from the CA bundle, certificate
 * and key files. Parsing trims each line of Unicode white space, matches the two version prefixes
 * against kVersions and matches any other line against kCurves. Read failures of the settings file
 * fall back to the defaults. NewClientContext reads the bundle, then loads and checks the key
 * pair, then creates the context, applies the versions and adds the anchors, chain and key,
 * wrapping each failure in a ClientTLSError that names its part. OpenSSL's error queue is cleared
 * between steps, so leftover entries of earlier steps stay out of a later failure's text.
 */
#include "tlsconf/tlsconf.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

namespace tlsconf {
namespace {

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
  // ASCII space and the control characters tab through carriage return (0x09 to 0x0D).
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  // The UTF-8 spellings of the other Unicode space characters are compared as byte prefixes; each
  // is two or three bytes long.
  static constexpr std::string_view kMultiByte[] = {
      "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
      "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200a",
      "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};
  for (std::string_view m : kMultiByte) {
    if (s.substr(0, m.size()) == m) return m.size();
  }
  return 0;
}

// Tries tails of 1, 2 and 3 bytes and returns the first length whose bytes form exactly one space
// character, with 3 being the longest spelling in the table. A string ending in U+00A0 gives 2,
// because that character is two bytes in UTF-8.
size_t SpaceLenBack(std::string_view s) {
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    std::string_view tail = s.substr(s.size() - n);
    if (SpaceLen(tail) == n) return n;
  }
  return 0;
}

std::string_view Trim(std::string_view s) {
  // Leading spaces are removed first, then trailing ones, one character per pass until none is
  // left.
  for (size_t n; (n = SpaceLen(s)) > 0;) s.remove_prefix(n);
  for (size_t n; (n = SpaceLenBack(s)) > 0;) s.remove_suffix(n);
  return s;
}

// A linear scan where the first exact, case-sensitive match wins; nullopt when no name matches.
std::optional<uint16_t> LookUp(const auto& table, std::string_view name) {
  for (const auto& [n, v] : table) {
    if (n == name) return v;
  }
  return std::nullopt;
}

}  // namespace

const std::vector<uint16_t>& DefaultCurves() {
  static const std::vector<uint16_t> curves = {kCurveX25519, kCurveP256, kCurveP384};
  return curves;
}

std::string ConfigPath(std::string_view role, std::string_view etc_dir) {
  if (role == "server") return std::string(etc_dir) + "/tls.config";
  return std::string(kOtherRoleFile);
}

TLSConfig ParseTLSConfig(std::string_view text) {
  TLSConfig config;
  while (!text.empty()) {
    // With no newline left, substr(0, npos) takes the rest as the last line and remove_prefix
    // empties the text. A "\r" before the newline goes with the trim.
    size_t nl = text.find('\n');
    std::string_view line = Trim(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.starts_with(kMinPrefix)) {
      // An unknown value keeps the earlier setting, and a later valid line overrides an earlier
      // one. "min_version = TLS12" with spaces does not start with the prefix, so it falls through
      // to the curve lookup and is ignored.
      if (auto v = LookUp(kVersions, Trim(line.substr(kMinPrefix.size())))) config.MinVersion = *v;
    } else if (line.starts_with(kMaxPrefix)) {
      if (auto v = LookUp(kVersions, Trim(line.substr(kMaxPrefix.size())))) config.MaxVersion = *v;
    } else if (auto v = LookUp(kCurves, line)) {
      config.CurvePreferences.push_back(*v);
    }
  }
  // A file with no recognised curve line gets the default curves, so the list is never left empty.
  if (config.CurvePreferences.empty()) config.CurvePreferences = DefaultCurves();
  return config;
}

TLSConfig readTLSConfig(std::string_view role, std::string_view etc_dir) {
  auto text = ReadFile(ConfigPath(role, etc_dir));
  // Any failure to open or read the file, whatever its cause, gives the defaults.
  if (!text.ok()) {
    TLSConfig defaults;
    defaults.CurvePreferences = DefaultCurves();
    return defaults;
  }
  return ParseTLSConfig(*text);
}

apperr::Result<std::string> ReadFile(const std::string& path) {
  // Builds "<op> <path>: <text>" from strerror's text with its first letter lower-cased, so "No
  // such file or directory" becomes "no such file or directory".
  auto fail = [&path](std::string_view op, int err) {
    std::string reason = std::strerror(err);
    if (!reason.empty())
      reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    return apperr::Plain(std::string(op) + " " + path + ": " + reason);
  };
  // O_CLOEXEC keeps the descriptor from being inherited across an exec in another thread.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("open", errno);
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved before close, which may overwrite it.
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
  // ERR_get_error removes each entry it returns, and returns 0 once the queue is empty, which ends
  // the loop.
  while (unsigned long e = ERR_get_error()) {
    // Each entry's text is cut to fit the 256-byte buffer, NUL included.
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
  // OpenSSL returns 1 on success. A failure's text shows the number, as in "unsupported minimum
  // version 771".
  if (SSL_CTX_set_min_proto_version(ctx, config.MinVersion) != 1) {
    return apperr::Plain("tls: unsupported minimum version " + std::to_string(config.MinVersion));
  }
  if (SSL_CTX_set_max_proto_version(ctx, config.MaxVersion) != 1) {
    return apperr::Plain("tls: unsupported maximum version " + std::to_string(config.MaxVersion));
  }
  return nullptr;
}

// Values outside the four known curves are skipped. {29, 23} gives "X25519:P-256", and a list of
// only unknown values gives "".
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

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

std::unique_ptr<BIO, BioFree> MemBio(const std::string& data) {
  // A read-only memory BIO over the string's bytes; the string must outlive the BIO.
  return std::unique_ptr<BIO, BioFree>(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

// Every certificate of a PEM text, in order; stops at the first block that is not one.
std::vector<X509Ptr> ReadCertificates(const std::string& pem) {
  std::vector<X509Ptr> out;
  auto bio = MemBio(pem);
  for (;;) {
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) break;
    out.push_back(std::move(cert));
  }
  // The failed read that ends the loop leaves an entry in OpenSSL's error queue, and it is dropped
  // here.
  ERR_clear_error();
  return out;
}

}  // namespace

size_t CountCertificates(const std::string& pem) { return ReadCertificates(pem).size(); }

namespace {

// Wrapping the cause keeps its text and lets ClientTLSPart recover the part from the error.
apperr::Error Fail(ClientTLSError::Part part, apperr::Error cause) {
  return std::make_shared<const ClientTLSError>(part, std::move(cause));
}

// The client certificate (with the chain after it) and its key, checked to belong together.
struct KeyPair {
  std::vector<X509Ptr> chain;
  std::unique_ptr<EVP_PKEY, PkeyFree> key;
};

apperr::Result<KeyPair> LoadKeyPair(const std::string& cert_path, const std::string& key_path) {
  QEL_TRY_ASSIGN(const std::string cert_pem, ReadFile(cert_path));
  QEL_TRY_ASSIGN(const std::string key_pem, ReadFile(key_path));
  KeyPair pair;
  pair.chain = ReadCertificates(cert_pem);
  // No "-----BEGIN" at all gives the first message; PEM text without a readable certificate gives
  // the second.
  if (pair.chain.empty()) {
    if (cert_pem.find("-----BEGIN") == std::string::npos) {
      return apperr::Plain("tls: failed to find any PEM data in certificate input");
    }
    return apperr::Plain("tls: failed to find \"CERTIFICATE\" PEM block in certificate input");
  }
  // Only the presence of a PEM marker is checked here; whether a key can be parsed is decided
  // below.
  if (key_pem.find("-----BEGIN") == std::string::npos) {
    return apperr::Plain("tls: failed to find any PEM data in key input");
  }
  // No password callback: an encrypted key fails here instead of prompting on a terminal.
  static constexpr auto kNoPassword = [](char*, int, int, void*) { return 0; };
  pair.key.reset(PEM_read_bio_PrivateKey(MemBio(key_pem).get(), nullptr, kNoPassword, nullptr));
  if (!pair.key) {
    ERR_clear_error();
    // A key file holding certificate markers but no private-key marker, such as a copy of the
    // certificate file, gets its own message.
    if (key_pem.find("CERTIFICATE-----") != std::string::npos &&
        key_pem.find("PRIVATE KEY-----") == std::string::npos) {
      return apperr::Plain(
          "tls: found a certificate rather than a key in the PEM for the private key");
    }
    return apperr::Plain("tls: failed to parse private key");
  }
  // chain.front() is the client's own certificate (the first in its file), and the key must match
  // its public key.
  if (X509_check_private_key(pair.chain.front().get(), pair.key.get()) != 1) {
    ERR_clear_error();
    return apperr::Plain("tls: private key does not match public key");
  }
  return pair;
}

// True for anything stat can see, directories included; whether the file is readable shows up only
// when it is read.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// For example, with relative "certs/servercert.pem" absent from the working directory and etc_dir
// "/e", this returns "/e/certs/servercert.pem" when that file exists.
std::string FindCertFile(std::string_view relative, std::string_view etc_dir) {
  std::string rel(relative);
  if (Exists(rel)) return rel;
  std::string abs = std::string(etc_dir) + "/" + rel;
  if (Exists(abs)) return abs;
  return rel;
}

ClientFiles FindClientFiles(std::string_view etc_dir) {
  return ClientFiles{FindCertFile(kCAFile, etc_dir), FindCertFile(kCertFile, etc_dir),
                     FindCertFile(kKeyFile, etc_dir)};
}

ClientTLSError::Part ClientTLSPart(const apperr::Error& err) {
  // As gives nullptr for errors of any other type, and those count as kContext.
  const auto* e = apperr::As<ClientTLSError>(err);
  return e != nullptr ? e->part() : ClientTLSError::Part::kContext;
}

apperr::Result<std::shared_ptr<SSL_CTX>> NewClientContext(const ClientFiles& files,
                                                          const TLSConfig& versions) {
  using Part = ClientTLSError::Part;
  // The steps run in order, CA bundle first and key pair second, so a missing bundle is reported
  // even when the key pair is also bad.
  auto ca_pem = ReadFile(files.CAFile);
  if (!ca_pem.ok()) return Fail(Part::kCA, ca_pem.error());
  // A bundle without certificates is no failure here: it trusts nothing, so every handshake
  // fails its verification later (callers that want an earlier word count the certificates).
  std::vector<X509Ptr> roots = ReadCertificates(*ca_pem);
  auto pair = LoadKeyPair(files.CertFile, files.KeyFile);
  if (!pair.ok()) return Fail(Part::kKeyPair, pair.error());

  ERR_clear_error();
  // SSL_CTX_free is the deleter, so the context is freed on every failure return below.
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) {
    return Fail(Part::kContext,
                apperr::Plain("tls: cannot create context: " + OpenSSLErrors("unknown TLS error")));
  }
  if (apperr::Error err = ApplyVersions(ctx.get(), versions)) return Fail(Part::kContext, err);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
  // The store takes its own reference to each certificate, so roots can free its copies when the
  // function returns.
  for (const X509Ptr& root : roots) {
    // A certificate listed twice in the bundle is no failure.
    X509_STORE_add_cert(store, root.get());
  }
  // Drops any queue entries the adds left, such as those for duplicates.
  ERR_clear_error();
  // Every certificate of the bundle is a trust anchor, also an intermediate one.
  X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(ctx.get()), X509_V_FLAG_PARTIAL_CHAIN);
  // The certificate, chain and key are given to OpenSSL, which takes its own references to them.
  // `ok` stops the steps at the first refusal.
  bool ok = SSL_CTX_use_certificate(ctx.get(), pair->chain.front().get()) == 1;
  for (size_t i = 1; ok && i < pair->chain.size(); ++i) {
    ok = SSL_CTX_add1_chain_cert(ctx.get(), pair->chain[i].get()) == 1;
  }
  ok = ok && SSL_CTX_use_PrivateKey(ctx.get(), pair->key.get()) == 1;
  if (!ok) {
    return Fail(Part::kKeyPair,
                apperr::Plain("tls: cannot use the client certificate " + files.CertFile + ": " +
                              OpenSSLErrors("unknown TLS error")));
  }
  // With no callback, the handshake fails when the server's certificate does not verify against
  // the store.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  return ctx;
}

}  // namespace tlsconf
