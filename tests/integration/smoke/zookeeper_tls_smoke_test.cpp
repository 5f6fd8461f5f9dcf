// The integration tier reaches the ZooKeeper server of scripts/test-servers.sh over TLS:
// with the test client certificate a session is opened and a read is answered; without
// a certificate, or with one from another CA, the server refuses the connection. The
// session is spoken in ZooKeeper's own wire format (jute), so nothing but OpenSSL stands
// between the test and the server.
#include <gmock/gmock.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qeltest/env.h"

namespace {

// A connected TCP socket, optionally wrapped in TLS; blocking, with 10 s I/O time-outs.
class Conn {
 public:
  ~Conn() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    if (fd_ >= 0) close(fd_);
  }

  // Opens host:port; with `etc_dir` speaks TLS trusting etc_dir's CA and, if
  // `with_cert`, presenting etc_dir's client certificate. Returns an error text or "".
  std::string Open(const std::string& uri, const std::string& etc_dir, bool tls, bool with_cert) {
    auto colon = uri.rfind(':');
    std::string host = uri.substr(0, colon), port = uri.substr(colon + 1);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return "cannot resolve " + uri;
    for (addrinfo* a = res; a != nullptr && fd_ < 0; a = a->ai_next) {
      int fd = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
      if (fd < 0) continue;
      timeval tv{10, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
        fd_ = fd;
      } else {
        close(fd);
      }
    }
    freeaddrinfo(res);
    if (fd_ < 0) return "cannot connect to " + uri;
    if (!tls) return "";

    ctx_ = SSL_CTX_new(TLS_client_method());
    const std::string certs = etc_dir + "/certs/";
    if (SSL_CTX_load_verify_locations(ctx_, (certs + "rootCAs/SSCert.pem").c_str(), nullptr) != 1) {
      return "cannot load the CA file: " + SslErrors();
    }
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    if (with_cert &&
        (SSL_CTX_use_certificate_chain_file(ctx_, (certs + "servercert.pem").c_str()) != 1 ||
         SSL_CTX_use_PrivateKey_file(ctx_, (certs + "serverkey.pem").c_str(), SSL_FILETYPE_PEM) !=
             1)) {
      return "cannot load the client certificate: " + SslErrors();
    }
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    SSL_set_tlsext_host_name(ssl_, host.c_str());
    SSL_set1_host(ssl_, host.c_str());
    if (SSL_connect(ssl_) != 1) return "handshake failed: " + SslErrors();
    return "";
  }

  bool Write(const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
      int n = ssl_ != nullptr
                  ? SSL_write(ssl_, data.data() + done, int(data.size() - done))
                  : int(send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL));
      if (n <= 0) return false;
      done += size_t(n);
    }
    return true;
  }

  std::optional<std::string> Read(size_t size) {
    std::string out(size, '\0');
    size_t done = 0;
    while (done < size) {
      int n = ssl_ != nullptr ? SSL_read(ssl_, out.data() + done, int(size - done))
                              : int(recv(fd_, out.data() + done, size - done, 0));
      if (n <= 0) return std::nullopt;
      done += size_t(n);
    }
    return out;
  }

  // One length-prefixed jute frame.
  std::optional<std::string> ReadFrame() {
    auto len = Read(4);
    if (!len) return std::nullopt;
    uint32_t n = (uint32_t(uint8_t((*len)[0])) << 24) | (uint32_t(uint8_t((*len)[1])) << 16) |
                 (uint32_t(uint8_t((*len)[2])) << 8) | uint32_t(uint8_t((*len)[3]));
    if (n > (1u << 20)) return std::nullopt;
    return Read(n);
  }

  static std::string SslErrors() {
    std::string out;
    while (unsigned long e = ERR_get_error()) {
      char buf[256];
      ERR_error_string_n(e, buf, sizeof buf);
      out += std::string(out.empty() ? "" : "; ") + buf;
    }
    return out.empty() ? "(no OpenSSL error)" : out;
  }

 private:
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

// Big-endian jute encoding.
struct Jute {
  std::string b;
  Jute& I32(int32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(char(uint32_t(v) >> s));
    return *this;
  }
  Jute& I64(int64_t v) {
    for (int s = 56; s >= 0; s -= 8) b.push_back(char(uint64_t(v) >> s));
    return *this;
  }
  Jute& Bool(bool v) {
    b.push_back(v ? 1 : 0);
    return *this;
  }
  Jute& Str(const std::string& s) {
    I32(int32_t(s.size()));
    b += s;
    return *this;
  }
  std::string Frame() const { return Jute().I32(int32_t(b.size())).b + b; }
};

struct JuteReader {
  const std::string& b;
  size_t pos = 0;
  bool ok = true;
  int64_t Int(int bytes) {
    if (pos + size_t(bytes) > b.size()) {
      ok = false;
      return 0;
    }
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | uint8_t(b[pos++]);
    return bytes == 4 ? int64_t(int32_t(uint32_t(v))) : int64_t(v);
  }
  std::string Str() {
    int64_t n = Int(4);
    if (n < 0 || pos + size_t(n) > b.size()) {
      ok = false;
      return {};
    }
    std::string s = b.substr(pos, size_t(n));
    pos += size_t(n);
    return s;
  }
};

// Opens a session and lists the children of "/"; returns them, or an error text in `err`.
std::vector<std::string> ListRoot(Conn& c, std::string& err) {
  // ConnectRequest: protocolVersion, lastZxidSeen, timeOut, sessionId, passwd, readOnly.
  Jute connect;
  connect.I32(0).I64(0).I32(10000).I64(0).Str(std::string(16, '\0')).Bool(false);
  if (!c.Write(connect.Frame())) {
    err = "cannot send the connect request: " + Conn::SslErrors();
    return {};
  }
  auto resp = c.ReadFrame();
  if (!resp) {
    err = "no connect response: " + Conn::SslErrors();
    return {};
  }
  JuteReader r{*resp};
  r.Int(4);  // protocolVersion
  int64_t timeout = r.Int(4);
  int64_t session = r.Int(8);
  if (!r.ok || timeout <= 0 || session == 0) {
    err = "connect response without a session";
    return {};
  }
  // getChildren("/", watch=false): RequestHeader{xid, type=8}, path, watch.
  Jute get;
  get.I32(1).I32(8).Str("/").Bool(false);
  if (!c.Write(get.Frame())) {
    err = "cannot send getChildren";
    return {};
  }
  auto reply = c.ReadFrame();
  if (!reply) {
    err = "no getChildren reply";
    return {};
  }
  JuteReader g{*reply};
  int64_t xid = g.Int(4);
  g.Int(8);  // zxid
  int64_t code = g.Int(4);
  if (!g.ok || xid != 1 || code != 0) {
    err = "getChildren failed with code " + std::to_string(code);
    return {};
  }
  std::vector<std::string> children(size_t(std::max<int64_t>(g.Int(4), 0)));
  for (auto& child : children) child = g.Str();
  // closeSession, so the session does not linger until it expires.
  c.Write(Jute().I32(2).I32(-11).Frame());
  c.ReadFrame();
  return children;
}

struct Case {
  const char* name;
  const char* uri_var;
  const char* etc_var;  // directory whose certs/ are used; nullptr: plain TCP
  bool with_cert;
  bool answered;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ZooKeeperSmoke : public testing::TestWithParam<Case> {};

TEST_P(ZooKeeperSmoke, AnswersOnlyTheRightClients) {
  const Case& tc = GetParam();
  std::string etc = tc.etc_var != nullptr ? qeltest::Env(tc.etc_var) : "";
  Conn c;
  std::string err = c.Open(qeltest::Env(tc.uri_var), etc, tc.etc_var != nullptr, tc.with_cert);
  std::vector<std::string> children;
  if (err.empty()) children = ListRoot(c, err);
  if (tc.answered) {
    ASSERT_EQ(err, "");
    EXPECT_THAT(children, testing::Contains("zookeeper"));
  } else {
    // With TLS 1.3 the refusal may arrive after the client's side of the handshake.
    EXPECT_NE(err, "") << "the server answered a client it should refuse";
    // Refused by the server, not for want of a server.
    EXPECT_EQ(err.find("cannot"), std::string::npos) << err;
    EXPECT_TRUE(children.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Clients, ZooKeeperSmoke,
    testing::Values(
        Case{"TlsWithTestCertificate", "QEL_TEST_ZK_URI", "QEL_TEST_ETC_DIR", true, true},
        Case{"TlsWithoutCertificate", "QEL_TEST_ZK_URI", "QEL_TEST_ETC_DIR", false, false},
        Case{"TlsWithOtherCaCertificate", "QEL_TEST_ZK_URI", "QEL_TEST_BAD_ETC_DIR", true, false},
        Case{"PlainPort", "QEL_TEST_ZK_PLAIN_URI", nullptr, false, true}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
