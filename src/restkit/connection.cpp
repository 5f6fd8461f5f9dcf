#include "connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <cerrno>
#include <limits>
#include <stdexcept>

#include "buffered_writer.h"
#include "text.h"

namespace restkit::detail {
namespace {

namespace http = boost::beast::http;
using Parser = http::request_parser<http::buffer_body>;

constexpr size_t kReadChunk = 64 * 1024;
// The most a request body's buffer is given ahead of its bytes.
constexpr uint64_t kMaxBodyReserve = 8 * 1024 * 1024;
// After the handler, at most this much of a body it left unread is read and dropped to keep
// the connection; a longer remainder closes it.
constexpr size_t kMaxDrainBytes = 256 * 1024;
constexpr auto kDrainTime = std::chrono::seconds(5);
// A lingering close reads and drops at most this much, for at most this long.
constexpr size_t kMaxLingerBytes = 1 << 20;
constexpr auto kLingerTime = std::chrono::seconds(1);

// Milliseconds until `deadline` for poll (rounded up; -1 for none, 0 once passed).
int PollTimeout(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  auto left = *deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<long long>(ms, std::numeric_limits<int>::max()));
}

std::optional<Clock::time_point> After(std::chrono::milliseconds d) {
  auto now = Clock::now();
  if (d >= std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now)) {
    return std::nullopt;
  }
  return now + d;
}

// The body of the request being served, read from the connection on demand.
class ConnBody final : public BodySource {
 public:
  ConnBody(Connection& conn, Parser& parser, bool expect_continue)
      : conn_(conn), parser_(parser), expect_continue_(expect_continue) {}

  apperr::Result<bool> ReadUpTo(std::string& out, size_t max) override {
    return Read(&out, max, std::nullopt);
  }

  // Reads and drops what is left of the body: true when it ended within `max` bytes before
  // `deadline`.
  bool Drain(size_t max, std::optional<Clock::time_point> deadline) {
    if (expect_continue_ && !continue_sent_) return false;  // the client waits; nothing comes
    auto done = Read(nullptr, max, deadline);
    return done.ok() && *done;
  }

  // The status the server answers with in place of the handler's reply (413, 400, 431), or 0.
  int RefusalStatus() const { return refusal_; }
  bool ClientGone() const { return gone_; }

 private:
  apperr::Result<bool> Read(std::string* out, size_t max,
                            std::optional<Clock::time_point> deadline) {
    if (err_) return err_;
    if (parser_.is_done()) return true;
    if (expect_continue_ && !continue_sent_) {
      // The client waits for this before it sends the body; it goes out only now that a layer
      // has asked for the body, so a request refused earlier never receives its body.
      continue_sent_ = true;
      if (!conn_.Send("HTTP/1.1 100 Continue\r\n\r\n")) return Gone();
    }
    boost::beast::flat_buffer& in = conn_.Input();
    const size_t input_cap = conn_.Options().max_head_bytes + kReadChunk;
    if (out && out->empty()) {
      // One allocation for a body of declared length instead of regrowing (and copying) the
      // buffer as it fills. Only address space is taken; pages are touched as bytes arrive, and
      // the cap keeps a declared length from reserving more than a few chunks' worth.
      if (auto declared = parser_.content_length()) {
        out->reserve(static_cast<size_t>(std::min<uint64_t>({*declared, max, kMaxBodyReserve})));
      }
    }
    size_t dropped = 0;
    std::string scratch;
    for (;;) {
      if (parser_.is_done()) return true;
      const size_t have = out ? out->size() : dropped;
      if (have >= max) return false;
      bool need_input = in.size() == 0;
      if (!need_input) {
        std::string& dst = out ? *out : scratch;
        const size_t base = out ? out->size() : 0;
        if (!out) scratch.clear();
        // Room for what has arrived (at least a little), never more than `max` allows.
        size_t room = std::clamp<size_t>(in.size(), 4096, kReadChunk);
        room = std::min(room, max - have);
        dst.resize(base + room);
        auto& b = parser_.get().body();
        b.data = dst.data() + base;
        b.size = room;
        b.more = true;
        boost::system::error_code ec;
        size_t used = 0;
        try {
          used = parser_.put(in.data(), ec);
        } catch (const std::length_error&) {  // a trailer field beyond what the parser holds
          dst.resize(base);
          return Refuse(431, apperr::Plain("http: request trailer field too large"));
        }
        in.consume(used);
        const size_t produced = room - b.size;
        dst.resize(base + produced);
        dropped += out ? 0 : produced;
        if (ec == http::error::need_buffer) continue;
        if (ec == http::error::body_limit) return Refuse(413, ErrBodyTooLarge);
        if (ec && ec != http::error::need_more) {
          return Refuse(400, apperr::Plain("http: malformed request body: " + ec.message()));
        }
        need_input = ec == http::error::need_more || (used == 0 && produced == 0);
        if (!need_input) continue;
      }
      // Only a chunk header or trailer can make unconsumed input grow; bound it like a head.
      if (in.size() > input_cap) {
        return Refuse(431, apperr::Plain("http: request trailer too large"));
      }
      if (conn_.FillInput(deadline, false) != Connection::Fill::kData) {
        if (deadline && Clock::now() >= *deadline) return false;
        return Gone();
      }
    }
  }

  apperr::Error Refuse(int status, apperr::Error err) {
    refusal_ = status;
    err_ = std::move(err);
    return err_;
  }
  apperr::Error Gone() {
    gone_ = true;
    err_ = ErrBodyIncomplete;
    return err_;
  }

  Connection& conn_;
  Parser& parser_;
  bool expect_continue_;
  bool continue_sent_ = false;
  int refusal_ = 0;
  bool gone_ = false;
  apperr::Error err_;
};

}  // namespace

Connection::Connection(int fd, std::string remote, int wake_fd, const ServerOptions& options,
                       const Handler& handler, std::function<bool()> stopping)
    : fd_(fd),
      remote_(std::move(remote)),
      wake_fd_(wake_fd),
      options_(options),
      handler_(handler),
      stopping_(std::move(stopping)) {}

Connection::~Connection() {
  ::shutdown(fd_, SHUT_WR);
  if (linger_) {
    auto until = Clock::now() + kLingerTime;
    size_t dropped = 0;
    char sink[16384];
    while (dropped < kMaxLingerBytes) {
      pollfd p{fd_, POLLIN, 0};
      int n = ::poll(&p, 1, PollTimeout(until));
      if (n <= 0) break;
      ssize_t got = ::recv(fd_, sink, sizeof sink, MSG_DONTWAIT);
      if (got <= 0) break;
      dropped += static_cast<size_t>(got);
    }
  }
  ::close(fd_);
}

Connection::Fill Connection::FillInput(std::optional<Clock::time_point> deadline, bool wake) {
  for (;;) {
    // Wait first, so an idle connection holds no read buffer.
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int n = ::poll(fds, wake ? 2 : 1, PollTimeout(deadline));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fill::kEnd;
    }
    if (n == 0) return Fill::kTimeout;
    if (wake && fds[1].revents != 0) return Fill::kWoken;
    auto space = in_.prepare(kReadChunk);
    ssize_t got = ::recv(fd_, space.data(), space.size(), MSG_DONTWAIT);
    if (got > 0) {
      in_.commit(static_cast<size_t>(got));
      return Fill::kData;
    }
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    return Fill::kEnd;
  }
}

bool Connection::Send(std::string_view a, std::string_view b) {
  auto deadline = After(options_.idle_timeout);
  iovec iov[2] = {{const_cast<char*>(a.data()), a.size()}, {const_cast<char*>(b.data()), b.size()}};
  int first = 0;
  const int count = b.empty() ? 1 : 2;
  while (first < count) {
    msghdr msg{};
    msg.msg_iov = iov + first;
    msg.msg_iovlen = static_cast<size_t>(count - first);
    ssize_t sent = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      pollfd p{fd_, POLLOUT, 0};
      int n = ::poll(&p, 1, PollTimeout(deadline));
      if (n == 0) return false;  // the client takes nothing within the idle timeout
      if (n < 0 && errno != EINTR) return false;
      continue;
    }
    auto left = static_cast<size_t>(sent);
    while (first < count && left >= iov[first].iov_len) {
      left -= iov[first].iov_len;
      ++first;
    }
    if (first < count) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return true;
}

void Connection::Refuse(int code, std::string_view detail) {
  std::string text = std::to_string(code) + " " + std::string(StatusText(code));
  if (!detail.empty()) text += ": " + std::string(detail);
  Send("HTTP/1.1 " + std::to_string(code) + " " + std::string(StatusText(code)) +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n",
       text);
  linger_ = true;
}

void Connection::Serve() {
  for (;;) {
    if (in_.size() == 0) {
      in_.shrink_to_fit();  // an idle connection keeps no buffer
      if (FillInput(After(options_.idle_timeout), true) != Fill::kData) return;
    }
    if (stopping_()) return;
    if (!ServeOne()) return;
  }
}

bool Connection::ServeOne() {
  const auto head_deadline = After(options_.head_timeout);
  Parser parser;
  parser.header_limit(options_.max_head_bytes);
  parser.body_limit(options_.max_body_bytes);

  // The head: parsed from the input buffer, which holds at most max_head_bytes of it. The
  // parser bounds the request line and the field block each on its own, so the whole head is
  // counted here.
  size_t head_bytes = 0;
  for (;;) {
    if (in_.size() > 0) {
      boost::system::error_code ec;
      size_t used = 0;
      try {
        used = parser.put(in_.data(), ec);
      } catch (const std::length_error&) {  // one field beyond what the parser holds
        Refuse(431);
        return false;
      }
      in_.consume(used);
      head_bytes += used;
      if (ec == http::error::header_limit || head_bytes > options_.max_head_bytes) {
        Refuse(431);
        return false;
      }
      if (ec == http::error::body_limit) {  // a declared length over the limit
        Refuse(413);
        return false;
      }
      if (ec && ec != http::error::need_more) {
        Refuse(400);
        return false;
      }
      if (parser.is_header_done()) break;
    }
    if (in_.size() > options_.max_head_bytes) {
      Refuse(431);
      return false;
    }
    Fill f = FillInput(head_deadline, false);
    if (f == Fill::kTimeout) {
      linger_ = true;
      return false;
    }
    if (f != Fill::kData) return false;
  }

  auto& msg = parser.get();
  Request req;
  req.Method = std::string(msg.method_string());
  req.RequestURI = std::string(msg.target());
  req.ProtoMajor = msg.version() / 10;
  req.ProtoMinor = msg.version() % 10;
  req.RemoteAddr = remote_;
  for (const auto& f : msg) {
    auto name = f.name_string();
    req.Headers.Add(std::string_view(name.data(), name.size()), std::string(f.value()));
  }
  std::optional<URL> url = ParseRequestURI(req.RequestURI);
  if (!url) {
    Refuse(400);
    return false;
  }
  req.Url = *std::move(url);
  const auto* hosts = req.Headers.Values("Host");
  if (msg.version() >= 11 && (hosts == nullptr || hosts->empty())) {
    Refuse(400, "missing required Host header");
    return false;
  }
  if (hosts != nullptr && hosts->size() > 1) {
    Refuse(400, "too many Host headers");
    return false;
  }
  if (hosts != nullptr && !hosts->empty()) req.Host = hosts->front();
  req.Headers.Del("Host");
  // Framing: a body is delimited by its Content-Length or by chunked coding, nothing else. A
  // transfer coding that does not end in "chunked" leaves the body's end unknown, and HTTP/1.0
  // has no transfer codings; either would let the body be read as a further request.
  if (const auto* te = req.Headers.Values("Transfer-Encoding")) {
    std::string codings;
    for (const auto& v : *te) codings += (codings.empty() ? "" : ",") + v;
    if (msg.version() < 11 || !text::EqualFold(text::LastToken(codings), "chunked")) {
      Refuse(400, "unsupported transfer encoding");
      return false;
    }
    if (req.Headers.Has("Content-Length")) {
      Refuse(400, "both Transfer-Encoding and Content-Length");
      return false;
    }
  }

  bool keep_alive = msg.keep_alive();
  const bool expect_continue =
      msg.version() >= 11 && text::HasToken(req.Headers.Get("Expect"), "100-continue");
  ConnBody body(*this, parser, expect_continue && !parser.is_done());
  if (!parser.is_done()) req.SetBodySource(&body);
  req.SetPeerGone([fd = fd_] {
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  });

  BufferedWriter w;
  handler_(w, req);

  if (int status = body.RefusalStatus(); status != 0) {
    Refuse(status);
    return false;
  }
  if (body.ClientGone()) return false;
  if (!parser.is_done()) {
    // What the handler left unread is dropped when it is short and arrives soon; otherwise the
    // connection closes after the reply. A body found broken while dropping it is answered as
    // if the handler had read it.
    const auto remaining = parser.content_length_remaining();
    const bool short_rest = !remaining || *remaining <= kMaxDrainBytes;
    if (!short_rest || !body.Drain(kMaxDrainBytes, Clock::now() + kDrainTime)) {
      keep_alive = false;
      linger_ = true;
    }
    if (int status = body.RefusalStatus(); status != 0) {
      Refuse(status);
      return false;
    }
    if (body.ClientGone()) return false;
  }
  if (stopping_()) keep_alive = false;
  std::string head = w.Head(req.ProtoMinor, req.Method == "HEAD", keep_alive);
  if (!Send(head, w.Body())) return false;
  return keep_alive;
}

}  // namespace restkit::detail
