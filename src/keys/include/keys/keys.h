// The service's key material and database credentials.
//
// The suite shares one symmetric key, the QEL key, stored wrapped (RSA-OAEP, SHA-256) for each
// server; this server unwraps it with its RSA private key (PKCS #1 PEM "eprivatekey.pem" in the
// key directory). The QEL key decrypts credentials kept in ZooKeeper (AES-GCM, the 12-byte
// nonce after the tag) and verifies the suite's HMAC-signed tokens (`QELKey()`).
//
// Key directory: the directory given, or by default <etc dir>/certs (/etc/opt/kerrow/qel/certs)
// when it exists, otherwise "/certs".
//
// The service builds one `KeyMaterial` at start-up (`InitQELKeys`) and hands it to whoever
// decrypts credentials or checks tokens. Secrets (the QEL key, passwords) are never logged;
// only lengths are. Everything here is safe to call from any thread; the functions reading
// ZooKeeper or files block on them.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

#include "apperr/error.h"
#include "apperr/result.h"
#include "tlsconf/tlsconf.h"
#include "zkstore/zkstore.h"

namespace keys {

// An RSA key (private or public).
using RSAKey = std::shared_ptr<EVP_PKEY>;

// What the keys need of the service's settings.
struct KeySettings {
  std::string EtcDir = std::string(tlsconf::kDefaultEtcDir);  // QEL_ETC_DIR
  std::string UUID;                                           // this server's identifier
  // DB_URI, DB_USER, DB_PASS: the database when ZooKeeper's "dburi" is empty.
  std::string DBURI;
  std::string DBUser;
  std::string DBPass;
};

// The default key directory of `etc_dir` (see above).
std::string DefaultKeyDir(std::string_view etc_dir = tlsconf::kDefaultEtcDir);

// Reads "<dir>/eprivatekey.pem" / "<dir>/epublickey.pem" (first PEM block, PKCS #1); an empty
// `dir` means the default key directory of the default etc dir. Failures: ErrConfigWriteFailed
// "Failed to read private key", "Failed to decode private key", "Failed to parse private key"
// (public alike), each also logged.
apperr::Result<RSAKey> ReadPrivateFromKeyFiles(std::string_view dir);
apperr::Result<RSAKey> ReadPublicFromKeyFiles(std::string_view dir);

// RSA-OAEP decryption (SHA-256 for hash and mask, empty label) with the private key of
// `key_dir` (empty: the default). Failure: ErrInternalError "Failed to decrypt qelKey"; a key
// file that cannot be read fails with ReadPrivateFromKeyFiles's error.
apperr::Result<std::string> UnwrapQELKey(std::string_view wrapped, std::string_view key_dir);

// AES-GCM decryption of `ciphertext` = sealed data, 16-byte tag, 12-byte nonce (the nonce is
// the last 12 bytes); no additional data. `key` must be 16, 24 or 32 bytes long.
apperr::Result<std::string> DecryptGCM(std::string_view ciphertext, std::string_view key);

// The QEL key, loaded once, and the decryption of credentials with it. Immutable: safe to share
// between threads; nothing blocks.
class KeyMaterial {
 public:
  explicit KeyMaterial(std::string qel_key)
      : qel_(std::make_shared<const std::string>(std::move(qel_key))) {}

  // The QEL key (raw bytes; 16, 24 or 32 of them).
  std::shared_ptr<const std::string> QELKey() const { return qel_; }

  // ErrInternalError "Failed to decrypt the cred" (with the cause) when decryption fails.
  apperr::Result<std::string> DecryptWithQELEncKeyStr(std::string_view text) const;

 private:
  std::shared_ptr<const std::string> qel_;
};

// Loads the QEL key: the wrapped key from ZooKeeper (the server-key node of `settings.UUID`
// when set, else the parameter "qelkey"), or from ".creds/.encQELKey" in the working directory
// when ZooKeeper holds none; then unwraps it with the private key of the default key directory
// of `settings.EtcDir`. Failures are ErrInternalError "Failed to get the qelKey" with the cause.
apperr::Result<std::shared_ptr<const KeyMaterial>> InitQELKeys(zkstore::Store& store,
                                                               const KeySettings& settings);

// A configuration parameter of `store` decrypted with the QEL key.
apperr::Result<std::string> GetEncryptedFromZK(zkstore::Store& store, const KeyMaterial& keys,
                                               std::string_view param);

// Rewrites a path left by an older installation layout: when `value` contains
// "qel_prefixes", every "qel_prefixes/letc_qel" becomes "qel" and the result is written back
// to the parameter `parameter` of `store` (a failed write is logged). Returns the value to use.
std::string fixPath(zkstore::Store& store, std::string_view value, std::string_view parameter);

// The database TLS settings: the secure flag text ("no" by default) and the CA, client
// certificate and client key paths. Fails with the first parameter that could not be read.
struct DBSecureInfo {
  std::string Secure;
  std::string CA;
  std::string Cert;
  std::string Key;
};
apperr::Result<DBSecureInfo> GetDBSecureInfo(zkstore::Store& store);

// Extra connection-string text (parameter "dbconnparam"; empty by default).
apperr::Result<std::string> GetDBConnParam(zkstore::Store& store);

// The database address and account: from ZooKeeper ("dburi", "dbuser", the encrypted
// "db_cred") when "dburi" is set there, else from the settings' DB_URI, DB_USER and DB_PASS.
// Fails with ErrInitDBFailed "Failed to get DB details" when "dbuser" or "db_cred" cannot be read
// or decrypted (the cause is logged, not wrapped).
struct DBCreds {
  std::string URI;
  std::string User;
  std::string Password;
};
apperr::Result<DBCreds> GetDBCreds(zkstore::Store& store, const KeyMaterial& keys,
                                   const KeySettings& settings);

}  // namespace keys
