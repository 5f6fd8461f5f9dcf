// The REST framework behind a real listening server: the router's 404, 405 and 301 replies as
// clients see them, middleware order, the request's context, error replies and the status log.
#include "restkit/rest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include "applog/log.h"
#include "raw_http.h"
#include "restkit/server.h"

namespace {

// Runs a handler on a loopback server whose port the OS picks (":0"), with Serve on a thread of
// its own. serve_ is declared after server_, so it is destroyed first: after ~Served calls
// Shutdown, the future's destructor waits for Serve to return before the server itself goes away.
class Served {
 public:
  explicit Served(restkit::Handler h) : server_(std::move(h)) {
    // Listen binds before Serve starts, so the port is fixed and clients can connect as soon as
    // the constructor returns.
    EXPECT_EQ(server_.Listen("127.0.0.1:0"), nullptr);
    serve_ = std::async(std::launch::async, [this] { return server_.Serve(); });
  }
  ~Served() { server_.Shutdown(); }
  uint16_t port() const { return server_.Port(); }

 private:
  restkit::Server server_;
  std::future<apperr::Error> serve_;
};

// Collects log lines for one test.
class LogCapture {
 public:
  // Sends every applog line into lines_ under the mutex, since the server's threads log while the
  // test thread reads; the destructor passes nullptr to SetOutput when the capture ends.
  LogCapture() {
    applog::SetOutput([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { applog::SetOutput(nullptr); }
  // Returns a copy taken under the lock, so Contains and other callers can scan it without holding
  // the mutex.
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  bool Contains(std::string_view text) {
    for (const auto& l : Lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

restkit::Handler Says(std::string text) {
  return [text](restkit::ResponseWriter& w, restkit::Request&) { w.Write(text); };
}

TEST(Router, RepliesAsClientsSeeThem) {
  // Three routes, the last registered with a trailing slash; false and the empty directory leave
  // static serving off, where the static test's true and directory turn it on.
  auto router = restkit::NewRouter(
      {
          {"Alive", "POST", "/api/v2/collector/isalive", Says("alive")},
          {"Get", "GET", "/api/v1/thing", Says("thing")},
          {"Dir", "GET", "/api/dir/", Says("dir")},
      },
      false, "");
  Served s(router->AsHandler());
  struct Case {
    std::string method, target;
    int status;
    std::string location;      // "" = no Location header
    std::string content_type;  // "" = none
    std::string body;
  };
  const std::string kHtml = "text/html; charset=utf-8";
  const std::string kText = "text/plain; charset=utf-8";
  // Each row is what a client sees. For example, POST /api/v2/collector/isalive/?a=1 has a
  // slashless twin registered for POST, so it gets a bodiless 301 to that twin with the query
  // kept, while GET on the same target finds only a POST twin and gets 405.
  const Case cases[] = {
      {"POST", "/api/v2/collector/isalive", 200, "", kText, "alive"},
      {"POST", "/api/v2/collector/nothere", 404, "", kText, "404 page not found\n"},
      {"GET", "/", 404, "", kText, "404 page not found\n"},
      {"GET", "/api/v2/collector/isalive", 405, "", "", ""},
      {"PUT", "/api/v1/thing", 405, "", "", ""},
      // A trailing-slash twin with the right method is redirected, the query kept.
      {"POST", "/api/v2/collector/isalive/?a=1", 301, "/api/v2/collector/isalive?a=1", "", ""},
      {"GET", "/api/v1/thing/", 301, "/api/v1/thing", kHtml,
       "<a href=\"/api/v1/thing\">Moved Permanently</a>.\n\n"},
      {"GET", "/api/dir", 301, "/api/dir/", kHtml,
       "<a href=\"/api/dir/\">Moved Permanently</a>.\n\n"},
      // ... with another method it is a 405.
      {"GET", "/api/v2/collector/isalive/", 405, "", "", ""},
      // Unclean paths go to their clean form, for every method, the query kept.
      {"POST", "/api//v2/collector/isalive", 301, "/api/v2/collector/isalive", "", ""},
      {"POST", "/api/v2/./collector/isalive?timeout=2s", 301,
       "/api/v2/collector/isalive?timeout=2s", "", ""},
      {"GET", "/api/v2/x/../collector/isalive", 301, "/api/v2/collector/isalive", kHtml,
       "<a href=\"/api/v2/collector/isalive\">Moved Permanently</a>.\n\n"},
      {"POST", "/nothere//x/", 301, "/nothere/x/", "", ""},
      {"HEAD", "/a/./b", 301, "/a/b", kHtml, ""},
  };
  // One connection carries every case, so each reply, including 301, 404 and 405, must leave the
  // connection open for the next request.
  rawhttp::Conn c(s.port());
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.target);
    auto r = c.RoundTrip(rawhttp::Req(tc.method, tc.target));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status);
    EXPECT_EQ(r->Get("Location").value_or(""), tc.location);
    EXPECT_EQ(r->Get("Content-Type").value_or(""), tc.content_type);
    EXPECT_EQ(r->body, tc.body);
    // Content-Length matches the expected body's size; for HEAD it is 0, as the /a/./b row expects
    // an empty body.
    EXPECT_EQ(r->Get("Content-Length"), std::to_string(tc.method == "HEAD" ? 0 : tc.body.size()));
    if (tc.status == 404) {
      EXPECT_EQ(r->Get("X-Content-Type-Options"), "nosniff");
    }
  }
}

TEST(Router, ServesStaticFilesWhenAsked) {
  // The process id keeps concurrent runs from sharing one directory.
  auto dir =
      std::filesystem::temp_directory_path() / ("restkit-static-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "index.html") << "<html>index</html>";
  std::ofstream(dir / "app.js") << "var x;";
  // true and the directory turn static serving on beside the one API route.
  auto router = restkit::NewRouter({{"R", "POST", "/api/r", Says("r")}}, true, dir.string());
  Served s(router->AsHandler());
  rawhttp::Conn c(s.port());
  auto r = c.RoundTrip(rawhttp::Req("GET", "/app.js"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "var x;");
  EXPECT_EQ(r->Get("Content-Type"), "text/javascript; charset=utf-8");
  // A path with no file behind it gets index.html, not a 404.
  r = c.RoundTrip(rawhttp::Req("GET", "/missing/page"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "<html>index</html>");
  r = c.RoundTrip(rawhttp::Req("POST", "/api/r"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "r");
  std::filesystem::remove_all(dir);
}

TEST(Adapt, LastAdapterIsOutermostAndTheContextEndsWithTheRequest) {
  std::vector<std::string> order;
  std::mutex mu;
  // Each layer records its name, under mu because handlers run on the server's threads, then calls
  // the next handler.
  auto layer = [&](std::string name) -> restkit::Adapter {
    return [&, name](restkit::Handler next) -> restkit::Handler {
      return [&, name, next](restkit::ResponseWriter& w, restkit::Request& r) {
        {
          std::lock_guard<std::mutex> lock(mu);
          order.push_back(name);
        }
        next(w, r);
      };
    };
  };
  // Gives the request a cancelable context holding user=u before anything inside it runs; as the
  // last adapter it is outermost, so every other layer and the handler see it.
  restkit::Adapter with_ctx = [](restkit::Handler next) -> restkit::Handler {
    return [next](restkit::ResponseWriter& w, restkit::Request& r) {
      restkit::SetContext(r, restkit::Context::WithCancel()->WithValue("user", "u"));
      next(w, r);
    };
  };
  restkit::Handler handler = [&](restkit::ResponseWriter& w, restkit::Request& r) {
    // Every layer sees the one context the request carries.
    EXPECT_EQ(restkit::GetContext(r)->Value("user"), "u");
    // /fail stores an error in the request's context; the context then holds both that error and
    // the value set earlier.
    if (r.Url.Path == "/fail") {
      restkit::SetRestHandlerError(r, apperr::Plain("boom"));
      EXPECT_EQ(restkit::getResponseValue(restkit::GetContext(r))->Error(), "boom");
      EXPECT_EQ(restkit::GetContext(r)->Value("user"), "u");
      w.WriteHeader(500);
      return;
    }
    if (r.Url.Path == "/throw") throw std::runtime_error("handler bug");
    w.Write("ok");
  };
  // The last adapter in the list wraps all the others: a request passes with_ctx, then second,
  // then first, then the handler.
  restkit::Handler h = restkit::Adapt(handler, {layer("first"), layer("second"), with_ctx});
  std::atomic<int> left_with_context{0};
  // Check's destructor runs as h returns or as an exception from h unwinds past it, counting
  // requests that still carry a context; the final 0 means the context is removed before h returns
  // or throws, /throw included.
  Served s([&](restkit::ResponseWriter& w, restkit::Request& r) {
    struct Check {
      restkit::Request& r;
      std::atomic<int>& left;
      ~Check() {
        if (r.HasContext()) ++left;
      }
    } check{r, left_with_context};
    h(w, r);
  });
  for (std::string path : {"/ok", "/fail"}) {
    rawhttp::Conn c(s.port());
    ASSERT_TRUE(c.RoundTrip(rawhttp::Req("POST", path)));
  }
  {
    rawhttp::Conn c(s.port());
    EXPECT_FALSE(c.RoundTrip(rawhttp::Req("POST", "/throw")));  // closed without a reply
  }
  rawhttp::Conn after(s.port());
  EXPECT_TRUE(after.RoundTrip(rawhttp::Req("POST", "/ok")));  // the server lives on
  EXPECT_EQ(left_with_context.load(), 0);
  // Four requests reached the layers (/ok, /fail, /throw, /ok), /throw included because the layers
  // run before the handler throws, and each logged second then first: eight names.
  EXPECT_EQ(order, (std::vector<std::string>{"second", "first", "second", "first", "second",
                                             "first", "second", "first"}));
}

TEST(ContextDeathTest, RequestWithoutContextIsAProgrammingError) {
  restkit::Request r;
  // Both calls abort on a request no adapter gave a context, with a message containing Can't find
  // ctx.
  EXPECT_DEATH(restkit::GetContext(r), "Can't find ctx");
  EXPECT_DEATH(restkit::SetRestHandlerError(r, apperr::Plain("e")), "Can't find ctx");
}

TEST(Context, DeadlineAndCancel) {
  auto c = restkit::Context::WithTimeout(std::chrono::milliseconds(20));
  EXPECT_EQ(c->Err(), nullptr);
  ASSERT_TRUE(c->Deadline());
  // derived is two steps below c and shares its deadline, so its Wait returns true once the 20 ms
  // pass, well inside the 10 s bound.
  auto derived = c->WithValue("user", "u1")->WithError(apperr::Plain("e"));
  EXPECT_TRUE(derived->Wait(std::chrono::seconds(10)));
  EXPECT_EQ(c->Err(), restkit::DeadlineExceeded);
  EXPECT_EQ(derived->Err(), restkit::DeadlineExceeded);
  EXPECT_EQ(derived->Value("user"), "u1");
  // Values pass down to derived contexts only; c never sees the user that derived added.
  EXPECT_EQ(c->Value("user"), std::nullopt);

  auto plain = restkit::Context::WithCancel();
  EXPECT_FALSE(plain->Deadline());
  auto child = plain->WithValue("role", "server");
  // The child made by WithValue shares its parent's cancellation, so canceling the child cancels
  // plain too.
  child->Cancel();
  EXPECT_EQ(plain->Err(), restkit::Canceled);
  EXPECT_EQ(wire::Sprintf("%v", *plain), "context.Background.WithCancel");

  // A timeout beyond what the clocks hold from now is a deadline never reached, not one in the
  // past (which an overflow would give).
  auto far = restkit::Context::WithTimeout(std::chrono::nanoseconds::max());
  ASSERT_TRUE(far->Deadline());
  EXPECT_GT(*far->Deadline(), std::chrono::system_clock::now() + std::chrono::hours(24 * 365));
  EXPECT_EQ(far->Err(), nullptr);
  // Wait returns false when the context is still not done after the given time.
  EXPECT_FALSE(far->Wait(std::chrono::milliseconds(1)));
}

TEST(ErrorReply, ByErrorKind) {
  struct Case {
    std::string name;
    apperr::Error err;
    bool status_first;  // the handler writes its own plain-text reply before returning
    int status;
    std::string content_type;
    std::string body;
  };
  const Case cases[] = {
      {"coded",
       apperr::New(apperr::ErrInvalidInputFormat, "bad <input> & more", apperr::Plain("cause")),
       false, 400, "application/json; charset=UTF-8",
       "{\"error\":{\"code\":\"ErrInvalidInputFormat\",\"message\":\"Input data format is "
       "invalid\",\"detail\":\"bad \\u003cinput\\u003e \\u0026 more, cause\"}}\n"},
      {"peer", apperr::NewPeerServiceError(404, "no such agent"), false, 404,
       "application/json; charset=UTF-8", "no such agent\n"},
      {"plain", apperr::Plain("disk on fire"), false, 500, "application/json; charset=UTF-8",
       "{\"error\":{\"code\":\"ErrInternalError\",\"message\":\"disk on "
       "fire\",\"detail\":\"\"}}\n"},
      {"appended", apperr::New(apperr::ErrDBAccessFailed, "Failed to read"), true, 500,
       "text/plain; charset=utf-8",
       "Database error \n{\"error\":{\"code\":\"ErrDBAccessFailed\",\"message\":\"An unknown "
       "error occurred while accessing the database\",\"detail\":\"Failed to read\"}}\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A fresh capture and server per case keep each case's log lines and reply apart.
    LogCapture logs;
    Served s([&](restkit::ResponseWriter& w, restkit::Request&) {
      if (tc.status_first) restkit::Error(w, "Database error ", 500);
      restkit::setHTTPErrorResponse(w, tc.err);
    });
    rawhttp::Conn c(s.port());
    auto r = c.RoundTrip(rawhttp::Req("POST", "/"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status);
    EXPECT_EQ(r->Get("Content-Type"), tc.content_type);
    EXPECT_EQ(r->Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r->body, tc.body);
    // Only the plain row checks the log, which calls the error ErrUnknown though the reply names
    // ErrInternalError.
    if (tc.name == "plain") {
      EXPECT_TRUE(logs.Contains("msg=\"ErrorHandler: default - ErrUnknown: disk on fire\""));
    }
  }
}

TEST(ResponseLogger, LogsEachStatusWithItsReasonPhrase) {
  LogCapture logs;
  Served s([](restkit::ResponseWriter& w, restkit::Request& r) {
    restkit::ResponseLogger lw(w);
    // 299 has no reason phrase, so its log line shows empty parentheses.
    lw.WriteHeader(r.Url.Path == "/401" ? 401 : 299);
  });
  rawhttp::Conn c(s.port());
  ASSERT_TRUE(c.RoundTrip(rawhttp::Req("POST", "/401")));
  ASSERT_TRUE(c.RoundTrip(rawhttp::Req("POST", "/299")));
  auto lines = logs.Lines();
  // One debug line per WriteHeader and nothing else logged while the two requests are served.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("level=\"debug\" msg=\"http status=401(Unauthorized)\\n\""))
      << lines[0];
  EXPECT_NE(lines[1].find("msg=\"http status=299()\\n\""), std::string::npos) << lines[1];
}

TEST(RedactedURI, HidesEveryAccessToken) {
  struct Case {
    std::string uri, want;
  };
  // Rows cover each way to spell or place the parameter: percent-encoded letters, any case, a
  // trailing +, ; or a second ? as separator, a fragment or a path parameter; a bare name with no
  // value gains =REDACTED.
  const Case cases[] = {
      {"/a/b", "/a/b"},
      {"/a?access_token=eyJ.x.y&timeout=2s", "/a?access_token=REDACTED&timeout=2s"},
      {"/a?x=1&access%5Ftoken=s3cret&access_token=t2",
       "/a?x=1&access%5Ftoken=REDACTED&access_token=REDACTED"},
      {"/a?access_token", "/a?access_token=REDACTED"},
      // Whatever separates or spells the parameter, its value does not stay in clear.
      {"/a?x=1;access_token=s3cret", "/a?x=1;access_token=REDACTED"},
      {"/a?access_token+=s3cret", "/a?access_token+=REDACTED"},
      {"/a?ACCESS_TOKEN=s3cret", "/a?ACCESS_TOKEN=REDACTED"},
      {"/a#access_token=s3cret", "/a#access_token=REDACTED"},
      {"/a?x=1#access_token=s3cret&y=2", "/a?x=1#access_token=REDACTED&y=2"},
      {"/a;access_token=s3cret", "/a;access_token=REDACTED"},
      {"/a?x=1?access_token=s3cret", "/a?x=1?access_token=REDACTED"},
      {"/a?%61ccess_token=s3cret", "/a?%61ccess_token=REDACTED"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(restkit::RedactedURI(tc.uri), tc.want) << tc.uri;
  }
}

// What a reply or a log record may echo of a body: short bodies as they are, tokens never, and
// long bodies cut after a few KiB with their size.
TEST(EchoedBody, RedactsTokensAndCutsLongBodies) {
  struct Case {
    std::string name, body, want;
  };
  // limit is exactly kEchoedBodyLimit bytes, the longest body echoed whole.
  const std::string limit(restkit::kEchoedBodyLimit, 'x');
  // The size note counts the body as sent and drops the fraction: the last row is 13 + 8000 = 8013
  // bytes, about 7.8 KiB, shown as 7 KiB, although its token was already replaced by REDACTED.
  const Case cases[] = {
      {"empty", "", ""},
      {"json as sent", R"({"volumeID":"v<1>","a":"b&c=d"})", R"({"volumeID":"v<1>","a":"b&c=d"})"},
      {"form token", "access_token=eyJ.x.y", "access_token=REDACTED"},
      {"form token among others", "timeout=2s&access_token=eyJ.x.y&x=1",
       "timeout=2s&access_token=REDACTED&x=1"},
      {"token spelled otherwise", "ACCESS%5Ftoken=s3cret;y=2", "ACCESS%5Ftoken=REDACTED;y=2"},
      {"token after a line feed", "{bad\naccess_token=s3cret", "{bad\naccess_token=REDACTED"},
      // Text that names the word without a value keeps its form.
      {"word without a value", R"({"access_token":"word"})", R"({"access_token":"word"})"},
      {"at the limit", limit, limit},
      {"one byte over", limit + "y", limit + "\u2026(4 KiB in all)"},
      {"megabytes", limit + std::string(3 << 20, 'z'), limit + "\u2026(3 MiB in all)"},
      // The cut does not split a character: the whole "é" that would straddle it goes.
      {"multibyte at the cut", std::string(restkit::kEchoedBodyLimit - 1, 'x') + "\xc3\xa9tail",
       std::string(restkit::kEchoedBodyLimit - 1, 'x') + "\u2026(4 KiB in all)"},
      {"token before the cut", "access_token=" + std::string(8000, 't'),
       "access_token=REDACTED\u2026(7 KiB in all)"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(restkit::EchoedBody(tc.body), tc.want) << tc.name;
  }
}

}  // namespace
