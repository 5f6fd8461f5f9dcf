// The service's key material and database credentials.
//
// The suite shares one symmetric key, the QEL key, stored wrapped (RSA-OAEP, SHA-256) for each
// server; this server unwraps it with its RSA private key (PKCS #1 PEM "eprivatekey.pem" in the
// key directory). The QEL key decrypts credentials kept in ZooKeeper (AES-GCM, the 12-byte
// nonce after the tag) and verifies the suite's HMAC-signed tokens (`QELKey()`).
//
// Key directory: the directory given, or by default QEL_ETC_DIR/certs (/etc/opt/kerrow/qel/certs)
// when it exists, otherwise "/certs".
//
// Secrets (the QEL key, passwords) are never logged; only lengths are. Everything here is safe
// to call from any thread; the functions reading ZooKeeper or files block on them.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

#include "apperr/error.h"
#include "apperr/result.h"

namespace keys {

// An RSA key (private or public).
using RSAKey = std::shared_ptr<EVP_PKEY>;

// The default key directory (see above).
std::string DefaultKeyDir();

// Reads "<dir>/eprivatekey.pem" / "<dir>/epublickey.pem" (first PEM block, PKCS #1); an empty
// `dir` means the default key directory. Failures: ErrConfigWriteFailed "Failed to read
// private key", "Failed to decode private key", "Failed to parse private key" (public alike),
// each also logged.
apperr::Result<RSAKey> ReadPrivateFromKeyFiles(std::string_view dir);
apperr::Result<RSAKey> ReadPublicFromKeyFiles(std::string_view dir);

// Loads the QEL key: the wrapped key from ZooKeeper (the server-key node of UUID when UUID is
// set, else the parameter "qelkey"), or from ".creds/.encQELKey" in the working directory when
// ZooKeeper holds none; then unwraps it. Once loaded, later calls do nothing. Failures are
// ErrInternalError "Failed to get the qelKey" with the cause.
apperr::Error InitQELKeys();

// RSA-OAEP decryption (SHA-256 for hash and mask, empty label) with the private key of the
// default key directory (loaded on first use). Failure: ErrInternalError "Failed to decrypt
// qelKey".
apperr::Result<std::string> UnwrapQELKey(std::string_view wrapped);

// AES-GCM decryption of `ciphertext` = sealed data, 16-byte tag, 12-byte nonce (the nonce is
// the last 12 bytes); no additional data. `key` must be 16, 24 or 32 bytes long.
apperr::Result<std::string> DecryptGCM(std::string_view ciphertext, std::string_view key);

// Decrypts credentials with the process's QEL key.
struct GenericCrypt {
  // ErrInternalError "Failed to decrypt the cred" (with the cause) when decryption fails, or
  // "Failed to decrypt the cred, nocred" when no QEL key is loaded.
  apperr::Result<std::string> DecryptWithQELEncKeyStr(std::string_view text) const;
};

// A configuration parameter (zkstore::GetConfigParam) decrypted with the QEL key.
apperr::Result<std::string> GetEncryptedFromZK(std::string_view param);

// Rewrites a path left by an older installation layout: when `value` contains
// "qel_prefixes", every "qel_prefixes/letc_qel" becomes "qel" and the result is written back
// to the parameter `parameter` in ZooKeeper (a failed write is logged). Returns the value to
// use.
std::string fixPath(std::string_view value, std::string_view parameter);

// The database TLS settings: the secure flag text ("no" by default) and the CA, client
// certificate and client key paths. On failure the values read so far come with the error.
struct DBSecureInfo {
  std::string Secure;
  std::string CA;
  std::string Cert;
  std::string Key;
  apperr::Error Err;
};
DBSecureInfo GetDBSecureInfo();

// Extra connection-string text (parameter "dbconnparam"; empty by default).
apperr::Result<std::string> GetDBConnParam();

// The database address and account: from ZooKeeper ("dburi", "dbuser", the encrypted
// "db_cred") when "dburi" is set there, else from DB_URI, DB_USER and DB_PASS. On failure
// (ErrInitDBFailed "Failed to get DB details") the values read so far come with the error.
struct DBCreds {
  std::string URI;
  std::string User;
  std::string Password;
  apperr::Error Err;
};
DBCreds GetDBCreds();

// The QEL key (raw bytes); null until InitQELKeys has succeeded. Read-only afterwards.
std::shared_ptr<const std::string> QELKey();

// Forgets the QEL key and the loaded private key (tests only).
void ResetForTesting();

}  // namespace keys
