// The PKCS #1 readers (d2i_RSAPrivateKey, d2i_RSAPublicKey) are the only OpenSSL 3 calls that
// decode exactly that form.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "keys/keys.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "applog/log.h"
#include "tlsconf/tlsconf.h"

namespace keys {
namespace {

using apperr::ErrConfigNotFound;
using apperr::ErrConfigWriteFailed;
using apperr::ErrInitDBFailed;
using apperr::ErrInternalError;

// Layout read by DecryptGCM: sealed body, then the 16-byte tag, then the 12-byte nonce. Example:
// 60 bytes give a body of bytes 0–31, a tag of bytes 32–47, a nonce of bytes 48–59, and 32 bytes
// of plaintext.
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

// Reads one key file: first PEM block, PKCS #1 DER of the given selection.
apperr::Result<RSAKey> ReadKeyFile(std::string_view dir, const char* file, const char* what,
                                   int selection) {
  // An empty dir resolves through DefaultKeyDir() with its default etc dir, not the caller's
  // settings.
  const std::string path = (dir.empty() ? DefaultKeyDir() : std::string(dir)) + "/" + file;
  // Each failure below is logged once under ENCRYPT/CRYPT and then returned unchanged.
  auto fail = [](apperr::Error err) {
    applog::LogFields{"ENCRYPT", "CRYPT", err}.Error(err);
    return err;
  };
  auto text = tlsconf::ReadFile(path);
  if (!text) {
    return fail(
        apperr::New(ErrConfigWriteFailed, std::string("Failed to read ") + what, text.error()));
  }
  // Clearing the queue first means OpenSSLErrors() further down reports only errors from this
  // decode.
  ERR_clear_error();
  // A read-only memory BIO over the file text, which outlives it in this scope. The size is cast
  // to int for the OpenSSL API.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(text->data(), static_cast<int>(text->size())), BIO_free);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long len = 0;
  // PEM_read_bio takes the first block, whatever its label. On success OpenSSL allocates name,
  // header and der, and this function must free them.
  if (!bio || PEM_read_bio(bio.get(), &name, &header, &der, &len) != 1) {
    ERR_clear_error();
    return fail(apperr::New(ErrConfigWriteFailed, std::string("Failed to decode ") + what));
  }
  // The PEM label and headers are dropped unchecked, so only the DER parse below decides whether
  // the key is accepted.
  OPENSSL_free(name);
  OPENSSL_free(header);
  // PKCS #1 only (RSAPrivateKey / RSAPublicKey DER), as the key files of the suite are; the
  // generic decoders would also take PKCS #8 and SubjectPublicKeyInfo.
  const unsigned char* p = der;
  // d2i advances p past what it consumed. That is what the completeness check on the next line
  // relies on.
  RSA* rsa = selection == EVP_PKEY_KEYPAIR ? d2i_RSAPrivateKey(nullptr, &p, len)
                                           : d2i_RSAPublicKey(nullptr, &p, len);
  // Trailing bytes after the RSA structure reject the key, even though the structure itself
  // parsed.
  const bool whole = rsa != nullptr && p == der + len;
  EVP_PKEY* pkey = nullptr;
  if (whole) {
    pkey = EVP_PKEY_new();
    // Once assigned, pkey owns rsa. Nulling rsa keeps the RSA_free below from freeing it a second
    // time, and RSA_free(nullptr) does nothing.
    if (pkey != nullptr && EVP_PKEY_assign_RSA(pkey, rsa) == 1) rsa = nullptr;
  }
  RSA_free(rsa);
  // The DER can hold private key material, so it is wiped before it is freed.
  OPENSSL_clear_free(der, static_cast<size_t>(len));
  const bool ok = whole && pkey != nullptr;
  if (!ok || pkey == nullptr) {
    EVP_PKEY_free(pkey);
    std::string detail = tlsconf::OpenSSLErrors();
    std::string cause = std::string("x509: failed to parse PKCS #1 ") + what;
    if (!detail.empty()) cause += ": " + detail;
    return fail(apperr::New(ErrConfigWriteFailed, std::string("Failed to parse ") + what,
                            apperr::Plain(cause)));
  }
  // The shared_ptr takes ownership of pkey and frees it with EVP_PKEY_free when the last copy goes
  // away.
  return RSAKey(pkey, EVP_PKEY_free);
}

}  // namespace

// The error_code overload makes an unreadable or inaccessible directory count as missing rather
// than throwing. Example: "/etc/opt/kerrow/qel" is checked as "/etc/opt/kerrow/qel/certs".
std::string DefaultKeyDir(std::string_view etc_dir) {
  std::string dir = std::string(etc_dir) + "/certs";
  std::error_code ec;
  return std::filesystem::exists(dir, ec) ? dir : "/certs";
}

apperr::Result<RSAKey> ReadPrivateFromKeyFiles(std::string_view dir) {
  return ReadKeyFile(dir, "eprivatekey.pem", "private key", EVP_PKEY_KEYPAIR);
}

apperr::Result<RSAKey> ReadPublicFromKeyFiles(std::string_view dir) {
  return ReadKeyFile(dir, "epublickey.pem", "public key", EVP_PKEY_PUBLIC_KEY);
}

apperr::Result<std::string> UnwrapQELKey(std::string_view wrapped, std::string_view key_dir) {
  // A failure to read the key returns that error as is, without this function's "Failed to decrypt
  // qelKey" wrapping.
  QEL_TRY_ASSIGN(RSAKey priv, ReadPrivateFromKeyFiles(key_dir));
  ERR_clear_error();
  std::string out;
  bool ok = false;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new(priv.get(), nullptr), EVP_PKEY_CTX_free);
  size_t outlen = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(wrapped.data());
  // Two-call pattern. The first EVP_PKEY_decrypt, given a null output, reports an upper bound (the
  // modulus size). The second call decrypts and sets the real length. Example: a 2048-bit key
  // gives a bound of 256, and a 32-byte QEL key then yields outlen 32.
  if (ctx && EVP_PKEY_decrypt_init(ctx.get()) == 1 &&
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) == 1 &&
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) == 1 &&
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) == 1 &&
      EVP_PKEY_decrypt(ctx.get(), nullptr, &outlen, in, wrapped.size()) == 1) {
    out.resize(outlen);
    if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &outlen, in,
                         wrapped.size()) == 1) {
      out.resize(outlen);
      ok = true;
    }
  }
  // Clearing keeps OpenSSL's queue from carrying stale errors into later calls on this thread. The
  // returned error has a fixed cause text, not OpenSSL's detail.
  ERR_clear_error();
  if (!ok) {
    // Wipes any partial plaintext before the string is discarded.
    OPENSSL_cleanse(out.data(), out.size());
    auto err = apperr::New(ErrInternalError, "Failed to decrypt qelKey",
                           apperr::Plain("crypto/rsa: decryption error"));
    applog::LogFields{"AUTH", "CRYPT", err}.Error(err);
    return err;
  }
  return out;
}

apperr::Result<std::string> DecryptGCM(std::string_view ciphertext, std::string_view key) {
  // Only sizes are logged, never the key or the data.
  applog::LogFields{"DATA", "CRYPT"}.Debugf("Before Decrypt: %d\n", ciphertext.size());
  applog::LogFields{"DATA", "CRYPT"}.Debugf("Key: %d\n", key.size());
  const EVP_CIPHER* cipher = nullptr;
  // The key length alone picks the AES variant. Any other length fails before any crypto runs,
  // with a plain error that is not logged here.
  switch (key.size()) {
    case 16:
      cipher = EVP_aes_128_gcm();
      break;
    case 24:
      cipher = EVP_aes_192_gcm();
      break;
    case 32:
      cipher = EVP_aes_256_gcm();
      break;
    default:
      return apperr::Plain("crypto/aes: invalid key size " + std::to_string(key.size()));
  }
  // Lengths from 16 to 27 pass this check but fail the sealed >= kTagSize test below, so they end
  // in the authentication-failure error. Example: 20 bytes give sealed = 8, which is below 16.
  if (ciphertext.size() < kTagSize) {
    return apperr::New(ErrInternalError, "Failed to decrypt, ciphertext too short");
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(ciphertext.data());
  const unsigned char* nonce = bytes + ciphertext.size() - kNonceSize;
  const size_t sealed = ciphertext.size() - kNonceSize;
  std::string plain;
  bool ok = false;
  if (sealed >= kTagSize) {
    const size_t body = sealed - kTagSize;
    plain.resize(body);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    int n = 0;
    int fin = 0;
    auto* out = reinterpret_cast<unsigned char*>(plain.data());
    // Order: choose the cipher, set the IV length, set the key and nonce, decrypt the body, set
    // the expected tag, then Final. Only a successful Final authenticates the data. Plaintext is
    // written into plain before that, which is why it is cleansed on failure.
    ok = ctx && EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
         EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr,
                            reinterpret_cast<const unsigned char*>(key.data()), nonce) == 1 &&
         EVP_DecryptUpdate(ctx.get(), out, &n, bytes, static_cast<int>(body)) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize,
                             const_cast<unsigned char*>(bytes + body)) == 1 &&
         EVP_DecryptFinal_ex(ctx.get(), out + n, &fin) == 1;
    ERR_clear_error();
  }
  // Every failure after the key-size check, short input included, gives the same error text.
  if (!ok) {
    OPENSSL_cleanse(plain.data(), plain.size());
    auto err = apperr::Plain("cipher: message authentication failed");
    applog::LogFields{"DATA", "CRYPT", err}.Errorf("Failed to decrypt : %v\n", err);
    return err;
  }
  return plain;
}

// Wraps the GCM error with its cause and logs only at debug level.
apperr::Result<std::string> KeyMaterial::DecryptWithQELEncKeyStr(std::string_view text) const {
  auto plain = DecryptGCM(text, *qel_);
  if (!plain) {
    auto err = apperr::New(ErrInternalError, "Failed to decrypt the cred", plain.error());
    applog::LogFields{"ENCRYPT", "CRYPT", err}.Debug(err);
    return err;
  }
  return std::move(*plain);
}

apperr::Result<std::string> GetEncryptedFromZK(zkstore::Store& store, const KeyMaterial& keys,
                                               std::string_view param) {
  // A read error is returned as is. The stored value goes to decryption with no decoding step in
  // between.
  QEL_TRY_ASSIGN(const std::string value, store.GetConfigParam(param));
  return keys.DecryptWithQELEncKeyStr(value);
}

std::string fixPath(zkstore::Store& store, std::string_view value, std::string_view parameter) {
  // Without "qel_prefixes" the value is returned unchanged and nothing is written. If it is
  // present but the full old path is not, the unchanged value is still written back.
  if (value.find("qel_prefixes") == std::string_view::npos) return std::string(value);
  static constexpr std::string_view kOld = "qel_prefixes/letc_qel";
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t hit = value.find(kOld, pos);
    if (hit == std::string_view::npos) break;
    out.append(value.substr(pos, hit - pos)).append("qel");
    // Scanning resumes after each match, so replacements are never rescanned. Example:
    // "/opt/qel_prefixes/letc_qel/ca.pem" becomes "/opt/qel/ca.pem".
    pos = hit + kOld.size();
  }
  out.append(value.substr(pos));
  // A failed write-back is only logged, and the rewritten value is still returned.
  if (auto err = store.SetConfigParam(parameter, out)) {
    applog::LogFields{"QELCONFIG", "READ", err}.Errorf("Error setting %v in zk : %v", parameter,
                                                       err);
  }
  return out;
}

// Reads the four parameters in order and stops at the first failure, which is logged and returned.
// Each path goes through fixPath and may be written back.
apperr::Result<DBSecureInfo> GetDBSecureInfo(zkstore::Store& store) {
  DBSecureInfo out;
  auto log = [](const char* format, const apperr::Error& err) {
    applog::LogFields{"QELCONFIG", "READ", err}.Errorf(format, err);
  };
  auto secure = store.GetConfigParam("dbsecure");
  if (!secure) {
    log("Error obtaining Db secure flag: %v", secure.error());
    return secure.error();
  }
  out.Secure = std::move(*secure);
  auto ca = store.GetConfigParam("dbclientca");
  if (!ca) {
    log("Error obtaining Db client CA: %v", ca.error());
    return ca.error();
  }
  out.CA = fixPath(store, *ca, "dbclientca");
  auto cert = store.GetConfigParam("dbclientcert");
  if (!cert) {
    log("Error obtaining Db client cert: %v", cert.error());
    return cert.error();
  }
  out.Cert = fixPath(store, *cert, "dbclientcert");
  auto key = store.GetConfigParam("dbclientkey");
  if (!key) {
    log("Error obtaining Db client key: %v", key.error());
    return key.error();
  }
  out.Key = fixPath(store, *key, "dbclientkey");
  return out;
}

apperr::Result<std::string> GetDBConnParam(zkstore::Store& store) {
  // A read failure is logged and returned unchanged.
  auto v = store.GetConfigParam("dbconnparam");
  if (!v) {
    applog::LogFields{"DATABASE", "READ", v.error()}.Errorf("Error obtaining Db client key: %v",
                                                            v.error());
  }
  return v;
}

apperr::Result<DBCreds> GetDBCreds(zkstore::Store& store, const KeyMaterial& keys,
                                   const KeySettings& settings) {
  DBCreds out;
  auto uri = store.GetConfigParam("dburi");
  // A failed "dburi" read is treated like an empty one: both fall back to the settings, and the
  // read error is dropped.
  if (!uri || uri->empty()) {
    out.User = settings.DBUser;
    out.Password = settings.DBPass;
    out.URI = settings.DBURI;
    applog::LogFields{"DATABASE", "INIT"}.Debug("Read DB info from env");
    return out;
  }
  out.URI = std::move(*uri);
  // err holds the first failure. A failed "dbuser" read skips the password lookup.
  apperr::Error err;
  auto user = store.GetConfigParam("dbuser");
  if (user) {
    out.User = std::move(*user);
    auto pass = GetEncryptedFromZK(store, keys, "DB_CRED");
    if (pass) {
      out.Password = std::move(*pass);
    } else {
      err = pass.error();
    }
    applog::LogFields{"DATABASE", "INIT"}.Debug("Read DB info from ZK");
  } else {
    err = user.error();
  }
  if (err) {
    applog::LogFields{"ENCRYPT", "CRYPT", err}.Error(err);
    // The cause was logged just above. The returned error carries no cause.
    return apperr::New(ErrInitDBFailed, "Failed to get DB details");
  }
  return out;
}

apperr::Result<std::shared_ptr<const KeyMaterial>> InitQELKeys(zkstore::Store& store,
                                                               const KeySettings& settings) {
  // Every failure inside load is wrapped once at the end as "Failed to get the qelKey".
  auto load = [&]() -> apperr::Result<std::shared_ptr<const KeyMaterial>> {
    const applog::LogFields crypt{"ENCRYPT", "CRYPT"};
    std::string wrapped;
    if (!settings.UUID.empty()) {
      auto node = store.GetServerKeyConfig(settings.UUID);
      if (!node) {
        applog::LogFields{"ENCRYPT", "CRYPT", node.error()}.Errorf(
            "Failed to get qelKey from zookeeper:%v", node.error());
        return node.error();
      }
      // A missing node fails with no file fallback. A node that exists with empty data falls
      // through to the file check below.
      if (!node->Found) {
        crypt.Errorf("Failed to get qelKey from zookeeper:%v", apperr::Error());
        return apperr::Plain("Failed to get qelKey from zookeeper.");
      }
      wrapped = std::move(node->Data);
    } else {
      auto param = store.GetConfigParam("qelkey");
      if (!param) {
        applog::LogFields{"ENCRYPT", "CRYPT", param.error()}.Errorf(
            "Failed to get qelKey from zookeeper:%v", param.error());
        return param.error();
      }
      wrapped = std::move(*param);
    }
    if (wrapped.empty()) {
      crypt.Error("Failed to get qelKey from zookeeper, reading from file");
      // The path is relative to the working directory. A read failure is ignored, which leaves
      // wrapped empty and ends at the next check.
      if (auto data = tlsconf::ReadFile(".creds/.encQELKey")) wrapped = std::move(*data);
    }
    if (wrapped.empty()) {
      auto err = apperr::New(ErrConfigNotFound, "Failed to get qelKey from Zookeeper/file");
      applog::LogFields{"ENCRYPT", "CRYPT", err}.Error(err);
      return err;
    }
    // The key directory comes from settings.EtcDir, not from the default etc dir.
    QEL_TRY_ASSIGN(std::string key, UnwrapQELKey(wrapped, DefaultKeyDir(settings.EtcDir)));
    // The key length is not checked here. DecryptGCM rejects anything other than 16, 24 or 32
    // bytes when the key is used.
    return std::make_shared<const KeyMaterial>(std::move(key));
  };
  auto loaded = load();
  if (!loaded) {
    auto err = apperr::New(ErrInternalError, "Failed to get the qelKey", loaded.error());
    applog::Error(err);
    return err;
  }
  applog::Debug("Initialized QEL keys successfully");
  return loaded;
}

}  // namespace keys
