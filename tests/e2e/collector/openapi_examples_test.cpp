// The REST API reference (docs/openapi.yaml) against the collector binary: every route's request
// example is sent and must get the route's documented success, and every documented failure
// this test knows how to provoke is provoked and must come back with its documented status and
// text ("…" in an example stands for any text).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <simdjson.h>

#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "stack.h"

namespace {

using namespace e2e;
namespace dom = simdjson::dom;

// One route of the reference.
struct Route {
  std::string path;
  std::string operation;
  std::string role;                    // the lowest token role the route takes; empty for none
  std::optional<std::string> example;  // the request body's example, as JSON text
  dom::element responses;
};

// Whether `actual` is `documented`, where each "…" of `documented` stands for any text.
bool MatchesExample(const std::string& documented, const std::string& actual) {
  static const std::string kAny = "…";
  std::vector<std::string> parts;
  for (size_t from = 0;;) {
    const size_t at = documented.find(kAny, from);
    parts.push_back(documented.substr(from, at == std::string::npos ? at : at - from));
    if (at == std::string::npos) break;
    from = at + kAny.size();
  }
  if (parts.size() == 1) return documented == actual;
  if (!actual.starts_with(parts.front()) || !actual.ends_with(parts.back())) return false;
  size_t pos = parts.front().size();
  const size_t end = actual.size() - parts.back().size();
  if (pos > end) return false;
  for (size_t i = 1; i + 1 < parts.size(); ++i) {
    const size_t at = actual.find(parts[i], pos);
    if (at == std::string::npos || at + parts[i].size() > end) return false;
    pos = at + parts[i].size();
  }
  return true;
}

// Whether the served JSON value is the documented one: the same members, texts compared by
// MatchesExample. Member order is not compared: the reference reaches this test through a YAML
// reader that keeps none.
bool SameJSON(dom::element documented, dom::element served) {
  if (documented.type() != served.type()) return false;
  switch (documented.type()) {
    case dom::element_type::OBJECT: {
      dom::object want = documented, got = served;
      if (want.size() != got.size()) return false;
      for (auto [key, value] : want) {
        dom::element other;
        if (got[key].get(other) != simdjson::SUCCESS || !SameJSON(value, other)) return false;
      }
      return true;
    }
    case dom::element_type::ARRAY: {
      dom::array want = documented, got = served;
      if (want.size() != got.size()) return false;
      for (size_t i = 0; i < want.size(); ++i) {
        if (!SameJSON(want.at(i).value(), got.at(i).value())) return false;
      }
      return true;
    }
    case dom::element_type::STRING:
      return MatchesExample(std::string(std::string_view(documented)),
                            std::string(std::string_view(served)));
    default:
      return simdjson::minify(documented) == simdjson::minify(served);
  }
}

// Whether the served reply body is the documented example: a text example as text, a JSON
// example as one JSON value and a line feed.
bool MatchesReply(dom::element documented, const std::string& body) {
  std::string_view text;
  if (documented.get(text) == simdjson::SUCCESS) return MatchesExample(std::string(text), body);
  if (body.empty() || body.back() != '\n' || body.find('\n') != body.size() - 1) return false;
  dom::parser parser;
  dom::element served;
  if (parser.parse(body).get(served) != simdjson::SUCCESS) return false;
  return SameJSON(documented, served);
}

// The reference, read once, with its "$ref"s followed.
class Reference {
 public:
  Reference() {
    auto loaded = parser_.load(QEL_OPENAPI_JSON);
    EXPECT_EQ(loaded.error(), simdjson::SUCCESS) << QEL_OPENAPI_JSON;
    doc_ = loaded.value_unsafe();
  }

  // `e`, or what its "$ref" ("#/components/...") names.
  dom::element Resolve(dom::element e) const {
    std::string_view ref;
    if (e.is_object() && e["$ref"].get(ref) == simdjson::SUCCESS && ref.starts_with("#")) {
      return doc_.at_pointer(ref.substr(1)).value();
    }
    return e;
  }

  std::vector<Route> Routes() const {
    std::vector<Route> routes;
    for (auto [path, item] : dom::object(doc_["paths"])) {
      dom::element post = item["post"].value();
      Route r{std::string(path), std::string(std::string_view(post["operationId"])), "",
              std::nullopt, post["responses"].value()};
      dom::element roles = post["x-qel-role"].value();
      if (roles.is_array()) r.role = std::string(std::string_view(dom::array(roles).at(0)));
      dom::element body;
      if (post["requestBody"].get(body) == simdjson::SUCCESS) {
        dom::element example;
        if (Resolve(body)["content"]["application/json"]["example"].get(example) ==
            simdjson::SUCCESS) {
          r.example = simdjson::minify(example);
        }
      }
      routes.push_back(std::move(r));
    }
    return routes;
  }

  // Each documented failure example of `route`: its key (the "$ref" of the example, or of its
  // response followed by "/" and the example's name), status and text.
  struct Failure {
    std::string key;
    int status = 0;
    dom::element example;
  };
  std::vector<Failure> Failures(const Route& route) const {
    std::vector<Failure> out;
    for (auto [code, response] : dom::object(route.responses)) {
      const int status = std::stoi(std::string(code));
      if (status == 200) continue;
      std::string_view response_ref;
      if (response["$ref"].get(response_ref) != simdjson::SUCCESS) response_ref = {};
      dom::object content;
      if (Resolve(response)["content"].get(content) != simdjson::SUCCESS) continue;
      for (auto [media, body] : content) {
        dom::element one;
        if (body["example"].get(one) == simdjson::SUCCESS) {
          out.push_back({std::string(response_ref), status, one});
        }
        dom::object named;
        if (body["examples"].get(named) != simdjson::SUCCESS) continue;
        for (auto [name, example] : named) {
          std::string_view example_ref;
          const std::string key = example["$ref"].get(example_ref) == simdjson::SUCCESS
                                      ? std::string(example_ref)
                                      : std::string(response_ref) + "/" + std::string(name);
          out.push_back({key, status, Resolve(example)["value"].value()});
        }
      }
    }
    return out;
  }

 private:
  dom::parser parser_;
  dom::element doc_;
};

// A request that provokes a documented failure: its body (nullopt: the route's own example)
// and its token (given the route's role; empty: none).
struct Provoke {
  std::optional<std::string> body;
  std::function<std::string(const std::string& key, const std::string& role)> token;
};

class OpenAPIExamplesE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    stack_.SetLogLevel("error");
    // The examples' agent is at an address nobody serves: no agent call may be needed.
    stack_.env()["QEL_NOHTTPS"] = "true";
    ASSERT_EQ(stack_.Config()->zkDeleteScanConfig("scnrdefaultinfo"), nullptr);
    ASSERT_EQ(stack_.Config()->zkDeleteScanConfig("10.20.0.15"), nullptr);
    db_ = std::make_unique<Database>();
    collector_ = std::make_unique<Collector>(stack_);
    ASSERT_TRUE(collector_->WaitServing()) << Dump(collector_->Lines());
  }

  std::string Token(const std::string& role) const { return RoleToken(stack_.QELKey(), role); }

  qeltest::Reply Post(const std::string& path, const std::string& token, const std::string& body) {
    return qeltest::Fetch(RestPort(), "POST",
                          token.empty() ? path : path + "?access_token=" + token, body);
  }

  Stack stack_;
  std::unique_ptr<Database> db_;
  std::unique_ptr<Collector> collector_;
};

TEST_F(OpenAPIExamplesE2E, EveryExampleGetsItsDocumentedReply) {
  Reference ref;
  std::map<std::string, Route> by_operation;
  for (auto& r : ref.Routes()) by_operation.emplace(r.operation, r);

  // The order the examples go in: each finds what the ones before it stored (the default
  // settings, the agent "fs01" at 10.20.0.15, its summaries).
  const std::vector<std::string> order = {
      "IsCollectorAlive", "SetDefaultScannerSettings", "GetDefaultScannerSettings",
      "RegisterScanner", "StopScannerRun",
      // (here the agent's run 412, which the examples name, is made "running": the start
      // then asks no agent)
      "StartScannerRun", "SetAgentScannerSettings", "GetAgentScannerSettings",
      "GetAllScannerConfig", "VolumeSummaryV1", "VolumeSummary", "SkipVolume", "DetailedDataV1",
      "DetailedData", "StatusSummaryV1", "UpdateStatusSummaryV1", "StatusSummary",
      "UpdateStatusSummary", "SetEpochHandler", "RemoveEpochHandler", "UpdateScannerRun",
      "GetScannerRunStatus", "GetAllAgentScanStatus", "DeleteAgentScannerSettings"};
  std::set<std::string> documented, ordered(order.begin(), order.end());
  for (auto& [op, r] : by_operation) documented.insert(op);
  ASSERT_EQ(documented, ordered) << "a route of the reference is missing from the order here";

  // Before any default settings exist, reading them fails as documented.
  {
    const Route& r = by_operation.at("GetDefaultScannerSettings");
    bool checked = false;
    for (const auto& f : ref.Failures(r)) {
      if (f.key != "#/components/responses/DefaultSettingFailed") continue;
      const qeltest::Reply got = Post(r.path, Token(r.role), "");
      EXPECT_EQ(got.status, f.status);
      EXPECT_TRUE(MatchesReply(f.example, got.body)) << got.body;
      checked = true;
    }
    EXPECT_TRUE(checked) << "GetDefaultScannerSettings documents no DefaultSettingFailed";
  }

  for (const std::string& op : order) {
    const Route& r = by_operation.at(op);
    if (op == "StartScannerRun") {
      const std::string resid =
          db_->Text("SELECT CAST(resid AS CHAR) FROM scanner_agents WHERE host = '10.20.0.15'");
      const std::string now = std::to_string(std::time(nullptr));
      db_->Exec(
          "INSERT INTO runhistory(scannerrunid, incrementalscan, resid, starttime, endtime, "
          "lastupdatedtime, status, description, runsource, stopsource) VALUES (412, 0, " +
          resid + ", " + now + ", 0, " + now + ", 'running', '', 'manual', '')");
    }
    SCOPED_TRACE(op + " " + r.path);
    dom::element ok;
    ASSERT_EQ(r.responses["200"].get(ok), simdjson::SUCCESS) << "no documented success";
    const qeltest::Reply got =
        Post(r.path, r.role.empty() ? "" : Token(r.role), r.example.value_or(""));
    EXPECT_EQ(got.status, 200) << got.body << Dump(collector_->Lines());
    dom::element content;
    if (ref.Resolve(ok)["content"].get(content) != simdjson::SUCCESS) {
      EXPECT_EQ(got.body, "") << "documented as an empty body";
    } else {
      dom::parser reply;
      EXPECT_EQ(reply.parse(got.body).error(), simdjson::SUCCESS)
          << "documented as JSON: " << got.body;
    }
  }

  // The documented failures this test provokes, by the example's key.
  const auto with_role = [this](const std::string&, const std::string& role) {
    return Token(role);
  };
  const std::map<std::string, Provoke> provoke = {
      {"#/components/responses/InvalidJSONInitDB", {"not json", with_role}},
      {"#/components/examples/InvalidJSONInitDB", {"{not json", with_role}},
      {"#/components/responses/InvalidJSONUnmarshalling", {"{not json", with_role}},
      {"#/components/responses/UnknownHost", {R"({"hostname":"nobody.example"})", with_role}},
      {"#/components/responses/AgentNameRefused/reservedName",
       {R"({"fdn":"scnrdefaultinfo"})", with_role}},
      {"#/components/responses/TokenRefused/noToken",
       {std::nullopt, [](const std::string&, const std::string&) { return std::string(); }}},
      {"#/components/responses/TokenRefused/expired",
       {std::nullopt,
        [this](const std::string&, const std::string& role) {
          return mint::Signed("HS256",
                              R"({"type":"sauth","roles":")" + role + R"(","exp":1000000000})",
                              stack_.QELKey());
        }}},
      {"#/components/responses/TokenRefused/wrongAlgorithm",
       {std::nullopt,
        [](const std::string&, const std::string& role) {
          return mint::Raw(R"({"alg":"RS256","typ":"JWT"})",
                           R"({"type":"sauth","roles":")" + role + R"("})", "c2lnbmF0dXJl");
        }}},
      {"#/components/responses/TokenRefused/wrongType",
       {std::nullopt,
        [this](const std::string&, const std::string& role) {
          return mint::Signed("HS256", R"({"type":"other","roles":")" + role + R"("})",
                              stack_.QELKey());
        }}},
      {"#/components/responses/TokenRefused/wrongRole",
       {std::nullopt,
        [this](const std::string&, const std::string& role) {
          return Token(role == "server" ? "rootadmin" : "server");
        }}},
  };
  std::set<std::string> provoked;
  for (const std::string& op : order) {
    const Route& r = by_operation.at(op);
    for (const auto& f : ref.Failures(r)) {
      auto how = provoke.find(f.key);
      if (how == provoke.end()) continue;
      SCOPED_TRACE(op + " " + f.key);
      const qeltest::Reply got = Post(r.path, how->second.token(f.key, r.role),
                                      how->second.body.value_or(r.example.value_or("")));
      EXPECT_EQ(got.status, f.status) << got.body;
      EXPECT_TRUE(MatchesReply(f.example, got.body)) << "documented:\n"
                                                     << simdjson::minify(f.example) << "\nserved:\n"
                                                     << got.body;
      provoked.insert(f.key);
    }
  }
  // Each kind of failure above is documented somewhere, so none of them is checked by nobody.
  for (const auto& [key, unused] : provoke) {
    EXPECT_TRUE(provoked.count(key)) << key << " is documented on no route";
  }
}

TEST(OpenAPIExampleText, AnyTextStandsForTheEllipsis) {
  struct Case {
    const char* documented;
    const char* actual;
    bool matches;
  };
  const Case cases[] = {
      {"abc", "abc", true},      {"abc", "abcd", false},  {"a…c", "abbbc", true},
      {"a…c", "ac", true},       {"a…c", "abd", false},   {"a…b…c", "a1b2c", true},
      {"a…b…c", "a1c2b", false}, {"ab…bc", "abc", false},  // the two ends may not overlap
      {"…", "anything", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchesExample(c.documented, c.actual), c.matches)
        << c.documented << " / " << c.actual;
  }
}

}  // namespace
