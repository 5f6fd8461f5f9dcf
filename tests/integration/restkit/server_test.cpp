// The HTTP server over real loopback connections: reply framing as peers see it, keep-alive,
// concurrency, graceful shutdown and listener errors.
#include "restkit/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "raw_http.h"
#include "running_server.h"

namespace {

using namespace std::chrono_literals;

using resttest::Running;

TEST(Server, ReplyHeadersAsPeersSeeThem) {
  Running s([](restkit::ResponseWriter& w, restkit::Request& r) {
    if (r.Url.Path == "/text") w.Write("hello");
    if (r.Url.Path == "/json") {
      w.GetHeader().Set("content-type", "application/json");
      w.Write("{}\n");
    }
    if (r.Url.Path == "/html") w.Write("<html><body>x</body></html>");
    // "/empty" writes nothing.
  });
  rawhttp::Conn c(s.port());
  ASSERT_TRUE(c.ok());

  auto r = c.RoundTrip(rawhttp::Req("GET", "/text"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status_line, "HTTP/1.1 200 OK");
  // With no type set by the handler, the headers go out as Date, Content-Length, then a
  // Content-Type taken from the body.
  EXPECT_EQ(r->Names(), (std::vector<std::string>{"Date", "Content-Length", "Content-Type"}));
  EXPECT_EQ(r->Get("Content-Length"), "5");
  EXPECT_EQ(r->Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r->body, "hello");
  EXPECT_TRUE(r->Get("Date")->ends_with(" GMT"));
  // The date has the fixed width of the sample (29 characters), so the day of month is always two
  // digits.
  EXPECT_EQ(r->Get("Date")->size(), std::string("Mon, 02 Jan 2006 15:04:05 GMT").size());

  r = c.RoundTrip(rawhttp::Req("POST", "/empty"));
  ASSERT_TRUE(r);
  // An empty body gets Content-Length 0 and no Content-Type.
  EXPECT_EQ(r->Names(), (std::vector<std::string>{"Date", "Content-Length"}));
  EXPECT_EQ(r->Get("Content-Length"), "0");

  r = c.RoundTrip(rawhttp::Req("GET", "/json"));
  ASSERT_TRUE(r);
  // A header the handler set comes first, spelled Content-Type though set as content-type, and
  // keeps its value without a charset added.
  EXPECT_EQ(r->Names(), (std::vector<std::string>{"Content-Type", "Date", "Content-Length"}));
  EXPECT_EQ(r->Get("Content-Type"), "application/json");

  r = c.RoundTrip(rawhttp::Req("GET", "/html"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Get("Content-Type"), "text/html; charset=utf-8");
}

TEST(Server, KeepAliveAndConnectionClose) {
  std::atomic<int> calls{0};
  Running s([&](restkit::ResponseWriter& w, restkit::Request&) { ++calls; });
  rawhttp::Conn c(s.port());
  for (int i = 0; i < 3; ++i) {
    auto r = c.RoundTrip(rawhttp::Req("GET", "/"));
    ASSERT_TRUE(r);
    // HTTP/1.1 replies leave keep-alive implicit, with no Connection header.
    EXPECT_FALSE(r->Get("Connection"));
  }
  // Pipelined requests on one connection are answered in order.
  ASSERT_TRUE(c.Send(rawhttp::Req("GET", "/a") + rawhttp::Req("GET", "/b")));
  ASSERT_TRUE(c.Read());
  ASSERT_TRUE(c.Read());
  // Asking to close gets Connection: close back, and the server then closes its side.
  auto r = c.RoundTrip(rawhttp::Req("GET", "/", "Connection: close\r\n"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Get("Connection"), "close");
  EXPECT_TRUE(c.ClosedByPeer());
  // Three single requests, two pipelined and the closing one: six handler calls.
  EXPECT_EQ(calls.load(), 6);

  rawhttp::Conn old(s.port());
  // An HTTP/1.0 client keeps the connection only by asking; the reply uses its version and
  // confirms keep-alive.
  r = old.RoundTrip("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status_line, "HTTP/1.0 200 OK");
  EXPECT_EQ(r->Get("Connection"), "keep-alive");
}

TEST(Server, MalformedRequestsAreRefused) {
  Running s([](restkit::ResponseWriter& w, restkit::Request&) { w.Write("x"); });
  struct Case {
    std::string request;
    std::string status_line;
    std::string body;
  };
  // The last row's 1100 KiB header line draws 431, not 400.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "400 Bad Request: missing required Host header"},
      {"NOT A REQUEST\r\n\r\n", "HTTP/1.1 400 Bad Request", "400 Bad Request"},
      {"GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request", "400 Bad Request"},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1100 * 1024, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large", "431 Request Header Fields Too Large"},
  };
  for (const auto& tc : cases) {
    // A fresh connection per case, since each refusal closes the connection.
    rawhttp::Conn c(s.port());
    auto r = c.RoundTrip(tc.request);
    ASSERT_TRUE(r) << tc.status_line;
    EXPECT_EQ(r->status_line, tc.status_line);
    EXPECT_EQ(r->Get("Connection"), "close");
    EXPECT_EQ(r->Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r->body, tc.body);
  }
}

TEST(Server, LargeBodiesAreReadWhole) {
  Running s([](restkit::ResponseWriter& w, restkit::Request& r) {
    ASSERT_EQ(r.ReadBody(), nullptr);
    // Reports the size read and the last byte as a number, since std::to_string on a char gives
    // its code.
    w.Write(std::to_string(r.Body().size()) + ":" + std::to_string(r.Body().back()));
  });
  // 48 MiB with a distinct last byte, so a body cut short or misassembled shows in the reply.
  std::string body(48 << 20, 'x');
  body.back() = 'z';
  rawhttp::Conn c(s.port());
  auto r = c.RoundTrip(rawhttp::Req("POST", "/big", "", body));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, std::to_string(body.size()) + ":" + std::to_string('z'));

  // A client that waits for "100 Continue" before sending its body gets it.
  ASSERT_TRUE(
      c.Send("POST /c HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n"
             "\r\n"));
  // The interim 100 reply arrives before any body is sent; the final reply comes only after it.
  auto cont = c.Read();
  ASSERT_TRUE(cont);
  EXPECT_EQ(cont->status_line, "HTTP/1.1 100 Continue");
  // Only the three body bytes go out here; the headers were sent above.
  r = c.RoundTrip("abc");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "3:" + std::to_string('c'));

  // Chunked request bodies are assembled.
  r = c.RoundTrip(
      "POST /ch HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
      "chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n"
      "\r\n");
  // 3 + 2 = 5 bytes, the last one e.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "5:" + std::to_string('e'));
}

TEST(Server, BodyLimit) {
  restkit::ServerOptions o;
  // 10 bytes is the most a request body may hold.
  o.max_body_bytes = 10;
  std::atomic<int> handled{0};
  Running s(
      [&](restkit::ResponseWriter& w, restkit::Request& r) {
        ++handled;
        if (r.ReadBody() == nullptr) w.Write("read " + std::to_string(r.Body().size()));
      },
      o);
  struct Case {
    std::string name, request;
    int status;
    int handled;  // handler calls the request causes
  };
  // In the chunked row, 6 + 6 = 12 bytes pass 10 only with the second chunk, so the handler has
  // already run once when the body is refused.
  const Case cases[] = {
      // A declared length over the limit is refused before the handler runs.
      {"declared", rawhttp::Req("POST", "/", "", std::string(11, 'a')), 413, 0},
      // A chunked body is refused once it grows over the limit, whatever the handler wrote.
      {"chunked",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nabcdef\r\n"
       "6\r\nghijkl\r\n0\r\n\r\n",
       413, 1},
      {"at the limit", rawhttp::Req("POST", "/", "", std::string(10, 'a')), 200, 1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Zeroed per case so each row counts only its own request's handler calls.
    handled = 0;
    rawhttp::Conn c(s.port());
    auto r = c.RoundTrip(tc.request);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status);
    EXPECT_EQ(handled.load(), tc.handled);
    // A refused body closes the connection after the 413.
    if (tc.status == 413) {
      EXPECT_EQ(r->Get("Connection"), "close");
      EXPECT_TRUE(c.ClosedByPeer());
    }
  }
}

// Holds every request until `n` of them are inside the handler at the same time.
class Gate {
 public:
  explicit Gate(int n) : n_(n) {}
  // Counts this request in, wakes the others, and waits up to 20 s for n to be inside; false means
  // it timed out before the rest arrived.
  bool Arrive() {
    std::unique_lock<std::mutex> lock(mu_);
    ++inside_;
    cv_.notify_all();
    return cv_.wait_for(lock, 20s, [&] { return inside_ >= n_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_;
  int inside_ = 0;
};

TEST(Server, SlowRequestsDoNotBlockEachOther) {
  constexpr int kConns = 16;
  Gate gate(kConns);
  Running s([&](restkit::ResponseWriter& w, restkit::Request&) {
    // All 16 must be inside the handler at once for any to reply together, so serving connections
    // one at a time would make every Arrive time out.
    w.Write(gate.Arrive() ? "together" : "alone");
  });
  std::vector<std::future<std::string>> replies;
  for (int i = 0; i < kConns; ++i) {
    // Each client has its own thread and connection, all in flight at once.
    replies.push_back(std::async(std::launch::async, [&] {
      rawhttp::Conn c(s.port());
      auto r = c.RoundTrip(rawhttp::Req("POST", "/slow"));
      return r ? r->body : std::string("no reply");
    }));
  }
  for (auto& f : replies) EXPECT_EQ(f.get(), "together");
}

TEST(Server, ShutdownWaitsForRequestsInProgress) {
  std::promise<void> entered, release;
  auto release_f = release.get_future().share();
  Running s([&](restkit::ResponseWriter& w, restkit::Request& r) {
    if (r.Url.Path == "/slow") {
      entered.set_value();
      release_f.wait();
      w.Write("finished");
    }
  });
  rawhttp::Conn idle(s.port());
  // This connection finishes a request and then sits idle, still open.
  ASSERT_TRUE(idle.RoundTrip(rawhttp::Req("GET", "/")));

  rawhttp::Conn busy(s.port());
  ASSERT_TRUE(busy.Send(rawhttp::Req("POST", "/slow")));
  // Waits until the handler is running, so Shutdown finds a request in progress.
  entered.get_future().wait();

  // Shutdown runs on its own thread because it blocks until /slow is answered.
  auto shut = std::async(std::launch::async, [&] { s.server().Shutdown(); });
  // The idle keep-alive connection is closed at once; the listener stops accepting.
  EXPECT_TRUE(idle.ClosedByPeer());
  // Serve returns ErrServerClosed once shutdown begins, while /slow is still inside the handler.
  EXPECT_EQ(s.Wait(), restkit::ErrServerClosed);
  rawhttp::Conn late(s.port());
  // The late client either cannot connect or gets no reply.
  EXPECT_FALSE(late.ok() && late.RoundTrip(rawhttp::Req("GET", "/")));
  // The request in progress still gets its whole reply, and Shutdown waits for it.
  EXPECT_EQ(shut.wait_for(0s), std::future_status::timeout);
  release.set_value();
  auto r = busy.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "finished");
  // A reply finished during shutdown says Connection: close.
  EXPECT_EQ(r->Get("Connection"), "close");
  shut.get();
  EXPECT_TRUE(busy.ClosedByPeer());
}

TEST(Server, ListenErrors) {
  restkit::Server first([](restkit::ResponseWriter&, restkit::Request&) {});
  ASSERT_EQ(first.Listen("127.0.0.1:0"), nullptr);
  std::string addr = "127.0.0.1:" + std::to_string(first.Port());
  restkit::Server second([](restkit::ResponseWriter&, restkit::Request&) {});
  // The second server fails to bind the port the first holds, and its error names the network,
  // address, call and system reason.
  apperr::Error err = second.ListenAndServe(addr);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "listen tcp " + addr + ": bind: address already in use");

  restkit::Server closed([](restkit::ResponseWriter&, restkit::Request&) {});
  // Shutdown before any Listen makes a later ListenAndServe return ErrServerClosed.
  closed.Shutdown();
  EXPECT_EQ(closed.ListenAndServe("127.0.0.1:0"), restkit::ErrServerClosed);
}

}  // namespace
