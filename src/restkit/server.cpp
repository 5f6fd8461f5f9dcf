#include "restkit/server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace restkit {

const apperr::Error ErrServerClosed = apperr::Plain("http: Server closed");

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// The current time as an HTTP date ("Mon, 02 Jan 2006 15:04:05 GMT"), formatted once a second
// per thread.
const std::string& HttpDate() {
  thread_local std::time_t last = -1;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    text.assign(buf, n);
    last = now;
  }
  return text;
}

bool HasToken(std::string_view value, std::string_view token) {
  // Comma-separated list, tokens compared without regard to case.
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item.size() == token.size()) {
      bool eq = true;
      for (size_t i = 0; i < item.size() && eq; ++i) {
        eq = std::tolower(static_cast<unsigned char>(item[i])) ==
             std::tolower(static_cast<unsigned char>(token[i]));
      }
      if (eq) return true;
    }
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

bool BodyAllowed(int code) { return !(code >= 100 && code < 200) && code != 204 && code != 304; }

// Collects one reply in memory; the connection sends it when the handler returns.
class BufferedWriter final : public ResponseWriter {
 public:
  Header& GetHeader() override { return header_; }
  void WriteHeader(int code) override {
    if (status_ != 0) return;  // the status line can be written once only
    if (code < 100 || code > 999) code = 500;
    status_ = code;
    sent_header_ = header_;  // later header changes have no effect, as on the wire
  }
  void Write(std::string_view data) override {
    if (status_ == 0) WriteHeader(200);
    if (BodyAllowed(status_)) body_.append(data);
  }
  bool HeaderWritten() const override { return status_ != 0; }

  // Finishes the reply: the status line and header block for a request of HTTP/1.`minor`.
  std::string Head(int minor, bool head_request, bool& keep_alive) {
    if (status_ == 0) WriteHeader(200);
    const Header& h = sent_header_;
    if (const auto* conn = h.Values("Connection")) {
      for (const auto& v : *conn) {
        if (HasToken(v, "close")) keep_alive = false;
      }
    }
    std::string out;
    out.reserve(256);
    out += minor >= 1 ? "HTTP/1.1 " : "HTTP/1.0 ";
    out += std::to_string(status_);
    out.push_back(' ');
    std::string_view text = StatusText(status_);
    if (text.empty()) {
      out += "status code " + std::to_string(status_);
    } else {
      out += text;
    }
    out += "\r\n";
    const bool body_allowed = BodyAllowed(status_);
    for (const auto& [key, values] : h.All()) {
      if (key == "Content-Length" || key == "Connection" || key == "Transfer-Encoding") continue;
      for (const auto& v : values) {
        out += key;
        out += ": ";
        for (char c : v) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
        out += "\r\n";
      }
    }
    if (!h.Has("Date")) {
      out += "Date: ";
      out += HttpDate();
      out += "\r\n";
    }
    if (body_allowed) {
      out += "Content-Length: ";
      out += std::to_string(body_.size());
      out += "\r\n";
      if (!h.Has("Content-Type") && !body_.empty()) {
        out += "Content-Type: ";
        out += DetectContentType(body_);
        out += "\r\n";
      }
    }
    if (!keep_alive && minor >= 1) out += "Connection: close\r\n";
    if (keep_alive && minor == 0) out += "Connection: keep-alive\r\n";
    out += "\r\n";
    if (head_request) body_.clear();
    return out;
  }
  const std::string& Body() const { return body_; }

 private:
  Header header_;
  Header sent_header_;
  int status_ = 0;
  std::string body_;
};

std::string LowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] + 32);
  return s;
}

void WriteRaw(tcp::socket& sock, std::string_view text) {
  boost::system::error_code ec;
  asio::write(sock, asio::buffer(text.data(), text.size()), ec);
}

void RejectRequest(tcp::socket& sock, int code, std::string_view detail) {
  std::string text = std::to_string(code) + " " + std::string(StatusText(code));
  if (!detail.empty()) text += ": " + std::string(detail);
  WriteRaw(sock, "HTTP/1.1 " + std::to_string(code) + " " + std::string(StatusText(code)) +
                     "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
                     text);
}

}  // namespace

struct Server::Impl {
  Handler handler;
  ServerOptions options;
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  int wake_fd = -1;  // readable once Shutdown has begun; never drained

  std::mutex mu;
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
        it->second.join();
        conns.erase(it);
      }
    }
    finished.clear();
  }

  // Waits until the peer sends something (true) or Shutdown begins (false).
  bool WaitReadable(int fd) const {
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

  void ServeConn(std::uint64_t id, tcp::socket sock) {
    ServeRequests(sock);
    boost::system::error_code ec;
    sock.shutdown(tcp::socket::shutdown_send, ec);
    sock.close(ec);
    std::lock_guard<std::mutex> lock(mu);
    finished.push_back(id);
    cv.notify_all();
  }

  void ServeRequests(tcp::socket& sock) {
    boost::beast::flat_buffer buf;
    buf.reserve(16384);
    std::string remote;
    {
      boost::system::error_code ec;
      auto ep = sock.remote_endpoint(ec);
      if (!ec) {
        auto addr = ep.address();
        remote = addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string();
        remote += ":" + std::to_string(ep.port());
      }
    }
    for (;;) {
      // An idle connection is closed as soon as shutdown begins; one whose request has started
      // arriving is served to the end.
      if (buf.size() == 0 && !WaitReadable(sock.native_handle())) return;
      if (ShuttingDown()) return;

      http::request_parser<http::string_body> parser;
      parser.header_limit(options.header_limit);
      // Boost 1.74 compares a declared Content-Length against the optional limit itself, so
      // "no limit" must be the largest value rather than none.
      parser.body_limit(options.body_limit.value_or(std::numeric_limits<std::uint64_t>::max()));
      boost::system::error_code ec;
      http::read_header(sock, buf, parser, ec);
      if (ec == http::error::end_of_stream || ec == asio::error::eof ||
          ec == asio::error::connection_reset) {
        return;
      }
      if (ec == http::error::header_limit) {
        RejectRequest(sock, 431, "");
        return;
      }
      if (ec == http::error::body_limit) {  // a declared length over the limit
        RejectRequest(sock, 413, "");
        return;
      }
      if (ec) {
        RejectRequest(sock, 400, "");
        return;
      }
      auto& msg = parser.get();
      Request req;
      req.Method = std::string(msg.method_string());
      req.RequestURI = std::string(msg.target());
      req.ProtoMajor = msg.version() / 10;
      req.ProtoMinor = msg.version() % 10;
      req.RemoteAddr = remote;
      for (const auto& f : msg) {
        auto name = f.name_string();
        req.Headers.Add(std::string_view(name.data(), name.size()), std::string(f.value()));
      }
      if (!ParseRequestURI(req.RequestURI, req.Url)) {
        RejectRequest(sock, 400, "");
        return;
      }
      const auto* hosts = req.Headers.Values("Host");
      if (msg.version() >= 11 && (hosts == nullptr || hosts->empty())) {
        RejectRequest(sock, 400, "missing required Host header");
        return;
      }
      if (hosts != nullptr && !hosts->empty()) req.Host = hosts->front();
      req.Headers.Del("Host");
      if (msg.version() >= 11 && HasToken(req.Headers.Get("Expect"), "100-continue") &&
          !parser.is_done()) {
        WriteRaw(sock, "HTTP/1.1 100 Continue\r\n\r\n");
      }
      bool keep_alive = msg.keep_alive();
      const boost::optional<std::uint64_t> declared =
          parser.is_done() || parser.chunked() ? boost::none : parser.content_length();
      if (declared) {
        // A body of known length goes straight from the socket into its final buffer.
        std::uint64_t len = *declared;
        req.Body.resize(len);
        size_t have = std::min<size_t>(buf.size(), len);
        boost::asio::buffer_copy(asio::buffer(req.Body.data(), have), buf.data());
        buf.consume(have);
        asio::read(sock, asio::buffer(req.Body.data() + have, len - have), ec);
        if (ec) return;  // the client went away mid-body
      } else if (!parser.is_done()) {
        http::read(sock, buf, parser, ec);
        if (ec == http::error::body_limit) {
          RejectRequest(sock, 413, "");
          return;
        }
        if (ec) return;  // the client went away mid-body
        req.Body = std::move(msg.body());
      }

      BufferedWriter w;
      try {
        handler(w, req);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "http: panic serving %s: %s\n", remote.c_str(), e.what());
        return;
      }
      if (ShuttingDown()) keep_alive = false;
      std::string head = w.Head(req.ProtoMinor, req.Method == "HEAD", keep_alive);
      std::array<asio::const_buffer, 2> out = {asio::buffer(head), asio::buffer(w.Body())};
      asio::write(sock, out, ec);
      if (ec || !keep_alive) return;
    }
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
  boost::system::error_code ec;
  std::vector<tcp::endpoint> candidates;
  std::uint16_t port_num = 0;
  try {
    size_t used = 0;
    unsigned long v = std::stoul(port, &used);
    if (used != port.size() || v > 65535) throw std::out_of_range("port");
    port_num = static_cast<std::uint16_t>(v);
  } catch (const std::exception&) {
    return apperr::Plain("listen tcp " + std::string(address) + ": unknown port");
  }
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
  while (s.WaitReadable(listen_fd)) {
    tcp::socket sock(s.ioc);
    boost::system::error_code ec;
    s.acceptor.accept(sock, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again ||
        ec == asio::error::connection_aborted || ec == asio::error::interrupted) {
      continue;
    }
    if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
        ec == asio::error::no_memory) {
      // Out of file descriptors or memory for a moment: wait a little and try again.
      backoff = backoff.count() == 0 ? std::chrono::milliseconds(5) : backoff * 2;
      if (backoff > std::chrono::seconds(1)) backoff = std::chrono::seconds(1);
      std::fprintf(stderr, "http: Accept error: %s; retrying in %lldms\n", ec.message().c_str(),
                   static_cast<long long>(backoff.count()));
      std::this_thread::sleep_for(backoff);
      continue;
    }
    if (ec) {
      result = apperr::Plain("accept tcp: " + LowerFirst(ec.message()));
      break;
    }
    backoff = std::chrono::milliseconds(0);
    sock.non_blocking(false, ec);
    sock.set_option(tcp::no_delay(true), ec);
    sock.set_option(asio::socket_base::keep_alive(true), ec);
    std::lock_guard<std::mutex> lock(s.mu);
    s.ReapLocked();
    if (s.shutting_down) break;
    std::uint64_t id = s.next_id++;
    s.conns.emplace(id, std::thread(&Impl::ServeConn, &s, id, std::move(sock)));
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
  }
  s.cv.wait(lock, [&] { return !s.accepting; });
  boost::system::error_code ec;
  s.acceptor.close(ec);
  s.cv.wait(lock, [&] { return s.finished.size() == s.conns.size(); });
  s.ReapLocked();
}

}  // namespace restkit
