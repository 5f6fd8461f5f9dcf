// The collector's settings from its environment, read once at start-up into one record that the
// wiring hands to each module in that module's own terms. Nothing else in the service reads the
// environment.
//
//   service::Settings settings = service::ReadSettings(service::ProcessEnvironment());
//
// Reading never fails: a value that does not parse leaves the setting at its default and is
// named in `Settings::problems`, which the entry logs once the logger is up. Secrets (the digest
// password, the database password) are held as read and never logged.
//
// A Settings is a plain value: safe to copy and to read from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "restkit/server.h"

namespace service {

struct Settings {
  // ZK_URI: the ensemble, "host:port[,host:port...]", reached over TLS.
  std::string zk_uri;
  // ZK_DIGEST_USER, ZK_DIGEST_PASSWORD: the digest credential every service of the suite shares.
  std::string zk_digest_user;
  std::string zk_digest_password;
  // QEL_ETC_DIR: the directory of certificates, key files and tls.config.
  std::string etc_dir = "/etc/opt/kerrow/qel";
  // UUID: this server's identifier, selecting its wrapped QEL key.
  std::string uuid;
  // DB_URI, DB_USER, DB_PASS: the database when ZooKeeper's "dburi" is empty.
  std::string db_uri;
  std::string db_user;
  std::string db_pass;
  // KAFKA_URI, KAFKA_SECURE_MODE: the brokers when ZooKeeper's "kafkauri" is empty.
  std::string kafka_uri;
  std::string kafka_secure_mode;
  // COLLECTOR_THREADS: the worker-pool size; a value that is not a decimal integer leaves 5.
  // Zero or a negative number means no workers.
  int collector_threads = 5;
  // QEL_AGENT_CALLS: the agent calls the scheduler makes at once (starts and stops of scans), and
  // likewise the job manager (status questions); an agent that does not answer holds one of them
  // up to the agent client's time-out. A positive count.
  int agent_calls = 16;
  // QEL_REST_PORT: the REST server's port (every interface), for several instances on one
  // machine. A port number from 1 to 65535.
  int rest_port = 8080;
  // QEL_DEBUG_PORT: the profiling server's port, for several instances on one machine.
  std::string debug_port = "6060";
  // QEL_DEBUG_ADDR: the host or address the profiling server binds (empty: every interface).
  // It serves profiles and the command line to whoever reaches it, so hosts bind loopback.
  std::string debug_addr;
  // QEL_NOHTTPS: "true" or "TRUE" switches the agent client to plain HTTP.
  bool no_https = false;
  // POLICY_URL: the policy service's base URL.
  std::string policy_url = "http://localhost:7000";
  // The REST server's limits: QEL_MAX_BODY_BYTES (a byte count), QEL_MAX_CONNECTIONS (a count),
  // QEL_HEAD_TIMEOUT, QEL_IDLE_TIMEOUT and QEL_BODY_TIMEOUT (durations such as "60s", "5m",
  // "1h30m"; the last is the longest pause within a request body).
  int64_t max_body_bytes = int64_t{256} << 20;
  int max_connections = 10000;
  // QEL_MAX_BATCH_RECORDS (a count): the most file records one batch of detailed data may carry;
  // a longer one is refused with 413.
  int64_t max_batch_records = 100000;
  std::chrono::nanoseconds head_timeout = std::chrono::seconds(60);
  std::chrono::nanoseconds idle_timeout = std::chrono::minutes(5);
  std::chrono::nanoseconds body_timeout = std::chrono::seconds(60);
  // QEL_HANDLER_THREADS (a count): REST handlers running at once; further requests wait for one.
  int handler_threads = 32;
  // QEL_DB_TIMEOUT (a duration, whole seconds): how long one read or write of a database
  // connection may wait before its statement fails (the batch then takes the retry path). Long
  // enough for the largest statement the service sends.
  std::chrono::nanoseconds db_timeout = std::chrono::minutes(5);
  // QEL_JOURNAL_DIR: where accepted file batches are kept until they are stored and published
  // (relative: to the working directory). One process holds it at a time.
  std::string journal_dir = "journal";
  // QEL_JOURNAL_MAX_BYTES (a byte count): bound on the journal's files; batches beyond it are
  // refused with 503 until stored ones make room.
  int64_t journal_max_bytes = int64_t{8} << 30;
  // QEL_INTAKE_MEMORY_BYTES (a byte count): bound on the decoded batches waiting in memory; later
  // ones wait in the journal only and are read back in their turn.
  int64_t intake_memory_bytes = int64_t{256} << 20;

  // One line per value that did not parse and was left at its default.
  std::vector<std::string> problems;

  // The HTTP servers' limits (the REST server's, which the profiling server shares).
  restkit::ServerOptions ServerLimits() const {
    restkit::ServerOptions o;
    o.max_body_bytes = static_cast<uint64_t>(max_body_bytes);
    o.max_connections = static_cast<size_t>(max_connections);
    o.head_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(head_timeout);
    o.idle_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(idle_timeout);
    o.body_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(body_timeout);
    o.handler_threads = static_cast<size_t>(handler_threads);
    return o;
  }

  // db_timeout in the whole seconds the database client takes.
  std::chrono::seconds DBTimeout() const {
    return std::chrono::duration_cast<std::chrono::seconds>(db_timeout);
  }

  // The REST server's listen address, ":<rest_port>".
  std::string RestAddress() const { return ":" + std::to_string(rest_port); }

  // The profiling server's listen address, "<debug_addr>:<debug_port>", an IPv6 address in
  // brackets.
  std::string DebugAddress() const {
    const bool bare_ipv6 = debug_addr.find(':') != std::string::npos && debug_addr.front() != '[';
    return (bare_ipv6 ? "[" + debug_addr + "]" : debug_addr) + ":" + debug_port;
  }
};

// Looks a variable up: its value, or nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment.
EnvLookup ProcessEnvironment();

// Reads every setting through `lookup`. An unset variable and an empty one both mean the
// default. The REST limits must be positive.
Settings ReadSettings(const EnvLookup& lookup);

}  // namespace service
