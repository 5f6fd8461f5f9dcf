/*
 * Runs a multi-threaded TCP server on a boost.asio io_context: Listen resolves and binds one
 * acceptor, Serve starts the I/O threads and a handler pool and then blocks while an accept loop
 * runs, and Shutdown stops accepting, stops each open connection, waits for all to close and joins
 * the threads. The accept loop runs on one strand, pauses at the connection cap and backs off on
 * resource errors. Impl's flags and connection table are guarded by `mu`; its condition variable
 * wakes Serve and Shutdown when accepting ends or a connection goes.
 */
#include "restkit/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "applog/log.h"
#include "connection.h"

namespace restkit {

// Returned by Serve after Shutdown, and when the accept loop ends without a recorded accept error.
const apperr::Error ErrServerClosed = apperr::Plain("http: Server closed");

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Lower-cases only a leading ASCII capital, so a system message such as "Address already in use"
// reads naturally after "bind: ".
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

// Formats the peer as "host:port", an IPv6 host in brackets; gives an empty string if getpeername
// fails.
std::string PeerAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  char host[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    ::inet_ntop(AF_INET6, &a.sin6_addr, host, sizeof host);
    // An IPv4 client on a dual-stack listener shows as its IPv4 address.
    std::string_view h(host);
    // substr(7) drops the "::ffff:" prefix; the '.' check keeps other addresses starting with it
    // in bracket form.
    if (h.starts_with("::ffff:") && h.find('.') != std::string_view::npos) {
      return std::string(h.substr(7)) + ":" + std::to_string(ntohs(a.sin6_port));
    }
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(a.sin6_port));
  }
  const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
  ::inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(a.sin_port));
}

}  // namespace

struct Server::Impl {
  std::shared_ptr<detail::ConnShared> shared = std::make_shared<detail::ConnShared>();
  // A reference into `shared`, valid because `shared` is declared, and so built, first and lives
  // as long as Impl.
  const ServerOptions& options = shared->options;
  asio::io_context ioc;
  // The acceptor and backoff timer belong to the accept strand, so their completion handlers and
  // the posted AcceptNext calls never run at the same time.
  asio::strand<asio::io_context::executor_type> accept_strand{ioc.get_executor()};
  tcp::acceptor acceptor{accept_strand};
  asio::steady_timer backoff_timer{accept_strand};
  std::chrono::milliseconds backoff{0};
  // Keeps ioc.run from returning while there is no work; Shutdown resets it so the I/O threads can
  // end.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> io_threads;
  std::unique_ptr<asio::thread_pool> pool;

  mutable std::mutex mu;
  std::condition_variable cv;
  bool shutting_down = false;
  bool accepting = false;
  bool paused = false;  // at the connection cap: new connections wait in the listen backlog
  std::uint16_t port = 0;
  apperr::Error accept_err;
  // The table counts and stops connections without keeping them alive; Closed erases an entry by
  // its raw pointer.
  std::unordered_map<detail::Connection*, std::weak_ptr<detail::Connection>> conns;
  std::mutex shutdown_mu;  // serialises Shutdown calls

  // Starts the I/O threads and the handler pool once. Called with `mu` held.
  apperr::Error StartThreadsLocked() {
    // A later Serve reuses threads that are already running.
    if (!io_threads.empty()) return nullptr;
    try {
      // At least one handler thread and one I/O thread start even when the options say zero.
      pool = std::make_unique<asio::thread_pool>(std::max<std::size_t>(1, options.handler_threads));
      shared->handlers = pool->get_executor();
      work.emplace(ioc.get_executor());
      const std::size_t n = std::max<std::size_t>(1, options.io_threads);
      for (std::size_t i = 0; i < n; ++i) io_threads.emplace_back([this] { RunIO(); });
    } catch (const std::system_error& e) {
      // Process or memory limits reached: nothing is served, and Serve says why.
      work.reset();
      for (auto& t : io_threads) t.join();
      io_threads.clear();
      if (pool) pool->join();
      pool.reset();
      return apperr::Plain(std::string("http: no threads to serve with: ") + e.what());
    }
    return nullptr;
  }

  void RunIO() {
    // Nothing a completion does ends the process: connections guard their own steps, and
    // whatever still escapes is logged here.
    for (;;) {
      try {
        // run returns only once the work guard is gone and no operations remain; after an
        // exception the loop calls run again.
        ioc.run();
        return;
      } catch (const std::exception& e) {
        LogFault("http: panic in the I/O loop: %s", e.what());
      } catch (...) {
        LogFault("http: panic in the I/O loop: unknown exception");
      }
    }
  }

  // The accept loop ends (shutdown, or a listener that failed for good).
  void EndAccept() {
    boost::system::error_code ec;
    acceptor.close(ec);
    backoff_timer.cancel();
    std::lock_guard<std::mutex> lock(mu);
    accepting = false;
    paused = false;
    cv.notify_all();
  }

  // Accepts the next connection, unless the cap is reached. Runs on the accept strand.
  void AcceptNext() {
    {
      std::lock_guard<std::mutex> lock(mu);
      // At the cap the loop stops and sets paused, and Closed restarts it when a connection ends;
      // during shutdown the check is skipped so the loop reaches EndAccept.
      if (!shutting_down && conns.size() >= options.max_connections) {
        paused = true;
        return;
      }
    }
    if (ShuttingDown() || !acceptor.is_open()) {
      EndAccept();
      return;
    }
    acceptor.async_accept(asio::make_strand(ioc),
                          [this](boost::system::error_code ec, tcp::socket socket) {
                            // Nothing that happens while accepting ends the process: a failure
                            // here is logged and the loop goes on after a pause.
                            try {
                              OnAccept(ec, std::move(socket));
                            } catch (const std::exception& e) {
                              Backoff(e.what());
                            } catch (...) {
                              Backoff("unknown exception");
                            }
                          });
  }

  void OnAccept(boost::system::error_code ec, tcp::socket socket) {
    if (ec) {
      // operation_aborted follows Shutdown's close of the acceptor; either way the loop ends.
      if (ec == asio::error::operation_aborted || ShuttingDown()) {
        EndAccept();
        return;
      }
      const int e = ec.value();
      // Errors that concern only one connection attempt: accept again at once.
      if (e == EAGAIN || e == EWOULDBLOCK || e == ECONNABORTED || e == EINTR || e == EPROTO) {
        AcceptNext();
        return;
      }
      // Out of descriptors or memory: wait with a growing delay, since an immediate retry would
      // likely fail the same way.
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        Backoff(std::error_code(e, std::generic_category()).message());
        return;
      }
      {
        // Any other error is final: it is kept for Serve to return, and the loop ends.
        std::lock_guard<std::mutex> lock(mu);
        accept_err =
            apperr::Plain("accept tcp: " + std::error_code(e, std::generic_category()).message());
      }
      EndAccept();
      return;
    }
    const int fd = socket.native_handle();
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    std::string remote = PeerAddress(fd);
    std::shared_ptr<detail::Connection> conn;
    try {
      conn = std::make_shared<detail::Connection>(std::move(socket), std::move(remote), shared);
    } catch (const std::bad_alloc&) {
      // No memory for this connection: it is closed, and the server pauses before it accepts
      // more.
      Backoff("no memory for a connection");
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mu);
      // A connection accepted after Shutdown has walked `conns` would never be stopped, so it is
      // dropped instead of registered.
      if (shutting_down) return;  // the socket closes with `conn`
      conns.emplace(conn.get(), conn);
    }
    backoff = std::chrono::milliseconds(0);
    conn->Start();
    AcceptNext();
  }

  void Backoff(const std::string& why) {
    // Delays double from 5 ms up to a cap of 1 s: 5, 10, 20, and so on to 640, then 1280 is
    // clipped to 1000.
    backoff = backoff.count() == 0 ? std::chrono::milliseconds(5) : backoff * 2;
    if (backoff > std::chrono::seconds(1)) backoff = std::chrono::seconds(1);
    LogFault("http: Accept error: %s; retrying in %dms", why,
             static_cast<long long>(backoff.count()));
    backoff_timer.expires_after(backoff);
    backoff_timer.async_wait([this](boost::system::error_code ec) {
      // A cancelled or failed wait, as caused by Shutdown or EndAccept, ends the loop instead of
      // retrying.
      if (ec) {
        EndAccept();
        return;
      }
      AcceptNext();
    });
  }

  // A connection has closed: it no longer counts, and accepting resumes below the cap.
  void Closed(detail::Connection* c) {
    std::lock_guard<std::mutex> lock(mu);
    conns.erase(c);
    // Only a paused loop is resumed, and through the accept strand, because Closed can run on a
    // thread outside that strand.
    if (paused && !shutting_down && conns.size() < options.max_connections) {
      paused = false;
      asio::post(accept_strand, [this] { AcceptNext(); });
    }
    cv.notify_all();
  }

  bool ShuttingDown() {
    std::lock_guard<std::mutex> lock(mu);
    return shutting_down;
  }
};

// The close callback holds a raw Impl pointer; the destructor's Shutdown waits for every
// connection to close before Impl is destroyed.
Server::Server(Handler handler, ServerOptions options, BodyGate body_first)
    : impl_(std::make_unique<Impl>()) {
  impl_->shared->handler = std::move(handler);
  impl_->shared->options = options;
  impl_->shared->body_first = std::move(body_first);
  impl_->shared->closed = [impl = impl_.get()](detail::Connection* c) { impl->Closed(c); };
}

Server::~Server() { Shutdown(); }

// Expects "host:port" split at the last colon, so "[::1]:8080" gives host "::1". An empty host
// tries IPv6 with IPv4 mapped first, then plain IPv4. The port must be decimal in 0..65535; with 0
// the system chooses, and Port reports the result.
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
    // A bind or listen failure returns at once; later candidates are not tried, while an open
    // failure moves on to the next one.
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
    // Read back from the socket so a requested port 0 yields the port actually bound.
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
  return impl_->conns.size();
}

// Blocks until the accept loop ends and returns the accept error that ended it or ErrServerClosed;
// Listen must have succeeded first, and only one Serve runs at a time.
apperr::Error Server::Serve() {
  Impl& s = *impl_;
  std::unique_lock<std::mutex> lock(s.mu);
  if (s.shutting_down) return ErrServerClosed;
  if (!s.acceptor.is_open()) return apperr::Plain("http: Server is not listening");
  if (s.accepting) return apperr::Plain("http: Server is already serving");
  s.accepting = true;
  s.accept_err = nullptr;
  if (apperr::Error err = s.StartThreadsLocked()) {
    s.accepting = false;
    return err;
  }
  asio::post(s.accept_strand, [&s] { s.AcceptNext(); });
  s.cv.wait(lock, [&] { return !s.accepting; });
  if (s.shutting_down) return ErrServerClosed;
  return s.accept_err ? s.accept_err : ErrServerClosed;
}

apperr::Error Server::ListenAndServe(std::string_view address) {
  if (impl_->ShuttingDown()) return ErrServerClosed;
  if (auto err = Listen(address)) return err;
  return Serve();
}

void Server::Shutdown() {
  Impl& s = *impl_;
  // Concurrent and repeated calls are allowed: only the first starts the stop, and every call
  // waits until it is complete.
  std::lock_guard<std::mutex> serial(s.shutdown_mu);
  std::unique_lock<std::mutex> lock(s.mu);
  if (!s.shutting_down) {
    s.shutting_down = true;
    s.shared->stopping = true;
    if (s.accepting) {
      // The acceptor is closed on the accept strand, where all its other use happens; a pending
      // accept then ends through OnAccept, but a paused loop has none pending, so it is ended
      // here.
      asio::post(s.accept_strand, [&s] {
        boost::system::error_code ec;
        s.acceptor.close(ec);  // a pending accept ends with operation_aborted
        s.backoff_timer.cancel();
        bool paused;
        {
          std::lock_guard<std::mutex> l(s.mu);
          paused = s.paused;
        }
        if (paused) s.EndAccept();
      });
    }
    for (auto& [ptr, weak] : s.conns) {
      if (auto c = weak.lock()) c->Stop();
    }
  }
  s.cv.wait(lock, [&] { return !s.accepting; });
  boost::system::error_code ec;
  // Closed again for a server that listened but never served, whose acceptor no loop ever closed.
  s.acceptor.close(ec);
  s.cv.wait(lock, [&] { return s.conns.empty(); });
  std::vector<std::thread> threads = std::move(s.io_threads);
  s.io_threads.clear();
  // Threads are joined without `mu`, since Closed and the accept loop take it and would otherwise
  // block for good.
  lock.unlock();
  s.work.reset();
  for (auto& t : threads) t.join();
  if (s.pool) s.pool->join();
}

}  // namespace restkit
