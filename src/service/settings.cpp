#include "service/settings.h"

#include <charconv>
#include <cstdlib>
#include <limits>
#include <type_traits>

#include "agentclient/agentclient.h"
#include "wire/duration.h"

namespace service {
namespace {

// A decimal integer with an optional sign and nothing else (no spaces, no fraction) that fits
// in T.
template <class T>
std::optional<T> ParseInt(std::string_view s) {
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('-')) return std::nullopt;
  }
  T value{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

}  // namespace

EnvLookup ProcessEnvironment() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

Settings ReadSettings(const EnvLookup& lookup) {
  Settings s;
  // The value of a variable, empty when unset.
  auto text = [&](std::string_view name) { return lookup(name).value_or(""); };
  // Replaces `field` by the value when the variable is set and not empty.
  auto str = [&](std::string_view name, std::string& field) {
    if (std::string v = text(name); !v.empty()) field = std::move(v);
  };
  auto problem = [&](std::string_view name, const std::string& value, std::string_view want) {
    s.problems.push_back(std::string(name) + "=\"" + value + "\" is not " + std::string(want) +
                         "; the default is used");
  };

  s.zk_uri = text("ZK_URI");
  s.zk_digest_user = text("ZK_DIGEST_USER");
  s.zk_digest_password = text("ZK_DIGEST_PASSWORD");
  str("QEL_ETC_DIR", s.etc_dir);
  s.uuid = text("UUID");
  s.db_uri = text("DB_URI");
  s.db_user = text("DB_USER");
  s.db_pass = text("DB_PASS");
  s.kafka_uri = text("KAFKA_URI");
  s.kafka_secure_mode = text("KAFKA_SECURE_MODE");
  str("QEL_DEBUG_PORT", s.debug_port);
  s.debug_addr = text("QEL_DEBUG_ADDR");
  str("POLICY_URL", s.policy_url);
  str("QEL_JOURNAL_DIR", s.journal_dir);
  s.no_https = agentclient::NoHTTPS(text("QEL_NOHTTPS").c_str());

  // A worker count that is not an integer leaves the default without a word: that is the
  // pool's documented rule, not a mistake worth a record.
  if (auto threads = lookup("COLLECTOR_THREADS")) {
    if (auto n = ParseInt<int>(*threads)) s.collector_threads = *n;
  }

  // Replaces `field` by the value when the variable holds a whole number from 1 to `most` that
  // its type holds; any other value is named in `problems` and leaves the default.
  auto positive = [&](std::string_view name, auto& field, std::string_view want,
                      int64_t most = std::numeric_limits<int64_t>::max()) {
    std::string v = text(name);
    if (v.empty()) return;
    auto n = ParseInt<std::remove_reference_t<decltype(field)>>(v);
    if (n && *n > 0 && *n <= most) {
      field = *n;
    } else {
      problem(name, v, want);
    }
  };
  positive("QEL_MAX_BODY_BYTES", s.max_body_bytes, "a positive byte count");
  positive("QEL_MAX_BATCH_RECORDS", s.max_batch_records, "a positive count");
  positive("QEL_JOURNAL_MAX_BYTES", s.journal_max_bytes, "a positive byte count");
  positive("QEL_INTAKE_MEMORY_BYTES", s.intake_memory_bytes, "a positive byte count");
  positive("QEL_MAX_CONNECTIONS", s.max_connections, "a positive count");
  positive("QEL_HANDLER_THREADS", s.handler_threads, "a positive count");
  positive("QEL_AGENT_CALLS", s.agent_calls, "a positive count");
  positive("QEL_REST_PORT", s.rest_port, "a port number from 1 to 65535", 65535);
  auto duration = [&](std::string_view name, std::chrono::nanoseconds& field) {
    std::string v = text(name);
    if (v.empty()) return;
    auto d = wire::ParseDuration(v);
    if (d.ok() && d->count() > 0) {
      field = *d;
    } else {
      problem(name, v, "a positive duration");
    }
  };
  duration("QEL_HEAD_TIMEOUT", s.head_timeout);
  duration("QEL_IDLE_TIMEOUT", s.idle_timeout);
  duration("QEL_BODY_TIMEOUT", s.body_timeout);
  duration("QEL_DB_TIMEOUT", s.db_timeout);
  if (s.db_timeout < std::chrono::seconds(1)) {
    problem("QEL_DB_TIMEOUT", text("QEL_DB_TIMEOUT"), "a duration of at least 1s");
    s.db_timeout = Settings{}.db_timeout;
  }
  return s;
}

}  // namespace service
