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

// A store on the test server with the client TLS files of `etc_dir`.
std::shared_ptr<zkstore::Store> NewStore(const std::string& etc_dir) {
  return std::make_shared<zkstore::Store>(zkstore::SessionFactory(zkstore::StoreSettings{
      qeltest::Env("QEL_TEST_ZK_URI"), qeltest::Env("QEL_TEST_ZK_DIGEST_USER"),
      qeltest::Env("QEL_TEST_ZK_DIGEST_PASSWORD"), etc_dir}));
}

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
  auto store = NewStore((dir / "etc").string());
  const std::string uuid = "it-" + std::to_string(getpid());
  KeySettings settings;
  settings.EtcDir = (dir / "etc").string();
  settings.UUID = uuid;

  // Another service of the suite stores the wrapped key for this server.
  const std::string qel = qeltest::Random(32);
  ASSERT_TRUE(store->GetServerKeyConfig(uuid).ok());
  auto conn = store->Session();
  ASSERT_TRUE(conn.ok()) << apperr::Text(conn.error());
  const std::string node = std::string(zkstore::kServerKeyPath) + "/" + uuid;
  ASSERT_EQ((*conn)->Create(node, qeltest::WrapOAEP(rsa, qel)), nullptr);

  auto keys = InitQELKeys(*store, settings);
  ASSERT_TRUE(keys.ok()) << apperr::Text(keys.error());
  EXPECT_EQ(*(*keys)->QELKey(), qel);

  ASSERT_EQ(store->SetConfigParam("dburi", "db.example:3306"), nullptr);
  ASSERT_EQ(store->SetConfigParam("dbuser", "qel"), nullptr);
  std::string nonce;
  const std::string sealed = qeltest::SealGCM(qel, "p@ss-word", nonce) + nonce;
  ASSERT_EQ(store->SetConfigParam("db_cred", sealed), nullptr);
  auto got = GetDBCreds(*store, **keys, settings);
  ASSERT_TRUE(got.ok()) << apperr::Text(got.error());
  const DBCreds& creds = *got;
  EXPECT_EQ(creds.URI, "db.example:3306");
  EXPECT_EQ(creds.User, "qel");
  EXPECT_EQ(creds.Password, "p@ss-word");

  // Leave the shared parameters as a fresh tree has them.
  (*conn)->Delete(node, -1);
  for (const char* p : {"dburi", "dbuser", "db_cred"}) {
    EXPECT_EQ(store->SetConfigParam(p, ""), nullptr);
  }
  fs::current_path(old_cwd);
  fs::remove_all(dir);
}

// Steps 1 and 6 of the service's start-up, as the entry runs them (output to stderr).
void RunStartupSteps(const std::string& etc_dir) {
  applog::SetOutput([](std::string_view line) { fwrite(line.data(), 1, line.size(), stderr); });
  auto store = NewStore(etc_dir);
  applog::SetLevelSource(zkstore::NewLevelSource(store));
  applog::Info("Starting QEL Collector Service...");
  KeySettings settings;
  settings.EtcDir = etc_dir;
  if (auto made = InitQELKeys(*store, settings); !made.ok()) {
    applog::LogFields{"POLICY", "INIT", made.error()}.Fatalf("Failed to initialize the QEL key");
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
  const std::string etc = qeltest::Env("QEL_TEST_ETC_DIR");
  {
    auto store = NewStore(etc);
    ASSERT_EQ(store->SetConfigParam("qelkey", ""), nullptr);
    ASSERT_EQ(store->SetConfigParam("loglevel", "info"), nullptr);
  }

  EXPECT_EXIT(RunStartupSteps(etc), ::testing::ExitedWithCode(1),
              "level=\"info\" msg=\"\\[Starting QEL Collector Service...\\]\".*"
              "level=\"fatal\" msg=\"Failed to initialize the QEL key\"");

  EXPECT_EQ(NewStore(etc)->SetConfigParam("loglevel", "error"), nullptr);
  fs::current_path(old_cwd);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace keys
