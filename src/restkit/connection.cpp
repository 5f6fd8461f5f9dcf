#include "connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <cerrno>
#include <limits>
#include <stdexcept>

#include "applog/log.h"
#include "buffered_writer.h"
#include "text.h"

namespace restkit::detail {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Parser = http::request_parser<http::buffer_body>;

namespace {

constexpr size_t kReadChunk = 64 * 1024;
// The least room a read is given; a slow client's bytes arrive a few at a time, and the buffer
// of each of thousands of such connections stays this small.
constexpr size_t kMinRead = 4096;
// The most a request body's buffer is given ahead of its bytes.
constexpr uint64_t kMaxBodyReserve = 8 * 1024 * 1024;
// After the handler, at most this much of a body it left unread is read and dropped to keep
// the connection; a longer remainder closes it.
constexpr size_t kMaxDrainBytes = 256 * 1024;
constexpr auto kDrainTime = std::chrono::seconds(5);
// A lingering close reads and drops at most this much, for at most this long.
constexpr size_t kMaxLingerBytes = 1 << 20;
constexpr auto kLingerTime = std::chrono::seconds(1);

// Logs a fault serving a connection; never throws, since it runs where resources may be
// exhausted. `fmt` names the caller's line as the record's source.
template <class... A>
void LogFault(const applog::FormatArg& fmt, const A&... args) noexcept {
  try {
    applog::LogFields{"REST", "SERVE"}.Errorf(fmt, args...);
  } catch (...) {  // nothing more can be done about a failed log record
  }
}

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

// The handler's side of the socket, used from a pool thread while the I/O side leaves the
// connection alone. Waits for bytes until `deadline` and appends them to `in`.
enum class BlockingFill { kData, kEnd, kTimeout };
BlockingFill FillBlocking(int fd, boost::beast::flat_buffer& in,
                          std::optional<Clock::time_point> deadline) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, PollTimeout(deadline));
    if (n < 0) {
      if (errno == EINTR) continue;
      return BlockingFill::kEnd;
    }
    if (n == 0) return BlockingFill::kTimeout;
    auto space = in.prepare(kReadChunk);
    ssize_t got = ::recv(fd, space.data(), space.size(), MSG_DONTWAIT);
    if (got > 0) {
      in.commit(static_cast<size_t>(got));
      return BlockingFill::kData;
    }
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    return BlockingFill::kEnd;
  }
}

// Sends `bytes` whole from a pool thread; false when the client takes nothing until `deadline`.
bool SendBlocking(int fd, std::string_view bytes, std::optional<Clock::time_point> deadline) {
  while (!bytes.empty()) {
    ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      pollfd p{fd, POLLOUT, 0};
      int n = ::poll(&p, 1, PollTimeout(deadline));
      if (n == 0) return false;
      if (n < 0 && errno != EINTR) return false;
      continue;
    }
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

}  // namespace

// The body of the request being served. The I/O side moves body bytes through the parser
// without blocking (Pump); a handler that asks for more than was read ahead reads the rest from
// the socket itself (ReadUpTo), which blocks its pool thread.
class ConnBody final : public BodySource {
 public:
  enum class Step { kDone, kFull, kNeedInput, kFailed };

  ConnBody(Parser& parser, boost::beast::flat_buffer& in, int fd, const ServerOptions& options,
           bool expect_continue, std::optional<Clock::time_point> head_deadline)
      : parser_(parser),
        in_(in),
        fd_(fd),
        options_(options),
        expect_continue_(expect_continue),
        head_deadline_(head_deadline) {}

  // Moves the body bytes the input buffer holds into `out` (dropped and counted in `dropped`
  // when null) until the body has ended (kDone), there are `max` of them (kFull), more input is
  // needed (kNeedInput) or the body is refused (kFailed; RefusalStatus says how).
  Step Pump(std::string* out, size_t max, size_t& dropped) {
    if (err_) return Step::kFailed;
    if (out && out->empty()) {
      // One allocation for a body of declared length instead of regrowing (and copying) the
      // buffer as it fills. Only address space is taken; pages are touched as bytes arrive, and
      // the cap keeps a declared length from reserving more than a few chunks' worth.
      if (auto declared = parser_.content_length()) {
        out->reserve(static_cast<size_t>(std::min<uint64_t>({*declared, max, kMaxBodyReserve})));
      }
    }
    const size_t input_cap = options_.max_head_bytes + kReadChunk;
    std::string scratch;
    for (;;) {
      if (parser_.is_done()) return Step::kDone;
      const size_t have = out ? out->size() : dropped;
      if (have >= max) return Step::kFull;
      if (in_.size() == 0) return Step::kNeedInput;
      std::string& dst = out ? *out : scratch;
      const size_t base = out ? out->size() : 0;
      if (!out) scratch.clear();
      // Room for what has arrived (at least a little), never more than `max` allows.
      size_t room = std::clamp<size_t>(in_.size(), kMinRead, kReadChunk);
      room = std::min(room, max - have);
      dst.resize(base + room);
      auto& b = parser_.get().body();
      b.data = dst.data() + base;
      b.size = room;
      b.more = true;
      boost::system::error_code ec;
      size_t used = 0;
      try {
        used = parser_.put(in_.data(), ec);
      } catch (const std::length_error&) {  // a trailer field beyond what the parser holds
        dst.resize(base);
        Refuse(431, apperr::Plain("http: request trailer field too large"));
        return Step::kFailed;
      }
      in_.consume(used);
      const size_t produced = room - b.size;
      dst.resize(base + produced);
      dropped += out ? 0 : produced;
      if (ec == http::error::need_buffer) continue;
      if (ec == http::error::body_limit) {
        Refuse(413, ErrBodyTooLarge);
        return Step::kFailed;
      }
      if (ec && ec != http::error::need_more) {
        Refuse(400, apperr::Plain("http: malformed request body: " + ec.message()));
        return Step::kFailed;
      }
      if (ec == http::error::need_more || (used == 0 && produced == 0)) {
        // Only a chunk header or trailer can make unconsumed input grow; bound it like a head.
        if (in_.size() > input_cap) {
          Refuse(431, apperr::Plain("http: request trailer too large"));
          return Step::kFailed;
        }
        return Step::kNeedInput;
      }
    }
  }

  apperr::Result<bool> ReadUpTo(std::string& out, size_t max, Purpose purpose) override {
    if (!ahead_.empty()) {
      if (out.empty()) {
        out.swap(ahead_);
      } else {
        out.append(ahead_);
      }
      std::string().swap(ahead_);
    }
    if (err_) return err_;
    if (parser_.is_done()) return true;
    if (NeedsContinue()) {
      // The client waits for this before it sends the body; it goes out only now that a layer
      // has asked for the body, so a request refused earlier never receives its body.
      continue_sent_ = true;
      if (!SendBlocking(fd_, "HTTP/1.1 100 Continue\r\n\r\n", After(options_.idle_timeout))) {
        return Gone();
      }
    }
    size_t dropped = 0;
    for (;;) {
      switch (Pump(&out, max, dropped)) {
        case Step::kDone:
          return true;
        case Step::kFull:
          return false;
        case Step::kFailed:
          return err_;
        case Step::kNeedInput:
          break;
      }
      const auto until = purpose == Purpose::kForm ? head_deadline_ : After(options_.body_timeout);
      switch (FillBlocking(fd_, in_, until)) {
        case BlockingFill::kData:
          break;
        case BlockingFill::kTimeout:
          if (purpose == Purpose::kForm) return HeadTimeout();
          return Refuse(408, ErrBodyTimeout);
        case BlockingFill::kEnd:
          return Gone();
      }
    }
  }

  // What the I/O side read ahead for the handler (the form parameters, or the whole body).
  std::string& Ahead() { return ahead_; }
  bool NeedsContinue() const { return expect_continue_ && !continue_sent_; }
  void ContinueSent() { continue_sent_ = true; }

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
  apperr::Error HeadTimeout() {
    head_timed_out_ = true;
    err_ = ErrBodyTimeout;
    return err_;
  }

  // The status the server answers with in place of the handler's reply (413, 400, 431, 408),
  // or 0.
  int RefusalStatus() const { return refusal_; }
  bool ClientGone() const { return gone_; }
  // A form body read before the caller was checked missed the head's deadline.
  bool HeadTimedOut() const { return head_timed_out_; }

 private:
  Parser& parser_;
  boost::beast::flat_buffer& in_;
  int fd_;
  const ServerOptions& options_;
  bool expect_continue_;
  std::optional<Clock::time_point> head_deadline_;
  bool continue_sent_ = false;
  std::string ahead_;
  int refusal_ = 0;
  bool gone_ = false;
  bool head_timed_out_ = false;
  apperr::Error err_;
};

// One request on its way through the connection.
class Exchange {
 public:
  Parser parser;
  Request req;
  BufferedWriter w;
  std::unique_ptr<ConnBody> body;
  bool keep_alive = false;
  size_t head_bytes = 0;
  size_t drained = 0;
};

Connection::Connection(tcp::socket socket, std::string remote, std::shared_ptr<ConnShared> shared)
    : socket_(std::move(socket)),
      timer_(socket_.get_executor()),
      remote_(std::move(remote)),
      shared_(std::move(shared)),
      options_(shared_->options) {
  boost::system::error_code ec;
  socket_.non_blocking(true, ec);
}

Connection::~Connection() {
  // Normally Finish has run; a connection dropped with its I/O context still counts as closed.
  if (!finished_ && shared_->closed) shared_->closed(this);
}

void Connection::Start() {
  asio::post(socket_.get_executor(),
             [self = shared_from_this()] { self->Guarded([&] { self->WaitIdle(); }); });
}

void Connection::Stop() {
  asio::post(socket_.get_executor(), [self = shared_from_this()] {
    if (self->idle_ && !self->closing_) {
      boost::system::error_code ec;
      self->socket_.cancel(ec);
    }
  });
}

void Connection::Guarded(const std::function<void()>& step) {
  try {
    step();
    return;
  } catch (const std::exception& e) {
    LogFault("http: panic serving %s: %s", remote_, e.what());
  } catch (...) {
    LogFault("http: panic serving %s: unknown exception", remote_);
  }
  // Whatever escaped ends this connection only.
  if (closing_) {
    Finish();
    return;
  }
  linger_ = false;
  Close();
}

void Connection::Arm(std::optional<Clock::time_point> deadline) {
  ++timer_gen_;
  timed_out_ = false;
  if (!deadline) {
    timer_.cancel();
    return;
  }
  timer_.expires_at(*deadline);
  timer_.async_wait([self = shared_from_this(), gen = timer_gen_](boost::system::error_code ec) {
    if (ec || gen != self->timer_gen_) return;
    self->timed_out_ = true;
    boost::system::error_code ignored;
    self->socket_.cancel(ignored);
  });
}

void Connection::Disarm() {
  ++timer_gen_;
  timer_.cancel();
}

long Connection::ReadAvailable() {
  boost::system::error_code ec;
  const size_t available = socket_.available(ec);
  if (ec) return -1;
  const size_t want = std::clamp<size_t>(available, kMinRead, kReadChunk);
  const size_t got = socket_.read_some(in_.prepare(want), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again ||
      ec == asio::error::interrupted) {
    return 0;
  }
  if (ec || got == 0) return -1;
  in_.commit(got);
  return static_cast<long>(got);
}

void Connection::FillAsync(std::optional<Clock::time_point> deadline,
                           std::function<void(Fill)> then) {
  Arm(deadline);
  // Waiting for readiness first keeps a waiting connection's buffer empty.
  socket_.async_wait(
      tcp::socket::wait_read,
      [self = shared_from_this(), deadline, then = std::move(then)](boost::system::error_code ec) {
        self->Guarded([&] {
          if (self->closing_) return;
          if (ec) {
            const bool timed_out = self->timed_out_;
            self->Disarm();
            then(timed_out ? Fill::kTimeout : Fill::kEnd);
            return;
          }
          const long got = self->ReadAvailable();
          if (got == 0) {  // readiness without bytes: wait on, to the same deadline
            self->FillAsync(deadline, then);
            return;
          }
          self->Disarm();
          then(got > 0 ? Fill::kData : Fill::kEnd);
        });
      });
}

void Connection::WaitIdle() {
  if (shared_->stopping) {
    Close();
    return;
  }
  in_.shrink_to_fit();  // an idle connection keeps no buffer
  idle_ = true;
  FillAsync(After(options_.idle_timeout), [this](Fill f) {
    idle_ = false;
    if (f != Fill::kData || shared_->stopping) {
      Close();
      return;
    }
    StartRequest();
  });
}

void Connection::StartRequest() {
  ex_ = std::make_unique<Exchange>();
  ex_->parser.header_limit(options_.max_head_bytes);
  ex_->parser.body_limit(options_.max_body_bytes);
  head_deadline_ = After(options_.head_timeout);
  ParseHead();
}

void Connection::ParseHead() {
  // The head: parsed from the input buffer, which holds at most max_head_bytes of it. The
  // parser bounds the request line and the field block each on its own, so the whole head is
  // counted here.
  Parser& parser = ex_->parser;
  for (;;) {
    if (in_.size() > 0) {
      boost::system::error_code ec;
      size_t used = 0;
      try {
        used = parser.put(in_.data(), ec);
      } catch (const std::length_error&) {  // one field beyond what the parser holds
        Refuse(431);
        return;
      }
      in_.consume(used);
      ex_->head_bytes += used;
      if (ec == http::error::header_limit || ex_->head_bytes > options_.max_head_bytes) {
        Refuse(431);
        return;
      }
      if (ec == http::error::body_limit) {  // a declared length over the limit
        Refuse(413);
        return;
      }
      if (ec && ec != http::error::need_more) {
        Refuse(400);
        return;
      }
      if (parser.is_header_done()) break;
    }
    if (in_.size() > options_.max_head_bytes) {
      Refuse(431);
      return;
    }
    FillAsync(head_deadline_, [this](Fill f) {
      if (f == Fill::kData) {
        ParseHead();
        return;
      }
      if (f == Fill::kTimeout) linger_ = true;
      Close();
    });
    return;
  }
  OnHead();
}

void Connection::OnHead() {
  Parser& parser = ex_->parser;
  auto& msg = parser.get();
  Request& req = ex_->req;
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
    return;
  }
  req.Url = *std::move(url);
  const auto* hosts = req.Headers.Values("Host");
  if (msg.version() >= 11 && (hosts == nullptr || hosts->empty())) {
    Refuse(400, "missing required Host header");
    return;
  }
  if (hosts != nullptr && hosts->size() > 1) {
    Refuse(400, "too many Host headers");
    return;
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
      return;
    }
    if (req.Headers.Has("Content-Length")) {
      Refuse(400, "both Transfer-Encoding and Content-Length");
      return;
    }
  }

  ex_->keep_alive = msg.keep_alive();
  const bool expect_continue =
      msg.version() >= 11 && text::HasToken(req.Headers.Get("Expect"), "100-continue");
  ex_->body = std::make_unique<ConnBody>(parser, in_, socket_.native_handle(), options_,
                                         expect_continue && !parser.is_done(), head_deadline_);
  if (!parser.is_done()) req.SetBodySource(ex_->body.get());
  req.SetPeerGone([fd = socket_.native_handle()] {
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  });
  // A small form body is read with the head: layers look at its parameters before the caller
  // is checked, and nobody may hold a handler thread by sending it slowly.
  if (!parser.is_done() && req.HasFormBody()) {
    Pump(Phase::kForm);
    return;
  }
  AfterForm();
}

void Connection::AfterForm() {
  if (!ex_->parser.is_done() && shared_->body_first && shared_->body_first(ex_->req)) {
    Pump(Phase::kWhole);
    return;
  }
  Dispatch();
}

void Connection::Pump(Phase phase) {
  ConnBody& body = *ex_->body;
  if (phase != Phase::kDrain && body.NeedsContinue()) {
    // The body is wanted: the client waiting for this may send it now.
    body.ContinueSent();
    Write("HTTP/1.1 100 Continue\r\n\r\n", {}, [this, phase](bool ok) {
      if (!ok) {
        Close();
        return;
      }
      Pump(phase);
    });
    return;
  }
  size_t max = kMaxDrainBytes;
  if (phase == Phase::kForm) max = kMaxFormBodyBytes + 1;
  if (phase == Phase::kWhole) max = std::numeric_limits<size_t>::max();
  switch (body.Pump(phase == Phase::kDrain ? nullptr : &body.Ahead(), max, ex_->drained)) {
    case ConnBody::Step::kDone:
      if (phase == Phase::kForm) {
        AfterForm();
      } else if (phase == Phase::kWhole) {
        Dispatch();
      } else {
        Reply();
      }
      return;
    case ConnBody::Step::kFull:
      if (phase == Phase::kForm) {
        AfterForm();
      } else if (phase == Phase::kWhole) {
        Dispatch();
      } else {  // a rest too long to drop: the connection closes after the reply
        ex_->keep_alive = false;
        linger_ = true;
        Reply();
      }
      return;
    case ConnBody::Step::kFailed:
      Refuse(body.RefusalStatus());
      return;
    case ConnBody::Step::kNeedInput:
      break;
  }
  std::optional<Clock::time_point> deadline = drain_deadline_;
  if (phase == Phase::kForm) deadline = head_deadline_;
  if (phase == Phase::kWhole) deadline = After(options_.body_timeout);
  FillAsync(deadline, [this, phase](Fill f) {
    if (f == Fill::kData) {
      Pump(phase);
      return;
    }
    if (f == Fill::kEnd) {  // the client went away mid-body
      Close();
      return;
    }
    switch (phase) {
      case Phase::kForm:  // as for a slow head: no reply
        linger_ = true;
        Close();
        return;
      case Phase::kWhole:
        ex_->body->Refuse(408, ErrBodyTimeout);
        Refuse(408);
        return;
      case Phase::kDrain:
        ex_->keep_alive = false;
        linger_ = true;
        Reply();
        return;
    }
  });
}

void Connection::Dispatch() {
  asio::post(shared_->handlers, [self = shared_from_this()] { self->RunHandler(); });
}

void Connection::RunHandler() {
  try {
    shared_->handler(ex_->w, ex_->req);
  } catch (const std::exception& e) {
    LogFault("http: panic serving %s: %s", remote_, e.what());
    handler_failed_ = true;
  } catch (...) {
    LogFault("http: panic serving %s: unknown exception", remote_);
    handler_failed_ = true;
  }
  asio::post(socket_.get_executor(),
             [self = shared_from_this()] { self->Guarded([&] { self->AfterHandler(); }); });
}

void Connection::AfterHandler() {
  if (handler_failed_) {
    Close();
    return;
  }
  ConnBody& body = *ex_->body;
  if (int status = body.RefusalStatus(); status != 0) {
    Refuse(status);
    return;
  }
  if (body.ClientGone()) {
    Close();
    return;
  }
  if (body.HeadTimedOut()) {  // as for a slow head: no reply
    linger_ = true;
    Close();
    return;
  }
  if (!ex_->parser.is_done()) {
    // What the handler left unread is dropped when it is short and arrives soon; otherwise the
    // connection closes after the reply. A body found broken while dropping it is answered as
    // if the handler had read it. A client still waiting for "100 Continue" sends nothing.
    const auto remaining = ex_->parser.content_length_remaining();
    const bool short_rest = !remaining || *remaining <= kMaxDrainBytes;
    if (!short_rest || body.NeedsContinue()) {
      ex_->keep_alive = false;
      linger_ = true;
      Reply();
      return;
    }
    ex_->drained = 0;
    drain_deadline_ = Clock::now() + kDrainTime;
    Pump(Phase::kDrain);
    return;
  }
  Reply();
}

void Connection::Reply() {
  if (shared_->stopping) ex_->keep_alive = false;
  bool keep_alive = ex_->keep_alive;
  std::string head = ex_->w.Head(ex_->req.ProtoMinor, ex_->req.Method == "HEAD", keep_alive);
  ex_->keep_alive = keep_alive;
  Write(std::move(head), ex_->w.Body(), [this](bool ok) {
    if (ok && ex_->keep_alive) {
      NextRequest();
    } else {
      Close();
    }
  });
}

void Connection::NextRequest() {
  ex_.reset();
  if (in_.size() == 0) {
    WaitIdle();
    return;
  }
  if (shared_->stopping) {
    Close();
    return;
  }
  StartRequest();  // a pipelined request
}

void Connection::Refuse(int code, std::string_view detail) {
  std::string text = std::to_string(code) + " " + std::string(StatusText(code));
  if (!detail.empty()) {
    text += ": ";
    text += detail;
  }
  linger_ = true;
  Write("HTTP/1.1 " + std::to_string(code) + " " + std::string(StatusText(code)) +
            "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + text,
        {}, [this](bool) { Close(); });
}

void Connection::Write(std::string a, std::string_view b, std::function<void(bool)> then) {
  out_ = std::move(a);
  const std::array<asio::const_buffer, 2> buffers{asio::buffer(out_),
                                                  asio::buffer(b.data(), b.size())};
  // A client that takes nothing of a reply for the idle time-out is given up.
  Arm(After(options_.idle_timeout));
  asio::async_write(
      socket_, buffers,
      [self = shared_from_this(), then = std::move(then)](boost::system::error_code ec, size_t) {
        self->Guarded([&] {
          if (self->closing_) return;
          self->Disarm();
          then(!ec);
        });
      });
}

void Connection::Close() {
  if (closing_) return;
  closing_ = true;
  idle_ = false;
  Disarm();
  boost::system::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (!linger_) {
    Finish();
    return;
  }
  drain_deadline_ = Clock::now() + kLingerTime;
  lingered_ = 0;
  LingerRead();
}

void Connection::LingerRead() {
  if (lingered_ >= kMaxLingerBytes) {
    Finish();
    return;
  }
  Arm(drain_deadline_);
  socket_.async_wait(
      tcp::socket::wait_read, [self = shared_from_this()](boost::system::error_code ec) {
        if (ec) {
          self->Finish();
          return;
        }
        char sink[16384];
        boost::system::error_code read_ec;
        const size_t got = self->socket_.read_some(asio::buffer(sink), read_ec);
        if (read_ec == asio::error::would_block || read_ec == asio::error::try_again) {
          self->LingerRead();
          return;
        }
        if (read_ec || got == 0) {
          self->Finish();
          return;
        }
        self->lingered_ += got;
        self->LingerRead();
      });
}

void Connection::Finish() {
  if (finished_) return;
  finished_ = true;
  Disarm();
  boost::system::error_code ec;
  socket_.close(ec);
  ex_.reset();
  if (shared_->closed) shared_->closed(this);
}

void ServeSocket(int fd, std::string remote, const ServerOptions& options, const Handler& handler,
                 const BodyGate& body_first) {
  asio::io_context ioc{1};
  asio::thread_pool pool(1);
  auto work = asio::make_work_guard(ioc);
  auto shared = std::make_shared<ConnShared>();
  shared->options = options;
  shared->handler = handler;
  shared->body_first = body_first;
  shared->handlers = pool.get_executor();
  shared->closed = [&work](Connection*) { work.reset(); };
  tcp::socket socket(asio::make_strand(ioc));
  boost::system::error_code ec;
  socket.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  std::make_shared<Connection>(std::move(socket), std::move(remote), shared)->Start();
  ioc.run();
  pool.join();
  shared->closed = nullptr;
}

}  // namespace restkit::detail
