// A minimal HTTP/1.1 client for tests that need the exact reply: one request per connection.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace qeltest {

struct Reply {
  int status = 0;  // 0: no connection
  std::string head;
  std::string body;
};

inline Reply Fetch(int port, const std::string& method, const std::string& target,
                   const std::string& body = "") {
  Reply reply;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return reply;
  }
  // Connection: close asks the server to close after its reply, and that close is what ends the
  // read loop below, so the whole reply is read up to EOF.
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  // Content-Length is always sent, as 0 when the body is empty.
  req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  (void)!send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string all;
  char buf[65536];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, 0)) > 0) all.append(buf, static_cast<size_t>(n));
  close(fd);
  size_t end = all.find("\r\n\r\n");
  // A reply without a blank line after its head, or under 12 bytes, leaves status at 0, as for a
  // failed connection.
  if (end == std::string::npos || all.size() < 12) return reply;
  reply.head = all.substr(0, end);
  // The body is everything after the head up to EOF, not cut by any Content-Length.
  reply.body = all.substr(end + 4);
  // The status digits sit at offsets 9 to 11: "HTTP/1.1 404 Not Found" gives "404".
  reply.status = std::stoi(all.substr(9, 3));
  return reply;
}

inline Reply Get(int port, const std::string& target) { return Fetch(port, "GET", target); }

}  // namespace qeltest
