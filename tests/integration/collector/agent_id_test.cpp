// getAgentID against the test MariaDB and a fake policy service: agents known by name come
// from the agent table; others are fetched from the policy service and stored.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "../datastore/fixture.h"
#include "collector/agents.h"
#include "model/schedule.h"
#include "qeltest/fake_http.h"
#include "wire/json.h"

namespace {

using dstest::CodeOf;
using dstest::MessageOf;
using qeltest::FakeHttpServer;
using ::testing::HasSubstr;

// Fixture that builds resolvers over the test database `db_` and fake policy handlers that give
// every request the same answer.
class AgentIDTest : public dstest::DatastoreTest {
 protected:
  // The resolver over this test's database and the fake policy service.
  collector::AgentResolver Resolver(const FakeHttpServer& policy) {
    // The shared_ptr is built from an empty owner, so it points at `db_` but owns nothing.
    // Destroying the resolver never deletes the fixture's member, so a resolver must not outlive
    // its test.
    std::shared_ptr<datastore::AgentStore> store(std::shared_ptr<void>(), &db_);
    // Each call makes a new resolver with its own policy client, aimed at the given fake server's
    // base URL.
    return collector::AgentResolver(store, collector::NewPolicyClient({policy.BaseURL()}));
  }

  // Captures status and body by value, so the handler stays valid after this call returns; it
  // ignores the request.
  static FakeHttpServer::Handler Answer(int status, std::string body) {
    return [status, body](const FakeHttpServer::Request&) {
      FakeHttpServer::Response r;
      r.status = status;
      r.body = body;
      return r;
    };
  }
  // A 200 reply whose body is the agent record in wire JSON.
  static FakeHttpServer::Handler AnswerAgent(collector::AgentT agent) {
    return Answer(200, wire::Marshal(agent));
  }
};

// Any request to this policy service would get a 500. A request count of zero shows the id came
// from the agent table alone.
TEST_F(AgentIDTest, KnownAgentNeedsNoPolicyService) {
  datastore::ServerMetadataJSON known;
  known.Name = "known";
  known.Host = "h1";
  known.Port = "8000";
  known.FDN = "fdn-known";
  known.Schedule.Type = "none";
  known.NextRunTime = model::kUnsetTime;
  known.NextStopTime = model::kUnsetTime;
  ASSERT_EQ(db_.AddAgent(known), nullptr);

  FakeHttpServer policy(Answer(500, "must not be asked"));
  auto id = Resolver(policy).getAgentID("known");
  ASSERT_TRUE(id.ok()) << apperr::Text(id.error());
  EXPECT_EQ(*id, known.ID);
  EXPECT_EQ(policy.RequestCount(), 0u);
}

// Each case pairs the host string from the policy reply with the host and port that must be
// stored. The split is at the last colon, so an unbracketed IPv6 address loses only its final
// segment, and a trailing colon leaves an empty port.
TEST_F(AgentIDTest, UnknownAgentIsRegisteredFromThePolicyReply) {
  struct Case {
    std::string policy_host;
    std::string host, port;
    bool cluster;
  };
  const std::vector<Case> cases = {
      {"scanner1.example:8000", "scanner1.example", "8000", false},
      {"[::1]:8000", "[::1]", "8000", true},
      {"fe80::1:9000", "fe80::1", "9000", false},  // split at the last colon
      {"10.0.0.5:", "10.0.0.5", "", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.policy_host);
    // Rows persist between iterations, so each case needs a distinct name; the final count expects
    // one row per case.
    const std::string name = "agent" + std::to_string(n++);
    // The reply carries the case's cluster flag and host string, plus an FDN derived from the
    // name.
    collector::AgentT reply{"x", name, c.cluster, c.policy_host, "fdn-" + name, {"scan"}};
    FakeHttpServer policy(AnswerAgent(reply));
    auto resolver = Resolver(policy);

    auto id = resolver.getAgentID(name);
    ASSERT_TRUE(id.ok()) << apperr::Text(id.error());
    ASSERT_NE(*id, 0u);
    ASSERT_EQ(policy.RequestCount(), 1u);
    // The single request must carry exactly the marshalled request for this name.
    EXPECT_EQ(policy.Requests()[0].body, wire::Marshal(collector::GetAgentRequestT{name}));

    auto stored = db_.GetAgentByResId(*id);
    ASSERT_TRUE(stored.ok()) << apperr::Text(stored.error());
    EXPECT_EQ(stored->Name, name);
    EXPECT_EQ(stored->Host, c.host);
    EXPECT_EQ(stored->Port, c.port);
    // Whatever the reply says, the stored agent is not a server, has the "none" schedule and unset
    // run and stop times.
    EXPECT_FALSE(stored->IsServer);
    EXPECT_EQ(stored->Schedule, (model::ScheduleT{"none", "", "", ""}));
    // The time columns hold whole seconds.
    EXPECT_EQ(stored->NextRunTime, std::chrono::floor<std::chrono::seconds>(model::kUnsetTime));
    EXPECT_EQ(stored->NextStopTime, std::chrono::floor<std::chrono::seconds>(model::kUnsetTime));
    // The columns the agent record read above leaves out.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM scanner_agents WHERE resid=? AND fdn=? AND iscluster=? "
                    "AND isincremental=0",
                    datastore::MakeArgs(*id, "fdn-" + name, c.cluster ? 1 : 0)),
              1);

    // Now known by name: the same id, from the table.
    auto again = resolver.getAgentID(name);
    ASSERT_TRUE(again.ok()) << apperr::Text(again.error());
    EXPECT_EQ(*again, *id);
    // Still one request: the second lookup found the stored row by name.
    EXPECT_EQ(policy.RequestCount(), 1u);
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM scanner_agents"), static_cast<int64_t>(cases.size()));
}

TEST_F(AgentIDTest, PolicyRepliesThatRegisterNothing) {
  // An error body with code ErrUnknownAgent maps to collector::UnknownAgent whether it arrives
  // with status 404 or 500.
  const std::string unknown = R"({"error":{"code":"ErrUnknownAgent","message":"","detail":""}})";
  struct Case {
    std::string name;
    FakeHttpServer::Handler answer;
    bool unknown;         // UnknownAgent itself
    std::string message;  // else: a part of the ErrInvalidInputFormat message
  };
  // In the third case the reply fails both checks, but only the port message is expected, because
  // the host is checked before the FDN.
  const std::vector<Case> cases = {
      {"host without a port", AnswerAgent({"", "a", false, "scanner1", "fdn-a", {}}), false,
       "Unable to register agent in collector : No port in host URI from policy"},
      {"empty FDN", AnswerAgent({"", "a", false, "scanner1:8000", "", {}}), false,
       "Unable to register agent in collector : No fnd found in agent response from policy"},
      {"no port and no FDN: the host is checked first", AnswerAgent({"", "a", false, "h", "", {}}),
       false, "No port in host URI from policy"},
      {"unknown to the policy service, 404", Answer(404, unknown), true, ""},
      {"unknown to the policy service, 500", Answer(500, unknown), true, ""},
      {"another policy failure", Answer(503, "down for maintenance"), false,
       "Unable to request agent from policy : down for maintenance"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer policy(c.answer);
    auto id = Resolver(policy).getAgentID("a");
    ASSERT_FALSE(id.ok());
    // Exactly one request per case: a failed or rejected reply is not retried.
    EXPECT_EQ(policy.RequestCount(), 1u);
    if (c.unknown) {
      EXPECT_EQ(id.error(), collector::UnknownAgent);
    } else {
      // Any failure other than an unknown agent comes back as ErrInvalidInputFormat; only a
      // substring of its message is checked.
      EXPECT_EQ(CodeOf(id.error()), "ErrInvalidInputFormat");
      EXPECT_THAT(MessageOf(id.error()), HasSubstr(c.message));
    }
  }
  // Not one of these replies stored an agent row.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM scanner_agents"), 0);
}

}  // namespace
