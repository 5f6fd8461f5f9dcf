// The agent client in HTTPS mode against a TLS agent on loopback that requires a client
// certificate: the right certificates succeed, a server or client certificate of another CA,
// a wrong host name or disjoint protocol versions fail; and the start-up checks of the files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "agentclient/agentclient.h"
#include "applog/log.h"
#include "qeltest/env.h"
#include "qeltest/errors.h"
#include "qeltest/tls_agent.h"

namespace {

using qeltest::CodeOf;
using qeltest::TLSAgent;

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A fresh directory under the system's temporary directory, removed with the object.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "agentclient-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void Run(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

// Certificates minted once for the whole test program: server certificates of the test CA and
// of another CA.
struct Pki {
  TempDir dir;
  std::string ca_dir;
  fs::path P(const std::string& name) const { return dir.path() / name; }

  // A P-256 key and a certificate for `san` signed by the CA `ca` (ca.pem and ca.key below
  // `ca_prefix`).
  void Leaf(const std::string& name, const std::string& ca_prefix, const std::string& san) {
    const std::string ext = P(name + ".ext").string();
    std::ofstream(ext) << "basicConstraints=CA:FALSE\n"
                          "keyUsage=critical,digitalSignature,keyEncipherment\n"
                          "extendedKeyUsage=serverAuth,clientAuth\n"
                          "subjectAltName="
                       << san << "\n";
    Run("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " +
        P(name + ".key").string() + " -subj '/O=QEL test/CN=" + name + "' -out " +
        P(name + ".csr").string() + " 2>/dev/null");
    Run("openssl x509 -req -in " + P(name + ".csr").string() + " -CA " + ca_prefix +
        ".pem -CAkey " + ca_prefix + ".key -set_serial " + std::to_string(std::rand() + 2) +
        " -days 2 -sha256 " + "-extfile " + ext + " -out " + P(name + ".pem").string() +
        " 2>/dev/null");
  }

  Pki() {
    ca_dir = qeltest::Env("QEL_TEST_CA_DIR");
    Run("openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " +
        P("other-ca.key").string() + " -sha256 -days 2 -subj '/O=QEL test/CN=Other CA' " +
        "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign " +
        "-out " + P("other-ca.pem").string() + " 2>/dev/null");
    Leaf("agent", ca_dir + "/ca", "DNS:localhost,IP:127.0.0.1");
    Leaf("other-agent", P("other-ca").string(), "DNS:localhost,IP:127.0.0.1");
    Leaf("misnamed-agent", ca_dir + "/ca", "DNS:elsewhere.example");
  }
};

// The service ignores SIGPIPE process-wide at start (a peer that went away is an error of the
// write, not the end of the process); so does this test, for both its agent and the client.
const bool kPipeIgnored = [] {
  signal(SIGPIPE, SIG_IGN);
  return true;
}();

const Pki& pki() {
  static Pki* p = new Pki;
  return *p;
}

// An etc directory holding copies of the files of `from` (certs/rootCAs/SSCert.pem,
// certs/servercert.pem, certs/serverkey.pem), minus those not `wanted`, and a TLS settings file.
void MakeEtc(const fs::path& to, const fs::path& from, bool ca, bool cert, bool key,
             const std::string& tls_config = "") {
  fs::create_directories(to / "certs/rootCAs");
  if (ca) fs::copy_file(from / "certs/rootCAs/SSCert.pem", to / "certs/rootCAs/SSCert.pem");
  if (cert) fs::copy_file(from / "certs/servercert.pem", to / "certs/servercert.pem");
  if (key) fs::copy_file(from / "certs/serverkey.pem", to / "certs/serverkey.pem");
  if (!tls_config.empty()) std::ofstream(to / "tls.config") << tls_config;
}

std::shared_ptr<agentclient::AgentClient> HTTPSClient(const std::string& etc_dir) {
  agentclient::Settings settings;
  settings.EtcDir = etc_dir;
  settings.Timeout = std::chrono::seconds(10);
  auto client = agentclient::InitClient(settings);
  EXPECT_TRUE(client.ok()) << apperr::Text(client.error());
  return client.ok() ? *client : nullptr;
}

TEST(AgentClientTLS, OnlyTheRightCertificatesOnBothSidesConnect) {
  const std::string etc = qeltest::Env("QEL_TEST_ETC_DIR");
  const std::string test_ca = pki().ca_dir + "/ca.pem";
  TempDir tmp;
  MakeEtc(tmp.path() / "tls13", etc, true, true, true, "min_version=TLS13\n");
  MakeEtc(tmp.path() / "tls12", etc, true, true, true, "max_version=TLS12\n");
  const std::string bad_etc = qeltest::Env("QEL_TEST_BAD_ETC_DIR");

  struct Case {
    std::string name;
    std::string server;     // the agent's certificate and key (below the test's PKI)
    std::string client_ca;  // what the agent trusts for client certificates
    std::string etc;        // the client's files
    std::string host;       // the name the client dials ("127.0.0.1" when empty)
    int agent_max = 0, agent_min = 0;
    bool ok;
  };
  const Case cases[] = {
      {"right certificates", "agent", test_ca, etc, "", 0, 0, true},
      {"by host name", "agent", test_ca, etc, "localhost", 0, 0, true},
      {"TLS 1.2 agent within the bounds", "agent", test_ca, etc, "", TLS1_2_VERSION, 0, true},
      {"server certificate of another CA", "other-agent", test_ca, etc, "", 0, 0, false},
      {"server certificate for another name", "misnamed-agent", test_ca, etc, "", 0, 0, false},
      {"agent requires a client certificate of another CA", "agent",
       pki().P("other-ca.pem").string(), etc, "", 0, 0, false},
      {"client certificate of another CA", "agent", test_ca, bad_etc, "", 0, 0, false},
      {"agent below the client's minimum", "agent", test_ca, (tmp.path() / "tls13").string(), "",
       TLS1_2_VERSION, 0, false},
      {"agent above the client's maximum", "agent", test_ca, (tmp.path() / "tls12").string(), "", 0,
       TLS1_3_VERSION, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TLSAgent agent(pki().P(c.server + ".pem"), pki().P(c.server + ".key"), c.client_ca, c.agent_max,
                   c.agent_min);
    auto client = HTTPSClient(c.etc);
    ASSERT_NE(client, nullptr);
    const std::string host =
        (c.host.empty() ? "127.0.0.1" : c.host) + ":" + std::to_string(agent.Port());
    EXPECT_EQ(client->GetAgentURI(host), "https://" + host);
    auto got = client->GetJobStatusScanner("ag", host, 7);
    if (c.ok) {
      ASSERT_TRUE(got.ok()) << apperr::Text(got.error());
      EXPECT_EQ(got->Status, "running");
      EXPECT_THAT(agent.ClientSubject(), HasSubstr("CN=qel-collector"));
      continue;
    }
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(CodeOf(got.error()), "ErrContactingAgentFailed") << apperr::Text(got.error());
    // The start and stop requests fail the same way.
    EXPECT_EQ(CodeOf(client->StartScanRun(host, 7, false, {}, false, "")),
              "ErrContactingAgentFailed");
    EXPECT_EQ(CodeOf(client->StopScanRun(host, 7)), "ErrContactingAgentFailed");
  }
}

TEST(AgentClientTLS, InitClientNeedsReadableFilesAndAMatchingKeyPair) {
  const fs::path etc = qeltest::Env("QEL_TEST_ETC_DIR");
  const fs::path bad_etc = qeltest::Env("QEL_TEST_BAD_ETC_DIR");
  TempDir tmp;
  struct Case {
    std::string name;
    bool ca, cert, key;
    std::string want;  // "" for success
  };
  const Case cases[] = {
      {"nothing", false, false, false,
       "Error reading file certs/rootCAs/SSCert.pem, err: open certs/rootCAs/SSCert.pem: no such "
       "file or directory"},
      {"no client certificate", true, false, true,
       "Error reading file certs/servercert.pem, err: open certs/servercert.pem: no such file or "
       "directory"},
      {"no key", true, true, false,
       "Error reading file certs/serverkey.pem, err: open certs/serverkey.pem: no such file or "
       "directory"},
      {"all three", true, true, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = tmp.path() / c.name;
    MakeEtc(dir, etc, c.ca, c.cert, c.key);
    agentclient::Settings settings;
    settings.EtcDir = dir.string();
    auto client = agentclient::InitClient(settings);
    if (c.want.empty()) {
      ASSERT_TRUE(client.ok()) << apperr::Text(client.error());
      EXPECT_EQ((*client)->GetAgentURI("agent"), "https://agent:8000");
    } else {
      ASSERT_FALSE(client.ok());
      EXPECT_EQ(apperr::Text(client.error()), c.want);
    }
  }

  // The key of another certificate.
  const fs::path mixed = tmp.path() / "mixed";
  MakeEtc(mixed, etc, true, true, false);
  fs::copy_file(bad_etc / "certs/serverkey.pem", mixed / "certs/serverkey.pem");
  agentclient::Settings settings;
  settings.EtcDir = mixed.string();
  auto client = agentclient::InitClient(settings);
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(apperr::Text(client.error()), "tls: private key does not match public key");

  // A CA file that holds no certificate is no error: it trusts nothing.
  const fs::path empty_ca = tmp.path() / "empty-ca";
  MakeEtc(empty_ca, etc, false, true, true);
  std::ofstream(empty_ca / "certs/rootCAs/SSCert.pem") << "no certificates here\n";
  settings.EtcDir = empty_ca.string();
  auto trusting_nothing = agentclient::InitClient(settings);
  ASSERT_TRUE(trusting_nothing.ok()) << apperr::Text(trusting_nothing.error());
  TLSAgent agent(pki().P("agent.pem"), pki().P("agent.key"), pki().ca_dir + "/ca.pem");
  auto got = (*trusting_nothing)
                 ->GetJobStatusScanner("ag", "127.0.0.1:" + std::to_string(agent.Port()), 7);
  EXPECT_EQ(CodeOf(got.error()), "ErrContactingAgentFailed");
}

TEST(AgentClientTLSDeathTest, AMissingKeyEndsTheProcessAtStartUp) {
  const fs::path etc = qeltest::Env("QEL_TEST_ETC_DIR");
  TempDir tmp;
  MakeEtc(tmp.path(), etc, true, true, false);
  agentclient::Settings settings;
  settings.EtcDir = tmp.path().string();
  // A value of the plain-HTTP switch other than exactly true leaves HTTPS on.
  settings.NoHTTPS = agentclient::NoHTTPS("True");
  EXPECT_EXIT(
      {
        applog::SetOutput(
            [](std::string_view line) { std::fwrite(line.data(), 1, line.size(), stderr); });
        (void)agentclient::MustInitClient(settings);
      },
      ::testing::ExitedWithCode(1),
      "level=\"fatal\" msg=\"\\[Failed to initialize HTTPs client.\\]\"");
}

}  // namespace
