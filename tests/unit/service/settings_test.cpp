// The settings record: every variable read through the injected lookup, defaults for unset and
// empty values, and the values that do not parse.
#include "service/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Builds an EnvLookup from a fixed map, so each test decides exactly which variables exist. A name
// absent from the map yields nullopt, which models an unset variable. A key mapped to "" models a
// set but empty one.
service::EnvLookup From(std::map<std::string, std::string> env) {
  // The map is moved into the capture, so the lookup owns its copy and stays valid after From
  // returns.
  return [env = std::move(env)](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// With an empty map every lookup returns nullopt. Every checked field must therefore come out at
// its default, and no problem may be recorded.
TEST(SettingsTest, DefaultsWhenNothingIsSet) {
  service::Settings s = service::ReadSettings(From({}));
  EXPECT_EQ(s.zk_uri, "");
  EXPECT_EQ(s.etc_dir, "/etc/opt/kerrow/qel");
  EXPECT_EQ(s.collector_threads, 5);
  EXPECT_EQ(s.agent_calls, 16);
  // By default both addresses have an empty host and only a port, so a server would listen on all
  // interfaces.
  EXPECT_EQ(s.RestAddress(), ":8080");
  EXPECT_EQ(s.DebugAddress(), ":6060");
  EXPECT_FALSE(s.no_https);
  EXPECT_EQ(s.policy_url, "http://localhost:7000");
  // 256 * 1024 * 1024 is 268435456 bytes, i.e. 256 MiB.
  EXPECT_EQ(s.max_body_bytes, 256 * 1024 * 1024);
  EXPECT_EQ(s.max_connections, 10000);
  EXPECT_EQ(s.max_batch_records, 100000);
  EXPECT_EQ(s.head_timeout, 60s);
  EXPECT_EQ(s.idle_timeout, 5min);
  EXPECT_EQ(s.body_timeout, 60s);
  EXPECT_EQ(s.db_timeout, 5min);
  // ServerLimits copies the limits into restkit options whose fields are unsigned, hence the u
  // suffixes. With QEL_HANDLER_THREADS unset, handler_threads defaults to 32.
  EXPECT_EQ(s.ServerLimits().max_connections, 10000u);
  EXPECT_EQ(s.ServerLimits().body_timeout, 60s);
  EXPECT_EQ(s.ServerLimits().handler_threads, 32u);
  EXPECT_THAT(s.problems, IsEmpty());
}

// Every variable gets a non-default value. A field read from the wrong name would keep its default
// and fail its check.
TEST(SettingsTest, ReadsEveryVariable) {
  service::Settings s = service::ReadSettings(From({
      {"ZK_URI", "zk1:2281,zk2:2281"},
      {"ZK_DIGEST_USER", "collect"},
      {"ZK_DIGEST_PASSWORD", "s3cretpw"},
      {"QEL_ETC_DIR", "/srv/qel"},
      {"UUID", "u-1"},
      {"DB_URI", "127.0.0.1:3306"},
      {"DB_USER", "root"},
      {"DB_PASS", "pw"},
      {"KAFKA_URI", "k:9092"},
      {"KAFKA_SECURE_MODE", "NO"},
      {"COLLECTOR_THREADS", "8"},
      {"QEL_AGENT_CALLS", "3"},
      {"QEL_REST_PORT", "18080"},
      {"QEL_DEBUG_PORT", "16060"},
      {"QEL_DEBUG_ADDR", "127.0.0.1"},
      {"QEL_NOHTTPS", "TRUE"},
      {"POLICY_URL", "http://policy:7000"},
      {"QEL_MAX_BODY_BYTES", "1048576"},
      {"QEL_MAX_CONNECTIONS", "64"},
      {"QEL_MAX_BATCH_RECORDS", "5000"},
      {"QEL_HANDLER_THREADS", "12"},
      {"QEL_HEAD_TIMEOUT", "1m30s"},
      {"QEL_IDLE_TIMEOUT", "250ms"},
      {"QEL_BODY_TIMEOUT", "2m"},
      {"QEL_DB_TIMEOUT", "90s"},
  }));
  EXPECT_EQ(s.zk_uri, "zk1:2281,zk2:2281");
  EXPECT_EQ(s.zk_digest_user, "collect");
  EXPECT_EQ(s.zk_digest_password, "s3cretpw");
  EXPECT_EQ(s.etc_dir, "/srv/qel");
  EXPECT_EQ(s.uuid, "u-1");
  EXPECT_EQ(s.db_uri, "127.0.0.1:3306");
  EXPECT_EQ(s.db_user, "root");
  EXPECT_EQ(s.db_pass, "pw");
  EXPECT_EQ(s.kafka_uri, "k:9092");
  // The value is compared as the raw text "NO", so this variable is stored as a string, not
  // parsed.
  EXPECT_EQ(s.kafka_secure_mode, "NO");
  EXPECT_EQ(s.collector_threads, 8);
  EXPECT_EQ(s.agent_calls, 3);
  // QEL_REST_PORT changes only the port, and the host stays empty. DebugAddress joins
  // QEL_DEBUG_ADDR and QEL_DEBUG_PORT as host:port.
  EXPECT_EQ(s.RestAddress(), ":18080");
  EXPECT_EQ(s.DebugAddress(), "127.0.0.1:16060");
  EXPECT_TRUE(s.no_https);
  EXPECT_EQ(s.policy_url, "http://policy:7000");
  EXPECT_EQ(s.max_body_bytes, 1048576);
  EXPECT_EQ(s.max_connections, 64);
  EXPECT_EQ(s.max_batch_records, 5000);
  // Durations carry unit suffixes and may combine them: "1m30s" is 60s + 30s = 90s, "250ms" is a
  // quarter second, and "2m" is 120s.
  EXPECT_EQ(s.head_timeout, 90s);
  EXPECT_EQ(s.idle_timeout, 250ms);
  // body_timeout is not checked on the record here; its 2m value is checked through ServerLimits
  // below.
  EXPECT_EQ(s.db_timeout, 90s);
  // The profiling server shares the REST server's limits.
  const restkit::ServerOptions limits = s.ServerLimits();
  EXPECT_EQ(limits.max_body_bytes, 1048576u);
  EXPECT_EQ(limits.max_connections, 64u);
  EXPECT_EQ(limits.head_timeout, 90s);
  EXPECT_EQ(limits.idle_timeout, 250ms);
  EXPECT_EQ(limits.body_timeout, 2min);
  // handler_threads comes from QEL_HANDLER_THREADS, 12, instead of the 32 used when it is unset.
  EXPECT_EQ(limits.handler_threads, 12u);
  EXPECT_THAT(s.problems, IsEmpty());
}

// A bare IPv6 literal such as "::1" is bracketed before the port is appended, because its colons
// would otherwise run into the separator. An already bracketed host is not bracketed twice, and a
// host name gets no brackets.
TEST(SettingsTest, DebugAddressBracketsAnIPv6Host) {
  EXPECT_EQ(service::ReadSettings(From({{"QEL_DEBUG_ADDR", "::1"}})).DebugAddress(), "[::1]:6060");
  EXPECT_EQ(service::ReadSettings(From({{"QEL_DEBUG_ADDR", "[::1]"}})).DebugAddress(),
            "[::1]:6060");
  EXPECT_EQ(service::ReadSettings(From({{"QEL_DEBUG_ADDR", "localhost"}})).DebugAddress(),
            "localhost:6060");
}

// Each variable here is present but "". That is treated like unset: the defaults come back and
// nothing is reported, unlike the unparsable values in the later tests.
TEST(SettingsTest, EmptyValuesMeanTheDefault) {
  service::Settings s = service::ReadSettings(From({{"QEL_ETC_DIR", ""},
                                                    {"QEL_REST_PORT", ""},
                                                    {"QEL_DEBUG_PORT", ""},
                                                    {"QEL_DEBUG_ADDR", ""},
                                                    {"POLICY_URL", ""},
                                                    {"QEL_MAX_BODY_BYTES", ""}}));
  EXPECT_EQ(s.etc_dir, "/etc/opt/kerrow/qel");
  EXPECT_EQ(s.RestAddress(), ":8080");
  EXPECT_EQ(s.DebugAddress(), ":6060");
  EXPECT_EQ(s.policy_url, "http://localhost:7000");
  EXPECT_EQ(s.max_body_bytes, 256 * 1024 * 1024);
  EXPECT_THAT(s.problems, IsEmpty());
}

// One row of the COLLECTOR_THREADS table: the raw value and the integer expected from it.
struct ThreadsCase {
  const char* value;  // nullptr: unset
  int want;
};

class CollectorThreadsTest : public ::testing::TestWithParam<ThreadsCase> {};

// A decimal integer with at most one leading sign is kept as written, even 0 or a negative, and
// leading zeros still read as decimal ("007" gives 7). Anything else falls back to 5: surrounding
// space, a suffix, a doubled sign, or a number too large for int.
TEST_P(CollectorThreadsTest, DecimalIntegersOnly) {
  std::map<std::string, std::string> env;
  // Only a non-null value is inserted. So the nullptr case tests a missing variable and "" tests
  // an empty one; both expect 5.
  if (GetParam().value != nullptr) env["COLLECTOR_THREADS"] = GetParam().value;
  service::Settings s = service::ReadSettings(From(env));
  EXPECT_EQ(s.collector_threads, GetParam().want)
      << (GetParam().value ? GetParam().value : "(unset)");
  // Not an integer is the pool's documented fallback, not a problem to report.
  EXPECT_THAT(s.problems, IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Values, CollectorThreadsTest,
    ::testing::Values(ThreadsCase{nullptr, 5}, ThreadsCase{"8", 8}, ThreadsCase{"1", 1},
                      ThreadsCase{"0", 0}, ThreadsCase{"-3", -3}, ThreadsCase{"+2", 2},
                      ThreadsCase{"007", 7}, ThreadsCase{"", 5}, ThreadsCase{"abc", 5},
                      ThreadsCase{"4x", 5}, ThreadsCase{" 4", 5}, ThreadsCase{"4.0", 5},
                      ThreadsCase{"-", 5}, ThreadsCase{"+-3", 5}, ThreadsCase{"++3", 5},
                      ThreadsCase{"99999999999999999999", 5}));

// Only the exact strings "true" and "TRUE" turn no_https on. "True", "1", "yes" and the empty
// string all leave it false.
TEST(SettingsTest, NoHTTPSOnlyForTrueInTwoSpellings) {
  for (const char* v : {"true", "TRUE"}) {
    EXPECT_TRUE(service::ReadSettings(From({{"QEL_NOHTTPS", v}})).no_https) << v;
  }
  for (const char* v : {"True", "1", "yes", ""}) {
    EXPECT_FALSE(service::ReadSettings(From({{"QEL_NOHTTPS", v}})).no_https) << v;
  }
}

// Each limit fails in its own way, and each field keeps its default. Each failure adds one message
// that names the variable, quotes its raw value and says what kind of value was wanted.
TEST(SettingsTest, LimitsThatDoNotParseKeepTheDefaultAndAreNamed) {
  service::Settings s = service::ReadSettings(From({
      {"QEL_MAX_BODY_BYTES", "10MB"},
      {"QEL_MAX_BATCH_RECORDS", "1e5"},
      {"QEL_MAX_CONNECTIONS", "0"},
      {"QEL_HANDLER_THREADS", "many"},
      {"QEL_AGENT_CALLS", "-1"},
      {"QEL_HEAD_TIMEOUT", "60"},
      {"QEL_IDLE_TIMEOUT", "-5m"},
      {"QEL_BODY_TIMEOUT", "0s"},
      {"QEL_DB_TIMEOUT", "500ms"},
  }));
  EXPECT_EQ(s.max_body_bytes, 256 * 1024 * 1024);
  EXPECT_EQ(s.max_connections, 10000);
  EXPECT_EQ(s.max_batch_records, 100000);
  // "-1" is refused for QEL_AGENT_CALLS, which must be positive, while the same form is kept for
  // COLLECTOR_THREADS.
  EXPECT_EQ(s.agent_calls, 16);
  // "60" has no unit, so it is refused even though the default is also 60s. "-5m" and "0s" are
  // refused for not being positive.
  EXPECT_EQ(s.head_timeout, 60s);
  EXPECT_EQ(s.idle_timeout, 5min);
  EXPECT_EQ(s.body_timeout, 60s);
  // ElementsAre also checks order, so the problems must be recorded in exactly this sequence. The
  // DB timeout has a stricter floor: "500ms" is positive but under 1s.
  EXPECT_THAT(
      s.problems,
      ElementsAre("QEL_MAX_BODY_BYTES=\"10MB\" is not a positive byte count; the default is used",
                  "QEL_MAX_BATCH_RECORDS=\"1e5\" is not a positive count; the default is used",
                  "QEL_MAX_CONNECTIONS=\"0\" is not a positive count; the default is used",
                  "QEL_HANDLER_THREADS=\"many\" is not a positive count; the default is used",
                  "QEL_AGENT_CALLS=\"-1\" is not a positive count; the default is used",
                  "QEL_HEAD_TIMEOUT=\"60\" is not a positive duration; the default is used",
                  "QEL_IDLE_TIMEOUT=\"-5m\" is not a positive duration; the default is used",
                  "QEL_BODY_TIMEOUT=\"0s\" is not a positive duration; the default is used",
                  "QEL_DB_TIMEOUT=\"500ms\" is not a duration of at least 1s; the default is "
                  "used"));
}

// A port must be decimal and within 1..65535, and a leading "+" is allowed. Any other value keeps
// 8080 and adds exactly one message. That covers 0, 65536, a negative, a trailing letter, a
// leading space and a value past the int range.
TEST(SettingsTest, RestPortIsANumberFromOneTo65535) {
  struct Case {
    const char* value;
    int want;
    bool problem;
  };
  for (const Case& c :
       {Case{"1", 1, false}, Case{"65535", 65535, false}, Case{"+9090", 9090, false},
        Case{"0", 8080, true}, Case{"65536", 8080, true}, Case{"-80", 8080, true},
        Case{"80a", 8080, true}, Case{" 80", 8080, true}, Case{"99999999999", 8080, true}}) {
    // Each case reads a fresh record, so problems holds only what this one value produced.
    service::Settings s = service::ReadSettings(From({{"QEL_REST_PORT", c.value}}));
    EXPECT_EQ(s.rest_port, c.want) << c.value;
    if (c.problem) {
      EXPECT_THAT(s.problems, ElementsAre(std::string("QEL_REST_PORT=\"") + c.value +
                                          "\" is not a port number from 1 to 65535; the default "
                                          "is used"))
          << c.value;
    } else {
      EXPECT_THAT(s.problems, IsEmpty()) << c.value;
    }
  }
}

// ProcessEnvironment reads the live process environment, unlike From. setenv and unsetenv must
// show on the next call, and a removed variable must come back as nullopt, not as an empty string.
TEST(SettingsTest, ProcessEnvironmentReadsTheRealEnvironment) {
  setenv("QEL_SETTINGS_TEST_VAR", "x", 1);
  EXPECT_EQ(service::ProcessEnvironment()("QEL_SETTINGS_TEST_VAR"), "x");
  unsetenv("QEL_SETTINGS_TEST_VAR");
  EXPECT_EQ(service::ProcessEnvironment()("QEL_SETTINGS_TEST_VAR"), std::nullopt);
}

}  // namespace

// The journal byte limits follow the same rules as the other byte counts. An unset variable gives
// the default and a plain decimal is taken. A unit suffix or zero keeps the default and adds a
// "positive byte count" message.
TEST(SettingsTest, JournalSettings) {
  service::Settings defaults = service::ReadSettings(From({}));
  EXPECT_EQ(defaults.journal_dir, "journal");
  // int64_t{8} << 30 is 8 GiB, 8589934592 bytes. The shift is done on a 64-bit value because 8 <<
  // 30 does not fit in a 32-bit int.
  EXPECT_EQ(defaults.journal_max_bytes, int64_t{8} << 30);
  // int64_t{256} << 20 is 256 MiB, 268435456 bytes.
  EXPECT_EQ(defaults.intake_memory_bytes, int64_t{256} << 20);

  service::Settings set = service::ReadSettings(From({{"QEL_JOURNAL_DIR", "/var/qel/journal"},
                                                      {"QEL_JOURNAL_MAX_BYTES", "1048576"},
                                                      {"QEL_INTAKE_MEMORY_BYTES", "65536"}}));
  EXPECT_EQ(set.journal_dir, "/var/qel/journal");
  EXPECT_EQ(set.journal_max_bytes, 1048576);
  EXPECT_EQ(set.intake_memory_bytes, 65536);
  EXPECT_THAT(set.problems, IsEmpty());

  service::Settings bad = service::ReadSettings(
      From({{"QEL_JOURNAL_MAX_BYTES", "8GiB"}, {"QEL_INTAKE_MEMORY_BYTES", "0"}}));
  EXPECT_EQ(bad.journal_max_bytes, int64_t{8} << 30);
  EXPECT_EQ(bad.intake_memory_bytes, int64_t{256} << 20);
  EXPECT_THAT(
      bad.problems,
      ElementsAre(
          "QEL_JOURNAL_MAX_BYTES=\"8GiB\" is not a positive byte count; the default is used",
          "QEL_INTAKE_MEMORY_BYTES=\"0\" is not a positive byte count; the default is used"));
}
