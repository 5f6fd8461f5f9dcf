// A minimal HTTP/1.1 client over a plain socket for tests that check the exact bytes a server
// sends: the status line, every header as sent, and the body framed by Content-Length.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace rawhttp {

struct Reply {
  std::string status_line;  // "HTTP/1.1 404 Not Found"
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in wire order
  std::string body;

  // The value of the one header `name` (exact spelling), or nullopt.
  std::optional<std::string> Get(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      if (k == name) return v;
    }
    return std::nullopt;
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& [k, v] : headers) out.push_back(k);
    return out;
  }
};

// One client connection to 127.0.0.1:port; requests are sent and replies read one at a time.
class Conn {
 public:
  explicit Conn(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
    int one = 1;
    if (fd_ >= 0) ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  bool Send(const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }

  // Reads one reply; nullopt when the connection closes before a whole reply arrived.
  std::optional<Reply> Read() {
    Reply r;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return std::nullopt;
    }
    std::string head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    size_t pos = head.find("\r\n");
    r.status_line = head.substr(0, pos);
    r.status = std::stoi(r.status_line.substr(9, 3));
    while (pos != std::string::npos) {
      size_t next = head.find("\r\n", pos + 2);
      std::string line =
          head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      size_t colon = line.find(':');
      r.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
      pos = next;
    }
    size_t len = 0;
    if (auto cl = r.Get("Content-Length")) {
      len = std::stoul(*cl);
    } else if (r.status >= 200 && r.status != 204 && r.status != 304) {
      // Without a length the body runs to the end of the connection.
      while (Fill()) {
      }
      len = buf_.size();
    }
    while (buf_.size() < len) {
      if (!Fill()) return std::nullopt;
    }
    r.body = buf_.substr(0, len);
    buf_.erase(0, len);
    return r;
  }

  std::optional<Reply> RoundTrip(const std::string& bytes) {
    if (!Send(bytes)) return std::nullopt;
    return Read();
  }

  // Whether bytes (or the end of the stream) arrive within `ms` milliseconds.
  bool ReadableWithin(int ms) {
    if (!buf_.empty()) return true;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
  }

  // True when the server has closed the connection (reads end of stream).
  bool ClosedByPeer() {
    if (!buf_.empty()) return false;
    return !Fill();
  }

 private:
  bool Fill() {
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string buf_;
};

// A request with the given method, target, extra header lines (each ending in \r\n) and body.
inline std::string Req(const std::string& method, const std::string& target,
                       const std::string& extra = "", const std::string& body = "") {
  std::string out = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n" + extra;
  if (!body.empty() || method == "POST") {
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  out += "\r\n" + body;
  return out;
}

}  // namespace rawhttp
