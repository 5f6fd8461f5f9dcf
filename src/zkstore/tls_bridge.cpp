#include "tls_bridge.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tlsconf/tlsconf.h"

namespace zkstore::detail {
namespace {

using Clock = std::chrono::steady_clock;

// Chooses, in Serve, between checking the certificate's IP address and sending SNI with a
// host-name check.
bool IsIPLiteral(const std::string& host) {
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// Clamped at zero, so a passed deadline makes poll return at once and WaitFd reports a time-out.
int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Waits until `fd` is ready for `events` or the stop descriptor fires. Returns false on stop,
// time-out or error.
bool WaitFd(int fd, short events, int stop_fd, int timeout_ms) {
  // Any event on stop_fd counts as stop, and stop wins even when fd is ready too; a timeout of -1
  // waits with no limit.
  pollfd p[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
  for (;;) {
    int n = poll(p, 2, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (p[1].revents) return false;
    return true;
  }
}

// Opens a TCP connection to host:port within the deadline; -1 and `err` on failure.
int DialTCP(const std::string& host, const std::string& port, Clock::time_point deadline,
            int stop_fd, std::string& err) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    err = "lookup " + host + ": " + gai_strerror(rc);
    return -1;
  }
  int fd = -1;
  // Kept as the message when the lookup yields no address or every socket() call fails.
  err = "dial tcp " + host + ":" + port + ": no address";
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    int rc = connect(fd, ai->ai_addr, ai->ai_addrlen);
    // A non-blocking connect usually reports EINPROGRESS, and its outcome is read from SO_ERROR
    // once the socket is writable. Every address shares one deadline, so later addresses get only
    // the time that is left.
    if (rc != 0 && errno == EINPROGRESS) {
      if (WaitFd(fd, POLLOUT, stop_fd, RemainingMs(deadline))) {
        int soerr = 0;
        socklen_t len = sizeof soerr;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
        rc = soerr == 0 ? 0 : -1;
        // Sets errno so that strerror below describes the real failure.
        errno = soerr;
      } else {
        errno = ETIMEDOUT;
        rc = -1;
      }
    }
    // On failure the loop moves to the next address, and err keeps the last failure.
    if (rc == 0) break;
    err = "dial tcp ";
    err.append(host).append(":").append(port).append(": ").append(std::strerror(errno));
    close(fd);
    fd = -1;
  }
  freeaddrinfo(res);
  // The socket stays non-blocking, so every SSL call on it must handle WANT_READ and WANT_WRITE.
  if (fd >= 0) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  return fd;
}

// Sends all of `data` on the plain (blocking) socket; false when the peer is gone.
bool SendAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a closed client into an error return instead of SIGPIPE.
    ssize_t w = send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Writes all of `data` through TLS on the non-blocking socket; false on failure or stop.
bool SSLWriteAll(SSL* ssl, int fd, int stop_fd, const char* data, size_t n) {
  while (n > 0) {
    size_t written = 0;
    if (SSL_write_ex(ssl, data, n, &written) == 1) {
      data += written;
      n -= written;
      continue;
    }
    // A write can need to read first, for example while handshake messages are pending. The same
    // buffer is retried after the wait, and only stop or a poll error ends the wait.
    switch (SSL_get_error(ssl, 0)) {
      case SSL_ERROR_WANT_WRITE:
        if (!WaitFd(fd, POLLOUT, stop_fd, -1)) return false;
        break;
      case SSL_ERROR_WANT_READ:
        if (!WaitFd(fd, POLLIN, stop_fd, -1)) return false;
        break;
      default:
        return false;
    }
  }
  return true;
}

}  // namespace

apperr::Result<std::shared_ptr<SSL_CTX>> NewClientContext(const TLSFiles& files) {
  QEL_TRY_ASSIGN(std::shared_ptr<SSL_CTX> ctx,
                 tlsconf::NewClientContext(files.Files, files.Versions));
  // Reads return to the pump after non-application records (session tickets) instead of
  // blocking for application data that may only come after the client's next request.
  SSL_CTX_clear_mode(ctx.get(), SSL_MODE_AUTO_RETRY);
  // Lets a retried write pass the same data at a different buffer address, which OpenSSL otherwise
  // rejects.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return ctx;
}

apperr::Result<std::unique_ptr<TLSBridge>> TLSBridge::Start(std::string host, std::string port,
                                                            std::shared_ptr<SSL_CTX> ctx,
                                                            std::chrono::milliseconds dial_timeout,
                                                            DialReport report) {
  std::unique_ptr<TLSBridge> b(new TLSBridge());
  b->host_ = std::move(host);
  b->port_ = std::move(port);
  b->ctx_ = std::move(ctx);
  b->dial_timeout_ = dial_timeout;
  b->report_ = std::move(report);
  // The eventfd is never read after the destructor writes to it, so it stays readable and wakes
  // every later poll.
  b->stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  b->listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Each early return destroys b. Its destructor closes whichever descriptor was opened and skips
  // the join, because no thread has started yet.
  if (b->stop_fd_ < 0 || b->listen_fd_ < 0) {
    return apperr::Plain(std::string("zk bridge: socket: ") + std::strerror(errno));
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname then reads back into local_.
  addr.sin_port = 0;
  if (bind(b->listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(b->listen_fd_, 16) != 0) {
    return apperr::Plain(std::string("zk bridge: listen: ") + std::strerror(errno));
  }
  socklen_t len = sizeof addr;
  getsockname(b->listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  b->local_ = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  // The thread captures a raw pointer, so the destructor must join it before the members go away.
  b->acceptor_ = std::thread([p = b.get()] { p->AcceptLoop(); });
  return b;
}

TLSBridge::~TLSBridge() {
  if (stop_fd_ >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] auto w = write(stop_fd_, &one, sizeof one);
  }
  // Joining the acceptor first means no link is added while the loops below walk links_.
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lock(mu_);
    for (auto& l : links_) {
      // shutdown, not close, wakes the pump's poll while Serve keeps ownership of the descriptor.
      // Holding mu_ pairs with Serve clearing tls_fd under mu_ before it closes the socket.
      if (int fd = l.tls_fd.load(); fd >= 0) shutdown(fd, SHUT_RDWR);
    }
  }
  // The threads are joined without mu_ because Serve takes mu_ before it finishes.
  for (auto& l : links_) {
    if (l.thread.joinable()) l.thread.join();
  }
  if (listen_fd_ >= 0) close(listen_fd_);
  if (stop_fd_ >= 0) close(stop_fd_);
}

// Only links past the handshake have tls_fd set, so links that are still dialling are not
// affected.
void TLSBridge::DropLinks() {
  std::lock_guard lock(mu_);
  for (auto& l : links_) {
    if (int fd = l.tls_fd.load(); fd >= 0) shutdown(fd, SHUT_RDWR);
  }
}

// Finished links are freed lazily, just before a new one is added. std::list keeps the addresses
// of the other links stable for the Link pointers that Serve threads hold.
void TLSBridge::ReapFinished() {
  std::lock_guard lock(mu_);
  for (auto it = links_.begin(); it != links_.end();) {
    if (it->done.load()) {
      if (it->thread.joinable()) it->thread.join();
      it = links_.erase(it);
    } else {
      ++it;
    }
  }
}

void TLSBridge::AcceptLoop() {
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    int n = poll(p, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || p[1].revents) return;
    // Without SOCK_NONBLOCK the client socket is blocking, as SendAll expects.
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ReapFinished();
    std::lock_guard lock(mu_);
    Link& link = links_.emplace_back();
    // Serve takes mu_ only after its pump ends, so starting it while holding the lock cannot
    // deadlock.
    link.thread = std::thread([this, l = &link, fd] { Serve(l, fd); });
  }
}

void TLSBridge::Serve(Link* link, int plain_fd) {
  // Counts every attempt, failed ones included.
  dials_.fetch_add(1);
  // One deadline covers both connect and handshake. For example, with 5000 ms and a connect taking
  // 3200 ms, the handshake gets 1800 ms.
  const auto deadline = Clock::now() + dial_timeout_;
  std::string err;
  int tls_fd = DialTCP(host_, port_, deadline, stop_fd_, err);
  SSL* ssl = nullptr;
  bool ok = false;
  if (tls_fd >= 0) {
    // Clears errors already queued on this thread so that the messages below describe only this
    // handshake.
    ERR_clear_error();
    ssl = SSL_new(ctx_.get());
    SSL_set_fd(ssl, tls_fd);
    if (IsIPLiteral(host_)) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host_.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl, host_.c_str());
      SSL_set1_host(ssl, host_.c_str());
    }
    for (;;) {
      int rc = SSL_connect(ssl);
      if (rc == 1) {
        ok = true;
        break;
      }
      int e = SSL_get_error(ssl, rc);
      // A stop also ends this wait and is reported as a time-out.
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        if (WaitFd(tls_fd, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, stop_fd_,
                   RemainingMs(deadline))) {
          continue;
        }
        err = "tls handshake with " + host_ + ":" + port_ + ": timed out";
        break;
      }
      // The verify result is checked first, so a rejected server certificate is named even when
      // the SSL error is generic.
      long verify = SSL_get_verify_result(ssl);
      err = "tls handshake with " + host_ + ":" + port_ + ": ";
      if (verify != X509_V_OK) {
        err += std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify);
      } else if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
        err += "connection closed by the server";
      } else {
        err += tlsconf::OpenSSLErrors("unknown TLS error");
      }
      break;
    }
  }
  // A server that refuses the client certificate does so after the client has finished its
  // side of a TLS 1.3 handshake: the dial counts as successful only once the server has sent
  // application data.
  bool reported = false;
  // After this report plain_fd is closed, so the client sees its connection drop.
  if (!ok && report_) {
    report_(false, err);
    reported = true;
  }
  if (ok) {
    // Publishing the descriptor lets DropLinks and the destructor shut it down.
    link->tls_fd.store(tls_fd);
    char buf[16384];
    for (;;) {
      // Application data already decrypted by OpenSSL does not show on the socket.
      const bool pending = SSL_pending(ssl) > 0;
      pollfd p[3] = {{plain_fd, POLLIN, 0}, {tls_fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      // With decrypted data already buffered, poll only checks the descriptors (timeout 0) so that
      // data is delivered without waiting on the socket.
      int n = poll(p, 3, pending ? 0 : -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || p[2].revents) break;
      bool closed = false;
      if (pending || p[1].revents) {
        for (;;) {
          size_t got = 0;
          // Reads until WANT_READ. With auto-retry cleared, a record such as a session ticket
          // returns here instead of blocking.
          if (SSL_read_ex(ssl, buf, sizeof buf, &got) == 1) {
            if (!reported && report_) {
              report_(true, {});
              reported = true;
            }
            if (!SendAll(plain_fd, buf, got)) {
              closed = true;
              break;
            }
            continue;
          }
          int e = SSL_get_error(ssl, 0);
          if (e == SSL_ERROR_WANT_READ) break;
          if (e == SSL_ERROR_WANT_WRITE) {
            if (!WaitFd(tls_fd, POLLOUT, stop_fd_, -1)) closed = true;
            if (closed) break;
            continue;
          }
          // The server closed before sending any data, which includes rejecting the client
          // certificate after a TLS 1.3 handshake.
          if (!reported && report_) {
            std::string why = e == SSL_ERROR_ZERO_RETURN || ERR_peek_error() == 0
                                  ? std::string("connection closed")
                                  : tlsconf::OpenSSLErrors("unknown TLS error");
            report_(false, "tls link to " + host_ + ":" + port_ +
                               " closed before the server answered: " + why);
            reported = true;
          }
          closed = true;
          break;
        }
      }
      if (closed) break;
      if (p[0].revents) {
        ssize_t got = recv(plain_fd, buf, sizeof buf, 0);
        if (got < 0 && errno == EINTR) continue;
        // Zero means the client closed its side, which ends the whole link.
        if (got <= 0) break;
        if (!SSLWriteAll(ssl, tls_fd, stop_fd_, buf, static_cast<size_t>(got))) break;
      }
    }
    // Cleared under mu_ before the close below, so shutdown from another thread never hits a
    // reused descriptor number.
    std::lock_guard lock(mu_);
    link->tls_fd.store(-1);
  }
  if (ssl != nullptr) SSL_free(ssl);
  if (tls_fd >= 0) close(tls_fd);
  close(plain_fd);
  ERR_clear_error();
  // Set last, so ReapFinished joins only threads that have nothing left to do but return.
  link->done.store(true);
}

}  // namespace zkstore::detail
