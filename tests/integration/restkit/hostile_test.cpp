// The server against requests an attacker would send, over real loopback connections: each
// hostile request gets a refusal (or a closed connection), and the same process goes on
// answering. Also the bounds on what clients can hold: memory, open connections, threads and
// time.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "raw_http.h"
#include "restkit/server.h"
#include "running_server.h"

namespace {

using namespace std::chrono_literals;

using resttest::Running;

// "/health" answers 200 without touching the body, as the health route does; "/read" reads
// the body first, as every other route's handler does.
void Handle(restkit::ResponseWriter& w, restkit::Request& r) {
  if (r.Url.Path == "/read" && r.ReadBody() != nullptr) return;
  w.WriteHeader(200);
}

bool HealthAnswers(uint16_t port) {
  rawhttp::Conn c(port);
  auto r = c.RoundTrip(rawhttp::Req("POST", "/health"));
  return r && r->status == 200;
}

std::string Head(const std::string& target, const std::string& fields) {
  return "POST " + target + " HTTP/1.1\r\nHost: x\r\n" + fields + "\r\n";
}

TEST(Hostile, EveryRequestIsRefusedAndTheServerGoesOn) {
  Running s(Handle);
  const std::string big(70000, 'a');  // over what one field may hold in the parser
  std::string many_fields;
  while (many_fields.size() <= (1u << 20)) many_fields += "X-F: " + std::string(1000, 'b') + "\r\n";
  struct Case {
    std::string name, bytes;
    int status;  // 0: the connection is closed without a reply
  };
  const Case cases[] = {
      {"length of 2^64-1", Head("/read", "Content-Length: 18446744073709551615\r\n"), 413},
      {"length of 10^14", Head("/read", "Content-Length: 99999999999999\r\n"), 413},
      {"length beyond 64 bits", Head("/read", "Content-Length: 18446744073709551616\r\n"), 400},
      {"negative length", Head("/read", "Content-Length: -1\r\n"), 400},
      {"two different lengths", Head("/read", "Content-Length: 1\r\nContent-Length: 2\r\n"), 400},
      {"field value over 64 KiB", Head("/health", "X-Big: " + big + "\r\n"), 431},
      {"field name over 64 KiB", Head("/health", big + ": v\r\n"), 431},
      {"1 MB token", Head("/read", "Authorization: Bearer " + std::string(1 << 20, 't') + "\r\n"),
       431},
      {"head over 1 MiB in small fields", Head("/health", many_fields), 431},
      {"trailer field over 64 KiB on the health route",
       Head("/health", "Transfer-Encoding: chunked\r\n") + "0\r\nX-Trailer: " + big + "\r\n\r\n",
       431},
      {"gzip coding", Head("/read", "Transfer-Encoding: gzip\r\n") + "GET / HTTP/1.1\r\n\r\n", 400},
      {"xchunked", Head("/read", "Transfer-Encoding: xchunked\r\n") + "0\r\n\r\n", 400},
      {"chunked, identity", Head("/read", "Transfer-Encoding: chunked, identity\r\n"), 400},
      {"coding on HTTP/1.0", "POST /read HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       400},
      {"coding and length",
       Head("/read", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n") + "0\r\n\r\n", 400},
      {"bad chunk size", Head("/read", "Transfer-Encoding: chunked\r\n") + "zz\r\nabc\r\n", 400},
      {"bad chunk size, body unread",
       Head("/health", "Transfer-Encoding: chunked\r\n") + "zz\r\nabc\r\n", 400},
      {"chunk without its line end",
       Head("/read", "Transfer-Encoding: chunked\r\n") + "3\r\nabcXY0\r\n\r\n", 400},
      {"two Host fields", "POST /health HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"no Host", "POST /health HTTP/1.1\r\n\r\n", 400},
      {"garbage", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + "\r\n\r\n",
       400},
      {"body cut short", Head("/read", "Content-Length: 100\r\n") + "abc", 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    {
      rawhttp::Conn c(s.port());
      ASSERT_TRUE(c.ok());
      if (tc.status == 0) {
        c.Send(tc.bytes);
        ::shutdown(c.fd(), SHUT_WR);  // the client goes away mid-body
        EXPECT_FALSE(c.Read());
      } else {
        auto r = c.RoundTrip(tc.bytes);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, tc.status);
        EXPECT_EQ(r->Get("Connection"), "close");
        EXPECT_TRUE(c.ClosedByPeer());
      }
    }
    EXPECT_TRUE(HealthAnswers(s.port()));
  }
}

// Resident memory of this process, in bytes.
size_t ResidentBytes() {
  std::ifstream f("/proc/self/statm");
  size_t pages = 0, resident = 0;
  f >> pages >> resident;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

TEST(Hostile, MemoryFollowsTheBytesThatArrive) {
  Running s(Handle);
  const size_t before = ResidentBytes();
  // Many connections each declare a body just under the limit and send 64 KiB of it: the
  // server holds what arrived, not what was declared.
  constexpr int kConns = 8;
  std::vector<std::unique_ptr<rawhttp::Conn>> conns;
  for (int i = 0; i < kConns; ++i) {
    conns.push_back(std::make_unique<rawhttp::Conn>(s.port()));
    ASSERT_TRUE(conns.back()->Send(Head("/read", "Content-Length: 268000000\r\n") +
                                   std::string(64 * 1024, 'x')));
  }
  std::this_thread::sleep_for(300ms);  // let every connection read what was sent
  EXPECT_EQ(s.server().OpenConnections(), static_cast<size_t>(kConns));
  const size_t grown = ResidentBytes() - std::min(before, ResidentBytes());
  EXPECT_LT(grown, size_t{64} << 20) << "resident memory grew by " << grown << " bytes";
  conns.clear();
  EXPECT_TRUE(HealthAnswers(s.port()));
}

TEST(Hostile, UnreadBodiesAreDroppedOrTheConnectionCloses) {
  Running s(Handle);
  // A short body the handler ignores is read and dropped: the connection serves on.
  rawhttp::Conn c(s.port());
  auto r = c.RoundTrip(rawhttp::Req("POST", "/health", "", std::string(1000, 'x')));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->Get("Connection"));
  r = c.RoundTrip(rawhttp::Req("POST", "/health"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // A long one is not waited for: the reply comes at once and the connection closes.
  rawhttp::Conn big(s.port());
  r = big.RoundTrip(Head("/health", "Content-Length: 100000000\r\n"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->Get("Connection"), "close");
  EXPECT_TRUE(big.ClosedByPeer());
  // A client waiting for "100 Continue" that the handler never asked for gets the reply
  // without it, and the connection closes.
  rawhttp::Conn waiting(s.port());
  r = waiting.RoundTrip(Head("/health", "Content-Length: 10\r\nExpect: 100-continue\r\n"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(waiting.ClosedByPeer());
}

TEST(Hostile, ConnectionsBeyondTheCapWaitInTheBacklog) {
  restkit::ServerOptions o;
  o.max_connections = 2;
  Running s(Handle, o);
  auto first = std::make_unique<rawhttp::Conn>(s.port());
  rawhttp::Conn second(s.port());
  ASSERT_TRUE(first->RoundTrip(rawhttp::Req("POST", "/health")));
  ASSERT_TRUE(second.RoundTrip(rawhttp::Req("POST", "/health")));
  // The third connection is made by the kernel but not served while two are open.
  rawhttp::Conn third(s.port());
  ASSERT_TRUE(third.ok());
  ASSERT_TRUE(third.Send(rawhttp::Req("POST", "/health")));
  EXPECT_FALSE(third.ReadableWithin(500));
  EXPECT_EQ(s.server().OpenConnections(), 2u);
  // Once one closes, it is served.
  first.reset();
  ASSERT_TRUE(third.ReadableWithin(10000));
  auto r = third.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST(Hostile, SlowHeadsAndIdleConnectionsAreClosed) {
  restkit::ServerOptions o;
  o.head_timeout = 300ms;
  o.idle_timeout = 300ms;
  Running s(Handle, o);
  // A head sent one byte every 50 ms is cut off at the head time-out, though bytes keep coming.
  rawhttp::Conn slow(s.port());
  const std::string head = Head("/health", "X-Padding: " + std::string(100, 'p') + "\r\n");
  auto start = std::chrono::steady_clock::now();
  bool closed = false;
  for (char ch : head) {
    if (!slow.Send(std::string(1, ch)) || slow.ReadableWithin(50)) {
      closed = true;
      break;
    }
  }
  EXPECT_TRUE(closed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // An idle kept-alive connection is closed after the idle time-out.
  rawhttp::Conn idle(s.port());
  ASSERT_TRUE(idle.RoundTrip(rawhttp::Req("POST", "/health")));
  EXPECT_TRUE(idle.ReadableWithin(5000));
  EXPECT_TRUE(idle.ClosedByPeer());
  // A body's pauses are bounded by the body time-out, not by these two: a pause longer than
  // both mid-body is fine.
  rawhttp::Conn body(s.port());
  ASSERT_TRUE(body.Send(Head("/read", "Content-Length: 4\r\n") + "ab"));
  std::this_thread::sleep_for(700ms);
  auto r = body.RoundTrip("cd");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(HealthAnswers(s.port()));
}

// Threads of this process.
int ThreadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

TEST(Hostile, IdleAndSlowConnectionsCostNoThread) {
  // Bodies are read ahead of the handler, as the service has its token-checked bodies read.
  Running s(Handle, {}, [](restkit::Request&) { return true; });
  ASSERT_TRUE(HealthAnswers(s.port()));  // the server's threads have started
  const int before = ThreadCount();
  constexpr int kEach = 100;
  std::vector<std::unique_ptr<rawhttp::Conn>> held;
  for (int i = 0; i < kEach; ++i) {
    held.push_back(std::make_unique<rawhttp::Conn>(s.port()));  // idle
    held.push_back(std::make_unique<rawhttp::Conn>(s.port()));  // the start of a body
    ASSERT_TRUE(held.back()->Send(Head("/read", "Content-Length: 1000\r\n") + "ab"));
  }
  // Every connection is being served (accepted and read) while the thread count stays.
  for (int i = 0; i < 100 && s.server().OpenConnections() < 2 * kEach; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(s.server().OpenConnections(), size_t{2 * kEach});
  EXPECT_EQ(ThreadCount(), before);
  EXPECT_TRUE(HealthAnswers(s.port()));
}

// Stands for the token check of a guarded route: a form body is looked at for "access_token"
// first; without a token the request is refused and its body never read.
void Guarded(restkit::ResponseWriter& w, restkit::Request& r) {
  if (r.FormValue("access_token").empty() && !r.Headers.Has("Authorization")) {
    w.WriteHeader(401);
    return;
  }
  if (r.ReadBody() != nullptr) return;
  w.Write(std::to_string(r.Body().size()));
}

// Sends `bytes` one at a time, `gap` apart, until the server closes or answers; true when it
// did so before everything was sent.
bool TrickleUntilClosed(rawhttp::Conn& c, const std::string& bytes, std::chrono::milliseconds gap) {
  for (char ch : bytes) {
    if (!c.Send(std::string(1, ch)) || c.ReadableWithin(static_cast<int>(gap.count()))) {
      return true;
    }
  }
  return false;
}

TEST(Hostile, TokenlessFormHoldersAreClosedAfterTheHeadTimeout) {
  restkit::ServerOptions o;
  o.head_timeout = 300ms;
  Running s(Guarded, o);
  const std::string head = Head("/guarded",
                                "Content-Type: application/x-www-form-urlencoded\r\n"
                                "Content-Length: 65536\r\n");
  struct Case {
    std::string name;
    bool trickle;  // the form body comes a byte at a time; else not at all
  };
  for (const Case& tc : {Case{"silent", false}, Case{"trickling", true}}) {
    SCOPED_TRACE(tc.name);
    rawhttp::Conn c(s.port());
    ASSERT_TRUE(c.Send(head));
    const auto start = std::chrono::steady_clock::now();
    const bool ended =
        tc.trickle ? TrickleUntilClosed(c, std::string(65536, 'a'), 50ms) : c.ReadableWithin(5000);
    ASSERT_TRUE(ended);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_FALSE(c.Read()) << "closed without a reply, as for a slow head";
  }
  // A form body that arrives in time is looked at: its token lets the request through.
  rawhttp::Conn c(s.port());
  auto r = c.RoundTrip(rawhttp::Req(
      "POST", "/guarded", "Content-Type: application/x-www-form-urlencoded\r\n", "access_token=t"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "14");
}

TEST(Hostile, AStalledBodyIsAnswered408) {
  restkit::ServerOptions o;
  o.body_timeout = 300ms;
  Running s(Guarded, o);
  rawhttp::Conn c(s.port());
  ASSERT_TRUE(
      c.Send(Head("/guarded", "Authorization: Bearer t\r\nContent-Length: 1000\r\n") + "abc"));
  ASSERT_TRUE(c.ReadableWithin(5000));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status_line, "HTTP/1.1 408 Request Timeout");
  EXPECT_EQ(r->Get("Connection"), "close");
  EXPECT_EQ(r->body, "408 Request Timeout");
  EXPECT_TRUE(c.ClosedByPeer());
  rawhttp::Conn next(s.port());
  r = next.RoundTrip(rawhttp::Req("POST", "/guarded", "Authorization: Bearer t\r\n", "xyz"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "3");
}

TEST(Hostile, ABodyThatKeepsMovingIsNotLimited) {
  restkit::ServerOptions o;
  o.body_timeout = 300ms;
  o.head_timeout = 300ms;
  Running s(Guarded, o);
  // Twelve bytes 100 ms apart: four times the body time-out in all, no pause as long as it.
  rawhttp::Conn c(s.port());
  ASSERT_TRUE(c.Send(Head("/guarded", "Authorization: Bearer t\r\nContent-Length: 12\r\n")));
  EXPECT_FALSE(TrickleUntilClosed(c, "abcdefghijk", 100ms));
  std::this_thread::sleep_for(100ms);
  auto r = c.RoundTrip("l");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "12");
}

// With the address space capped, the buffers of bodies read ahead for handlers soon cannot be
// had: each such connection is closed, the process lives on, and once the held connections go,
// it serves again. Runs in a child process so the cap touches nothing else; the exit code tells
// the outcome (0: as described).
[[noreturn]] void ServeWithAddressSpaceCapped() {
  Running s(Handle, {}, [](restkit::Request&) { return true; });
  if (!HealthAnswers(s.port())) std::_Exit(3);  // the server's threads run before the cap
  size_t vm_kb = 0;
  {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmSize:", 0) == 0) vm_kb = std::stoul(line.substr(7));
    }
  }
  // Room for a few 8 MiB body buffers, not for hundreds.
  rlimit lim{};
  lim.rlim_cur = (vm_kb << 10) + (size_t{96} << 20);
  lim.rlim_max = RLIM_INFINITY;
  if (::setrlimit(RLIMIT_AS, &lim) != 0) std::_Exit(3);
  const std::string part =
      Head("/read", "Content-Length: 8388608\r\n") + std::string(16 * 1024, 'x');
  std::vector<std::unique_ptr<rawhttp::Conn>> held;
  bool refused = false;
  for (int i = 0; i < 200 && !refused; ++i) {
    held.push_back(std::make_unique<rawhttp::Conn>(s.port()));
    // A held connection waits for the rest of its body; a refused one is closed.
    refused = !held.back()->Send(part) || held.back()->ReadableWithin(200);
  }
  if (!refused) std::_Exit(4);  // the cap did not bite: the run shows nothing
  held.clear();
  for (int i = 0; i < 100; ++i) {
    if (HealthAnswers(s.port())) std::_Exit(0);
    std::this_thread::sleep_for(50ms);
  }
  std::_Exit(5);
}

TEST(HostileDeathTest, NoMemoryForAConnectionClosesThatConnectionOnly) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory does not fit under an address-space cap";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ServeWithAddressSpaceCapped(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
