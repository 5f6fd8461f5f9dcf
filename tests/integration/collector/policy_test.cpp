// The policy client over HTTP against a fake policy service on loopback: what it sends, how
// each kind of reply ends, and what it does with peers that misbehave.
#include "collector/policy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "applog/log.h"
#include "applog/testing.h"
#include "qeltest/errors.h"
#include "qeltest/fake_http.h"
#include "wire/json.h"

namespace {

using namespace std::chrono_literals;
using qeltest::CauseOf;
using qeltest::CodeOf;
using qeltest::FakeHttpServer;
using qeltest::MessageOf;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// 16 << 20 is 16777216 bytes (16 MiB), the figure that appears in the "reply body larger than"
// message below.
constexpr size_t kCap = size_t{16} << 20;  // the largest reply body the client accepts

// Builds a new client for each call from the base URL and a time-out, so tests that call this
// twice get two independent clients.
std::shared_ptr<collector::PolicyClient> Client(const std::string& base,
                                                std::chrono::seconds timeout = 10s) {
  return collector::NewPolicyClient({base, timeout});
}

FakeHttpServer::Response Reply(int status, std::string body) {
  FakeHttpServer::Response r;
  r.status = status;
  r.body = std::move(body);
  r.headers = {{"Content-Type", "application/json"}};
  return r;
}

// Sends the given bytes as they stand instead of a status, headers and body, so a test can send
// replies no well-formed response could describe, such as a cut-off status line.
FakeHttpServer::Response Raw(std::string bytes) {
  FakeHttpServer::Response r;
  r.raw = std::move(bytes);
  return r;
}

// The agent name holds quotes, so the expected body checks that the client JSON-escapes the name.
TEST(PolicyClient, SendsTheLookUpAsAJsonPost) {
  FakeHttpServer policy([](const FakeHttpServer::Request&) {
    return Reply(200, R"({"Name":"a","Host":"h:1","Fdn":"f"})");
  });
  // The base URL is joined to the path with one slash, whether or not it ends with one.
  for (const std::string& base : {policy.BaseURL(), policy.BaseURL() + "/"}) {
    auto agent = Client(base)->GetAgentFromPolicy("agent \"7\"");
    ASSERT_TRUE(agent.ok()) << apperr::Text(agent.error());
  }
  // A base URL that carries a path keeps it: "/policy/" joined to "api/x" must give
  // "/policy/api/x", with no doubled or missing slash.
  auto prefixed = Client(policy.BaseURL() + "/policy/")->MakeRequest("api/x", "{}");
  ASSERT_TRUE(prefixed.ok()) << apperr::Text(prefixed.error());

  auto requests = policy.Requests();
  // Two lookups from the loop plus the one MakeRequest call.
  ASSERT_EQ(requests.size(), 3u);
  for (size_t i = 0; i < 2; ++i) {
    const auto& req = requests[i];
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/api/v1/policy/collector/get_agents_by_name");
    EXPECT_EQ(req.Header("Content-Type"), "application/json");
    EXPECT_EQ(req.body, R"({"name":"agent \"7\""})");
  }
  EXPECT_EQ(requests[2].target, "/policy/api/x");
  EXPECT_EQ(requests[2].body, "{}");
}

// What GetAgentFromPolicy makes of each kind of reply.
TEST(PolicyClient, GetAgentFromPolicyByReply) {
  // Field order is ID, Name, IsCluster, Host, Fdn, Capabilities; both 200 cases must decode to
  // exactly this value.
  collector::AgentT full{"7", "agent1", true, "h1:8000", "fdn1", {"scan", "tag"}};
  struct Case {
    std::string name;
    int status;
    std::string body;
    // Exactly one of these describes the outcome.
    const collector::AgentT* agent = nullptr;
    bool unknown = false;
    int peer_status = 0;            // ErrInvalidInputFormat wrapping a PeerServiceErrorT
    std::string unmarshal_failure;  // a part of the decoder's complaint
  };
  const std::string unknown_body =
      R"({"error":{"code":"ErrUnknownAgent","message":"","detail":""}})";
  const std::string other_body =
      R"({"error":{"code":"ErrDBAccessFailed","message":"m","detail":"d"}})";
  // The cases show that reply keys match in any letter case and unknown keys such as "extra" are
  // ignored. ErrUnknownAgent is recognised under 404 or 500 and under "ERROR"/"Code", but its
  // value must match exactly. A non-JSON or other error body becomes a peer error.
  const std::vector<Case> cases = {
      {"exact keys", 200,
       R"({"ID":"7","Name":"agent1","IsCluster":true,"Host":"h1:8000","Fdn":"fdn1",)"
       R"("Capabilities":["scan","tag"]})",
       &full, false, 0, ""},
      {"keys in other letter case", 200,
       R"({"id":"7","name":"agent1","iscluster":true,"HOST":"h1:8000","fdn":"fdn1",)"
       R"("capabilities":["scan","tag"],"extra":1})",
       &full, false, 0, ""},
      {"unknown agent, 404", 404, unknown_body, nullptr, true, 0, ""},
      {"unknown agent, 500", 500, unknown_body, nullptr, true, 0, ""},
      {"unknown agent, code in other letter case", 404, R"({"ERROR":{"Code":"ErrUnknownAgent"}})",
       nullptr, true, 0, ""},
      {"another error code", 500, other_body, nullptr, false, 500, ""},
      {"an error that is not JSON", 404, "no such route", nullptr, false, 404, ""},
      {"a code that only looks alike", 404, R"({"error":{"code":"errunknownagent"}})", nullptr,
       false, 404, ""},
      {"200 with a list", 200, "[1,2]", nullptr, false, 0, "AgentT"},
      {"200 with a wrongly typed member", 200, R"({"Host":5})", nullptr, false, 0, "Host"},
      {"200 with broken JSON", 200, R"({"Name":)", nullptr, false, 0, ""},
  };
  // Each case gets its own server, and the handler captures c by reference, which stays valid for
  // that iteration.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer policy([&](const FakeHttpServer::Request&) { return Reply(c.status, c.body); });
    auto got = Client(policy.BaseURL())->GetAgentFromPolicy("agent1");
    if (c.agent) {
      ASSERT_TRUE(got.ok()) << apperr::Text(got.error());
      EXPECT_EQ(*got, *c.agent);
      continue;
    }
    ASSERT_FALSE(got.ok());
    if (c.unknown) {
      EXPECT_EQ(got.error(), collector::UnknownAgent);  // the very value, not a copy
      continue;
    }
    // Every failure other than an unknown agent carries this one code, whether the peer refused or
    // the decoding failed.
    EXPECT_EQ(CodeOf(got.error()), "ErrInvalidInputFormat");
    if (c.peer_status != 0) {
      // The message is the fixed prefix followed by the peer's raw body, e.g. "Unable to request
      // agent from policy : " + other_body.
      EXPECT_EQ(MessageOf(got.error()), "Unable to request agent from policy : " + c.body);
      // For GetAgentFromPolicy the peer error is the cause under the wrapping error; for
      // MakeRequest, below, it is the returned error itself.
      const auto* peer = apperr::As<apperr::PeerServiceErrorT>(CauseOf(got.error()));
      ASSERT_NE(peer, nullptr) << apperr::Text(got.error());
      EXPECT_EQ(peer->GetHTTPError(), c.peer_status);
      EXPECT_EQ(peer->PeerError(), c.body);
    } else {
      // With an empty unmarshal_failure, HasSubstr("") always holds, so the broken-JSON case only
      // checks the prefix.
      EXPECT_THAT(MessageOf(got.error()), StartsWith("Unable to unmarshal to AgentT struct : "));
      EXPECT_THAT(MessageOf(got.error()), HasSubstr(c.unmarshal_failure));
    }
  }
}

// Bodies of exactly kCap bytes pass under both 200 and 503, so the cap is inclusive and holds for
// error bodies too; every non-200 status becomes a PeerServiceErrorT.
TEST(PolicyClient, MakeRequestReturnsBodiesAndPeerErrorsUnchanged) {
  // The explicit length 6 is needed because the literal holds a NUL, at which a plain const char*
  // constructor would stop.
  const std::string binary("a\0b\r\n\xff", 6);
  const std::string at_cap(kCap, 'x');
  struct Case {
    int status;
    const std::string* body;
  };
  const std::string teapot = "short and stout";
  for (const Case& c :
       {Case{200, &binary}, Case{200, &at_cap}, Case{418, &teapot}, Case{503, &at_cap}}) {
    SCOPED_TRACE(c.status);
    FakeHttpServer policy([&](const FakeHttpServer::Request&) { return Reply(c.status, *c.body); });
    auto got = Client(policy.BaseURL())->MakeRequest("/p", "{}");
    if (c.status == 200) {
      ASSERT_TRUE(got.ok()) << apperr::Text(got.error());
      EXPECT_TRUE(*got == *c.body);  // not EXPECT_EQ: no 16 MiB diff on failure
      continue;
    }
    ASSERT_FALSE(got.ok());
    // MakeRequest hands back the peer error directly, unwrapped.
    const auto* peer = apperr::As<apperr::PeerServiceErrorT>(got.error());
    ASSERT_NE(peer, nullptr) << apperr::Text(got.error());
    EXPECT_EQ(peer->GetHTTPError(), c.status);
    EXPECT_TRUE(peer->PeerError() == *c.body);
  }
}

// Peers that break off, lie about lengths or send more than the client takes: each exchange
// fails with the right message instead of hanging or growing without bound.
TEST(PolicyClient, MisbehavingPeers) {
  const std::string send_failed = "Unable to create post request : ";
  const std::string read_failed = "Unable to read from policy, unable to get agent list : ";
  const std::string too_large = "reply body larger than 16777216 bytes";
  struct Case {
    std::string name;
    FakeHttpServer::Response reply;
    std::string message;  // the start of the error's message
    std::string cause;    // a part of the cause's text ("" for any)
  };
  // kCap + 1 bytes, one over the limit, sent as an ordinary reply through Reply.
  FakeHttpServer::Response over_cap = Reply(200, std::string(kCap + 1, 'x'));
  // Only two bytes follow the terabyte Content-Length, so that case can only hit too_large if the
  // announced length itself is checked against the cap. Without a length the cap applies while
  // reading to close. Replies that are not HTTP fail at the send step, not the read step.
  const std::vector<Case> cases = {
      {"body cut short", Raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789"),
       read_failed, ""},
      {"a terabyte announced", Raw("HTTP/1.1 200 OK\r\nContent-Length: 1000000000000\r\n\r\nab"),
       read_failed, too_large},
      {"body over the cap with its length", over_cap, read_failed, too_large},
      {"body over the cap until the connection closes",
       Raw("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(kCap + 1, 'x')),
       read_failed, too_large},
      {"error body over the cap",
       Raw("HTTP/1.1 500 Oops\r\nConnection: close\r\n\r\n" + std::string(kCap + 1, 'x')),
       read_failed, too_large},
      {"no HTTP at all", Raw("hello\r\n\r\n"), send_failed, ""},
      {"status line cut short", Raw("HTTP/1.1 20"), send_failed, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Returns a copy of the case's reply on each request.
    FakeHttpServer policy([&](const FakeHttpServer::Request&) { return c.reply; });
    auto got = Client(policy.BaseURL())->MakeRequest("/p", "{}");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(CodeOf(got.error()), "ErrInvalidInputFormat");
    EXPECT_THAT(MessageOf(got.error()), StartsWith(c.message));
    // An empty cause matches any cause text.
    EXPECT_THAT(apperr::Text(CauseOf(got.error())), HasSubstr(c.cause));
  }
}

// The server is destroyed at the end of the block, so its port no longer listens while the URL
// string remains usable.
TEST(PolicyClient, UnreachableOrSilentPolicyFailsTheRequest) {
  std::string closed;
  {
    FakeHttpServer gone([](const FakeHttpServer::Request&) { return Reply(200, "{}"); });
    closed = gone.BaseURL();
  }
  auto down = Client(closed)->GetAgentFromPolicy("a");
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(CodeOf(down.error()), "ErrInvalidInputFormat");
  // A failed lookup embeds the text of MakeRequest's error, code and message, after its own
  // prefix; a refused connection counts as a send failure.
  EXPECT_THAT(MessageOf(down.error()),
              StartsWith("Unable to request agent from policy : ErrInvalidInputFormat: Unable to "
                         "create post request : "));

  auto malformed = Client("no scheme here")->MakeRequest("/p", "{}");
  ASSERT_FALSE(malformed.ok());
  EXPECT_THAT(MessageOf(malformed.error()), StartsWith("Unable to create post request : "));

  // A peer that takes the request and never answers: the client's time-out ends the exchange
  // while the peer is still holding it.
  std::promise<void> release;
  // Shared so the handler, which runs on the server's thread, can wait on it.
  std::shared_future<void> released = release.get_future().share();
  FakeHttpServer silent([&](const FakeHttpServer::Request&) {
    // Bounded at 30 s so the handler still returns if the release never comes.
    released.wait_for(30s);
    return Reply(200, R"({"Name":"a","Host":"h:1","Fdn":"f"})");
  });
  // A 1 s time-out, far shorter than the handler's wait.
  auto slow = Client(silent.BaseURL(), 1s)->MakeRequest("/p", "{}");
  // Checked before release: a future that is still not ready means the client gave up while the
  // handler was blocked, so the time-out ended the exchange rather than a reply.
  const bool peer_still_holding = released.wait_for(0s) == std::future_status::timeout;
  // Released before any ASSERT that could return early, so the handler returns at once instead of
  // sitting out its 30 s wait.
  release.set_value();
  EXPECT_TRUE(peer_still_holding);
  ASSERT_FALSE(slow.ok());
  EXPECT_THAT(MessageOf(slow.error()), StartsWith("Unable to create post request : "));
  EXPECT_THAT(apperr::Text(CauseOf(slow.error())), HasSubstr("timed out"));
}

TEST(PolicyClient, LogsPeerRepliesAtDebugAndSendFailuresAtError) {
  std::mutex mu;
  std::vector<std::string> lines;
  // Log output may arrive from other threads, so lines is guarded by mu.
  applog::SetOutput([&](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  });
  // An error body of a megabyte: its start is logged, not all of it.
  const std::string trouble = "policy-side-trouble" + std::string(1 << 20, 'x');
  // The body is 19 + 1048576 = 1048595 bytes, the count the debug line must report.
  FakeHttpServer policy([&](const FakeHttpServer::Request&) { return Reply(500, trouble); });
  (void)Client(policy.BaseURL())->MakeRequest("/p", "{}");
  (void)Client("http://127.0.0.1:1")->MakeRequest("/p", "{}");
  // Logging is restored before the checks, so a failing assertion does not leave the capture in
  // place for later tests.
  applog::SetOutput(nullptr);
  applog::testing::Reset();

  // Returns the first captured line at the given level that contains text, or nullptr.
  auto find = [&](const std::string& level, const std::string& text) -> const std::string* {
    for (const auto& l : lines) {
      if (l.starts_with("level=\"" + level + "\"") && l.find(text) != std::string::npos) {
        return &l;
      }
    }
    return nullptr;
  };
  // The debug line starts with the status and the beginning of the body; staying under 8192 bytes
  // and ending with the total byte count shows the body was truncated.
  const std::string* debug = find("debug", "status 500: policy-side-troublexxx");
  ASSERT_NE(debug, nullptr);
  EXPECT_LT(debug->size(), 8192u);
  EXPECT_THAT(*debug, HasSubstr("... (1048595 bytes)"));
  // Nothing is expected to answer on port 1, so this request fails at the send step and logs at
  // error level.
  EXPECT_NE(find("error", "Unable to create post request : "), nullptr);
}

TEST(PolicyClient, ReusesConnectionsAcrossRequests) {
  FakeHttpServer policy([](const FakeHttpServer::Request&) { return Reply(200, "{}"); });
  auto client = Client(policy.BaseURL());
  // Twenty requests over one kept-alive connection.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(client->MakeRequest("/p", "{}").ok());
  EXPECT_EQ(policy.RequestCount(), 20u);
  EXPECT_EQ(policy.Connections(), 1u);

  // A peer that closes after each reply costs a new connection, not a failed request.
  FakeHttpServer closing([](const FakeHttpServer::Request&) {
    auto r = Reply(200, "{}");
    // Has the server close the connection after this reply, so the client's next request must open
    // a new one.
    r.close = true;
    return r;
  });
  auto client2 = Client(closing.BaseURL());
  for (int i = 0; i < 5; ++i) {
    auto got = client2->MakeRequest("/p", "{}");
    ASSERT_TRUE(got.ok()) << apperr::Text(got.error());
  }
  EXPECT_EQ(closing.Connections(), 5u);
}

TEST(PolicyClient, OneClientServesManyThreads) {
  // The handler echoes the asked name into the reply, so an answer delivered to the wrong caller
  // shows up as a name mismatch.
  FakeHttpServer policy([](const FakeHttpServer::Request& req) {
    collector::GetAgentRequestT asked;
    // Unmarshal returns non-null on failure, as in the policy service.
    if (wire::Unmarshal(req.body, asked)) return Reply(400, "bad body");
    collector::AgentT agent;
    agent.Name = asked.AgentName;
    agent.Host = asked.AgentName + ":8000";
    agent.Fdn = "fdn-" + asked.AgentName;
    return Reply(200, wire::Marshal(agent));
  });
  auto client = Client(policy.BaseURL());
  constexpr int kThreads = 8, kEach = 50;
  // One list per thread, so each thread writes only its own vector and needs no lock.
  std::vector<std::vector<std::string>> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value, since the loop variable changes before the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string name = "agent-" + std::to_string(t) + "-" + std::to_string(i);
        auto got = client->GetAgentFromPolicy(name);
        if (!got.ok()) {
          failures[t].push_back(name + ": " + apperr::Text(got.error()));
        } else if (got->Name != name || got->Fdn != "fdn-" + name) {
          failures[t].push_back(name + ": got the agent " + got->Name);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& f : failures) EXPECT_TRUE(f.empty()) << ::testing::PrintToString(f);
  // 8 threads × 50 lookups = 400 requests, none lost or doubled.
  EXPECT_EQ(policy.RequestCount(), size_t{kThreads * kEach});
  // Connections are kept per handle, and no more handles exist than requests run at once.
  EXPECT_LE(policy.Connections(), size_t{kThreads});
}

}  // namespace
