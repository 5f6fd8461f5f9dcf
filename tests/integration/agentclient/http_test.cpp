// The agent client in plain-HTTP mode against a fake agent on loopback: the bytes of each
// request, how each reply status ends, and what it does with agents that misbehave.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agentclient/agentclient.h"
#include "applog/log.h"
#include "applog/testing.h"
#include "qeltest/errors.h"
#include "qeltest/fake_http.h"

namespace {

using namespace std::chrono_literals;
using qeltest::CauseOf;
using qeltest::CodeOf;
using qeltest::FakeHttpServer;
using qeltest::MessageOf;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Builds a plain-HTTP client with the given timeout (10 s unless a test needs to see a timeout
// fire); if construction fails it records a non-fatal test failure with the error text and returns
// nullptr.
std::shared_ptr<agentclient::AgentClient> Client(std::chrono::milliseconds timeout = 10s) {
  agentclient::Settings settings;
  settings.NoHTTPS = true;
  settings.Timeout = timeout;
  auto client = agentclient::NewAgentClient(settings);
  EXPECT_TRUE(client.ok()) << apperr::Text(client.error());
  return client.ok() ? *client : nullptr;
}

// A canned reply with only a status and a body; tests that need a malformed head or a body that
// ends early set `raw` on a Response themselves.
FakeHttpServer::Response Reply(int status, std::string body = "") {
  FakeHttpServer::Response r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// The loopback "host:port" string handed to the client, which the first test also expects back as
// the Host header.
std::string HostOf(const FakeHttpServer& agent) {
  return "127.0.0.1:" + std::to_string(agent.Port());
}

// Collects log lines while alive.
class LogCapture {
 public:
  // Routes every applog line into `lines_`, taking the lock because the client may log from
  // threads other than the test's.
  LogCapture() {
    applog::SetOutput([this](std::string_view l) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(l);
    });
  }
  // The output is reset in the destructor body, which runs before the members are destroyed, so
  // the lambda capturing `this` cannot touch a destroyed `lines_`.
  ~LogCapture() {
    applog::SetOutput(nullptr);
    applog::testing::Reset();
  }
  // The first line of `level` holding every one of `parts`, or "".
  std::string Find(const std::string& level, std::initializer_list<std::string> parts) {
    // A line matches only if it begins with level="<level>", so the level must match exactly; the
    // parts may appear anywhere and in any order, and an empty `parts` matches the first line of
    // that level.
    std::lock_guard lock(mu_);
    for (const auto& l : lines_) {
      if (!l.starts_with("level=\"" + level + "\"")) continue;
      bool all = true;
      for (const auto& p : parts) all = all && l.find(p) != std::string::npos;
      if (all) return l;
    }
    return "";
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Four calls go to one fake agent, which records them in arrival order; only the status target
// gets a JSON reply, so the other three see an empty 200.
TEST(AgentClientHTTP, SendsEachRequestAsAJsonPost) {
  FakeHttpServer agent([](const FakeHttpServer::Request& req) {
    if (req.target == "/api/v1/scannerstatus")
      return Reply(200, R"({"runId":9,"status":"running"})");
    return Reply(200);
  });
  auto client = Client();
  const std::string host = HostOf(agent);
  agentclient::VolumeScanInfoMap volumes;
  volumes["v2"] = {"v2", "ag", "Completed", "Data"};
  volumes["V1"] = {"V1", "ag", "Failed", "Home"};
  // The expected body lists "V1" before "v2" although "v2" was inserted first, so the volumes come
  // out in byte order ('V' sorts before 'v'), not insertion order.
  ASSERT_EQ(client->StartScanRun(host, 41, true, volumes, true, "/mnt/media"), nullptr);
  // An empty volume map must be sent as `"lastScannedVolumes":null`, not as {}.
  ASSERT_EQ(client->StartScanRun(host, 42, false, {}, false, ""), nullptr);
  ASSERT_EQ(client->StopScanRun(host, 43), nullptr);
  // The fake always answers runId 9, so asking for run 9 passes the client's run-id check.
  auto status = client->GetJobStatusScanner("ag", host, 9);
  ASSERT_TRUE(status.ok()) << apperr::Text(status.error());
  EXPECT_EQ(*status, (agentclient::JobStatusResponseT{9, "running"}));

  struct Want {
    std::string target, content_type, body;
  };
  const Want want[] = {
      {"/api/v1/startscanrun", "application/json",
       R"({"scannerrunid":41,"incrementalscan":true,"lastScannedVolumes":{)"
       R"("V1":{"volumeid":"V1","agentname":"ag","lastscanstatus":"Failed","volumename":"Home"},)"
       R"("v2":{"volumeid":"v2","agentname":"ag","lastscanstatus":"Completed","volumename":"Data"}},)"
       R"("tocheckmedia":true,"mediavolpath":"/mnt/media"})"},
      {"/api/v1/startscanrun", "application/json",
       R"({"scannerrunid":42,"incrementalscan":false,"lastScannedVolumes":null,)"
       R"("tocheckmedia":false,"mediavolpath":""})"},
      {"/api/v1/stopscanrun", "application/json", R"({"scannerrunid":43,"trigger":"stop"})"},
      // The status request says it is a form, yet its body is JSON.
      {"/api/v1/scannerstatus", "application/x-www-form-urlencoded", R"({"runId":9})"},
  };
  auto got = agent.Requests();
  // The size check guards the indexing of `want` in the loop below.
  ASSERT_EQ(got.size(), std::size(want));
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].method, "POST");
    EXPECT_EQ(got[i].target, want[i].target);
    EXPECT_EQ(got[i].Header("Content-Type"), want[i].content_type);
    EXPECT_EQ(got[i].Header("Host"), host);
    // An empty value here means no Expect header is sent, so the body follows the request head
    // without waiting for a 100 Continue reply.
    EXPECT_EQ(got[i].Header("Expect"), "");
    EXPECT_EQ(got[i].body, want[i].body);
  }
}

// The cases straddle both edges: 299 still succeeds and 300 already fails, as do 4xx and 5xx codes
// up to 599.
TEST(AgentClientHTTP, StartFailsOnStatusesFrom300To599) {
  struct Case {
    int status;
    bool ok;
  };
  const Case cases[] = {{200, true},  {201, true},  {204, true},  {299, true},
                        {300, false}, {404, false}, {503, false}, {599, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // A fresh agent per case; the handler captures `c` by reference, which holds because the agent
    // is destroyed at the end of the same iteration.
    FakeHttpServer agent([&](const FakeHttpServer::Request&) { return Reply(c.status, "x"); });
    auto err = Client()->StartScanRun(HostOf(agent), 1, false, {}, false, "");
    if (c.ok) {
      EXPECT_EQ(err, nullptr) << apperr::Text(err);
      continue;
    }
    ASSERT_NE(err, nullptr);
    // Start failures are plain errors, not coded ErrorT values, unlike those from stop and status,
    // and the expected text is compared exactly.
    EXPECT_EQ(apperr::As<apperr::ErrorT>(err), nullptr) << "a plain error";
    EXPECT_EQ(apperr::Text(err), "Falied response code for " + HostOf(agent) + " : status - " +
                                     std::to_string(c.status));
  }
}

// Stop maps 405 alone to ErrNoRunningJobs; every other status outside 2xx, including a 302
// redirect, becomes ErrContactingAgentFailed. Both carry the same message and no cause.
TEST(AgentClientHTTP, StopTells405FromOtherFailures) {
  struct Case {
    int status;
    std::string code;  // "" for success
  };
  const Case cases[] = {{200, ""},
                        {204, ""},
                        {405, "ErrNoRunningJobs"},
                        {404, "ErrContactingAgentFailed"},
                        {500, "ErrContactingAgentFailed"},
                        {302, "ErrContactingAgentFailed"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    FakeHttpServer agent([&](const FakeHttpServer::Request&) { return Reply(c.status); });
    auto err = Client()->StopScanRun(HostOf(agent), 5);
    if (c.code.empty()) {
      EXPECT_EQ(err, nullptr) << apperr::Text(err);
      continue;
    }
    EXPECT_EQ(CodeOf(err), c.code);
    EXPECT_EQ(MessageOf(err),
              "Error while performing request to stop scanner on : " + HostOf(agent));
    EXPECT_EQ(CauseOf(err), nullptr);
  }
}

TEST(AgentClientHTTP, StatusReplies) {
  struct Case {
    std::string name;
    FakeHttpServer::Response reply;
    std::string code;     // "" for success or a peer error
    std::string message;  // the coded error's message ("%s" for the agent name)
    int peer_status = 0;  // a PeerServiceErrorT with this status and the body as text
  };
  // Content-Length announces 100 bytes but only the 10 bytes of {"runId":7 follow, so reading the
  // body fails and yields ErrAgentResponseError rather than a decoding error.
  FakeHttpServer::Response truncated;
  truncated.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"runId\":7";
  // The "final state passed on" case uses the keys RUNID and Status, so the reply decodes with
  // case-insensitive key matching and passes the status text through unchanged.
  const Case cases[] = {
      {"running", Reply(200, R"({"runId":7,"status":"running"})"), "", ""},
      {"final state passed on", Reply(200, R"({"RUNID":7,"Status":"Completed with errors"})"), "",
       ""},
      {"another run", Reply(200, R"({"runId":8,"status":"running"})"),
       "ErrAgentResponseInvalidFormat",
       "Report bug, agent responded with incorrect run-id: 8, expected: 7, Agent: ag"},
      {"no run id", Reply(200, R"({"status":"running"})"), "ErrAgentResponseInvalidFormat",
       "Report bug, agent responded with incorrect run-id: 0, expected: 7, Agent: ag"},
      {"not JSON", Reply(200, "running"), "ErrAgentResponseInvalidFormat",
       "Error unmarshalling(JSON) response for job status request from Agent: ag with error "},
      {"server error", Reply(500, "scanner crashed\n"), "", "", 500},
      {"not found", Reply(404, ""), "", "", 404},
      {"body cut short", truncated, "ErrAgentResponseError",
       "Error reading response for job status request from Agent: ag with error "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer agent([&](const FakeHttpServer::Request&) { return c.reply; });
    auto got = Client()->GetJobStatusScanner("ag", HostOf(agent), 7);
    // Non-200 replies come back as a PeerServiceErrorT holding the status and the body verbatim,
    // trailing newline included, with no coded error.
    if (c.peer_status != 0) {
      ASSERT_FALSE(got.ok());
      const auto* peer = apperr::As<apperr::PeerServiceErrorT>(got.error());
      ASSERT_NE(peer, nullptr) << apperr::Text(got.error());
      EXPECT_EQ(peer->GetHTTPError(), c.peer_status);
      EXPECT_EQ(peer->PeerError(), c.reply.body);
      continue;
    }
    if (c.code.empty()) {
      ASSERT_TRUE(got.ok()) << apperr::Text(got.error());
      EXPECT_EQ(got->RunID, 7u);
      EXPECT_EQ(got->Status, c.name == "running" ? "running" : "Completed with errors");
      continue;
    }
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(CodeOf(got.error()), c.code);
    EXPECT_THAT(MessageOf(got.error()), StartsWith(c.message));
    // Run-id mismatches have fully known messages and no cause; decoding and reading failures end
    // in the cause's text, so only their prefix is compared and a cause must be present.
    if (c.message.starts_with("Report bug")) {
      EXPECT_EQ(MessageOf(got.error()), c.message);
      EXPECT_EQ(CauseOf(got.error()), nullptr);
    } else {
      EXPECT_NE(CauseOf(got.error()), nullptr);
    }
  }
}

TEST(AgentClientHTTP, AnOversizedStatusReplyIsRefusedWhileItArrives) {
  // The agent announces nothing and sends 16 MiB and one byte; the client stops at the cap.
  const std::string huge(size_t{16} << 20 | 1, ' ');
  FakeHttpServer::Response r;
  r.raw = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + huge;
  FakeHttpServer agent([&](const FakeHttpServer::Request&) { return r; });
  auto got = Client()->GetJobStatusScanner("ag", HostOf(agent), 7);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(CodeOf(got.error()), "ErrAgentResponseError");
  EXPECT_THAT(apperr::Text(CauseOf(got.error())), HasSubstr("larger than 16777216 bytes"));

  // A claimed length beyond the cap is refused before any body byte is kept.
  FakeHttpServer liar([](const FakeHttpServer::Request&) {
    FakeHttpServer::Response r;
    // The claimed 99999999999 bytes exceed the cap while only two bytes follow, so the refusal
    // must come from the header, not from reading.
    r.raw = "HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\n{}";
    return r;
  });
  auto lied = Client()->GetJobStatusScanner("ag", HostOf(liar), 7);
  EXPECT_EQ(CodeOf(lied.error()), "ErrAgentResponseError");
}

// A reply head of megabytes is refused (libcurl bounds the head of a reply) rather than kept.
TEST(AgentClientHTTP, EndlessHeadersAreCutOff) {
  std::string head = "HTTP/1.1 200 OK\r\n";
  while (head.size() < (size_t{3} << 20)) head += "X-Filler: " + std::string(90, 'f') + "\r\n";
  FakeHttpServer agent([&](const FakeHttpServer::Request&) {
    FakeHttpServer::Response r;
    r.raw = head + "\r\n";
    return r;
  });
  auto client = Client();
  // Unlike an oversized body, an oversized head fails at the transport, so both status and stop
  // report ErrContactingAgentFailed.
  EXPECT_EQ(CodeOf(client->GetJobStatusScanner("ag", HostOf(agent), 7).error()),
            "ErrContactingAgentFailed");
  EXPECT_EQ(CodeOf(client->StopScanRun(HostOf(agent), 7)), "ErrContactingAgentFailed");
}

TEST(AgentClientHTTP, StartAndStopDoNotReadTheReplyBody) {
  // An agent that announces a huge body and never sends it: the status alone decides.
  FakeHttpServer agent([](const FakeHttpServer::Request&) {
    FakeHttpServer::Response r;
    r.raw = "HTTP/1.1 201 Created\r\nContent-Length: 99999999999\r\n\r\nstart of a long body";
    return r;
  });
  // If either call waited for the announced body it would sit until the 5 s timeout, so finishing
  // both within 4 s shows that the status alone decided.
  auto client = Client(5s);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(client->StartScanRun(HostOf(agent), 1, false, {}, false, ""), nullptr);
  EXPECT_EQ(client->StopScanRun(HostOf(agent), 1), nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
}

TEST(AgentClientHTTP, TransportFailuresAndRequestsThatCannotBeBuilt) {
  // The short timeout keeps the transport failures fast, and a refused port fails at once.
  auto client = Client(300ms);
  // Nothing listens on port 1.
  const std::string dead = "127.0.0.1:1";
  auto start = client->StartScanRun(dead, 1, false, {}, false, "");
  EXPECT_EQ(CodeOf(start), "ErrContactingAgentFailed");
  EXPECT_EQ(MessageOf(start), "Error while performing request to start scanner on : " + dead);
  auto stop = client->StopScanRun(dead, 1);
  EXPECT_EQ(CodeOf(stop), "ErrContactingAgentFailed");
  EXPECT_EQ(MessageOf(stop), "Error while performing request to stop scanner on : " + dead);
  auto status = client->GetJobStatusScanner("ag", dead, 1);
  EXPECT_EQ(CodeOf(status.error()), "ErrContactingAgentFailed");
  EXPECT_THAT(MessageOf(status.error()),
              StartsWith("Error sending job status request to Agent: ag with error "));

  // A host no URL can hold.
  const std::string bad = "bad host";
  EXPECT_EQ(MessageOf(client->StartScanRun(bad, 1, false, {}, false, "")),
            "Error while starting scanner on : bad host");
  EXPECT_EQ(CodeOf(client->StopScanRun(bad, 1)), "ErrContactingAgentFailed");
  auto unbuilt = client->GetJobStatusScanner("ag", bad, 1);
  EXPECT_EQ(CodeOf(unbuilt.error()), "ErrContactingAgentFailed");
  EXPECT_EQ(MessageOf(unbuilt.error()), "Error generating job status request for Agent: ag");
}

TEST(AgentClientHTTP, AHungAgentCostsAtMostTheTimeOut) {
  // The handler blocks on this future, so every request hangs until the test releases it.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  FakeHttpServer agent([&](const FakeHttpServer::Request&) {
    released.wait();
    return Reply(200, R"({"runId":1,"status":"running"})");
  });
  auto client = Client(300ms);
  const auto started = std::chrono::steady_clock::now();
  auto start = client->StartScanRun(HostOf(agent), 1, false, {}, false, "");
  auto stop = client->StopScanRun(HostOf(agent), 1);
  auto status = client->GetJobStatusScanner("ag", HostOf(agent), 1);
  const auto took = std::chrono::steady_clock::now() - started;
  // Released only after timing all three calls; the agent is destroyed before `release` and would
  // otherwise wait on handlers stuck in `released.wait()`.
  release.set_value();
  EXPECT_EQ(MessageOf(start),
            "Error while performing request to start scanner on : " + HostOf(agent));
  EXPECT_EQ(CodeOf(stop), "ErrContactingAgentFailed");
  EXPECT_EQ(CodeOf(status.error()), "ErrContactingAgentFailed");
  // "imed out" matches the cause whether its text begins with "timed out" or "Timed out".
  EXPECT_THAT(apperr::Text(CauseOf(status.error())), HasSubstr("imed out"));
  EXPECT_LT(took, 5s);
}

TEST(AgentClientHTTP, OneClientServesManyThreadsAtOnce) {
  FakeHttpServer agent([](const FakeHttpServer::Request& req) {
    // Echo the run id back.
    const auto at = req.body.find(':');
    // Takes the digits between the first ':' and the final '}': for {"runId":1005}, `at` is 8 and
    // the size is 14, so substr(9, 4) gives "1005".
    const std::string id = req.body.substr(at + 1, req.body.size() - at - 2);
    return Reply(200, R"({"runId":)" + id + R"(,"status":"done"})");
  });
  auto client = Client();
  constexpr int kThreads = 8, kEach = 20;
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Ids run from 1 to 7020 and are unique across threads, so a reply delivered to the wrong
        // caller fails the RunID check and is not counted.
        const uint64_t id = uint64_t(t) * 1000 + i + 1;
        auto got = client->GetJobStatusScanner("ag", HostOf(agent), id);
        if (got.ok() && got->RunID == id) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), kThreads * kEach);
  // Connections are reused rather than dialled per request.
  EXPECT_LT(agent.Connections(), size_t{kThreads * kEach});
}

TEST(AgentClientHTTP, LogRecords) {
  LogCapture logs;
  FakeHttpServer agent([](const FakeHttpServer::Request& req) {
    // Every request gets 503; only the status reply has a body, which shows up in the status
    // error's log line.
    if (req.target == "/api/v1/scannerstatus") return Reply(503, "busy");
    return Reply(503);
  });
  auto client = Client();
  const std::string host = HostOf(agent);
  (void)client->StartScanRun(host, 3, true, {}, false, "");
  (void)client->StopScanRun(host, 3);
  (void)client->GetJobStatusScanner("ag", host, 3);

  // The empty media path leaves a lone space before the closing brace of the logged configuration.
  EXPECT_NE(logs.Find("debug", {"Starting scan with configuration values {3 true map[] false }"}),
            "");
  EXPECT_NE(logs.Find("error", {"Error while starting scanner on " + host +
                                " : Falied response code for " + host + " : status - 503"}),
            "");
  // The stop error line carries the code's name as a prefix of its message, unlike the start line.
  EXPECT_NE(logs.Find("error", {"Error while stopping scanner on " + host +
                                " : ErrContactingAgentFailed: Error while performing request"}),
            "");
  EXPECT_NE(logs.Find("debug", {"Job status request: server=ag, runID: 3"}), "");
  EXPECT_NE(logs.Find("error", {"Agent failed to process job status request, Agent: ag with "
                                "resp status 503 "}),
            "");
}

}  // namespace
