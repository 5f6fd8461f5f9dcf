// Keys and credentials through the real ZooKeeper server (TLS, digest ACLs): the QEL key from
// this server's server-key node, then the database password decrypted from "db_cred".
#include "keys/keys.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "applog/log.h"
#include "qeltest/crypto.h"
#include "qeltest/env.h"
#include "zkstore/zkstore.h"

namespace keys {
namespace {

namespace fs = std::filesystem;

TEST(KeysIntegrationTest, QELKeyFromTheServerKeyNodeDecryptsTheDBPassword) {
  const fs::path dir = fs::temp_directory_path() / ("keys_it_" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "etc/certs/rootCAs");
  fs::create_directories(dir / "work");
  const fs::path etc = qeltest::Env("QEL_TEST_ETC_DIR");
  for (const char* f : {"rootCAs/SSCert.pem", "servercert.pem", "serverkey.pem"}) {
    fs::copy_file(etc / "certs" / f, dir / "etc/certs" / f);
  }
  const auto rsa = qeltest::GenerateRSA();
  std::ofstream(dir / "etc/certs/eprivatekey.pem") << qeltest::PKCS1PEM(rsa, EVP_PKEY_KEYPAIR);
  const fs::path old_cwd = fs::current_path();
  fs::current_path(dir / "work");
  setenv("QEL_ETC_DIR", (dir / "etc").c_str(), 1);
  setenv("ZK_URI", qeltest::Env("QEL_TEST_ZK_URI").c_str(), 1);
  setenv("ZK_DIGEST_USER", qeltest::Env("QEL_TEST_ZK_DIGEST_USER").c_str(), 1);
  setenv("ZK_DIGEST_PASSWORD", qeltest::Env("QEL_TEST_ZK_DIGEST_PASSWORD").c_str(), 1);
  const std::string uuid = "it-" + std::to_string(getpid());
  setenv("UUID", uuid.c_str(), 1);
  zkstore::SetDefault(nullptr);
  ResetForTesting();

  // Another service of the suite stores the wrapped key for this server.
  const std::string qel = qeltest::Random(32);
  ASSERT_TRUE(zkstore::GetServerKeyConfig(uuid).ok());
  auto conn = zkstore::Default()->Session();
  ASSERT_TRUE(conn.ok()) << apperr::Text(conn.error());
  const std::string node = std::string(zkstore::kServerKeyPath) + "/" + uuid;
  ASSERT_EQ((*conn)->Create(node, qeltest::WrapOAEP(rsa, qel)), nullptr);

  ASSERT_EQ(InitQELKeys(), nullptr);
  ASSERT_NE(QELKey(), nullptr);
  EXPECT_EQ(*QELKey(), qel);

  ASSERT_EQ(zkstore::SetConfigParam("dburi", "db.example:3306"), nullptr);
  ASSERT_EQ(zkstore::SetConfigParam("dbuser", "qel"), nullptr);
  std::string nonce;
  const std::string sealed = qeltest::SealGCM(qel, "p@ss-word", nonce) + nonce;
  ASSERT_EQ(zkstore::SetConfigParam("db_cred", sealed), nullptr);
  DBCreds creds = GetDBCreds();
  EXPECT_EQ(creds.Err, nullptr) << apperr::Text(creds.Err);
  EXPECT_EQ(creds.URI, "db.example:3306");
  EXPECT_EQ(creds.User, "qel");
  EXPECT_EQ(creds.Password, "p@ss-word");

  // Leave the shared parameters as a fresh tree has them.
  (*conn)->Delete(node, -1);
  for (const char* p : {"dburi", "dbuser", "db_cred"}) {
    EXPECT_EQ(zkstore::SetConfigParam(p, ""), nullptr);
  }
  zkstore::SetDefault(nullptr);
  ResetForTesting();
  fs::current_path(old_cwd);
  fs::remove_all(dir);
}

// Steps 1 and 6 of the service's start-up, as the entry runs them (output to stderr).
void RunStartupSteps() {
  applog::SetOutput([](std::string_view line) { fwrite(line.data(), 1, line.size(), stderr); });
  applog::SetLevelSource(zkstore::NewLevelSource());
  applog::Info("Starting QEL Collector Service...");
  if (auto err = InitQELKeys()) {
    applog::LogFields{"POLICY", "INIT", err}.Fatalf("Failed to initialize the QEL key");
  }
  std::exit(0);
}

// Start-up steps 1 and 6 of the service entry as the entry wires them: the first log line is
// written at the level stored in ZooKeeper, and a QEL key found nowhere ends the process with
// the fatal record.
TEST(KeysStartupDeathTest, MissingQELKeyEndsTheProcessWithTheFatalMessage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const fs::path dir = fs::temp_directory_path() / ("keys_death_" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path old_cwd = fs::current_path();
  fs::current_path(dir);  // no .creds/.encQELKey here
  setenv("QEL_ETC_DIR", qeltest::Env("QEL_TEST_ETC_DIR").c_str(), 1);
  setenv("ZK_URI", qeltest::Env("QEL_TEST_ZK_URI").c_str(), 1);
  setenv("ZK_DIGEST_USER", qeltest::Env("QEL_TEST_ZK_DIGEST_USER").c_str(), 1);
  setenv("ZK_DIGEST_PASSWORD", qeltest::Env("QEL_TEST_ZK_DIGEST_PASSWORD").c_str(), 1);
  unsetenv("UUID");
  zkstore::SetDefault(nullptr);
  ASSERT_EQ(zkstore::SetConfigParam("qelkey", ""), nullptr);
  ASSERT_EQ(zkstore::SetConfigParam("loglevel", "info"), nullptr);
  zkstore::SetDefault(nullptr);

  EXPECT_EXIT(RunStartupSteps(), ::testing::ExitedWithCode(1),
              "level=\"info\" msg=\"\\[Starting QEL Collector Service...\\]\".*"
              "level=\"fatal\" msg=\"Failed to initialize the QEL key\"");

  EXPECT_EQ(zkstore::SetConfigParam("loglevel", "error"), nullptr);
  zkstore::SetDefault(nullptr);
  fs::current_path(old_cwd);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace keys
