// The collector's REST layer over real loopback connections: the middleware chain of a route,
// token refusals as clients see them, the handler conventions, and Init/Do/Shutdown.
#include "collectorapi/collectorapi.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

#include "../restkit/raw_http.h"
#include "applog/log.h"
#include "collector/collector.h"
#include "collectorapi/handler_util.h"
#include "collectorapi/middleware.h"
#include "msgqueue/producer.h"
#include "qeltest/mint.h"
#include "restkit/server.h"
#include "restkit/url.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The one signing key of these tests: tokens minted with it over HS256 or HS512 pass the
// validator, and the "bad signature" case signs with a different key to fail.
const std::string kKey = "test-qel-key-0123456789abcdef";

// Hands the validator a key source that returns the same shared string on every call.
jwtauth::KeyFunc Key() {
  auto k = std::make_shared<const std::string>(kKey);
  return [k] { return k; };
}

// Routes the global applog output into a vector while it lives and resets it to nullptr when
// destroyed, so only one capture should be active at a time; the mutex is needed because server
// threads log while the test thread reads.
class LogCapture {
 public:
  LogCapture() {
    applog::SetOutput([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { applog::SetOutput(nullptr); }
  // Returns a copy taken under the lock, so callers can scan it while the server keeps logging.
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  // Joins every captured line into one string for substring checks; lines already carry their own
  // line endings from the logger.
  std::string All() {
    std::string s;
    for (const auto& l : Lines()) s += l;
    return s;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Decode target for setepoch bodies; kFields maps the JSON key "volumeid" to VolumeID, and the
// setepoch test that sends "VolumeId" still fills it, so key matching is case-insensitive.
struct BodyJSON {
  std::string VolumeID;
  static constexpr auto kFields =
      std::make_tuple(wire::F("volumeid", "VolumeID", &BodyJSON::VolumeID));
};

// Stands in for a handler of a later feature: answers with what the middleware left in the
// request's context, and follows the handler conventions for bodies.
class EchoHandler final : public restkit::RestHandler {
 public:
  // Logs "echo handler runs" first so tests can tell from the log whether a request got past the
  // middleware. PostOnly has already written the refusal when it returns false, so returning
  // nullptr adds nothing to the reply. On setepoch, a decode failure returns InvalidJSONError;
  // otherwise a plain-text 500 is written and the returned ErrDBUpdateFailed is appended after it
  // as a JSON body. Other routes echo the user, role and remaining deadline.
  apperr::Error ServeHTTP(restkit::ResponseWriter& w, restkit::Request& r) override {
    applog::LogFields{"COLLECTOR", "HANDLER"}.Debug("echo handler runs");
    if (!collectorapi::PostOnly(w, r)) return nullptr;
    auto ctx = restkit::GetContext(r);
    if (r.Url.Path == "/api/v2/collector/setepoch") {
      BodyJSON body;
      if (auto err = collectorapi::DecodeBody(w, r, body)) {
        return collectorapi::InvalidJSONError(r, err);
      }
      collectorapi::TextError(w, "Database error ", 500);
      return apperr::New(apperr::ErrDBUpdateFailed, "Failed to set epoch for " + body.VolumeID);
    }
    std::string deadline = "none";
    if (auto d = ctx->Deadline()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *d - std::chrono::system_clock::now());
      // Rounds the milliseconds left to the nearest second: timeout=2s leaves about 1998 ms, and
      // (1998+500)/1000 = 2 gives "2s"; timeout=1m leaves about 59990 ms, giving "60s".
      deadline = std::to_string((left.count() + 500) / 1000) + "s";
    }
    collectorapi::ReplyJSON(
        w, std::map<std::string, std::string>{{"user", ctx->Value("user").value_or("")},
                                              {"role", ctx->Value("role").value_or("")},
                                              {"deadline", deadline}});
    return nullptr;
  }
};

// The API's real route table with the test handler mounted on a few token-checked routes.
class Api : public ::testing::Test {
 protected:
  // Mounts the echo handler on five token-checked routes and the real health handler on isalive.
  // The validator's clock is pinned to now_, so exp and nbf cases give the same result on every
  // run.
  void SetUp() override {
    rest_.IsCollectorAlive = std::make_shared<collectorapi::CollectorHealthHandler>();
    auto echo = std::make_shared<EchoHandler>();
    rest_.RemoveEpochHandler = echo;
    rest_.VolumeSummaryV1Handler = echo;
    rest_.VolumeSummaryHandler = echo;
    rest_.SetEpochHandler = echo;
    rest_.GetDefaultScannerSettings = echo;
    validator_ = collectorapi::NewValidator(Key(), [] { return now_; });
    routes_ = collectorapi::BuildRoutes(rest_, validator_);
    router_ = restkit::NewRouter(routes_, false, "");
    // Bodies are read ahead as the service has them read.
    server_ = std::make_unique<restkit::Server>(
        [this](restkit::ResponseWriter& w, restkit::Request& r) {
          // The router runs the whole middleware chain; a request that still has a context
          // afterwards is counted, and Post expects that count to stay zero.
          router_->ServeHTTP(w, r);
          if (r.HasContext()) ++contexts_left_;
        },
        restkit::ServerOptions{}, collectorapi::BodyFirst(routes_, validator_));
    // Port 0 lets the system choose a free loopback port, which Post reads back through Port().
    ASSERT_EQ(server_->Listen("127.0.0.1:0"), nullptr);
    // Serve runs on its own thread until TearDown calls Shutdown; the std::async future's
    // destructor then waits for Serve to return.
    serve_ = std::async(std::launch::async, [this] { return server_->Serve(); });
  }
  void TearDown() override { server_->Shutdown(); }

  // Opens a fresh connection per request, so no state carries over between calls, and after the
  // reply checks that no request context was left behind.
  std::optional<rawhttp::Reply> Post(const std::string& target, const std::string& headers = "",
                                     const std::string& body = "") {
    rawhttp::Conn c(server_->Port());
    auto r = c.RoundTrip(rawhttp::Req("POST", target, headers, body));
    EXPECT_EQ(contexts_left_.load(), 0) << "the request's context outlived " << target;
    return r;
  }

  // Fixed validator time: an exp of 1699999000 is 1000 s in the past (expired), and an nbf of
  // 1700009000 is 9000 s ahead (not yet valid).
  static inline std::int64_t now_ = 1700000000;
  collectorapi::HTTPRest rest_;
  std::shared_ptr<const jwtauth::Validator> validator_;
  restkit::Routes routes_;
  std::shared_ptr<restkit::Router> router_;
  std::unique_ptr<restkit::Server> server_;
  std::future<apperr::Error> serve_;
  std::atomic<int> contexts_left_{0};
};

std::string Bearer(std::string token) { return "Authorization: Bearer " + token + "\r\n"; }

// extra is spliced in just before the closing brace, so it must begin with a comma, as in
// ",\"exp\":1".
std::string ServerToken(std::string extra = "") {
  return mint::Signed(
      "HS256", "{\"type\":\"sauth\",\"roles\":\"server\",\"sub\":\"agent-9\"" + extra + "}", kKey);
}

// The health route answers a tokenless POST with 200, an empty body and only the Date and
// Content-Length headers, and refuses GET with 405.
TEST_F(Api, HealthRouteNeedsNoToken) {
  auto r = Post("/api/v2/collector/isalive");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "");
  EXPECT_EQ(r->Names(), (std::vector<std::string>{"Date", "Content-Length"}));

  rawhttp::Conn c(server_->Port());
  r = c.RoundTrip(rawhttp::Req("GET", "/api/v2/collector/isalive"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 405);
  EXPECT_EQ(r->body, "");
}

// Every refusal comes back as 401 with a JSON error. Signature, algorithm and time failures share
// the kTokenFailed prefix and differ only in the trailing reason; a wrong type, a wrong role and
// an admin token on an agent route give their own details.
TEST_F(Api, TokenRefusals) {
  const std::string kTokenFailed =
      "{\"error\":{\"code\":\"ErrTokenInvalidOrExpired\",\"message\":\"Unknown internal error "
      "occurred\",\"detail\":\"Token validataion failed, ErrTokenInvalidOrExpired: User provided "
      "token invalid, ";
  const std::string claims = "{\"type\":\"sauth\",\"roles\":\"server\",\"sub\":\"a\"}";
  struct Case {
    std::string name, target, headers, body;
  };
  const Case cases[] = {
      {"no token", "/api/v1/collector/volumesummary", "",
       kTokenFailed + "no token present in request\"}}\n"},
      {"bad signature", "/api/v2/collector/removeepoch",
       Bearer(mint::Signed("HS256", claims, "some other key")),
       kTokenFailed + "signature is invalid\"}}\n"},
      {"RS256", "/api/v2/collector/removeepoch",
       Bearer(mint::SignedHeader("{\"alg\":\"RS256\",\"typ\":\"JWT\"}", claims, kKey)),
       kTokenFailed + "Unexpected signing method: RS256\"}}\n"},
      {"none", "/api/v2/collector/removeepoch", Bearer(mint::Raw("{\"alg\":\"none\"}", claims, "")),
       kTokenFailed + "Unexpected signing method: none\"}}\n"},
      {"expired", "/api/v2/collector/removeepoch", Bearer(ServerToken(",\"exp\":1699999000")),
       kTokenFailed + "Token is expired\"}}\n"},
      {"not yet valid", "/api/v2/collector/removeepoch", Bearer(ServerToken(",\"nbf\":1700009000")),
       kTokenFailed + "Token is not valid yet\"}}\n"},
      {"wrong type", "/api/v2/collector/removeepoch",
       Bearer(mint::Signed("HS256", "{\"type\":\"xauth\",\"roles\":\"server\"}", kKey)),
       "{\"error\":{\"code\":\"ErrTokenInvalidOrExpired\",\"message\":\"Unknown internal error "
       "occurred\",\"detail\":\"Invalid token type\"}}\n"},
      {"wrong role", "/api/v1/collector/getdefscncfg", Bearer(ServerToken()),
       "{\"error\":{\"code\":\"ErrAccessDenied\",\"message\":\"Access denied\",\"detail\":"
       "\"Permission denied\"}}\n"},
      {"admin on an agent route", "/api/v2/collector/removeepoch",
       Bearer(mint::Signed("HS256", "{\"type\":\"uauth\",\"roles\":\"rootadmin\"}", kKey)),
       "{\"error\":{\"code\":\"ErrAccessDenied\",\"message\":\"Access denied\",\"detail\":"
       "\"Permission denied\"}}\n"},
  };
  // A fresh LogCapture per case limits the log checks to this one request. The handler must never
  // log, and the error line must name the target.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    LogCapture logs;
    auto r = Post(tc.target, tc.headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
    EXPECT_EQ(r->Get("Content-Type"), "application/json; charset=UTF-8");
    EXPECT_EQ(r->Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r->body, tc.body);
    EXPECT_THAT(logs.All(), Not(HasSubstr("echo handler runs")));
    EXPECT_THAT(logs.All(), HasSubstr("level=\"error\" msg=\"[" + tc.target + "]\""));
  }
}

// Every accepted token form reaches the handler with the token's sub as user and roles as role.
// Those forms are a "Bearer" scheme, an upper-case "BEARER", a bare token with no scheme, and an
// access_token query parameter. A parsable timeout sets a deadline; an unparsable one leaves
// "none".
TEST_F(Api, AllowedCallersReachTheHandlerWithUserAndRole) {
  struct Case {
    std::string target, headers, body;
  };
  const std::string admin =
      mint::Signed("HS512", "{\"type\":\"uauth\",\"roles\":\"rootadmin\",\"sub\":\"root\"}", kKey);
  const Case cases[] = {
      {"/api/v2/collector/removeepoch", Bearer(ServerToken()),
       "{\"deadline\":\"none\",\"role\":\"server\",\"user\":\"agent-9\"}\n"},
      {"/api/v2/collector/removeepoch", "Authorization: BEARER " + ServerToken() + "\r\n",
       "{\"deadline\":\"none\",\"role\":\"server\",\"user\":\"agent-9\"}\n"},
      {"/api/v2/collector/volumesummary", "Authorization: " + ServerToken() + "\r\n",
       "{\"deadline\":\"none\",\"role\":\"server\",\"user\":\"agent-9\"}\n"},
      {"/api/v2/collector/removeepoch?access_token=" + ServerToken() + "&timeout=2s", "",
       "{\"deadline\":\"2s\",\"role\":\"server\",\"user\":\"agent-9\"}\n"},
      {"/api/v1/collector/getdefscncfg?timeout=notaduration", Bearer(admin),
       "{\"deadline\":\"none\",\"role\":\"rootadmin\",\"user\":\"root\"}\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    LogCapture logs;
    auto r = Post(tc.target, tc.headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r->body, tc.body);
    // The token never reaches the log, neither from the header nor from the URL.
    EXPECT_THAT(logs.All(), Not(HasSubstr(ServerToken())));
    EXPECT_THAT(logs.All(), Not(HasSubstr(admin)));
  }
  // The timeout may also come from a form body.
  auto r = Post("/api/v2/collector/removeepoch",
                Bearer(ServerToken()) + "Content-Type: application/x-www-form-urlencoded\r\n",
                "timeout=1m");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "{\"deadline\":\"60s\",\"role\":\"server\",\"user\":\"agent-9\"}\n");
}

TEST_F(Api, TheTokenIsCheckedBeforeTheBodyIsRead) {
  // Without a token a huge declared body is refused at once: no "100 Continue", nothing of the
  // body read, and the connection closes.
  rawhttp::Conn c(server_->Port());
  // 268000000 declared bytes with Expect: 100-continue and no token: the gate refuses before any
  // body read, so the reply is 401 and the peer closes.
  auto r = c.RoundTrip(
      "POST /api/v2/collector/removeepoch HTTP/1.1\r\nHost: x\r\nContent-Length: 268000000\r\n"
      "Expect: 100-continue\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  EXPECT_TRUE(c.ClosedByPeer());
  // The same with a token: the handler asks for the body, so the client is told to send it.
  rawhttp::Conn ok(server_->Port());
  // The declared 16 bytes match the body sent later, {"volumeid":"v"}: 1 + 10 + 1 + 3 + 1
  // characters.
  ASSERT_TRUE(ok.Send("POST /api/v2/collector/setepoch HTTP/1.1\r\nHost: x\r\n" +
                      Bearer(ServerToken()) +
                      "Content-Length: 16\r\nExpect: 100-continue\r\n\r\n"));
  r = ok.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status_line, "HTTP/1.1 100 Continue");
  // Only the body is sent here, since the headers went out above; the echo handler then answers
  // 500 with the volume ID it decoded.
  r = ok.RoundTrip("{\"volumeid\":\"v\"}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_THAT(r->body, HasSubstr("Failed to set epoch for v"));
  // A form body may carry the token; it is read (it is small) and the token found in it.
  r = Post("/api/v2/collector/removeepoch", "Content-Type: application/x-www-form-urlencoded\r\n",
           "timeout=3s&access_token=" + ServerToken());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "{\"deadline\":\"3s\",\"role\":\"server\",\"user\":\"agent-9\"}\n");
  // A form body over the small limit is not searched for parameters before the token check.
  r = Post("/api/v2/collector/removeepoch", "Content-Type: application/x-www-form-urlencoded\r\n",
           "access_token=" + ServerToken() + "&pad=" + std::string(70000, 'p'));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
}

// Calls the BodyGate directly on hand-built requests, with no server. It returns true only for a
// POST to a token-checked route with a handler whose token verifies, whether from the header or a
// small form body. The role is not judged here.
TEST_F(Api, BodiesAreReadAheadOnlyForVerifiedTokensOnTokenCheckedRoutes) {
  const restkit::BodyGate gate = collectorapi::BodyFirst(routes_, validator_);
  const std::string token = ServerToken();
  struct Case {
    std::string name, method, target, authorization, form;
    bool read_ahead;
  };
  const Case cases[] = {
      {"verified token", "POST", "/api/v2/collector/removeepoch", "Bearer " + token, "", true},
      {"token in the form body", "POST", "/api/v2/collector/removeepoch", "",
       "access_token=" + token, true},
      // The role is the chain's to judge, after the body.
      {"token of another role", "POST", "/api/v2/collector/removeepoch",
       "Bearer " + mint::Signed("HS256", R"({"type":"uauth","roles":"readadmin"})", kKey), "",
       true},
      {"no token", "POST", "/api/v2/collector/removeepoch", "", "", false},
      {"bad signature", "POST", "/api/v2/collector/removeepoch", "Bearer " + token + "x", "",
       false},
      {"expired token", "POST", "/api/v2/collector/removeepoch",
       "Bearer " + ServerToken(",\"exp\":1"), "", false},
      {"health route", "POST", "/api/v2/collector/isalive", "Bearer " + token, "", false},
      {"route without a handler", "POST", "/api/v2/collector/detaileddata", "Bearer " + token, "",
       false},
      {"unknown path", "POST", "/api/v2/collector/nothing", "Bearer " + token, "", false},
      {"other method", "PUT", "/api/v2/collector/removeepoch", "Bearer " + token, "", false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    restkit::Request r;
    r.Method = tc.method;
    r.RequestURI = tc.target;
    // The URL is parsed the way the server would parse it, so the gate sees the same path and
    // query as in a real request.
    auto url = restkit::ParseRequestURI(tc.target);
    ASSERT_TRUE(url);
    r.Url = *url;
    if (!tc.authorization.empty()) r.Headers.Add("Authorization", tc.authorization);
    if (!tc.form.empty()) {
      r.Headers.Add("Content-Type", "application/x-www-form-urlencoded");
      r.SetBody(tc.form);
    }
    EXPECT_EQ(gate(r), tc.read_ahead);
  }
}

// A separate server with a single handler thread. Three valid agents send headers declaring 1000
// bytes but only "{", then stall. Because the gate reads bodies ahead of dispatch, the stalled
// agents hold no handler thread, and both the health check and a token-checked request are still
// answered within 5000 ms.
TEST_F(Api, SlowBodiesHoldNoHandlerThread) {
  restkit::ServerOptions o;
  o.handler_threads = 1;
  restkit::Server s(router_->AsHandler(), o, collectorapi::BodyFirst(routes_, validator_));
  ASSERT_EQ(s.Listen("127.0.0.1:0"), nullptr);
  auto serving = std::async(std::launch::async, [&] { return s.Serve(); });
  // Agents with valid tokens send the start of their bodies, then nothing for a while.
  std::vector<std::unique_ptr<rawhttp::Conn>> slow;
  for (int i = 0; i < 3; ++i) {
    slow.push_back(std::make_unique<rawhttp::Conn>(s.Port()));
    ASSERT_TRUE(slow.back()->Send("POST /api/v2/collector/setepoch HTTP/1.1\r\nHost: x\r\n" +
                                  Bearer(ServerToken()) + "Content-Length: 1000\r\n\r\n{"));
  }
  // The one handler thread is free for everyone else.
  rawhttp::Conn c(s.Port());
  ASSERT_TRUE(c.Send(rawhttp::Req("POST", "/api/v2/collector/isalive")));
  ASSERT_TRUE(c.ReadableWithin(5000));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  ASSERT_TRUE(c.Send(rawhttp::Req("POST", "/api/v2/collector/removeepoch", Bearer(ServerToken()))));
  ASSERT_TRUE(c.ReadableWithin(5000));
  r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "{\"deadline\":\"none\",\"role\":\"server\",\"user\":\"agent-9\"}\n");
  // The stalled connections are closed before Shutdown, after which Serve returns ErrServerClosed.
  slow.clear();
  s.Shutdown();
  EXPECT_EQ(serving.get(), restkit::ErrServerClosed);
}

// A deadline that overflows the clock must be clamped: the reply still has a deadline, and that
// deadline is not negative.
TEST_F(Api, TimeoutBeyondTheDurationRangeIsClamped) {
  // The largest duration there is: its deadline lies beyond what the clock holds from now.
  auto r =
      Post("/api/v2/collector/removeepoch?timeout=2562047h47m16.854775807s", Bearer(ServerToken()));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_THAT(r->body, Not(HasSubstr("\"deadline\":\"none\"")));
  EXPECT_THAT(r->body, Not(HasSubstr("\"deadline\":\"-")));
}

// Error replies are a plain-text line followed by the JSON error, both under the text/plain
// content type.
TEST_F(Api, PlainTextReplyThenAppendedErrorBody) {
  auto r = Post("/api/v2/collector/setepoch", Bearer(ServerToken()), "not json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r->Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r->body,
            "Invalid JSON \n{\"error\":{\"code\":\"ErrInitDBFailed\",\"message\":\"An error "
            "occurred during initialization of database\",\"detail\":\"Error while trying to "
            "unmarshal .Invalid JSON not json, invalid character 'o' in literal null (expecting "
            "'u')\"}}\n");

  r = Post("/api/v2/collector/setepoch", Bearer(ServerToken()), "{\"VolumeId\":\"v<1>\"}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body,
            "Database error \n{\"error\":{\"code\":\"ErrDBUpdateFailed\",\"message\":\"An error "
            "occurred while updating the database\",\"detail\":\"Failed to set epoch for "
            "v\\u003c1\\u003e\"}}\n");
}

// A refused body comes back in the error reply cut after a few KiB with its size, and a token
// in it does not come back at all; shorter bodies come back as sent (above).
TEST_F(Api, RefusedBodiesAreEchoedCutAndWithoutTokens) {
  // The body is "not json " followed by 3 << 20 = 3145728 'x' bytes. The reply stays under twice
  // kEchoedBodyLimit because the echoed body is cut with an ellipsis and its rounded total size.
  auto r = Post("/api/v2/collector/setepoch", Bearer(ServerToken()),
                "not json " + std::string(size_t{3} << 20, 'x'));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_LT(r->body.size(), 2 * restkit::kEchoedBodyLimit);
  // Only the start of the reply is shown when it fails: all of it would be megabytes.
  const std::string start = r->body.substr(0, 2 * restkit::kEchoedBodyLimit);
  EXPECT_THAT(start, ::testing::StartsWith(
                         "Invalid JSON \n{\"error\":{\"code\":\"ErrInitDBFailed\",\"message\":\"An "
                         "error occurred during initialization of database\",\"detail\":\"Error "
                         "while trying to unmarshal .Invalid JSON not json xxx"));
  EXPECT_THAT(start, HasSubstr("xxx\u2026(3 MiB in all), invalid character 'o'"));

  r = Post("/api/v2/collector/setepoch", Bearer(ServerToken()), "access_token=s3cret.tok.en&x=1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_THAT(r->body, HasSubstr("Invalid JSON access_token=REDACTED\\u0026x=1"));
  EXPECT_THAT(r->body, Not(HasSubstr("s3cret")));
}

// One request's log must show the chain's steps in this order: context created, handler start, URL
// with the token redacted, the request dump, the route, the claims, the handler, the status, the
// access line, then the handler end.
TEST_F(Api, ChainOrderFromOneRequestsLog) {
  LogCapture logs;
  auto r = Post("/api/v2/collector/removeepoch?access_token=" + ServerToken());
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  std::vector<std::string> want = {
      "msg=\"WithContext: r=0x",
      "msg=\"RemoveEpochHandler: Start\\n\"",
      "msg=\"URL=/api/v2/collector/removeepoch URI=/api/v2/collector/removeepoch?access_token="
      "REDACTED\\n\"",
      "msg=\"&{POST /api/v2/collector/removeepoch?access_token=REDACTED HTTP/1.1 map[Content-"
      "Length:[0]] localhost 127.0.0.1:",
      "msg=\"[/api/v2/collector/removeepoch?access_token=REDACTED]\"",
      "msg=\"The claims is /api/v2/collector/removeepoch?access_token=REDACTED, map[roles:server "
      "sub:agent-9 type:sauth]\"",
      "msg=\"[echo handler runs]\"",
      "msg=\"http status=200(OK)\\n\"",
      "msg=\"POST\\t/api/v2/collector/removeepoch?access_token=REDACTED\\t",
      "msg=\"RemoveEpochHandler: End\\n\"",
  };
  auto lines = logs.Lines();
  size_t at = 0;
  for (const auto& w : want) {
    while (at < lines.size() && lines[at].find(w) == std::string::npos) ++at;
    ASSERT_LT(at, lines.size()) << "missing or out of order: " << w << "\n" << logs.All();
  }
  EXPECT_THAT(logs.All(), Not(HasSubstr(ServerToken())));
}

TEST_F(Api, MethodGuardOfAHandlerMountedWithoutTheRouter) {
  // The echo handler wrapped only in ErrorHandler, with no router: its own PostOnly guard answers
  // GET with 405, an "Allow: POST" header and an empty body, and logs an error.
  restkit::Server direct(collectorapi::ErrorHandler(std::make_shared<EchoHandler>()));
  ASSERT_EQ(direct.Listen("127.0.0.1:0"), nullptr);
  auto serving = std::async(std::launch::async, [&] { return direct.Serve(); });
  LogCapture logs;
  rawhttp::Conn c(direct.Port());
  auto r = c.RoundTrip(rawhttp::Req("GET", "/x"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 405);
  EXPECT_EQ(r->Get("Allow"), "POST");
  EXPECT_EQ(r->body, "");
  EXPECT_THAT(logs.All(),
              HasSubstr("level=\"error\" msg=\"[Invalid Method. Only Post is Allowed ]\""));
  // After Shutdown, the serving future's destructor waits for Serve to return.
  direct.Shutdown();
}

// Records the order of Close against the log, to check the shutdown order.
class RecordingProducer final : public msgqueue::Producer {
 public:
  // Send always succeeds; Close runs the callback so a test can record when the producer was
  // closed relative to the log.
  explicit RecordingProducer(std::function<void()> on_close) : on_close_(std::move(on_close)) {}
  apperr::Error Send(std::string_view, std::string_view, std::string_view) override {
    return nullptr;
  }
  apperr::Error Close() override {
    on_close_();
    return nullptr;
  }

 private:
  std::function<void()> on_close_;
};

// Init serves the health route and gives 404 on a route whose handler is not built. Shutdown must
// stop the broker pool, then the server, then close the producer exactly once.
TEST(Lifecycle, InitServesAndShutdownStopsPoolServerProducerInOrder) {
  LogCapture logs;
  std::vector<std::string> events;
  std::mutex mu;
  auto producer = std::make_shared<RecordingProducer>([&] {
    std::lock_guard<std::mutex> lock(mu);
    // Taken while Close runs, this line count shows how many log lines came before the producer
    // was closed.
    events.push_back("producer closed, log lines so far: " + std::to_string(logs.Lines().size()));
  });
  collectorapi::ServeOptions opts;
  opts.Address = "127.0.0.1:0";
  opts.Key = Key();
  auto api = collectorapi::Init(producer, opts);
  ASSERT_TRUE(api.ok()) << apperr::Text(api.error());
  uint16_t port = (*api)->ListenPort();
  ASSERT_NE(port, 0);
  {
    rawhttp::Conn c(port);
    auto r = c.RoundTrip(rawhttp::Req("POST", "/api/v2/collector/isalive"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    r = c.RoundTrip(rawhttp::Req("POST", "/api/v2/collector/volumesummary"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);  // its handler is not built yet
  }
  (*api)->Shutdown();
  auto lines = logs.Lines();
  std::string all = logs.All();
  EXPECT_THAT(all, HasSubstr("msg=\"[NewHTTPRest for Data called]\""));
  EXPECT_THAT(all, HasSubstr("msg=\"[httprest.Do() called]\""));
  EXPECT_THAT(all, HasSubstr("msg=\"def: 0x"));
  EXPECT_THAT(all, HasSubstr("level=\"info\" msg=\"[Starting QEL collector]\""));
  // lines.size() is the "not found" value; each loop keeps the last matching line.
  size_t pool_stopped = lines.size(), server_closed = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find("collector Brokers Pool stopped") != std::string::npos) pool_stopped = i;
    if (lines[i].find("level=\"warning\" msg=\"Error initializing HTTP web server, exiting, err: "
                      "http: Server closed\"") != std::string::npos) {
      server_closed = i;
    }
  }
  ASSERT_LT(pool_stopped, lines.size()) << all;
  ASSERT_LT(server_closed, lines.size()) << all;
  EXPECT_LT(pool_stopped, server_closed);
  ASSERT_EQ(events.size(), 1u);
  // A count of server_closed + 1 means the producer was closed right after the server-closed
  // warning, with no line logged in between.
  EXPECT_EQ(events[0], "producer closed, log lines so far: " + std::to_string(server_closed + 1));
}

// A file batch of more records than the limit is refused with 413 and a text that says why, on
// both routes, before a record is built; a batch at the limit goes on to the pool.
TEST(Lifecycle, FileBatchOverTheRecordLimitIsRefused) {
  LogCapture logs;
  collectorapi::ServeOptions opts;
  opts.Address = "127.0.0.1:0";
  opts.Key = Key();
  opts.Pool.num_workers = 1;
  // Nothing is stored here: the logic's intake has no journal, so a batch within the limit is
  // answered with the intake's refusal.
  opts.Logic = std::make_shared<collector::Collector>();
  opts.Logic->Intake = std::make_shared<collector::Intake>(
      nullptr, "test", nullptr, collector::IntakeOptions{}, apperr::Plain("no journal here"));
  opts.Limits.MaxBatchRecords = 3;
  auto api = collectorapi::Init(nullptr, opts);
  ASSERT_TRUE(api.ok()) << apperr::Text(api.error());
  (*api)->Brokers()->Stop();
  const uint16_t port = (*api)->ListenPort();
  auto batch = [](int records) {
    std::string files;
    // Builds n empty records: batch(4) is {"volumeID":"vol-1","files":[{},{},{},{}]}, which is 29
    // + 11 + 2 = 42 bytes, the size the refusal log reports.
    for (int i = 0; i < records; ++i) files += i ? ",{}" : "{}";
    return R"({"volumeID":"vol-1","files":[)" + files + "]}";
  };
  for (const std::string path :
       {"/api/v2/collector/detaileddata", "/api/v1/collector/detaileddata"}) {
    rawhttp::Conn c(port);
    auto r = c.RoundTrip(rawhttp::Req("POST", path, Bearer(ServerToken()), batch(4)));
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 413) << path;
    EXPECT_EQ(r->Get("Content-Type"), "text/plain; charset=utf-8") << path;
    EXPECT_EQ(r->body,
              "Batch of 4 file records is over the limit of 3 records per batch; send them in "
              "smaller batches\n")
        << path;
    // A separate connection is used for the at-limit batch, since each request runs on a
    // connection of its own.
    rawhttp::Conn c2(port);
    r = c2.RoundTrip(rawhttp::Req("POST", path, Bearer(ServerToken()), batch(3)));
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 503) << path << ": " << r->body;
  }
  (*api)->Shutdown();
  EXPECT_THAT(logs.All(), HasSubstr("level=\"error\" msg=\"Refused a batch of 4 file records (42 "
                                    "bytes) for volume \\\"vol-1\\\": the limit is 3\""));
}

// Another server already holds the port. Init still succeeds, and the bind failure appears only as
// a warning in the log.
TEST(Lifecycle, PortInUseIsAWarningAndTheServiceGoesOn) {
  restkit::Server squatter([](restkit::ResponseWriter&, restkit::Request&) {});
  ASSERT_EQ(squatter.Listen("127.0.0.1:0"), nullptr);
  std::string addr = "127.0.0.1:" + std::to_string(squatter.Port());
  LogCapture logs;
  collectorapi::ServeOptions opts;
  opts.Address = addr;
  opts.Key = Key();
  auto api = collectorapi::Init(nullptr, opts);
  ASSERT_TRUE(api.ok()) << apperr::Text(api.error());
  (*api)->Shutdown();
  EXPECT_THAT(logs.All(), HasSubstr("level=\"warning\" msg=\"Error initializing HTTP web server, "
                                    "exiting, err: listen tcp " +
                                    addr + ": bind: address already in use\""));
}

// Two APIs in one process each serve their own record and stop only what they own.
TEST(Lifecycle, EachAPIServesAndStopsItsOwn) {
  // Two APIs from the same options each get their own Rest, broker pool and producer.
  collectorapi::ServeOptions opts;
  opts.Address = "127.0.0.1:0";
  opts.Key = Key();
  auto first_producer = std::make_shared<RecordingProducer>([] {});
  auto second_producer = std::make_shared<RecordingProducer>([] {});
  auto first = collectorapi::Init(first_producer, opts);
  auto second = collectorapi::Init(second_producer, opts);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE(&(*first)->Rest(), &(*second)->Rest());
  EXPECT_NE((*first)->Brokers(), (*second)->Brokers());
  EXPECT_EQ((*first)->Rest().Cal->AggProd, first_producer);
  EXPECT_EQ((*second)->Rest().Cal->AggProd, second_producer);
  const uint16_t second_port = (*second)->ListenPort();
  ASSERT_NE(second_port, 0);

  (*first)->Shutdown();
  // Shutting down the first drops its port to 0 and its producer to nullptr; the second keeps its
  // port and producer and still answers health checks.
  EXPECT_EQ((*first)->ListenPort(), 0);
  EXPECT_EQ((*first)->Rest().Cal->AggProd, nullptr);
  // The second still serves, with its pool and producer.
  EXPECT_EQ((*second)->ListenPort(), second_port);
  EXPECT_EQ((*second)->Rest().Cal->AggProd, second_producer);
  rawhttp::Conn c(second_port);
  auto r = c.RoundTrip(rawhttp::Req("POST", "/api/v2/collector/isalive"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  (*second)->Shutdown();
}

}  // namespace
