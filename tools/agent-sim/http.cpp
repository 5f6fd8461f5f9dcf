/*
 * A small HTTP layer for the agent simulator with two independent halves. CollectorClient posts
 * JSON to a collector through libcurl. It sends a bearer-token header, caps the reply body, and
 * reuses easy handles from a pool across calls. AgentServer is a minimal HTTPS server on
 * 127.0.0.1. One thread accepts connections and gives each its own detached thread. That thread
 * reads a single Content-Length request, passes it to handler_, writes one reply and closes the
 * connection. Start loads the TLS context before listening, and Stop, which the destructor also
 * calls, must run before the context is freed.
 */
#include "http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

namespace agentsim {
namespace {

// Caps: 1 MiB for a collector reply body, 16 KiB for a request head, 1 MiB for a request body.
constexpr size_t kMaxReplyBody = 1 << 20;
constexpr size_t kMaxHead = 16 << 10;
constexpr size_t kMaxBody = 1 << 20;

// Each byte goes through unsigned char because std::tolower is undefined for negative char values.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A '\r' is stripped only from the end, where one is left over from CRLF-separated lines.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// Reason phrases cover only the statuses that serve and the usual handler replies produce; any
// other status gets "Error".
const char* reasonOf(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 411:
      return "Length Required";
    case 413:
      return "Payload Too Large";
    case 431:
      return "Request Header Fields Too Large";
    default:
      return "Error";
  }
}

}  // namespace

// Status 0 means no HTTP reply arrived, so the curl error text is shown instead. The body is cut
// to 300 characters and trailing newlines are dropped, so a 400 with body "bad\n" reads "status
// 400: bad".
std::string PostResult::Describe() const {
  if (status == 0) return "no reply: " + error;
  std::string out = "status " + std::to_string(status);
  if (!body.empty()) out += ": " + body.substr(0, 300);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// The header text is built once, and its c_str() is handed to the header list on every Post, so it
// lives as long as the client.
CollectorClient::CollectorClient(std::string base_url, std::string token, long timeout_s)
    : base_(std::move(base_url)),
      auth_header_("Authorization: Bearer " + token),
      timeout_s_(timeout_s) {
  httpclient::InitCurl();
}

PostResult CollectorClient::Post(const std::string& path, const std::string& json) {
  PostResult out;
  // The handle comes from a pool and goes back after the call, so connections can be reused
  // between posts.
  httpclient::EasyHandle h = handles_.Take();
  httpclient::Slist headers =
      httpclient::NewHeaders({"Content-Type: application/json", auth_header_.c_str()});
  if (!h || !headers) {
    out.error = "cannot set up a request";
    return out;
  }
  const std::string url = base_ + path;
  httpclient::Reply reply(kMaxReplyBody, true);
  curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h.get(), CURLOPT_POST, 1L);
  // libcurl does not copy POSTFIELDS, so json must stay alive until curl_easy_perform returns.
  // That holds because the reference covers the whole call. The explicit size means curl never
  // measures the data with strlen.
  curl_easy_setopt(h.get(), CURLOPT_POSTFIELDS, json.data());
  curl_easy_setopt(h.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json.size()));
  curl_easy_setopt(h.get(), CURLOPT_TIMEOUT, timeout_s_);
  // NOSIGNAL keeps libcurl from using signals for its time-out, which matters when several threads
  // post at once.
  curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  reply.Attach(h.get());
  const CURLcode rc = curl_easy_perform(h.get());
  if (rc != CURLE_OK) {
    out.error = curl_easy_strerror(rc);
  } else {
    // The status is read only after a completed transfer; on failure only the error text is
    // filled.
    curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &out.status);
    out.body = std::move(reply.body);
  }
  handles_.Give(std::move(h));
  return out;
}

AgentServer::~AgentServer() {
  Stop();
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
}

// Returns an empty string on success and otherwise a message with the OpenSSL or errno detail. The
// TLS context is fully set up before the socket is opened.
std::string AgentServer::Start(const std::string& cert, const std::string& key,
                               const std::string& client_ca, int port) {
  // Formats the oldest queued OpenSSL error, then clears the queue so a later failure does not
  // report a stale entry.
  auto sslError = [](const std::string& what) {
    char buf[256] = {};
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    ERR_clear_error();
    return what + ": " + buf;
  };
  ctx_ = SSL_CTX_new(TLS_server_method());
  if (ctx_ == nullptr) return sslError("cannot make a TLS context");
  SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
  if (SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str()) != 1) {
    return sslError("cannot load the certificate " + cert);
  }
  if (SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) != 1) {
    return sslError("cannot load the key " + key);
  }
  // A client CA is optional. When one is given, a client without a certificate signed by it fails
  // the handshake.
  if (!client_ca.empty()) {
    if (SSL_CTX_load_verify_locations(ctx_, client_ca.c_str(), nullptr) != 1) {
      return sslError("cannot load the client CA " + client_ca);
    }
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    // The collector resumes its TLS sessions; a server that checks client certificates can
    // resume one only with a session id context, and refuses the handshake without it.
    static constexpr unsigned char kSessionContext[] = "agent-sim";
    // The size leaves out the literal's terminating NUL.
    SSL_CTX_set_session_id_context(ctx_, kSessionContext, sizeof kSessionContext - 1);
  }

  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return std::string("socket: ") + std::strerror(errno);
  int one = 1;
  // SO_REUSEADDR lets a restart bind the same port while old connections linger in TIME_WAIT.
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno);
  }
  if (listen(listen_fd_, 64) != 0) return std::string("listen: ") + std::strerror(errno);
  acceptor_ = std::thread([this] { acceptLoop(); });
  return {};
}

// The exchange makes a second call, such as the destructor's, return at once. shutdown wakes the
// acceptor blocked in accept4. The descriptor is closed only after the join, so the acceptor never
// uses a closed or reused number. The loop then waits at most 150 × 100 ms = 15 s for connections
// to finish.
void AgentServer::Stop() {
  if (stopping_.exchange(true)) return;
  if (listen_fd_ >= 0) shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  if (listen_fd_ >= 0) close(listen_fd_);
  listen_fd_ = -1;
  // Connections still being served end by their read time-out at the latest.
  for (int i = 0; i < 150 && open_.load() > 0; ++i) usleep(100 * 1000);
}

void AgentServer::acceptLoop() {
  while (!stopping_.load()) {
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Interrupts and aborted connections are retried at once. Out-of-descriptor errors sleep 100
      // ms first so the loop does not spin. Any other error, such as the one after Stop's
      // shutdown, ends the loop.
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) {
        if (errno == EMFILE || errno == ENFILE) usleep(100 * 1000);
        continue;
      }
      return;
    }
    // fetch_add returns the count before this connection. At the limit, the increment is undone
    // and the socket is closed without a reply.
    if (open_.fetch_add(1) >= kMaxConnections) {
      open_.fetch_sub(1);
      close(fd);
      continue;
    }
    std::thread([this, fd] {
      serve(fd);
      // The count drops only after serve returns, so Stop's wait covers the whole connection, TLS
      // included.
      open_.fetch_sub(1);
    }).detach();
  }
}

void AgentServer::serve(int fd) {
  // The 10-second send and receive time-outs bound how long a silent client can hold its thread
  // and delay Stop.
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  SSL* ssl = SSL_new(ctx_);
  SSL_set_fd(ssl, fd);
  // Each connection carries one request, hence "Connection: close". A body starting with '{' is
  // labelled JSON. A failed SSL_write abandons the rest of the reply.
  auto reply = [&](int status, const std::string& body) {
    const char* type = !body.empty() && body.front() == '{' ? "application/json" : "text/plain";
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reasonOf(status) +
                      "\r\nContent-Type: " + type +
                      "\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nConnection: close\r\n\r\n" + body;
    size_t sent = 0;
    while (sent < out.size()) {
      const int n = SSL_write(ssl, out.data() + sent, static_cast<int>(out.size() - sent));
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
  };
  if (SSL_accept(ssl) == 1) {
    std::string in;
    char buf[8192];
    size_t head_end = std::string::npos;
    bool ok = true;
    // The size check runs before each read, so the head can pass 16 KiB by up to one 8 KiB buffer
    // before a 431 is sent.
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
      if (in.size() > kMaxHead) {
        reply(431, "request head too large\n");
        ok = false;
        break;
      }
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) {
        ok = false;
        break;
      }
      in.append(buf, static_cast<size_t>(n));
    }
    AgentRequest req;
    size_t length = 0;
    if (ok) {
      std::string_view head(in.data(), head_end);
      const size_t line_end = head.find("\r\n");
      std::string_view line = head.substr(0, line_end);
      const size_t sp1 = line.find(' ');
      // The request line needs two spaces: "POST /x HTTP/1.1" gives method "POST" and target "/x".
      const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
      if (sp2 == std::string_view::npos) {
        reply(400, "bad request line\n");
        ok = false;
      } else {
        req.method = line.substr(0, sp1);
        req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
      }
      bool chunked = false;
      size_t pos = line_end;
      // pos sits on the CRLF that ends the previous line. Lines without a colon are skipped, and
      // header names match regardless of case.
      while (ok && pos != std::string_view::npos && pos < head.size()) {
        const size_t next = head.find("\r\n", pos + 2);
        std::string_view h = head.substr(
            pos + 2, next == std::string_view::npos ? std::string_view::npos : next - pos - 2);
        pos = next;
        const size_t colon = h.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string name = lower(trim(h.substr(0, colon)));
        std::string_view value = trim(h.substr(colon + 1));
        if (name == "content-length") {
          // from_chars must consume the whole value, so "12x" or an empty value gets a 400. A
          // missing header leaves length at 0 and the body empty.
          auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
          if (ec != std::errc() || end != value.data() + value.size()) {
            reply(400, "bad Content-Length\n");
            ok = false;
          }
        } else if (name == "transfer-encoding") {
          chunked = true;
        }
      }
      if (ok && chunked) {
        reply(411, "a Content-Length is required\n");
        ok = false;
      }
      if (ok && length > kMaxBody) {
        reply(413, "body too large\n");
        ok = false;
      }
    }
    if (ok) {
      // Bytes read past the blank line already start the body. Reads continue up to length, and
      // anything beyond length is cut off.
      req.body = in.substr(head_end + 4);
      while (req.body.size() < length) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) {
          ok = false;
          break;
        }
        req.body.append(buf, static_cast<size_t>(n));
      }
      if (req.body.size() > length) req.body.resize(length);
    }
    if (ok) {
      // The handler runs only on a fully read request, because every refusal above has already
      // replied.
      AgentReply r = handler_(req);
      reply(r.status, r.body);
    }
    SSL_shutdown(ssl);
  }
  // Clears this thread's OpenSSL error queue of whatever this connection's failed reads, writes or
  // handshake left.
  ERR_clear_error();
  SSL_free(ssl);
  close(fd);
}

}  // namespace agentsim
