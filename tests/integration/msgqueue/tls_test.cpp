// The producer's TLS: the certificate files' failures with their texts, and a real handshake
// through a TLS front for the (plaintext) test broker, showing the client certificate, the
// server verification and the version bounds of the TLS settings file at work.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "apperr/error.h"
#include "applog/log.h"
#include "msgqueue/producer.h"
#include "qeltest/env.h"

namespace msgqueue {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

class FixedParams : public ConfigSource {
 public:
  explicit FixedParams(std::map<std::string, std::string> values) : values_(std::move(values)) {}
  apperr::Result<std::string> GetConfigParam(std::string_view name) override {
    auto it = values_.find(std::string(name));
    return it == values_.end() ? std::string() : it->second;
  }

 private:
  std::map<std::string, std::string> values_;
};

// Runs each test in an empty working directory (no relative certs/) with QEL_ETC_DIR naming a
// directory the test fills.
class TLSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    good_ = qeltest::Env("QEL_TEST_ETC_DIR");
    bad_ = qeltest::Env("QEL_TEST_BAD_ETC_DIR");
    brokers_ = qeltest::Env("QEL_TEST_KAFKA_BROKERS");
    ASSERT_FALSE(good_.empty() || bad_.empty() || brokers_.empty());
    char tmpl[] = "/tmp/qel-msgqueue-tls-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "work");
    fs::create_directories(root_ / "etc/certs/rootCAs");
    old_cwd_ = fs::current_path();
    fs::current_path(root_ / "work");
    applog::SetOutput([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  void TearDown() override {
    applog::SetOutput(nullptr);
    fs::current_path(old_cwd_);
    fs::remove_all(root_);
  }

  void Copy(const std::string& from_dir, const char* name, const char* as = nullptr) {
    fs::copy_file(fs::path(from_dir) / "certs" / name, root_ / "etc/certs" / (as ? as : name),
                  fs::copy_options::overwrite_existing);
  }
  void Write(const fs::path& rel, const std::string& text) {
    std::ofstream(root_ / "etc" / rel) << text;
  }
  // The accepted CA, client certificate and key.
  void GoodCerts() {
    Copy(good_, "rootCAs/SSCert.pem");
    Copy(good_, "servercert.pem");
    Copy(good_, "serverkey.pem");
  }

  apperr::Result<std::shared_ptr<Producer>> Create(const std::string& uri) {
    ProducerDeps deps;
    deps.Config = std::make_shared<FixedParams>(
        std::map<std::string, std::string>{{"kafkauri", uri}, {"kafkasecuremode", "yes"}});
    deps.EtcDir = (root_ / "etc").string();
    deps.Sleep = [this](milliseconds d) {
      std::lock_guard lock(mu_);
      sleeps_.push_back(d);
    };
    return NewProducer(deps);
  }

  int Count(std::string_view text) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }

  std::string good_, bad_, brokers_;
  fs::path root_, old_cwd_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::vector<milliseconds> sleeps_;
};

TEST_F(TLSTest, CertificateFileFailures) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string want_err;
    std::string want_log;
  };
  const std::vector<Case> cases = {
      {"no CA file",
       [&] {
         Copy(good_, "servercert.pem");
         Copy(good_, "serverkey.pem");
       },
       "open certs/rootCAs/SSCert.pem: no such file or directory",
       "Error while reading CA cert file, open certs/rootCAs/SSCert.pem: no such file or "
       "directory\\n"},
      {"key of another certificate",
       [&] {
         Copy(good_, "rootCAs/SSCert.pem");
         Copy(good_, "servercert.pem");
         Copy(bad_, "serverkey.pem");
       },
       "tls: private key does not match public key",
       "Error while loading certificate and key pair, tls: private key does not match public "
       "key\\n"},
      {"no key file",
       [&] {
         Copy(good_, "rootCAs/SSCert.pem");
         Copy(good_, "servercert.pem");
       },
       "open certs/serverkey.pem: no such file or directory",
       "Error while loading certificate and key pair, open certs/serverkey.pem: no such file or "
       "directory\\n"},
      {"key file without PEM",
       [&] {
         Copy(good_, "rootCAs/SSCert.pem");
         Copy(good_, "servercert.pem");
         Write("certs/serverkey.pem", "not a key\n");
       },
       "tls: failed to find any PEM data in key input",
       "Error while loading certificate and key pair, tls: failed to find any PEM data in key "
       "input\\n"},
      {"certificate file holding a key",
       [&] {
         Copy(good_, "rootCAs/SSCert.pem");
         Copy(good_, "serverkey.pem", "servercert.pem");
         Copy(good_, "serverkey.pem");
       },
       "tls: failed to find \"CERTIFICATE\" PEM block in certificate input", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / "etc/certs");
    fs::create_directories(root_ / "etc/certs/rootCAs");
    {
      std::lock_guard lock(mu_);
      lines_.clear();
      sleeps_.clear();
    }
    c.prepare();
    auto made = Create(brokers_);
    EXPECT_EQ(apperr::Text(made.error()), c.want_err);
    if (!c.want_log.empty()) {
      EXPECT_EQ(Count(c.want_log), 1);
    }
    EXPECT_EQ(Count("Error while initializing TLS, "), 1);
    EXPECT_TRUE(sleeps_.empty()) << "no connection is attempted";
  }
}

TEST_F(TLSTest, CAFileWithoutCertificatesFailsEveryAttempt) {
  // The file reads, so TLS is set up; the client then refuses the empty trust store.
  GoodCerts();
  Write("certs/rootCAs/SSCert.pem", "no certificates here\n");
  auto made = Create(brokers_);
  ASSERT_FALSE(made.ok());
  const apperr::Error err = made.error();
  EXPECT_NE(apperr::Text(err).find("ssl.ca.location failed"), std::string::npos)
      << apperr::Text(err);
  EXPECT_EQ(sleeps_, std::vector<milliseconds>(3, milliseconds(3000)));
  EXPECT_EQ(Count("Error while initializing kafka sync producer, "), 1);
  EXPECT_EQ(Count("Error while initializing TLS"), 0);
}

TEST_F(TLSTest, RelativeCertificatesComeFirst) {
  // A CA under the working directory is used even though the configuration directory has none.
  fs::create_directories("certs/rootCAs");
  fs::copy_file(fs::path(good_) / "certs/rootCAs/SSCert.pem", "certs/rootCAs/SSCert.pem");
  Copy(good_, "servercert.pem");
  Copy(bad_, "serverkey.pem");
  auto made = Create(brokers_);
  // Past the CA: the key pair check is what fails.
  EXPECT_EQ(apperr::Text(made.error()), "tls: private key does not match public key");
}

// A TLS front for the plaintext broker: terminates TLS with the test server certificate
// (requiring a client certificate from the test CA) and relays the bytes. Records the protocol
// version of every handshake.
class TLSFront {
 public:
  TLSFront(const std::string& etc, const std::string& backend) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx_, (etc + "/certs/servercert.pem").c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, (etc + "/certs/serverkey.pem").c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_load_verify_locations(ctx_, (etc + "/certs/rootCAs/SSCert.pem").c_str(), nullptr);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx_, TLS1_3_VERSION);
    backend_port_ = std::stoi(backend.substr(backend.rfind(':') + 1));
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~TLSFront() {
    stop_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    for (auto& t : conns_) t.join();
    ::close(listen_fd_);
    SSL_CTX_free(ctx_);
  }
  int Port() const { return port_; }
  std::vector<std::string> Handshakes() {
    std::lock_guard lock(mu_);
    return handshakes_;
  }

 private:
  void Accept() {
    // Writes to a client that has gone fail with EPIPE here (and in the connection threads,
    // which inherit the mask) instead of ending the test process; the producer must cope on
    // its own.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    for (;;) {
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0 || stop_) {
        if (fd >= 0) ::close(fd);
        return;
      }
      conns_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  void Serve(int fd) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    int ok = SSL_accept(ssl);
    {
      std::lock_guard lock(mu_);
      handshakes_.push_back(ok == 1 ? SSL_get_version(ssl) : "failed");
    }
    int back = -1;
    if (ok == 1) {
      back = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(backend_port_));
      if (::connect(back, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) Relay(ssl, fd, back);
    }
    SSL_free(ssl);
    ::close(fd);
    if (back >= 0) ::close(back);
  }

  void Relay(SSL* ssl, int fd, int back) {
    char buf[16384];
    while (!stop_) {
      pollfd p[2] = {{fd, POLLIN, 0}, {back, POLLIN, 0}};
      if (SSL_pending(ssl) == 0 && ::poll(p, 2, 100) <= 0) continue;
      if (SSL_pending(ssl) > 0 || (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) return;
        for (int off = 0; off < n;) {
          ssize_t w = ::send(back, buf + off, n - off, MSG_NOSIGNAL);
          if (w <= 0) return;
          off += static_cast<int>(w);
        }
      }
      if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t n = ::recv(back, buf, sizeof buf, 0);
        if (n <= 0 || SSL_write(ssl, buf, static_cast<int>(n)) <= 0) return;
      }
    }
  }

  SSL_CTX* ctx_;
  int listen_fd_;
  int port_ = 0;
  int backend_port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> conns_;  // touched by the acceptor, then joined by the destructor
  std::mutex mu_;
  std::vector<std::string> handshakes_;
};

TEST_F(TLSTest, ConnectsOverTLSWithTheSettingsFilesVersions) {
  GoodCerts();
  struct Case {
    const char* settings;  // the TLS settings file; null: none
    const char* want;      // the version the front sees
  };
  const Case cases[] = {
      {nullptr, "TLSv1.3"},
      {"max_version=TLS12\n", "TLSv1.2"},
      {"min_version=TLS13\n", "TLSv1.3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings ? c.settings : "no settings file");
    fs::remove(root_ / "etc/tls.config");
    if (c.settings) Write("tls.config", c.settings);
    TLSFront front(good_, brokers_);
    auto made = Create("127.0.0.1:" + std::to_string(front.Port()));
    ASSERT_TRUE(made.ok()) << apperr::Text(made.error());
    std::shared_ptr<Producer> prod = *made;
    std::vector<std::string> seen = front.Handshakes();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0], c.want);
    EXPECT_EQ(prod->Close(), nullptr);
  }
}

TEST_F(TLSTest, RefusedClientCertificateFailsTheAttempts) {
  // The front trusts only the test CA; a certificate from another CA is refused at the
  // handshake, every attempt.
  Copy(good_, "rootCAs/SSCert.pem");
  Copy(bad_, "servercert.pem");
  Copy(bad_, "serverkey.pem");
  TLSFront front(good_, brokers_);
  auto made = Create("127.0.0.1:" + std::to_string(front.Port()));
  ASSERT_FALSE(made.ok());
  const apperr::Error err = made.error();
  EXPECT_NE(apperr::Text(err).find("unknown ca"), std::string::npos) << apperr::Text(err);
  EXPECT_EQ(sleeps_.size(), 18u);
  EXPECT_EQ(Count("Error while initializing kafka sync producer, "), 1);
  for (const auto& h : front.Handshakes()) EXPECT_EQ(h, "failed");
}

TEST_F(TLSTest, UntrustedServerFailsTheAttempts) {
  // The trusted roots hold a certificate that did not sign the front's: the producer refuses
  // the server (whose side would accept the client certificate).
  Copy(good_, "servercert.pem", "rootCAs/SSCert.pem");
  Copy(good_, "servercert.pem");
  Copy(good_, "serverkey.pem");
  TLSFront front(good_, brokers_);
  auto made = Create("127.0.0.1:" + std::to_string(front.Port()));
  ASSERT_FALSE(made.ok());
  const apperr::Error err = made.error();
  EXPECT_NE(apperr::Text(err).find("certificate verify failed"), std::string::npos)
      << apperr::Text(err);
  EXPECT_EQ(Count("Error while initializing kafka sync producer, "), 1);
}

}  // namespace
}  // namespace msgqueue
