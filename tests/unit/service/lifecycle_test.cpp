/*
 * Tests Startup, which runs pre-entry steps and then entry steps in order, and then the
 * termination wait. Shutdown steps run last registered first. It tells the service manager READY=1
 * and STOPPING=1 over NOTIFY_SOCKET and serves profiling and extra routes on a debug listener. A
 * failing step exits with status 1, unless the log level is panic, in which case fatal calls
 * return and the code paths in the panic-level tests below apply. The ServiceTest fixture captures
 * log records and an ordered event list. StepOf and Opts build steps and options that write into
 * that list. NotifySocket stands in for the manager's socket.
 */
#include "service/lifecycle.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "applog/log.h"
#include "applog/testing.h"
#include "qeltest/http.h"
#include "wire/format.h"

// An exported function for the symbol endpoint to resolve.
extern "C" __attribute__((noinline)) void qel_symbol_probe() { asm volatile(""); }

namespace {

using qeltest::Fetch;
using qeltest::Get;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Returns a fixed level and never calls the watch callback, so the level cannot change during a
// test.
class FixedSource : public applog::LevelSource {
 public:
  explicit FixedSource(std::string level) : level_(std::move(level)) {}
  apperr::Result<std::string> ReadAndWatch(std::function<void(std::string)>) override {
    return level_;
  }

 private:
  std::string level_;
};

// Captures records at a fixed level (info: no source fields).
class ServiceTest : public ::testing::Test {
 protected:
  // Each test starts at info unless it calls UseLevel again.
  void SetUp() override { UseLevel("info"); }
  void TearDown() override {
    // The output lambda captures this, so it is detached before the fixture goes away.
    applog::SetOutput(nullptr);
    applog::testing::Reset();
  }
  void UseLevel(const std::string& level) {
    // Reset comes first, so the new source and output replace whatever an earlier case set.
    applog::testing::Reset();
    applog::SetLevelSource(std::make_shared<FixedSource>(level));
    applog::SetOutput([this](std::string_view l) {
      // Records can arrive from server threads, so appends are guarded.
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(l);
    });
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  void Event(const std::string& e) {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(e);
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  // A step that records its name and may fail or register a shutdown step.
  service::Step StepOf(service::Startup& s, const std::string& name, apperr::Error fail = nullptr,
                       bool with_shutdown = false) {
    service::Step step;
    step.name = name;
    step.fatal_format = "Error initializing " + name + ", exiting, err: %v\n";
    // Captures the Startup by reference, so it must outlive Run. The shutdown step is registered
    // only inside run, so only steps that ran get one.
    step.run = [this, &s, name, fail, with_shutdown] {
      Event(name);
      if (with_shutdown) s.OnShutdown(name, [this, name] { Event(name + "-down"); });
      return fail;
    };
    return step;
  }
  service::Startup::Options Opts(std::function<void()> while_serving = nullptr) {
    service::Startup::Options o;
    o.debug_address = "127.0.0.1:0";
    // Records "wait", runs the optional body while the debug server is up, and then returns
    // SIGTERM at once so Run moves on to shutdown.
    o.wait_for_termination = [this, while_serving] {
      Event("wait");
      if (while_serving) while_serving();
      return SIGTERM;
    };
    return o;
  }

  std::mutex mu_;
  std::vector<std::string> lines_;
  std::vector<std::string> events_;
};

// The service manager's notification socket: a datagram socket of the test, named by
// NOTIFY_SOCKET while it exists.
class NotifySocket {
 public:
  NotifySocket() {
    // The process id in the name keeps concurrent test processes apart. A stale file from an
    // earlier run is removed before binding.
    path_ = std::filesystem::temp_directory_path() /
            ("qel-notify-" + std::to_string(getpid()) + ".sock");
    std::filesystem::remove(path_);
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies at most size minus one bytes. The zero-initialised address keeps the path terminated.
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << strerror(errno);
    // Overwrites any inherited value, so the Startup under test sends to this socket.
    setenv("NOTIFY_SOCKET", path_.c_str(), 1);
  }
  ~NotifySocket() {
    unsetenv("NOTIFY_SOCKET");
    close(fd_);
    std::filesystem::remove(path_);
  }
  // The notices received so far, in order, without waiting (the sender's call has returned
  // when its datagram is queued here).
  std::string Received() {
    std::string all;
    char buf[512];
    for (;;) {
      // With MSG_DONTWAIT, an empty queue makes recv return -1 and ends the loop. Each datagram is
      // one notice, joined by commas.
      ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0) break;
      if (!all.empty()) all += ",";
      all.append(buf, static_cast<size_t>(n));
    }
    return all;
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

// What the service manager has heard at each point of the lifecycle: nothing while the steps
// run, "READY=1" once all ran (and only then), "STOPPING=1" before the first shutdown step.
TEST_F(ServiceTest, ServiceManagerHearsReadyAfterTheStepsAndStoppingBeforeShutdown) {
  struct Case {
    std::string name;
    std::string level;
    std::string failing_step;  // empty: every step succeeds
    std::vector<std::string> want;
  };
  // Each entry is a point followed by what arrived since the last one. "wait:READY=1" shows READY
  // was sent after "rest" and before the wait, and "rest-down:STOPPING=1" shows STOPPING came
  // before the first shutdown step.
  const std::vector<Case> cases = {
      {"all steps succeed",
       "info",
       "",
       {"keys:", "datastore:", "rest:", "wait:READY=1", "rest-down:STOPPING=1",
        "datastore-down:", "keys-down:", "after:"}},
      // At level panic the fatal call returns and the entry shuts down: never ready.
      {"a step fails at level panic",
       "panic",
       "rest",
       {"keys:", "datastore:", "rest:", "datastore-down:STOPPING=1", "keys-down:", "after:"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UseLevel(c.level);
    NotifySocket manager;
    std::vector<std::string> seen;
    // Each note drains the socket, so it holds only the notices sent since the previous note.
    auto note = [&](const std::string& at) { seen.push_back(at + ":" + manager.Received()); };
    service::Startup::Options o;
    o.debug_address = "127.0.0.1:0";
    o.wait_for_termination = [&] {
      note("wait");
      return SIGTERM;
    };
    service::Startup s(o);
    for (std::string name : {"keys", "datastore", "rest"}) {
      service::Step step;
      step.name = name;
      step.fatal_format = "Error initializing " + name + ", exiting, err: %v\n";
      step.run = [&, name] {
        note(name);
        // The failing step returns before registering a shutdown step. In the panic case,
        // "datastore-down" is therefore the first shutdown step, and it carries STOPPING=1.
        if (name == c.failing_step) return apperr::Plain("boom");
        s.OnShutdown(name, [&, name] { note(name + "-down"); });
        return apperr::Error{};
      };
      s.AddStep(step);
    }
    EXPECT_EQ(s.Run(), 0);
    note("after");
    EXPECT_THAT(seen, ElementsAreArray(c.want));
  }
}

// A manager that cannot be reached is named in an error record; the service runs on.
TEST_F(ServiceTest, UnreachableServiceManagerIsLoggedAndIgnored) {
  // The directory does not exist, so sending fails with "No such file or directory".
  const std::string missing = "/nonexistent-dir/qel-notify.sock";
  setenv("NOTIFY_SOCKET", missing.c_str(), 1);
  service::Startup s(Opts());
  s.AddStep(StepOf(s, "keys", nullptr, true));
  EXPECT_EQ(s.Run(), 0);
  unsetenv("NOTIFY_SOCKET");
  EXPECT_THAT(Events(), ElementsAre("keys", "wait", "keys-down"));
  std::vector<std::string> errors;
  for (const auto& l : Lines()) {
    if (l.starts_with("level=\"error\"") && l.find("notify") != std::string::npos) {
      errors.push_back(l);
    }
  }
  // One error for each notice (READY and STOPPING), while the steps and shutdown still run as
  // usual.
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_THAT(errors[0], HasSubstr("Unable to notify the service manager of READY=1"));
  EXPECT_THAT(errors[0], HasSubstr("No such file or directory"));
  EXPECT_THAT(errors[1], HasSubstr("Unable to notify the service manager of STOPPING=1"));
}

TEST_F(ServiceTest, StepsInOrderThenShutdownLastRegisteredFirst) {
  service::Startup s(Opts());
  s.AddStep(StepOf(s, "keys", nullptr, true));
  s.AddStep(StepOf(s, "datastore", nullptr, true));
  s.AddStep(StepOf(s, "rest", nullptr, true));
  EXPECT_EQ(s.Run(), 0);
  // Shutdown steps run in the reverse of their registration.
  EXPECT_THAT(Events(), ElementsAre("keys", "datastore", "rest", "wait", "rest-down",
                                    "datastore-down", "keys-down"));
  std::vector<std::string> lines = Lines();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines.front(), "level=\"info\" msg=\"[Starting QEL Collector Service...]\"\n");
  EXPECT_EQ(lines.back(),
            "level=\"info\" msg=\"[QEL Collector Service stopped successfully...]\"\n");
  EXPECT_THAT(lines, ::testing::Contains(
                         "level=\"info\" msg=\"[Shutting down QEL Collector Service.]\"\n"));
  // The debug listener's return is logged when the server stops.
  EXPECT_THAT(lines, ::testing::Contains("level=\"error\" msg=\"[http: Server closed]\"\n"));
}

TEST_F(ServiceTest, ProfilingEndpoints) {
  // Set before Run, so the check, called from the termination wait, can reach the live debug
  // server.
  service::Startup* startup = nullptr;
  auto check = [&] {
    int port = startup->DebugPort();
    ASSERT_GT(port, 0);
    qeltest::Reply index = Get(port, "/debug/pprof/");
    EXPECT_EQ(index.status, 200);
    for (const char* name : {"cmdline", "profile", "symbol", "trace"}) {
      EXPECT_THAT(index.body, HasSubstr(std::string("href='") + name + "'"));
    }
    qeltest::Reply cmdline = Get(port, "/debug/pprof/cmdline");
    EXPECT_EQ(cmdline.status, 200);
    EXPECT_THAT(cmdline.body, HasSubstr("service_test"));

    qeltest::Reply symbols = Get(port, "/debug/pprof/symbol");
    EXPECT_EQ(symbols.body, "num_symbols: 1\n");
    // %#x gives the address with a 0x prefix. POSTing it resolves it to the exported function's
    // name.
    std::string addr = wire::Sprintf("%#x", reinterpret_cast<uintptr_t>(&qel_symbol_probe));
    qeltest::Reply resolved = Fetch(port, "POST", "/debug/pprof/symbol", addr + "+0x0");
    EXPECT_EQ(resolved.body, "num_symbols: 1\n" + addr + " qel_symbol_probe\n");

    qeltest::Reply threads = Get(port, "/debug/pprof/goroutine");
    EXPECT_THAT(threads.body, StartsWith("threads: "));
    qeltest::Reply heap = Get(port, "/debug/pprof/heap");
    EXPECT_EQ(heap.status, 200);
    EXPECT_FALSE(heap.body.empty());
    qeltest::Reply trace = Get(port, "/debug/pprof/trace?seconds=0.05");
    EXPECT_EQ(trace.status, 200);
    EXPECT_THAT(trace.body, HasSubstr("# ms tid state utime stime name\n0 "));

    // A CPU profile in gperftools' format: header words 0, 3, 0, the period, 0.
    auto first = std::async(std::launch::async,
                            [port] { return Get(port, "/debug/pprof/profile?seconds=1"); });
    // The 200 ms pause lets the first profile start, so the second finds the profiler busy.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    qeltest::Reply busy = Get(port, "/debug/pprof/profile?seconds=1");
    EXPECT_EQ(busy.status, 500);
    EXPECT_EQ(busy.body, "Could not enable CPU profiling: cpu profiling already in use\n");
    qeltest::Reply profile = first.get();
    EXPECT_EQ(profile.status, 200);
    ASSERT_GE(profile.body.size(), 40u);
    // The first 40 bytes read as five 64-bit words, which is why the body size is checked against
    // 40 first.
    uint64_t words[5];
    std::memcpy(words, profile.body.data(), sizeof words);
    EXPECT_EQ(words[0], 0u);
    EXPECT_EQ(words[1], 3u);
    EXPECT_EQ(words[2], 0u);
    EXPECT_GT(words[3], 0u);

    qeltest::Reply unknown = Get(port, "/debug/pprof/nope");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.body, "Unknown profile\n");
    qeltest::Reply other = Get(port, "/api/v1/collector/health");
    EXPECT_EQ(other.status, 404);
    EXPECT_EQ(other.body, "404 page not found\n");
    // The path without a trailing slash is redirected to the index.
    qeltest::Reply bare = Get(port, "/debug/pprof");
    EXPECT_EQ(bare.status, 301);
    EXPECT_THAT(bare.head, HasSubstr("Location: /debug/pprof/"));

    // A route added while the server serves answers from then on, on its exact path only.
    startup->DebugRoute("/probe", [](restkit::ResponseWriter& w, restkit::Request&) {
      w.WriteHeader(503);
      w.Write("down\n");
    });
    qeltest::Reply probe = Get(port, "/probe");
    EXPECT_EQ(probe.status, 503);
    EXPECT_EQ(probe.body, "down\n");
    EXPECT_EQ(Get(port, "/probe/x").status, 404);
  };
  service::Startup s(Opts(check));
  startup = &s;
  EXPECT_EQ(s.Run(), 0);
}

// What one client can make the profiling server do is bounded: the length of a profile or
// trace, one of each at a time, a profile nobody waits for any more, the size of a body.
TEST_F(ServiceTest, ProfilingPortBoundsWhatAClientCanAsk) {
  service::Startup* startup = nullptr;
  auto check = [&] {
    const int port = startup->DebugPort();
    ASSERT_GT(port, 0);
    for (const char* name : {"profile", "trace"}) {
      // 301 is just over the limit. 1e10, 1e300 and inf are huge or non-finite values, and all are
      // refused the same way.
      for (const char* seconds : {"301", "1e10", "1e300", "inf"}) {
        SCOPED_TRACE(std::string(name) + "?seconds=" + seconds);
        qeltest::Reply r = Get(port, std::string("/debug/pprof/") + name + "?seconds=" + seconds);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body, "seconds must be at most 300\n");
      }
    }

    // Same overlap as for the profile: one trace holds the tracer while a second request is
    // refused.
    auto first = std::async(std::launch::async,
                            [port] { return Get(port, "/debug/pprof/trace?seconds=1"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    qeltest::Reply busy = Get(port, "/debug/pprof/trace?seconds=0.01");
    EXPECT_EQ(busy.status, 500);
    EXPECT_EQ(busy.body, "Could not enable tracing: tracing is already enabled\n");
    EXPECT_EQ(first.get().status, 200);

    // A 100 KiB body is refused as too large.
    qeltest::Reply big = Fetch(port, "POST", "/debug/pprof/symbol", std::string(100 * 1024, '1'));
    EXPECT_EQ(big.status, 413);

    // A client that asks for a long profile and leaves: the profiler is free again soon after,
    // not when the 300 s are over.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string req =
        "GET /debug/pprof/profile?seconds=300 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // While the abandoned request holds the profiler, other profile requests get 500.
    EXPECT_EQ(Get(port, "/debug/pprof/profile?seconds=0.01").status, 500);
    close(fd);
    int status = 0;
    // Polls for up to 50 × 100 ms = 5 s, well short of the 300 s asked for.
    for (int i = 0; i < 50 && status != 200; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      status = Get(port, "/debug/pprof/profile?seconds=0.01").status;
    }
    EXPECT_EQ(status, 200);
  };
  service::Startup s(Opts(check));
  startup = &s;
  EXPECT_EQ(s.Run(), 0);
}

TEST_F(ServiceTest, ShutdownCutsARunningProfileShort) {
  service::Startup* startup = nullptr;
  std::future<qeltest::Reply> profile;
  auto start_profile = [&] {
    int port = startup->DebugPort();
    // Started from the termination wait. Shutdown begins as soon as the wait returns SIGTERM.
    profile = std::async(std::launch::async,
                         [port] { return Get(port, "/debug/pprof/profile?seconds=300"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  };
  service::Startup s(Opts(start_profile));
  startup = &s;
  EXPECT_EQ(s.Run(), 0);  // returns although the profile asked for 300 s
  qeltest::Reply reply = profile.get();
  EXPECT_EQ(reply.status, 200);
  // A cut-short profile still comes back complete with status 200 and at least the 40-byte header.
  EXPECT_GE(reply.body.size(), 40u);
}

TEST_F(ServiceTest, PortInUseIsLoggedAndStartUpGoesOn) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // An unspecified port lets the kernel choose one. Listening on it keeps the port taken for the
  // Startup below.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);

  service::Startup::Options o = Opts();
  o.debug_address = "127.0.0.1:" + std::to_string(port);
  service::Startup s(o);
  s.AddStep(StepOf(s, "keys"));
  EXPECT_EQ(s.Run(), 0);
  close(fd);
  // DebugPort stays 0 when the listener could not bind.
  EXPECT_EQ(s.DebugPort(), 0);
  // StepOf without a shutdown step registers none, so nothing follows "wait".
  EXPECT_THAT(Events(), ElementsAre("keys", "wait"));
  std::vector<std::string> errors;
  for (const auto& l : Lines()) {
    if (l.starts_with("level=\"error\"")) errors.push_back(l);
  }
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], HasSubstr("address already in use"));
}

// A failing step is fatal: status 1 at once, its record written, no shutdown step run.
TEST_F(ServiceTest, FailingStepExitsWithOneWithoutShutdownSteps) {
  // Written by the shutdown step. Its absence after the child exits shows that no shutdown step
  // ran.
  std::string marker = "/tmp/qel-service-test-marker-" + std::to_string(getpid());
  std::filesystem::remove(marker);
  auto run = [&] {
    // The death-test child writes records to stderr, which EXPECT_EXIT matches as a regular
    // expression.
    applog::SetOutput([](std::string_view l) { (void)!write(2, l.data(), l.size()); });
    service::Startup::Options o;
    o.debug_address = "127.0.0.1:0";
    o.wait_for_termination = [] { return SIGTERM; };
    service::Startup s(o);
    service::Step ok;
    ok.name = "datastore";
    ok.run = [&] {
      s.OnShutdown("datastore", [&] { std::ofstream(marker) << "ran"; });
      return apperr::Error();
    };
    service::Step bad;
    bad.name = "scheduler";
    bad.run = [] { return apperr::Plain("boom"); };
    bad.fatal_format = "Error initializing scheduler in collector, exiting, err: %v\n";
    s.AddStep(ok);
    s.AddStep(bad);
    s.Run();
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(1),
              "level=\"fatal\" msg=\"Error initializing scheduler in collector, exiting, err: "
              "boom.n\"");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(ServiceTest, FatalRecordWithoutVerbHasNoExtraArgument) {
  auto run = [] {
    applog::SetOutput([](std::string_view l) { (void)!write(2, l.data(), l.size()); });
    service::Startup::Options o;
    o.debug_address = "127.0.0.1:0";
    service::Startup s(o);
    service::Step keys;
    keys.name = "verify key";
    keys.run = [] { return apperr::Plain("no key file"); };
    // No %v in the format, so the step's error is not added to the record.
    keys.fatal_format = "Failed to initialize the verify keys";
    s.AddStep(keys);
    s.Run();
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(1),
              "level=\"fatal\" msg=\"Failed to initialize the verify keys\"\n");
}

TEST_F(ServiceTest, PreEntryFailureIsFatal) {
  auto run = [] {
    applog::SetOutput([](std::string_view l) { (void)!write(2, l.data(), l.size()); });
    // Default options. The pre-entry failure ends the process before any entry step or listener is
    // needed.
    service::Startup s;
    service::Step agent;
    agent.name = "agent client";
    agent.run = [] { return apperr::Plain("no certificate"); };
    agent.fatal_format = "Failed to initialize HTTPs client.";
    s.AddPreEntryStep(agent);
    s.Run();
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(1),
              "level=\"fatal\" msg=\"Failed to initialize HTTPs client.\"");
}

// At level panic fatal calls return: the entry ends through its shutdown steps with 0, except
// after a step marked to continue.
TEST_F(ServiceTest, AtPanicLevelAFailingStepEndsThroughShutdownSteps) {
  // At panic nothing is logged, and fatal calls return instead of exiting.
  UseLevel("panic");
  service::Startup s(Opts());
  s.AddStep(StepOf(s, "datastore", nullptr, true));
  service::Step fdn = StepOf(s, "fdn", apperr::Plain("x"));
  // Marked to continue, so the entry goes on to "migrate". The unmarked "migrate" failure then
  // ends the entry: "scheduler" never runs, and only "datastore" has a shutdown step to run.
  fdn.continue_when_fatal_returns = true;
  s.AddStep(fdn);
  s.AddStep(StepOf(s, "migrate", apperr::Plain("y")));
  s.AddStep(StepOf(s, "scheduler"));
  EXPECT_EQ(s.Run(), 0);
  EXPECT_THAT(Events(), ElementsAre("datastore", "fdn", "migrate", "datastore-down"));
  EXPECT_THAT(Lines(), ::testing::IsEmpty());
}

TEST_F(ServiceTest, AtPanicLevelAPreEntryFailureReturns255) {
  UseLevel("panic");
  service::Startup s(Opts());
  service::Step agent = StepOf(s, "agent client", apperr::Plain("no certificate"));
  s.AddPreEntryStep(agent);
  s.AddStep(StepOf(s, "keys"));
  // A pre-entry failure at panic level returns 255 without running any entry step or the
  // termination wait.
  EXPECT_EQ(s.Run(), 255);
  EXPECT_THAT(Events(), ElementsAre("agent client"));
}

}  // namespace
