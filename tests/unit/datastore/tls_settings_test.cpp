// The datastore's MySQL TLS set-up before any connection: the client material is checked with the
// datastore's own error texts, and the settings directory given to SqlDb supplies "tls.config"
// (the version bounds handed to the connector) and the relative certificate paths.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "datastore/datastore.h"
#include "qeltest/crypto.h"

namespace {

namespace fs = std::filesystem;
using namespace datastore;

class Creds : public CredentialSource {
 public:
  DBSecureInfo secure;
  apperr::Result<DBCreds> GetDBCreds() override { return DBCreds{"dbhost:3306", "u", "p"}; }
  apperr::Result<DBSecureInfo> GetDBSecureInfo() override { return secure; }
  apperr::Result<std::string> GetDBConnParam() override { return std::string(); }
};

// A directory per test with a matching certificate and key (the certificate also serving as the
// CA bundle) under "etc/certs/db/", and a key of another pair beside them.
class DatastoreTLSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("datastore_tls_" + std::to_string(getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    etc_ = root_ / "etc";
    const auto key = qeltest::GenerateRSA();
    Write(etc_ / "certs/db/ca.pem", qeltest::SelfSigned(key));
    Write(etc_ / "certs/db/cert.pem", qeltest::SelfSigned(key));
    Write(etc_ / "certs/db/key.pem", qeltest::KeyPEM(key));
    Write(etc_ / "certs/db/other-key.pem", qeltest::KeyPEM(qeltest::GenerateRSA()));
    Write(etc_ / "certs/db/empty.pem", "no certificate here\n");
  }
  void TearDown() override { fs::remove_all(root_); }

  static void Write(const fs::path& p, const std::string& data) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << data;
  }
  std::string Etc(const std::string& rel) const { return (etc_ / rel).string(); }

  // Runs Init with the secure configuration `secure` and the settings directory `etc_`; the
  // settings of the first connector asked for are kept in `seen_`, and the connector refuses.
  apperr::Error Init(CredentialSource::DBSecureInfo secure) {
    auto creds = std::make_shared<Creds>();
    creds->secure = std::move(secure);
    SqlDb db;
    db.SetCredentialSource(creds);
    db.SetEtcDir(etc_.string());
    db.SetConnectorFactory(
        [this](const ConnectionSettings& s) -> apperr::Result<std::shared_ptr<Connector>> {
          if (!seen_) seen_ = s;
          return apperr::Plain("no server in this test");
        });
    return db.Init();
  }

  fs::path root_, etc_;
  std::optional<ConnectionSettings> seen_;
};

TEST_F(DatastoreTLSTest, TheSettingsDirectoryBoundsTheVersionsAndHoldsRelativeCertificates) {
  Write(etc_ / "tls.config", "min_version=TLS13\nmax_version=TLS13\n");
  // Relative paths not under the working directory are found under the settings directory.
  auto err = Init({"yes", "certs/db/ca.pem", "certs/db/cert.pem", "certs/db/key.pem"});
  EXPECT_NE(apperr::Text(err).find("no server in this test"), std::string::npos)
      << apperr::Text(err);
  ASSERT_TRUE(seen_ && seen_->MySQL.TLS);
  const TLSProfile& tls = *seen_->MySQL.TLS;
  EXPECT_EQ(tls.MinVersion, "TLS13");
  EXPECT_EQ(tls.MaxVersion, "TLS13");
  EXPECT_EQ(tls.CAFile, Etc("certs/db/ca.pem"));
  EXPECT_EQ(tls.CertFile, Etc("certs/db/cert.pem"));
  EXPECT_EQ(tls.KeyFile, Etc("certs/db/key.pem"));
}

TEST_F(DatastoreTLSTest, WithoutATLSConfigTheDefaultBoundsApply) {
  Init({"yes", Etc("certs/db/ca.pem"), Etc("certs/db/cert.pem"), Etc("certs/db/key.pem")});
  ASSERT_TRUE(seen_ && seen_->MySQL.TLS);
  EXPECT_EQ(seen_->MySQL.TLS->MinVersion, "TLS12");
  EXPECT_EQ(seen_->MySQL.TLS->MaxVersion, "TLS13");
  EXPECT_EQ(seen_->MySQL.TLS->CAFile, Etc("certs/db/ca.pem"));
}

// Each failure of the material stops Init before any connector is asked for, with the text of
// the part that failed; a bundle without certificates is named before a bad client pair.
TEST_F(DatastoreTLSTest, BadMaterialFailsBeforeAnyConnection) {
  struct Case {
    const char* name;
    std::string ca, cert, key;
    std::string want;
  };
  const std::string ca = Etc("certs/db/ca.pem"), cert = Etc("certs/db/cert.pem");
  const std::string key = Etc("certs/db/key.pem");
  const Case cases[] = {
      {"no CA file", Etc("certs/db/none.pem"), cert, key,
       "open " + Etc("certs/db/none.pem") + ": no such file or directory"},
      {"CA without certificates", Etc("certs/db/empty.pem"), cert, key,
       "Failed to Append certs from pem"},
      {"CA without certificates and no pair", Etc("certs/db/empty.pem"), "", "",
       "Failed to Append certs from pem"},
      {"no client certificate", ca, Etc("certs/db/none.pem"), key,
       "open " + Etc("certs/db/none.pem") + ": no such file or directory"},
      {"key of another pair", ca, cert, Etc("certs/db/other-key.pem"),
       "tls: private key does not match public key"},
      {"certificate as key", ca, cert, cert,
       "tls: found a certificate rather than a key in the PEM for the private key"},
  };
  for (const Case& c : cases) {
    seen_.reset();
    EXPECT_EQ(apperr::Text(Init({"yes", c.ca, c.cert, c.key})), c.want) << c.name;
    EXPECT_FALSE(seen_) << c.name;
  }
}

}  // namespace
