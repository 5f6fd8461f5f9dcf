#include "restkit/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <charconv>
#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "applog/log.h"
#include "connection.h"

namespace restkit {

const apperr::Error ErrServerClosed = apperr::Plain("http: Server closed");

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::string LowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] + 32);
  return s;
}

// Logs a server fault; never throws, since it runs where resources may be exhausted.
// `fmt` names the caller's line as the record's source.
template <class... A>
void LogFault(const applog::FormatArg& fmt, const A&... args) noexcept {
  try {
    applog::LogFields{"REST", "SERVE"}.Errorf(fmt, args...);
  } catch (...) {  // nothing more can be done about a failed log record
  }
}

std::string PeerAddress(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    ::inet_ntop(AF_INET6, &a.sin6_addr, host, sizeof host);
    // An IPv4 client on a dual-stack listener shows as its IPv4 address.
    std::string_view h(host);
    if (h.starts_with("::ffff:") && h.find('.') != std::string_view::npos) {
      return std::string(h.substr(7)) + ":" + std::to_string(ntohs(a.sin6_port));
    }
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(a.sin6_port));
  }
  const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
  ::inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(a.sin_port));
}

// Closes a descriptor when it goes out of scope.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

struct Server::Impl {
  Handler handler;
  ServerOptions options;
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  int wake_fd = -1;  // readable once Shutdown has begun; never drained

  mutable std::mutex mu;
  std::condition_variable cv;
  bool shutting_down = false;
  bool accepting = false;
  std::uint16_t port = 0;
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, std::thread> conns;
  std::vector<std::uint64_t> finished;
  std::mutex shutdown_mu;  // serialises Shutdown calls

  // Joins the threads of connections that have ended. Called with `mu` held.
  void ReapLocked() {
    for (auto id : finished) {
      auto it = conns.find(id);
      if (it != conns.end()) {
        if (it->second.joinable()) it->second.join();
        conns.erase(it);
      }
    }
    finished.clear();
  }

  size_t OpenLocked() const { return conns.size() - finished.size(); }

  // Waits until the listener has a connection to accept (true) or Shutdown begins (false).
  bool WaitAcceptable(int fd) const {
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (fds[1].revents != 0) return false;
      if (fds[0].revents != 0) return true;
    }
  }

  bool ShuttingDown() {
    std::lock_guard<std::mutex> lock(mu);
    return shutting_down;
  }

  // The body of a connection's thread. Nothing a connection does ends the process: whatever
  // escapes it is logged here and ends that connection only.
  void ServeConn(std::uint64_t id, int fd, const std::string& remote) noexcept {
    FdCloser closer{fd};
    try {
      closer.fd = -1;  // the connection owns the socket from here
      detail::Connection conn(fd, remote, wake_fd, options, handler,
                              [this] { return ShuttingDown(); });
      conn.Serve();
    } catch (const std::exception& e) {
      LogFault("http: panic serving %s: %s", remote, e.what());
    } catch (...) {
      LogFault("http: panic serving %s: unknown exception", remote);
    }
    std::lock_guard<std::mutex> lock(mu);
    finished.push_back(id);
    cv.notify_all();
  }

  // Accepts one connection and starts its thread. False when the listener failed for good
  // (`err` says why) or shutdown began.
  bool AcceptOne(int listen_fd, std::chrono::milliseconds& backoff, apperr::Error& err) {
    {
      // Beyond the connection cap, new connections wait in the listen backlog.
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [&] { return shutting_down || OpenLocked() < options.max_connections; });
      ReapLocked();
      if (shutting_down) return false;
    }
    if (!WaitAcceptable(listen_fd)) return false;
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK || e == ECONNABORTED || e == EINTR || e == EPROTO) {
        return true;
      }
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        Backoff(backoff, std::error_code(e, std::generic_category()).message());
        return true;
      }
      err = apperr::Plain("accept tcp: " + std::error_code(e, std::generic_category()).message());
      return false;
    }
    FdCloser closer{fd};
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    std::string remote = PeerAddress(peer);
    std::string no_thread;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (shutting_down) return false;
      std::uint64_t id = next_id++;
      // The map's node exists before the thread does, so a thread never runs without its entry.
      auto slot = conns.emplace(id, std::thread()).first;
      try {
        slot->second = std::thread(&Impl::ServeConn, this, id, fd, std::move(remote));
        closer.fd = -1;
      } catch (const std::system_error& e) {
        conns.erase(slot);
        no_thread = e.what();
      }
    }
    if (!no_thread.empty()) {
      // No thread for this connection (process or memory limits reached): it is closed, and
      // the server pauses before it accepts more.
      Backoff(backoff, "no thread for a connection: " + no_thread);
      return true;
    }
    backoff = std::chrono::milliseconds(0);
    return true;
  }

  void Backoff(std::chrono::milliseconds& backoff, const std::string& why) {
    backoff = backoff.count() == 0 ? std::chrono::milliseconds(5) : backoff * 2;
    if (backoff > std::chrono::seconds(1)) backoff = std::chrono::seconds(1);
    LogFault("http: Accept error: %s; retrying in %dms", why,
             static_cast<long long>(backoff.count()));
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, backoff, [&] { return shutting_down; });
  }
};

Server::Server(Handler handler, ServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->options = options;
  impl_->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

Server::~Server() {
  Shutdown();
  if (impl_->wake_fd >= 0) ::close(impl_->wake_fd);
}

apperr::Error Server::Listen(std::string_view address) {
  auto fail = [&](std::string_view op, const boost::system::error_code& ec) {
    return apperr::Plain("listen tcp " + std::string(address) + ": " + std::string(op) + ": " +
                         LowerFirst(ec.message()));
  };
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return apperr::Plain("listen tcp " + std::string(address) + ": address " +
                         std::string(address) + ": missing port in address");
  }
  std::string host(address.substr(0, colon));
  std::string port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  unsigned long port_value = 0;
  auto [end, perr] = std::from_chars(port.data(), port.data() + port.size(), port_value);
  if (port.empty() || perr != std::errc() || end != port.data() + port.size() ||
      port_value > 65535) {
    return apperr::Plain("listen tcp " + std::string(address) + ": unknown port");
  }
  const auto port_num = static_cast<std::uint16_t>(port_value);
  boost::system::error_code ec;
  std::vector<tcp::endpoint> candidates;
  if (host.empty()) {
    candidates.emplace_back(tcp::v6(), port_num);
    candidates.emplace_back(tcp::v4(), port_num);
  } else {
    tcp::resolver resolver(impl_->ioc);
    auto results = resolver.resolve(host, port, ec);
    if (ec) return fail("lookup", ec);
    for (const auto& r : results) candidates.push_back(r.endpoint());
  }
  std::lock_guard<std::mutex> lock(impl_->mu);
  for (const auto& ep : candidates) {
    tcp::acceptor& a = impl_->acceptor;
    a.open(ep.protocol(), ec);
    if (ec) continue;  // e.g. no IPv6 on this host: try the next candidate
    a.set_option(asio::socket_base::reuse_address(true), ec);
    if (ep.protocol() == tcp::v6() && host.empty()) {
      a.set_option(asio::ip::v6_only(false), ec);
    }
    a.bind(ep, ec);
    if (ec) {
      boost::system::error_code ignored;
      a.close(ignored);
      return fail("bind", ec);
    }
    a.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      boost::system::error_code ignored;
      a.close(ignored);
      return fail("listen", ec);
    }
    impl_->port = a.local_endpoint(ec).port();
    return nullptr;
  }
  return fail("socket", ec);
}

std::uint16_t Server::Port() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->port;
}

std::size_t Server::OpenConnections() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->OpenLocked();
}

apperr::Error Server::Serve() {
  Impl& s = *impl_;
  int listen_fd;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.shutting_down) return ErrServerClosed;
    if (!s.acceptor.is_open()) return apperr::Plain("http: Server is not listening");
    if (s.accepting) return apperr::Plain("http: Server is already serving");
    s.accepting = true;
    listen_fd = s.acceptor.native_handle();
    boost::system::error_code ec;
    s.acceptor.non_blocking(true, ec);
  }
  apperr::Error result = ErrServerClosed;
  std::chrono::milliseconds backoff{0};
  for (;;) {
    // Nothing that happens while accepting ends the process: a failure here is logged and the
    // loop goes on after a pause.
    try {
      if (!s.AcceptOne(listen_fd, backoff, result)) break;
    } catch (const std::exception& e) {
      s.Backoff(backoff, e.what());
    } catch (...) {
      s.Backoff(backoff, "unknown exception");
    }
  }
  std::lock_guard<std::mutex> lock(s.mu);
  s.accepting = false;
  boost::system::error_code ec;
  s.acceptor.close(ec);
  s.cv.notify_all();
  if (s.shutting_down) return ErrServerClosed;
  return result;
}

apperr::Error Server::ListenAndServe(std::string_view address) {
  if (impl_->ShuttingDown()) return ErrServerClosed;
  if (auto err = Listen(address)) return err;
  return Serve();
}

void Server::Shutdown() {
  Impl& s = *impl_;
  std::lock_guard<std::mutex> serial(s.shutdown_mu);
  std::unique_lock<std::mutex> lock(s.mu);
  if (!s.shutting_down) {
    s.shutting_down = true;
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(s.wake_fd, &one, sizeof one);
    s.cv.notify_all();
  }
  s.cv.wait(lock, [&] { return !s.accepting; });
  boost::system::error_code ec;
  s.acceptor.close(ec);
  s.cv.wait(lock, [&] { return s.finished.size() == s.conns.size(); });
  s.ReapLocked();
}

}  // namespace restkit
