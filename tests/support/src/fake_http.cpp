/*
 * Runs a small HTTP/1.1 server on a kernel-chosen loopback port for tests. One acceptor thread
 * starts a worker thread per connection; each worker parses requests, records them under the mutex
 * and answers through the test's handler. Bodies are read only by Content-Length: chunked bodies
 * get 501, an oversized head gets 431 and an oversized body gets 413. One eventfd wakes every poll
 * at once, which lets the destructor stop the acceptor and all workers before joining them.
 */
#include "qeltest/fake_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <exception>

namespace qeltest {
namespace {

// Caps on the request head and on a declared body; past either, the request is refused instead of
// being buffered.
constexpr size_t kMaxHead = 64 * 1024;
constexpr size_t kMaxBody = 64 * 1024 * 1024;

// Case-insensitive over ASCII only, so a header such as "content-length" matches however the
// client spells its case.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Any status not listed still gets a well-formed status line, with "Status" as its reason phrase.
const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Payload Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE. Any other error, or a zero-length send,
// silently drops the rest of the data.
void SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Content-Length is added from the body size only when the handler set none; a length the handler
// set is sent unchanged.
std::string Serialize(const FakeHttpServer::Response& r, bool close) {
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + Reason(r.status) + "\r\n";
  bool has_length = false;
  for (const auto& [name, value] : r.headers) {
    has_length = has_length || EqualFold(name, "Content-Length");
    out += name + ": " + value + "\r\n";
  }
  if (!has_length) out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  out += r.body;
  return out;
}

void Refuse(int fd, int status) {
  FakeHttpServer::Response r;
  r.status = status;
  SendAll(fd, Serialize(r, true));
}

}  // namespace

std::string FakeHttpServer::Request::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (EqualFold(n, name)) return v;
  }
  return {};
}

FakeHttpServer::FakeHttpServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  wake_fd_ = eventfd(0, EFD_CLOEXEC);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The zeroed port asks the kernel for a free one, and getsockname reads the chosen port back
  // into addr.
  if (listen_fd_ < 0 || wake_fd_ < 0 ||
      bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listen_fd_, 128) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("FakeHttpServer");
    std::abort();  // the test cannot run without its peer
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

FakeHttpServer::~FakeHttpServer() {
  const uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof one);
  acceptor_.join();
  for (auto& w : workers_) w.join();  // the acceptor, which adds workers, has ended
  close(listen_fd_);
  close(wake_fd_);
}

std::string FakeHttpServer::BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<FakeHttpServer::Request> FakeHttpServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

size_t FakeHttpServer::RequestCount() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

// Returns true when fd is readable, closed or in error, and false once shutdown has begun. The
// wake descriptor wins when both are ready, so no new work starts after shutdown.
bool FakeHttpServer::waitReadable(int fd) const {
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int n = poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (fds[1].revents & POLLIN) != 0) return false;
    if (fds[0].revents != 0) return true;
  }
}

void FakeHttpServer::acceptLoop() {
  while (waitReadable(listen_fd_)) {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    std::lock_guard lock(mu_);
    // Finished workers stay in the vector until the destructor joins them.
    workers_.emplace_back([this, fd] {
      serve(fd);
      close(fd);
    });
  }
}

void FakeHttpServer::serve(int fd) {
  std::string buf;
  auto read_more = [&] {
    if (!waitReadable(fd)) return false;
    char chunk[65536];
    ssize_t n;
    do {
      n = recv(fd, chunk, sizeof chunk, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
    return true;
  };

  // Each pass handles one request. Bytes past its body stay in buf and begin the next pipelined
  // request.
  for (;;) {
    size_t head_end;
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (buf.size() > kMaxHead) return Refuse(fd, 431);
      if (!read_more()) return;
    }
    if (head_end > kMaxHead) return Refuse(fd, 431);

    Request req;
    std::string_view head(buf.data(), head_end);
    size_t line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    size_t sp1 = line.find(' ');
    // The request line needs two spaces: "GET /x HTTP/1.1" gives method "GET", target "/x" and
    // version "HTTP/1.1". With fewer spaces the reply is 400.
    size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos) return Refuse(fd, 400);
    req.method = std::string(line.substr(0, sp1));
    req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    const std::string_view version = line.substr(sp2 + 1);

    size_t content_length = 0;
    // Only the exact string "HTTP/1.1" keeps the connection open by default; HTTP/1.0 and anything
    // else close after one reply.
    bool keep_alive = version == "HTTP/1.1";
    // head stops before the final "\r\n\r\n", so the last header line has no CRLF, and npos there
    // means "to the end". With no header lines the loop does not run.
    while (line_end != std::string_view::npos) {
      size_t start = line_end + 2;
      line_end = head.find("\r\n", start);
      std::string_view field =
          head.substr(start, line_end == head.npos ? head.npos : line_end - start);
      size_t colon = field.find(':');
      if (colon == std::string_view::npos) return Refuse(fd, 400);
      std::string_view name = field.substr(0, colon);
      std::string_view value = Trim(field.substr(colon + 1));
      if (EqualFold(name, "Content-Length")) {
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), content_length);
        if (ec != std::errc() || end != value.data() + value.size()) return Refuse(fd, 400);
        if (content_length > kMaxBody) return Refuse(fd, 413);
      } else if (EqualFold(name, "Transfer-Encoding")) {
        return Refuse(fd, 501);
      } else if (EqualFold(name, "Connection") && EqualFold(value, "close")) {
        keep_alive = false;
      }
      req.headers.emplace_back(name, value);
    }

    const size_t body_start = head_end + 4;
    // If the peer closes before the whole body arrives, the connection ends with no reply and
    // nothing recorded.
    while (buf.size() - body_start < content_length) {
      if (!read_more()) return;
    }
    req.body = buf.substr(body_start, content_length);
    buf.erase(0, body_start + content_length);

    {
      // The request is recorded before the handler runs, so Requests() still shows a request whose
      // handler throws.
      std::lock_guard lock(mu_);
      requests_.push_back(req);
    }
    Response resp;
    try {
      resp = handler_(req);
    } catch (const std::exception& e) {
      resp = Response();
      resp.status = 500;
      resp.body = e.what();
    }
    // A non-empty raw response is sent byte for byte instead of a serialized one, and the
    // connection then closes.
    if (!resp.raw.empty()) {
      SendAll(fd, resp.raw);
      return;
    }
    const bool close_after = resp.close || !keep_alive;
    SendAll(fd, Serialize(resp, close_after));
    if (close_after) return;
  }
}

}  // namespace qeltest
