// The real binary under hostile requests, one row of a table per attack. Every row must end
// within its time; after it the service must still answer legitimate requests within a second,
// and its threads, its peak resident memory and what it logged must stay within bounds. Rows run
// in table order on one collector, whose database is reached through a relay the test can
// freeze.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <poll.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>

#include "stack.h"
#include "timing.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace e2e;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What one HTTP exchange brought back. Only the start of a long body is kept; `bytes` counts it
// all.
struct Exchange {
  int status = 0;  // 0: no status line came
  std::string head;
  std::string body;
  size_t bytes = 0;
  bool timed_out = false;
};

constexpr size_t kKeptBody = 64 * 1024;

int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Waits up to `until` for `fd` to become readable (or writable with `out`); false when the time
// is up.
bool WaitReady(int fd, Clock::time_point until, bool out = false) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
  if (left.count() <= 0) return false;
  pollfd p{fd, static_cast<short>(out ? POLLOUT : POLLIN), 0};
  return poll(&p, 1, static_cast<int>(left.count())) > 0;
}

// Sends one request with `headers` (each "Name: value") and `body` on a connection of its own,
// and reads the reply until the server closes or `limit` has passed since the call.
Exchange Http(int port, const std::string& method, const std::string& target,
              const std::vector<std::string>& headers, const std::string& body,
              std::chrono::milliseconds limit) {
  Exchange ex;
  const auto until = Clock::now() + limit;
  int fd = Connect(port);
  if (fd < 0) return ex;
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const auto& h : headers) req += h + "\r\n";
  req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  req += body;
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::string all;
  char buf[65536];
  bool sent = false;
  size_t at = 0;
  for (;;) {
    if (!sent) {
      // Reads while writing: a server may answer (and close) before the body is all sent.
      pollfd p[1] = {{fd, POLLIN | POLLOUT, 0}};
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0 || poll(p, 1, static_cast<int>(left)) <= 0) {
        ex.timed_out = true;
        break;
      }
      if (p[0].revents & POLLOUT) {
        ssize_t n = send(fd, req.data() + at, req.size() - at, MSG_NOSIGNAL);
        if (n > 0) at += static_cast<size_t>(n);
        if (n < 0 && errno != EAGAIN) sent = true;  // the server closed; read what it said
        if (at == req.size()) sent = true;
      }
      if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    } else if (!WaitReady(fd, until)) {
      ex.timed_out = true;
      break;
    }
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EAGAIN) continue;
    if (n <= 0) break;
    ex.bytes += static_cast<size_t>(n);
    if (all.size() < kKeptBody) all.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  const size_t end = all.find("\r\n\r\n");
  if (end == std::string::npos || all.size() < 12) return ex;
  ex.head = all.substr(0, end);
  ex.body = all.substr(end + 4);
  ex.bytes -= end + 4;
  ex.status = std::atoi(all.substr(9, 3).c_str());
  return ex;
}

// The figures of the collector's process that the table bounds.
struct Figures {
  int threads = 0;
  int64_t peak_rss_kb = 0;  // VmHWM: the highest resident size so far
  int64_t rss_kb = 0;
};

Figures Probe(pid_t pid) {
  Figures f;
  for (const std::string& line : ReadLines("/proc/" + std::to_string(pid) + "/status")) {
    auto number = [&](std::string_view key) -> std::optional<int64_t> {
      if (!line.starts_with(key)) return std::nullopt;
      return std::atoll(line.c_str() + key.size());
    };
    if (auto v = number("Threads:")) f.threads = static_cast<int>(*v);
    if (auto v = number("VmHWM:")) f.peak_rss_kb = *v;
    if (auto v = number("VmRSS:")) f.rss_kb = *v;
  }
  return f;
}

// A TCP relay between the collector and MariaDB that the test can freeze: frozen, it keeps its
// connections open and still accepts new ones, but moves no byte, as a database that hangs.
class FreezableRelay {
 public:
  FreezableRelay(std::string host, int port) : up_host_(std::move(host)), up_port_(port) {
    listen_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    EXPECT_EQ(listen(listen_, 64), 0);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~FreezableRelay() {
    stop_ = true;
    acceptor_.join();
    std::lock_guard lock(mu_);
    for (auto& t : pumps_) t.join();
    close(listen_);
  }
  int Port() const { return port_; }
  void Freeze() { frozen_ = true; }
  void Thaw() { frozen_ = false; }

 private:
  void acceptLoop() {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int client = accept(listen_, nullptr, nullptr);
      if (client < 0) continue;
      int up = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(up_port_));
      inet_pton(AF_INET, up_host_.c_str(), &addr.sin_addr);
      if (connect(up, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(up);
        close(client);
        continue;
      }
      std::lock_guard lock(mu_);
      pumps_.emplace_back([this, client, up] { pump(client, up); });
    }
  }
  // Moves bytes both ways until either side closes or the relay stops; while frozen it reads
  // nothing, so each side's writes pile up in the kernel and its reads wait.
  void pump(int a, int b) {
    char buf[65536];
    while (!stop_) {
      if (frozen_) {
        std::this_thread::sleep_for(20ms);
        continue;
      }
      pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (poll(p, 2, 50) <= 0) continue;
      bool done = false;
      for (int i = 0; i < 2 && !done; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const int from = p[i].fd, to = i == 0 ? b : a;
        ssize_t n = recv(from, buf, sizeof buf, 0);
        if (n <= 0) {
          done = true;
          break;
        }
        for (ssize_t off = 0; off < n;) {
          ssize_t w = send(to, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
          if (w <= 0) {
            done = true;
            break;
          }
          off += w;
        }
      }
      if (done) break;
    }
    close(a);
    close(b);
  }

  const std::string up_host_;
  const int up_port_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> frozen_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> pumps_;
};

// What a row's attack may use.
struct Target {
  Collector& collector;
  FreezableRelay& db;
  std::string server_token;     // an agent's
  std::string rootadmin_token;  // an operator's
  std::string readadmin_token;
  int rest() const { return collector.RestPort(); }
  int debug() const { return collector.DebugPort(); }
  std::string Log() const {
    std::ifstream in(collector.OutPath(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

std::vector<std::string> Bearer(const std::string& token) {
  return {"Authorization: Bearer " + token};
}

// The collector's connection cap in this test (QEL_MAX_CONNECTIONS).
constexpr size_t kConnectionCap = 64;

const std::vector<std::string> kForm = {"Content-Type: application/x-www-form-urlencoded"};

// A batch of `records` file records written as "{}", the shortest text of a record.
std::string EmptyRecords(const std::string& volume, size_t records) {
  std::string body = R"({"volumeID":")" + volume + R"(","files":[)";
  body.reserve(body.size() + records * 3 + 2);
  for (size_t i = 0; i < records; ++i) body += i ? ",{}" : "{}";
  return body + "]}";
}

// Opens `count` connections and sends each `head` (a request's head, without its body), then
// nothing more. The descriptors, -1 for a connection that could not be opened.
std::vector<int> HoldConnections(int port, size_t count, const std::string& head) {
  std::vector<int> fds;
  for (size_t i = 0; i < count; ++i) {
    int fd = Connect(port);
    if (fd >= 0 && send(fd, head.data(), head.size(), MSG_NOSIGNAL) < 0) {
      close(fd);
      fd = -1;
    }
    fds.push_back(fd);
  }
  return fds;
}

// Reads each held connection until the server closes it or `until` passes; what each brought
// back (the reply's status line, or "" when the server closed without one, or "open" when it was
// still open at `until`). Closes them all.
std::vector<std::string> AwaitClosed(const std::vector<int>& fds, Clock::time_point until) {
  std::vector<std::string> out;
  for (int fd : fds) {
    std::string got;
    char buf[4096];
    bool closed = false;
    while (!closed && WaitReady(fd, until)) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        closed = true;
      } else {
        got.append(buf, static_cast<size_t>(n));
      }
    }
    if (fd >= 0) close(fd);
    out.push_back(!closed ? "open" : got.substr(0, got.find("\r\n")));
  }
  return out;
}

// One attack. `run` sends it and checks what came back; the harness then times it and checks
// the service's health and figures. To add a row: give it a name, what it sends and checks, how
// long it may take, and what it may log.
struct Row {
  std::string name;
  std::function<void(Target&)> run;
  std::chrono::milliseconds took_at_most = 5s;
  size_t log_bytes_at_most = 16 * 1024;
};

// The same body refused on each route: a form whose only field is the caller's token. The token
// authenticates the request, the body is not JSON, and the refusal echoes it; neither the reply
// nor the log may hold the token.
Row TokenInFormBody(const std::string& path, std::string Target::*token) {
  return {"token in a form body of " + path, [path, token](Target& t) {
            const std::string secret = t.*token;
            Exchange ex = Http(t.rest(), "POST", path, kForm, "access_token=" + secret, 5s);
            EXPECT_EQ(ex.status, 400) << ex.body;
            EXPECT_THAT(ex.body, HasSubstr("Invalid JSON "));
            EXPECT_THAT(ex.body, Not(HasSubstr(secret)));
            // The record of the refusal is written before the reply.
            const std::string log = t.Log();
            EXPECT_THAT(log, HasSubstr("access_token=REDACTED"));
            EXPECT_THAT(log, Not(HasSubstr(secret)));
          }};
}

std::vector<Row> Rows() {
  std::vector<Row> rows = {
      {"8 MiB of empty records in one batch",
       [](Target& t) {
         const std::string body = EmptyRecords("hostile-vol", (size_t{8} << 20) / 3);
         Exchange ex = Http(t.rest(), "POST", "/api/v2/collector/detaileddata",
                            Bearer(t.server_token), body, 10s);
         EXPECT_EQ(ex.status, 413) << ex.body;
         EXPECT_THAT(ex.body, HasSubstr("over the limit of 100000 records per batch"));
       },
       10s},
      {"a batch of records without identifiers, within the limit",
       [](Target& t) {
         constexpr size_t kRecords = 5000;
         Exchange ex = Http(t.rest(), "POST", "/api/v2/collector/detaileddata",
                            Bearer(t.server_token), EmptyRecords("nameless-vol", kRecords), 5s);
         EXPECT_EQ(ex.status, 200) << ex.body;
         // The worker skips every record and says so in one record.
         const std::string once = "(and " + std::to_string(kRecords - 1) + " more records";
         EXPECT_TRUE(WaitFor([&] { return t.Log().find(once) != std::string::npos; }, 10s))
             << t.Log();
         const std::string log = t.Log();
         size_t lines = 0;
         for (size_t at = 0; (at = log.find("FileID can't be empty", at)) != std::string::npos;
              ++at) {
           ++lines;
         }
         EXPECT_EQ(lines, 1u);
       },
       12s},
      {"32 MiB body that is not JSON, echoed in the refusal",
       [](Target& t) {
         Exchange ex = Http(t.rest(), "POST", "/api/v2/collector/volumesummary",
                            Bearer(t.server_token), std::string(size_t{32} << 20, 'x'), 20s);
         EXPECT_EQ(ex.status, 400);
         EXPECT_LT(ex.bytes, 16u * 1024) << ex.body.substr(0, 200);
         EXPECT_THAT(ex.body.substr(0, 16 * 1024), HasSubstr("\u2026(32 MiB in all)"));
       },
       20s},
      TokenInFormBody("/api/v1/collector/setdefscncfg", &Target::rootadmin_token),
      TokenInFormBody("/api/v2/collector/volumesummary", &Target::server_token),
      TokenInFormBody("/api/v2/collector/scnregsiter", &Target::server_token),
      {"profiling: symbol look-up with a large body",
       [](Target& t) {
         std::string body;
         while (body.size() < (size_t{4} << 20)) body += "0x401000+";
         Exchange ex = Http(t.debug(), "POST", "/debug/pprof/symbol", {}, body, 5s);
         EXPECT_EQ(ex.status, 413) << ex.head;
       }},
      {"profiling: durations out of range",
       [](Target& t) {
         for (const char* seconds : {"1e300", "inf", "1000000"}) {
           Exchange ex = Http(t.debug(), "GET",
                              std::string("/debug/pprof/profile?seconds=") + seconds, {}, "", 2s);
           EXPECT_EQ(ex.status, 400) << seconds;
           EXPECT_EQ(ex.body, "seconds must be at most 300\n") << seconds;
         }
       }},
      {"profiling: two traces at once",
       [](Target& t) {
         Exchange first, second;
         std::thread a(
             [&] { first = Http(t.debug(), "GET", "/debug/pprof/trace?seconds=1", {}, "", 5s); });
         std::thread b(
             [&] { second = Http(t.debug(), "GET", "/debug/pprof/trace?seconds=1", {}, "", 5s); });
         a.join();
         b.join();
         std::multiset<int> statuses{first.status, second.status};
         EXPECT_EQ(statuses, (std::multiset<int>{200, 500}));
         const std::string refused = first.status == 500 ? first.body : second.body;
         EXPECT_EQ(refused, "Could not enable tracing: tracing is already enabled\n");
       }},
      {"profiling: a profile whose client goes away",
       [](Target& t) {
         int fd = Connect(t.debug());
         ASSERT_GE(fd, 0);
         const std::string req = "GET /debug/pprof/profile?seconds=120 HTTP/1.1\r\nHost: x\r\n\r\n";
         ASSERT_EQ(send(fd, req.data(), req.size(), MSG_NOSIGNAL),
                   static_cast<ssize_t>(req.size()));
         std::this_thread::sleep_for(300ms);
         close(fd);
         // The profiler is free again soon after: the next profile runs rather than being
         // refused as already in use.
         Exchange ex;
         EXPECT_TRUE(WaitFor(
             [&] {
               ex = Http(t.debug(), "GET", "/debug/pprof/profile?seconds=1", {}, "", 3s);
               return ex.status == 200;
             },
             3s))
             << ex.status << " " << ex.body;
       }},
      {"token-less clients holding form bodies at the connection cap",
       [](Target& t) {
         // The form body is read before the token check, within the head's time-out (2s here):
         // the holders are closed then, without a reply, and cannot lock others out for longer.
         const std::string head =
             "POST /api/v2/collector/volumesummary HTTP/1.1\r\nHost: x\r\n"
             "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 65536\r\n\r\n";
         std::vector<int> fds = HoldConnections(t.rest(), kConnectionCap, head);
         std::vector<std::string> ends = AwaitClosed(fds, Clock::now() + 6s);
         EXPECT_THAT(ends, ::testing::Each(""));
       },
       8s},
      {"slow bodies with a token",
       [](Target& t) {
         // Each sends one byte of a declared 1 MB body, then stalls: answered 408 after the body
         // time-out (2s here), while they cost the process no thread.
         const std::string head =
             "POST /api/v2/collector/detaileddata HTTP/1.1\r\nHost: x\r\n"
             "Authorization: Bearer " +
             t.server_token + "\r\nContent-Length: 1000000\r\n\r\n{";
         const int threads_before = Probe(t.collector.Pid()).threads;
         std::vector<int> fds = HoldConnections(t.rest(), kConnectionCap / 2, head);
         std::this_thread::sleep_for(500ms);
         EXPECT_LE(Probe(t.collector.Pid()).threads, threads_before + 4);
         std::vector<std::string> ends = AwaitClosed(fds, Clock::now() + 6s);
         EXPECT_THAT(ends, ::testing::Each("HTTP/1.1 408 Request Timeout"));
       },
       8s},
      {"a database that stops answering",
       [](Target& t) {
         t.db.Freeze();
         const auto start = Clock::now();
         Exchange ex = Http(t.rest(), "POST", "/api/v1/collector/getscannerrunstatus",
                            Bearer(t.readadmin_token), R"({"scannerrunID":1})", 15s);
         const auto took = Clock::now() - start;
         t.db.Thaw();
         EXPECT_FALSE(ex.timed_out);
         EXPECT_NE(ex.status, 0);
         EXPECT_NE(ex.status, 200) << ex.body;
         // QEL_DB_TIMEOUT is 1s: one statement's wait, and one more for a connection tried
         // again, with room for the machine.
         EXPECT_LT(took, 4s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                             << " ms";
       },
       15s},
  };
  return rows;
}

TEST(HostileLoadE2E, EachAttackIsBoundedAndTheServiceStaysUsable) {
  Stack stack;
  stack.SetLogLevel("error");
  const std::string db = qeltest::Env("QEL_TEST_DB_URI");
  const size_t colon = db.rfind(':');
  FreezableRelay relay(db.substr(0, colon), std::atoi(db.c_str() + colon + 1));
  stack.env()["DB_URI"] = "127.0.0.1:" + std::to_string(relay.Port());
  stack.env()["QEL_DB_TIMEOUT"] = "1s";
  // Short read deadlines and a small connection cap, so that the rows holding connections
  // reach them within seconds.
  stack.env()["QEL_HEAD_TIMEOUT"] = "2s";
  stack.env()["QEL_BODY_TIMEOUT"] = "2s";
  stack.env()["QEL_MAX_CONNECTIONS"] = std::to_string(kConnectionCap);
  Collector c(stack);
  ASSERT_TRUE(c.WaitServing()) << Dump(c.Lines());
  {
    Database direct;
    for (const char* volume : {"nameless-vol", "legit-vol"}) {
      ASSERT_EQ(direct.Db().DropAndCreateFileInfoV2ByVolumeId(volume), nullptr);
    }
  }
  Target t{
      c, relay, RoleToken(stack.QELKey(), "server"),
      mint::Signed("HS256", R"({"type":"uauth","roles":"rootadmin","sub":"e2e"})", stack.QELKey()),
      mint::Signed("HS256", R"({"type":"uauth","roles":"readadmin","sub":"e2e"})", stack.QELKey())};

  // The service's own figures before any attack; each row is measured against them.
  const Figures base = Probe(c.Pid());
  constexpr int kThreadsAbove = 16;
  constexpr int64_t kPeakRSSAboveKB = 400 * 1024;

  int legit = 0;
  for (const Row& row : Rows()) {
    SCOPED_TRACE(row.name);
    const auto log_before = fs::file_size(c.OutPath());
    const auto start = Clock::now();
    row.run(t);
    const auto took = Clock::now() - start;
    EXPECT_LE(took, row.took_at_most)
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";

    // Legitimate requests are answered at once.
    Exchange alive = Http(c.RestPort(), "POST", "/api/v2/collector/isalive", {}, "", 1s);
    EXPECT_EQ(alive.status, 200);
    Exchange batch =
        Http(c.RestPort(), "POST", "/api/v2/collector/detaileddata", Bearer(t.server_token),
             R"({"volumeID":"legit-vol","files":[{"fileid":"f)" + std::to_string(++legit) +
                 R"(","fileName":"a"}]})",
             1s);
    EXPECT_EQ(batch.status, 200) << batch.body;

    // The connection threads of the attack are gone once its connections are.
    Figures now;
    WaitFor(
        [&] {
          now = Probe(c.Pid());
          return now.threads <= base.threads + kThreadsAbove;
        },
        3s);
    EXPECT_LE(now.threads, base.threads + kThreadsAbove);
    EXPECT_LE(now.peak_rss_kb, base.peak_rss_kb + kPeakRSSAboveKB)
        << "resident now " << now.rss_kb << " kB";
    const auto logged = fs::file_size(c.OutPath()) - log_before;
    EXPECT_LE(logged, row.log_bytes_at_most);
    RecordProperty(
        row.name + ": ms",
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    RecordProperty(row.name + ": peak RSS kB", std::to_string(now.peak_rss_kb));
    RecordProperty(row.name + ": log bytes", std::to_string(logged));
  }
  c.Signal(SIGTERM);
  EXPECT_EQ(c.Wait(), 0) << Dump(c.Lines());
}

}  // namespace
