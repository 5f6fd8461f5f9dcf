// Keys and credentials with key material generated here: PKCS #1 key files, RSA-OAEP unwrap of
// the QEL key, AES-GCM with the nonce after the tag, the QEL key sources (server-key node,
// "qelkey" parameter, ".creds/.encQELKey"), fixPath and the database settings. ZooKeeper is
// the in-memory tree (qeltest/mem_zk.h); the real server is covered by the integration tier.
#include "keys/keys.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "applog/log.h"
#include "qeltest/crypto.h"
#include "qeltest/mem_zk.h"
#include "zkstore/zkstore.h"

namespace keys {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

using qeltest::GenerateRSA;
using qeltest::PKCS1PEM;
using qeltest::Random;
using qeltest::SealGCM;
using qeltest::WrapOAEP;

// PEM_write_bio_PrivateKey emits a PKCS #8 block, which the PKCS #1 key readers must refuse with a
// parse error.
std::string PKCS8PEM(const RSAKey& key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* p = nullptr;
  // The data pointer refers into the BIO's own buffer, so it is copied into out before BIO_free
  // releases it.
  long n = BIO_get_mem_data(bio, &p);
  std::string out(p, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

// Creates missing parent directories. Binary mode keeps wrapped key bytes unchanged. The temporary
// stream flushes and closes at the end of the statement.
void WriteFile(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

class KeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = fs::current_path();
    // The process id and test name keep concurrent runs and separate tests in their own
    // directories.
    dir_ = fs::temp_directory_path() /
           ("keys_test_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears anything left under the same name before recreating it.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "work");
    // The working directory becomes work, because the relative .creds/.encQELKey path that
    // InitQELKeys falls back to resolves against it.
    fs::current_path(dir_ / "work");
    settings_.EtcDir = (dir_ / "etc").string();
    tree_ = std::make_shared<qeltest::MemTree>();
    store_ = qeltest::NewMemStore(tree_);
    // Every record is appended to log_. The debug level makes length records such as Before
    // Decrypt visible.
    applog::SetOutput([this](std::string_view line) { log_ += line; });
    applog::SetLogLevel("debug");
  }
  void TearDown() override {
    // The output callback captures this, so it is removed before the fixture goes away. The old
    // working directory is restored before the test directory is deleted.
    applog::SetOutput(nullptr);
    fs::current_path(old_cwd_);
    fs::remove_all(dir_);
  }

  // Loads the QEL key from the test's store and settings.
  apperr::Result<std::shared_ptr<const KeyMaterial>> Init() {
    return InitQELKeys(*store_, settings_);
  }
  // The wrapped-key parameter or any other, written to the store.
  apperr::Error Set(std::string_view name, std::string_view value) {
    return store_->SetConfigParam(name, value);
  }

  // Writes a fresh key pair into the default key directory (<etc dir>/certs).
  RSAKey InstallKeyPair() {
    RSAKey key = GenerateRSA();
    // PKCS #1 files under the names the key readers look for in the key directory.
    WriteFile(dir_ / "etc/certs/eprivatekey.pem", PKCS1PEM(key, EVP_PKEY_KEYPAIR));
    WriteFile(dir_ / "etc/certs/epublickey.pem", PKCS1PEM(key, EVP_PKEY_PUBLIC_KEY));
    return key;
  }

  // The store's own connection, used to create or set nodes directly and to inject failures.
  std::shared_ptr<zkstore::Conn> Conn() { return *store_->Session(); }

  fs::path old_cwd_, dir_;
  KeySettings settings_;
  std::shared_ptr<qeltest::MemTree> tree_;
  std::shared_ptr<zkstore::Store> store_;
  std::string log_;
};

TEST_F(KeysTest, ReadsPKCS1KeyFilesFromTheDefaultDirectory) {
  InstallKeyPair();
  // When <etc dir>/certs exists it becomes the key directory.
  const std::string key_dir = DefaultKeyDir(settings_.EtcDir);
  EXPECT_EQ(key_dir, (dir_ / "etc/certs").string());
  auto priv = ReadPrivateFromKeyFiles(key_dir);
  ASSERT_TRUE(priv.ok()) << apperr::Text(priv.error());
  // The key read back keeps its full size, and EVP_PKEY_eq returning 1 shows the public file
  // matches the private key.
  EXPECT_EQ(EVP_PKEY_get_bits(priv->get()), 2048);
  auto pub = ReadPublicFromKeyFiles(key_dir);
  ASSERT_TRUE(pub.ok()) << apperr::Text(pub.error());
  EXPECT_EQ(EVP_PKEY_eq(priv->get(), pub->get()), 1);

  // Without the directory the default falls back to "/certs".
  EXPECT_EQ(DefaultKeyDir((dir_ / "nowhere").string()), "/certs");
}

TEST_F(KeysTest, KeyFileFailuresNameTheStep) {
  RSAKey key = GenerateRSA();
  const fs::path d = dir_ / "k";
  // Each case fails at a different step: open for a missing file, decode for non-PEM text, parse
  // for a PKCS #8 block.
  struct Case {
    const char* name;
    std::string content;  // empty: no file
    const char* priv_error;
    const char* pub_error;
  } cases[] = {
      {"missing", "", "ErrConfigWriteFailed: Failed to read private key, open ",
       "ErrConfigWriteFailed: Failed to read public key, open "},
      {"not PEM", "just text\n", "ErrConfigWriteFailed: Failed to decode private key",
       "ErrConfigWriteFailed: Failed to decode public key"},
      {"PKCS8 block", PKCS8PEM(key), "ErrConfigWriteFailed: Failed to parse private key",
       "ErrConfigWriteFailed: Failed to parse public key"},
  };
  for (const auto& c : cases) {
    // A fresh directory per case, so files from the previous case cannot satisfy the next.
    fs::remove_all(d);
    fs::create_directories(d);
    if (!c.content.empty()) {
      WriteFile(d / "eprivatekey.pem", c.content);
      WriteFile(d / "epublickey.pem", c.content);
    }
    auto priv = ReadPrivateFromKeyFiles(d.string());
    ASSERT_FALSE(priv.ok()) << c.name;
    // Matched as a substring because the open error continues with the path and the system's
    // reason.
    EXPECT_THAT(apperr::Text(priv.error()), HasSubstr(c.priv_error)) << c.name;
    auto pub = ReadPublicFromKeyFiles(d.string());
    ASSERT_FALSE(pub.ok()) << c.name;
    EXPECT_THAT(apperr::Text(pub.error()), HasSubstr(c.pub_error)) << c.name;
  }
  // Each failure is logged under ENCRYPT/CRYPT at error level.
  EXPECT_THAT(log_, HasSubstr("level=\"error\" msg=\"[ErrConfigWriteFailed: Failed to decode"));
}

TEST_F(KeysTest, UnwrapsTheQELKeyWithRSAOAEPSHA256) {
  RSAKey key = InstallKeyPair();
  const std::string qel = Random(32);
  const std::string key_dir = DefaultKeyDir(settings_.EtcDir);
  auto got = UnwrapQELKey(WrapOAEP(key, qel), key_dir);
  ASSERT_TRUE(got.ok()) << apperr::Text(got.error());
  EXPECT_EQ(*got, qel);

  std::string tampered = WrapOAEP(key, qel);
  // Flipping one bit of the OAEP ciphertext makes decryption fail, reported as a crypto/rsa
  // decryption error under ErrInternalError.
  tampered[10] ^= 0x40;
  auto bad = UnwrapQELKey(tampered, key_dir);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(apperr::Text(bad.error()),
            "ErrInternalError: Failed to decrypt qelKey, crypto/rsa: decryption error");
}

TEST_F(KeysTest, DecryptGCMTakesTheNonceFromTheEnd) {
  // AES-128, AES-192 and AES-256 key lengths.
  for (size_t key_size : {16u, 24u, 32u}) {
    const std::string key = Random(key_size);
    std::string nonce;
    const std::string sealed = SealGCM(key, "s3cret-password", nonce);
    // SealGCM returns ciphertext with tag and hands back the nonce separately. DecryptGCM expects
    // the nonce appended after them.
    auto plain = DecryptGCM(sealed + nonce, key);
    ASSERT_TRUE(plain.ok()) << key_size << ": " << apperr::Text(plain.error());
    EXPECT_EQ(*plain, "s3cret-password");
    // The same bytes with the nonce first do not authenticate.
    auto wrong = DecryptGCM(nonce + sealed, key);
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(apperr::Text(wrong.error()), "cipher: message authentication failed");
    // Neither does a tampered value.
    std::string tampered = sealed + nonce;
    tampered[0] ^= 1;
    EXPECT_FALSE(DecryptGCM(tampered, key).ok());
  }
  // Lengths are logged, never the key or the plaintext.
  EXPECT_THAT(log_, HasSubstr("msg=\"Before Decrypt: 43\\n\""));
  EXPECT_THAT(log_, HasSubstr("msg=\"Key: 32\\n\""));
  EXPECT_THAT(log_, Not(HasSubstr("s3cret-password")));

  const std::string key = Random(32);
  // Inputs of 15 bytes or fewer are refused before any decryption is tried.
  EXPECT_EQ(apperr::Text(DecryptGCM(std::string(15, 'x'), key).error()),
            "ErrInternalError: Failed to decrypt, ciphertext too short");
  // 16 to 28 bytes pass the length test and fail authentication.
  for (size_t n : {16u, 20u, 28u}) {
    EXPECT_EQ(apperr::Text(DecryptGCM(std::string(n, 'x'), key).error()),
              "cipher: message authentication failed")
        << n;
  }
  // A key of 10 bytes matches no AES size and is refused by its length.
  EXPECT_EQ(apperr::Text(DecryptGCM(std::string(40, 'x'), Random(10)).error()),
            "crypto/aes: invalid key size 10");
}

TEST_F(KeysTest, InitQELKeysFromTheQELKeyParameter) {
  RSAKey key = InstallKeyPair();
  const std::string qel = Random(32);
  // The wrapped key goes into the store as the qelkey parameter, the first source InitQELKeys
  // tries without a server identifier.
  ASSERT_EQ(Set("qelkey", WrapOAEP(key, qel)), nullptr);
  auto made = Init();
  ASSERT_TRUE(made.ok()) << apperr::Text(made.error());
  EXPECT_EQ(*(*made)->QELKey(), qel);
  EXPECT_THAT(log_, HasSubstr("Initialized QEL keys successfully"));
}

TEST_F(KeysTest, InitQELKeysFallsBackToTheFile) {
  RSAKey key = InstallKeyPair();
  const std::string qel = Random(16);
  // No "qelkey" node: it is created empty on first read, which leads to the file.
  WriteFile(dir_ / "work/.creds/.encQELKey", WrapOAEP(key, qel));
  auto made = Init();
  ASSERT_TRUE(made.ok()) << apperr::Text(made.error());
  EXPECT_EQ(*(*made)->QELKey(), qel);
  EXPECT_THAT(log_, HasSubstr("[Failed to get qelKey from zookeeper, reading from file]"));
  // After Init the qelkey node exists, because reading it created it empty.
  auto node = Conn()->Exists(std::string(zkstore::kRootPath) + "/qelkey");
  ASSERT_TRUE(node.ok());
  EXPECT_TRUE(node->has_value());
}

TEST_F(KeysTest, InitQELKeysWithAServerIdentifier) {
  RSAKey key = InstallKeyPair();
  const std::string qel = Random(32);
  // With a UUID, the key is read from the server-key node for that UUID instead of the qelkey
  // parameter.
  settings_.UUID = "srv-1";
  // No node for this server: start-up fails.
  EXPECT_EQ(apperr::Text(Init().error()),
            "ErrInternalError: Failed to get the qelKey, Failed to get qelKey from zookeeper.");
  // A missing node fails start-up with no fallback to the file, and the logged cause is <nil>.
  EXPECT_THAT(log_, HasSubstr("Failed to get qelKey from zookeeper:<nil>"));

  // Present but empty: the file.
  const std::string node = std::string(zkstore::kServerKeyPath) + "/srv-1";
  ASSERT_EQ(Conn()->Create(node, ""), nullptr);
  WriteFile(dir_ / "work/.creds/.encQELKey", WrapOAEP(key, qel));
  auto from_file = Init();
  ASSERT_TRUE(from_file.ok()) << apperr::Text(from_file.error());
  EXPECT_EQ(*(*from_file)->QELKey(), qel);

  // Present: its data is the wrapped key (and wins over the file).
  const std::string other = Random(32);
  // Version -1 sets the data whatever the node's current version.
  ASSERT_TRUE(Conn()->Set(node, WrapOAEP(key, other), -1).ok());
  auto from_node = Init();
  ASSERT_TRUE(from_node.ok()) << apperr::Text(from_node.error());
  EXPECT_EQ(*(*from_node)->QELKey(), other);
}

TEST_F(KeysTest, InitQELKeysFailures) {
  RSAKey key = InstallKeyPair();
  // Nothing in ZooKeeper, no file.
  EXPECT_EQ(apperr::Text(Init().error()),
            "ErrInternalError: Failed to get the qelKey, ErrConfigNotFound: Failed to get qelKey "
            "from Zookeeper/file");
  // A wrapped key that does not unwrap (another key pair).
  ASSERT_EQ(Set("qelkey", WrapOAEP(GenerateRSA(), Random(32))), nullptr);
  EXPECT_EQ(apperr::Text(Init().error()),
            "ErrInternalError: Failed to get the qelKey, ErrInternalError: Failed to decrypt "
            "qelKey, crypto/rsa: decryption error");
  // No private key file in the key directory of the settings.
  settings_.EtcDir = (dir_ / "elsewhere").string();
  EXPECT_THAT(apperr::Text(Init().error()),
              HasSubstr("ErrInternalError: Failed to get the qelKey, ErrConfigWriteFailed: Failed "
                        "to read private key, open /certs/eprivatekey.pem"));
  // ZooKeeper failing.
  auto conn = std::dynamic_pointer_cast<qeltest::MemConn>(Conn());
  conn->FailWith(apperr::Plain("zk: connection lost"));
  EXPECT_EQ(apperr::Text(Init().error()),
            "ErrInternalError: Failed to get the qelKey, zk: connection lost");
  EXPECT_THAT(log_, HasSubstr("Failed to get qelKey from zookeeper:zk: connection lost"));
}

TEST_F(KeysTest, DBCredentialsFromZooKeeperOrSettings) {
  RSAKey key = InstallKeyPair();
  const std::string qel = Random(32);
  ASSERT_EQ(Set("qelkey", WrapOAEP(key, qel)), nullptr);
  auto made = Init();
  ASSERT_TRUE(made.ok()) << apperr::Text(made.error());
  const KeyMaterial& keys = **made;

  std::string nonce;
  const std::string sealed = SealGCM(qel, "db-pass-123", nonce);
  // The credential is stored as sealed bytes with the nonce last, encrypted under the QEL key.
  ASSERT_EQ(Set("db_cred", sealed + nonce), nullptr);
  ASSERT_EQ(Set("dbuser", "qeluser"), nullptr);
  settings_.DBURI = "env-host:3306";
  settings_.DBUser = "envuser";
  settings_.DBPass = "envpass";

  // "dburi" empty in ZooKeeper: the settings, even with dbuser and db_cred set.
  auto got_env = GetDBCreds(*store_, keys, settings_);
  ASSERT_TRUE(got_env.ok()) << apperr::Text(got_env.error());
  const DBCreds& env = *got_env;
  EXPECT_EQ(env.URI, "env-host:3306");
  EXPECT_EQ(env.User, "envuser");
  EXPECT_EQ(env.Password, "envpass");
  EXPECT_THAT(log_, HasSubstr("[Read DB info from env]"));

  ASSERT_EQ(Set("dburi", "zk-host:3306"), nullptr);
  auto got_zk = GetDBCreds(*store_, keys, settings_);
  ASSERT_TRUE(got_zk.ok()) << apperr::Text(got_zk.error());
  const DBCreds& zk = *got_zk;
  EXPECT_EQ(zk.URI, "zk-host:3306");
  EXPECT_EQ(zk.User, "qeluser");
  EXPECT_EQ(zk.Password, "db-pass-123");
  // The upper-case name reaches the value stored as db_cred, decrypted with the QEL key.
  auto direct = GetEncryptedFromZK(*store_, keys, "DB_CRED");
  ASSERT_TRUE(direct.ok());
  EXPECT_EQ(*direct, "db-pass-123");

  // A credential that does not decrypt.
  ASSERT_EQ(Set("db_cred", nonce + sealed), nullptr);
  auto bad = GetDBCreds(*store_, keys, settings_);
  EXPECT_EQ(apperr::Text(bad.error()), "ErrInitDBFailed: Failed to get DB details");
  EXPECT_THAT(log_, Not(HasSubstr("db-pass-123")));
  // The key material's own decrypt call gives the detailed cause.
  EXPECT_EQ(apperr::Text(keys.DecryptWithQELEncKeyStr(nonce + sealed).error()),
            "ErrInternalError: Failed to decrypt the cred, cipher: message authentication failed");
}

TEST_F(KeysTest, FixPathRewritesOldLayoutPathsAndStoresThem) {
  // A path without qel_prefixes/letc_qel comes back unchanged and is not written to the store.
  EXPECT_EQ(fixPath(*store_, "/etc/ssl/ca.pem", "dbclientca"), "/etc/ssl/ca.pem");
  auto untouched = store_->GetConfigParam("dbclientca");
  EXPECT_EQ(*untouched, "");  // nothing written back

  ASSERT_EQ(Set("dbclientca", "/x/qel_prefixes/letc_qel/ca.pem"), nullptr);
  ASSERT_EQ(Set("dbclientcert", "/a/qel_prefixes/letc_qel/c.pem:/b/qel_prefixes/letc_qel/d"),
            nullptr);
  ASSERT_EQ(Set("dbclientkey", "/k/qel_prefixes/other/key.pem"), nullptr);
  // Each colon-separated path has qel_prefixes/letc_qel replaced by qel, and the rewritten values
  // are stored back. Other prefixes are left as they are.
  auto got = GetDBSecureInfo(*store_);
  ASSERT_TRUE(got.ok()) << apperr::Text(got.error());
  const DBSecureInfo& info = *got;
  // No secure flag was set, and the reported value is no.
  EXPECT_EQ(info.Secure, "no");
  EXPECT_EQ(info.CA, "/x/qel/ca.pem");
  EXPECT_EQ(info.Cert, "/a/qel/c.pem:/b/qel/d");
  EXPECT_EQ(info.Key, "/k/qel_prefixes/other/key.pem");
  EXPECT_EQ(*store_->GetConfigParam("dbclientca"), "/x/qel/ca.pem");
  EXPECT_EQ(*store_->GetConfigParam("dbclientcert"), "/a/qel/c.pem:/b/qel/d");

  auto conn = std::dynamic_pointer_cast<qeltest::MemConn>(Conn());
  conn->FailWith(apperr::Plain("zk: connection lost"));
  auto failed = GetDBSecureInfo(*store_);
  EXPECT_EQ(apperr::Text(failed.error()), "zk: connection lost");
  EXPECT_THAT(log_, HasSubstr("Error obtaining Db secure flag: zk: connection lost"));
  auto param = GetDBConnParam(*store_);
  EXPECT_FALSE(param.ok());
  // A null error clears the injected failure. The unset connection parameter then reads as an
  // empty string.
  conn->FailWith(nullptr);
  param = GetDBConnParam(*store_);
  ASSERT_TRUE(param.ok());
  EXPECT_EQ(*param, "");
}

}  // namespace
}  // namespace keys
