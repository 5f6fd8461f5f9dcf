/*
 * A loopback TLS server for tests that requires a client certificate signed by the given CA and
 * answers every connection with one HTTP 200 response carrying a fixed JSON body. The constructor
 * sets up the SSL context and listening socket and starts a thread running serve, which handles
 * connections one at a time until the destructor stops it. After each handshake the client
 * certificate's subject is stored for ClientSubject under mu_.
 */
#include "qeltest/tls_agent.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qeltest {

TLSAgent::TLSAgent(const std::filesystem::path& cert, const std::filesystem::path& key,
                   const std::string& client_ca, int max_version, int min_version,
                   std::string reply_body)
    : reply_body_(std::move(reply_body)) {
  ctx_ = SSL_CTX_new(TLS_server_method());
  // EXPECT rather than ASSERT: a setup failure is reported and construction goes on.
  EXPECT_EQ(SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str()), 1);
  EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM), 1);
  EXPECT_EQ(SSL_CTX_load_verify_locations(ctx_, client_ca.c_str(), nullptr), 1);
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  // The collector resumes its TLS sessions, which a server checking client certificates allows
  // only with a session id context.
  static constexpr unsigned char kSessionContext[] = "tls-agent";
  SSL_CTX_set_session_id_context(ctx_, kSessionContext, sizeof kSessionContext - 1);
  // Zero leaves the library's default bound in place.
  if (max_version) SSL_CTX_set_max_proto_version(ctx_, max_version);
  if (min_version) SSL_CTX_set_min_proto_version(ctx_, min_version);

  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port stays zero from addr{}, so bind picks a free port, read back by getsockname below.
  EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(listen(fd_, 16), 0);
  socklen_t len = sizeof addr;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

TLSAgent::~TLSAgent() {
  stop_ = true;
  // Wakes the accept blocked in serve, which then fails and returns; joining before close keeps
  // the descriptor open while the thread uses it.
  shutdown(fd_, SHUT_RDWR);
  thread_.join();
  close(fd_);
  SSL_CTX_free(ctx_);
}

std::string TLSAgent::ClientSubject() {
  std::lock_guard lock(mu_);
  return client_subject_;
}

void TLSAgent::serve() {
  while (!stop_) {
    const int c = accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    timeval tv{5, 0};
    // A five second receive timeout keeps a silent client from stalling the handshake or the read
    // loop forever.
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, c);
    // A failed handshake gets no reply; the connection is freed and closed below.
    if (SSL_accept(ssl) == 1) {
      ++handshakes_;
      // get1 returns a counted reference, released by X509_free below.
      if (X509* peer = SSL_get1_peer_certificate(ssl)) {
        char name[256] = {};
        // The one-line subject is cut to fit the 256-byte buffer.
        X509_NAME_oneline(X509_get_subject_name(peer), name, sizeof name);
        std::lock_guard lock(mu_);
        client_subject_ = name;
        X509_free(peer);
      }
      std::string in;
      char buf[4096];
      // The head only: the reply does not depend on the body.
      while (in.find("\r\n\r\n") == std::string::npos) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, n);
      }
      const std::string reply =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
          "Connection: close\r\nContent-Length: " +
          std::to_string(reply_body_.size()) + "\r\n\r\n" + reply_body_;
      SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
      SSL_shutdown(ssl);
    }
    // Clears this thread's OpenSSL error queue so errors from one connection do not show up while
    // handling the next.
    ERR_clear_error();
    SSL_free(ssl);
    close(c);
  }
}

}  // namespace qeltest
