/*
 * Tests how TLS configuration text becomes settings. ParseTLSConfig turns key=value lines and
 * curve names into version bounds and a curve list. readTLSConfig and ConfigPath choose the file
 * by role and fall back to defaults when it is missing or unreadable. ApplyVersions and
 * OpenSSLGroups then carry the result into an OpenSSL context. Versions are numeric protocol
 * codes, 769 to 772 for TLS10 to TLS13.
 */
#include "tlsconf/tlsconf.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using tlsconf::kCurveP256;
using tlsconf::kCurveP384;
using tlsconf::kCurveP521;
using tlsconf::kCurveX25519;

// The curve list used when the text names no known curve. Once a curve is named, the list holds
// only the named curves.
const std::vector<uint16_t> kDefaults = {kCurveX25519, kCurveP256, kCurveP384};

struct ParseCase {
  const char* name;
  std::string text;
  uint16_t min;
  uint16_t max;
  std::vector<uint16_t> curves;
};

class ParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, GivesBoundsAndCurves) {
  const ParseCase& c = GetParam();
  tlsconf::TLSConfig got = tlsconf::ParseTLSConfig(c.text);
  EXPECT_EQ(got.MinVersion, c.min);
  EXPECT_EQ(got.MaxVersion, c.max);
  EXPECT_EQ(got.CurvePreferences, c.curves);
}

// The cases fix the parse rules. Lines and values are trimmed, including \r and a no-break space.
// A line starting with # is skipped. Unknown keys, unknown values and wrongly cased names are
// ignored. A later setting overrides an earlier one. A minimum above the maximum is kept as
// written.
INSTANTIATE_TEST_SUITE_P(
    Files, ParseTest,
    ::testing::Values(
        ParseCase{"Empty", "", 771, 772, kDefaults},
        ParseCase{"MinTLS13", "min_version=TLS13\n", 772, 772, kDefaults},
        ParseCase{"MaxTLS12AndP521", "max_version=TLS12\nP521\n", 771, 771, {kCurveP521}},
        ParseCase{"SpacesAroundEqualsIgnored", "min_version = TLS11\n", 771, 772, kDefaults},
        ParseCase{"CommentsAndUnknownNamesIgnored", "# comment\ntls12\nP-256\n", 771, 772,
                  kDefaults},
        ParseCase{"ValueTrimmedLineTrimmed", "  min_version=  TLS10 \t\r\n", 769, 772, kDefaults},
        ParseCase{"UnknownValueKeepsBound", "min_version=TLS11\nmin_version=SSL3\n", 770, 772,
                  kDefaults},
        ParseCase{"LaterLineOverrides", "max_version=TLS12\nmax_version=TLS13\n", 771, 772,
                  kDefaults},
        ParseCase{"CurvesAccumulateWithRepeats",
                  "P384\nX25519\nP384\n",
                  771,
                  772,
                  {kCurveP384, kCurveX25519, kCurveP384}},
        ParseCase{"NamesAreCaseSensitive", "MIN_VERSION=TLS10\nx25519\nmin_version=tls10\n", 771,
                  772, kDefaults},
        ParseCase{"MinAboveMaxKept", "min_version=TLS13\nmax_version=TLS10", 772, 769, kDefaults},
        ParseCase{"CrLfLines", "P521\r\nP256\r\n", 771, 772, {kCurveP521, kCurveP256}},
        ParseCase{"CommentedSetting", "#min_version=TLS13\n", 771, 772, kDefaults},
        ParseCase{"NoBreakSpaceTrimmed", "\u00a0P256\u00a0\n", 771, 772, {kCurveP256}}),
    [](const auto& info) { return std::string(info.param.name); });

// A private configuration directory for one test.
class ReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's with a unique suffix and creates the directory, so each test reads
    // its own tls.config.
    char tmpl[] = "/tmp/tlsconf-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void Write(const std::string& text) { std::ofstream(dir_ + "/tls.config") << text; }

  std::string dir_;
};

TEST_F(ReadTest, NoFileGivesDefaults) {
  tlsconf::TLSConfig got = tlsconf::readTLSConfig("server", dir_);
  EXPECT_EQ(got.MinVersion, 771);
  EXPECT_EQ(got.MaxVersion, 772);
  EXPECT_EQ(got.CurvePreferences, kDefaults);
}

// The server role uses the directory passed in. Without one, it uses the fixed etc path.
TEST_F(ReadTest, ServerRoleReadsTheEtcDirFile) {
  Write("min_version=TLS13\n");
  EXPECT_EQ(tlsconf::ConfigPath("server", dir_), dir_ + "/tls.config");
  EXPECT_EQ(tlsconf::readTLSConfig("server", dir_).MinVersion, 772);
  EXPECT_EQ(tlsconf::ConfigPath("server"), "/etc/opt/kerrow/qel/tls.config");
}

// Other roles ignore the given directory. The read is checked only when the suite file is absent
// on this machine, since otherwise that file's contents would decide the result.
TEST_F(ReadTest, OtherRolesReadTheSuiteFileNotTheEtcDir) {
  Write("min_version=TLS13\n");
  EXPECT_EQ(tlsconf::ConfigPath("client", dir_), "/etc/opt/kerrow/veldane/tls.config");
  if (access("/etc/opt/kerrow/veldane/tls.config", F_OK) != 0) {
    EXPECT_EQ(tlsconf::readTLSConfig("client", dir_).MinVersion, 771);
  }
}

TEST_F(ReadTest, UnreadableFileGivesDefaults) {
  std::filesystem::create_directory(dir_ + "/tls.config");  // a directory cannot be read
  // Failing to read the file is not an error; the defaults come back just as for a missing file.
  tlsconf::TLSConfig got = tlsconf::readTLSConfig("server", dir_);
  EXPECT_EQ(got.MinVersion, 771);
  EXPECT_EQ(got.MaxVersion, 772);
  EXPECT_EQ(got.CurvePreferences, kDefaults);
}

TEST(ApplyTest, SetsTheContextBounds) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  ASSERT_NE(ctx, nullptr);
  tlsconf::TLSConfig cfg = tlsconf::ParseTLSConfig("min_version=TLS11\nmax_version=TLS12\n");
  // ApplyVersions returns a null error on success, hence the comparison with nullptr.
  EXPECT_EQ(tlsconf::ApplyVersions(ctx, cfg), nullptr);
  EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), TLS1_1_VERSION);
  EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx), TLS1_2_VERSION);
  SSL_CTX_free(ctx);
}

TEST(ApplyTest, RefusesAVersionOpenSSLDoesNotKnow) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  ASSERT_NE(ctx, nullptr);
  tlsconf::TLSConfig cfg;
  cfg.MinVersion = 0x7f00;
  EXPECT_NE(tlsconf::ApplyVersions(ctx, cfg), nullptr);
  SSL_CTX_free(ctx);
}

TEST(GroupsTest, OpenSSLNamesInPreferenceOrder) {
  tlsconf::TLSConfig cfg = tlsconf::ParseTLSConfig("P521\nX25519\n");
  // OpenSSLGroups writes OpenSSL's group names joined by colons, in preference order; P521 becomes
  // "P-521". The set1_groups_list call confirms that OpenSSL accepts the string.
  EXPECT_EQ(tlsconf::OpenSSLGroups(cfg), "P-521:X25519");
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  EXPECT_EQ(SSL_CTX_set1_groups_list(ctx, tlsconf::OpenSSLGroups(cfg).c_str()), 1);
  SSL_CTX_free(ctx);
  EXPECT_EQ(tlsconf::VersionName(772), "TLS13");
  EXPECT_EQ(tlsconf::CurveName(23), "P256");
  // A code with no known curve gives an empty name, not a failure.
  EXPECT_EQ(tlsconf::CurveName(99), "");
}

}  // namespace
