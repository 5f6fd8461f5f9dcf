// The client TLS set-up every TLS client shares: where the files are found, and the client
// context built from them, with the part of the material each failure concerns.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "qeltest/crypto.h"
#include "tlsconf/tlsconf.h"

namespace {

namespace fs = std::filesystem;
using Part = tlsconf::ClientTLSError::Part;

using qeltest::KeyPEM;
using qeltest::SelfSigned;

// A working directory and an etc directory of one test.
class ClientTLSTest : public ::testing::Test {
 protected:
  // Each test gets its own root, named from the process id and the test name, so runs and tests
  // never share files. Anything left over from an earlier run is removed first.
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("tlsconf_client_" + std::to_string(getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "work");
    old_cwd_ = fs::current_path();
    // The working directory moves into root_/work because relative certificate paths are resolved
    // from the current directory.
    fs::current_path(root_ / "work");
  }
  void TearDown() override {
    // The old directory is restored before the tree is removed, so later tests do not run from a
    // deleted path.
    fs::current_path(old_cwd_);
    fs::remove_all(root_);
  }
  void Write(const fs::path& p, const std::string& data) {
    fs::create_directories(p.parent_path());
    // Parent directories are created first; otherwise the stream would fail to open and silently
    // write nothing.
    std::ofstream(p) << data;
  }
  // A matching certificate and key, the certificate also serving as the CA bundle.
  tlsconf::ClientFiles Material(const std::shared_ptr<EVP_PKEY>& key) {
    // A self-signed certificate is its own issuer, so the same PEM written as ca.pem can verify
    // the certificate.
    const std::string cert = SelfSigned(key);
    Write(root_ / "m/ca.pem", cert);
    Write(root_ / "m/cert.pem", cert);
    Write(root_ / "m/key.pem", KeyPEM(key));
    return {(root_ / "m/ca.pem").string(), (root_ / "m/cert.pem").string(),
            (root_ / "m/key.pem").string()};
  }

  fs::path root_, old_cwd_;
};

TEST_F(ClientTLSTest, FilesUnderTheWorkingDirectoryComeFirstThenTheEtcDirectory) {
  const std::string etc = (root_ / "etc").string();
  // Neither exists: the relative path, whose read then fails naming it.
  EXPECT_EQ(tlsconf::FindCertFile(tlsconf::kCAFile, etc), "certs/rootCAs/SSCert.pem");
  // When only the etc copy exists, its path under the etc directory is returned.
  Write(root_ / "etc/certs/servercert.pem", "x");
  EXPECT_EQ(tlsconf::FindCertFile(tlsconf::kCertFile, etc), etc + "/certs/servercert.pem");
  // A copy under the working directory then wins over the etc copy and is returned as the relative
  // path.
  Write(root_ / "work/certs/servercert.pem", "x");
  EXPECT_EQ(tlsconf::FindCertFile(tlsconf::kCertFile, etc), "certs/servercert.pem");

  // FindClientFiles runs the same search for the CA, certificate and key names. Files that exist
  // nowhere come back as their relative defaults.
  tlsconf::ClientFiles files = tlsconf::FindClientFiles(etc);
  EXPECT_EQ(files.CAFile, "certs/rootCAs/SSCert.pem");
  EXPECT_EQ(files.CertFile, "certs/servercert.pem");
  EXPECT_EQ(files.KeyFile, "certs/serverkey.pem");
}

TEST_F(ClientTLSTest, BuildsAVerifyingContextWithTheVersionBounds) {
  tlsconf::ClientFiles files = Material(qeltest::GenerateRSA());
  // Only the minimum is set. The default maximum is also 772, so both bounds end up pinned to TLS
  // 1.3.
  tlsconf::TLSConfig versions = tlsconf::ParseTLSConfig("min_version=TLS13\n");
  auto ctx = tlsconf::NewClientContext(files, versions);
  ASSERT_TRUE(ctx.ok()) << apperr::Text(ctx.error());
  EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx->get()), TLS1_3_VERSION);
  EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx->get()), TLS1_3_VERSION);
  // SSL_VERIFY_PEER means the client context checks the peer's certificate instead of accepting
  // any.
  EXPECT_EQ(SSL_CTX_get_verify_mode(ctx->get()), SSL_VERIFY_PEER);
  EXPECT_NE(SSL_CTX_get0_certificate(ctx->get()), nullptr);
  // SSL_CTX_check_private_key returns 1 only when the loaded key matches the loaded certificate.
  EXPECT_EQ(SSL_CTX_check_private_key(ctx->get()), 1);
}

// Each failure is checked twice: its message text, and the Part that ClientTLSPart recovers from
// the error. A missing CA file maps to kCA, and any problem with the certificate or key file maps
// to kKeyPair.
TEST_F(ClientTLSTest, FailuresNameThePartOfTheMaterial) {
  const auto key = qeltest::GenerateRSA();
  const tlsconf::ClientFiles good = Material(key);
  Write(root_ / "bad/text.pem", "not PEM at all\n");
  Write(root_ / "bad/other-key.pem", KeyPEM(qeltest::GenerateRSA()));
  // A certificate written where the key is expected checks PEM of the wrong type, as opposed to no
  // PEM at all.
  Write(root_ / "bad/cert-as-key.pem", SelfSigned(key));
  // Paths are built from root_ so that the expected error text, including the full missing path,
  // can be spelled out exactly.
  const std::string missing = (root_ / "nowhere.pem").string();
  const std::string text = (root_ / "bad/text.pem").string();

  struct Case {
    const char* name;
    tlsconf::ClientFiles files;
    Part part;
    std::string error;
  } cases[] = {
      {"CA missing",
       {missing, good.CertFile, good.KeyFile},
       Part::kCA,
       "open " + missing + ": no such file or directory"},
      {"certificate missing",
       {good.CAFile, missing, good.KeyFile},
       Part::kKeyPair,
       "open " + missing + ": no such file or directory"},
      {"certificate not PEM",
       {good.CAFile, text, good.KeyFile},
       Part::kKeyPair,
       "tls: failed to find any PEM data in certificate input"},
      {"key not PEM",
       {good.CAFile, good.CertFile, text},
       Part::kKeyPair,
       "tls: failed to find any PEM data in key input"},
      {"key of another pair",
       {good.CAFile, good.CertFile, (root_ / "bad/other-key.pem").string()},
       Part::kKeyPair,
       "tls: private key does not match public key"},
      {"certificate as key",
       {good.CAFile, good.CertFile, (root_ / "bad/cert-as-key.pem").string()},
       Part::kKeyPair,
       "tls: found a certificate rather than a key in the PEM for the private key"},
  };
  for (const Case& c : cases) {
    auto ctx = tlsconf::NewClientContext(c.files, tlsconf::TLSConfig{});
    ASSERT_FALSE(ctx.ok()) << c.name;
    EXPECT_EQ(apperr::Text(ctx.error()), c.error) << c.name;
    EXPECT_EQ(tlsconf::ClientTLSPart(ctx.error()), c.part) << c.name;
  }
  // A bundle without certificates trusts nothing but is no failure of its own.
  EXPECT_TRUE(tlsconf::NewClientContext({text, good.CertFile, good.KeyFile}, {}).ok());
  // A version OpenSSL refuses concerns the context.
  tlsconf::TLSConfig bad_version;
  bad_version.MinVersion = 0x7f00;
  auto refused = tlsconf::NewClientContext(good, bad_version);
  ASSERT_FALSE(refused.ok());
  // A refused version bound maps to kContext, and so does any error ClientTLSPart does not
  // recognise, such as a plain one.
  EXPECT_EQ(tlsconf::ClientTLSPart(refused.error()), Part::kContext);
  EXPECT_EQ(tlsconf::ClientTLSPart(apperr::Plain("other")), Part::kContext);
}

}  // namespace
