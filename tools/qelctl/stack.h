// Where the collector qelctl talks to lives, read from the same settings the service reads, and
// the ways into it: the REST API, the ZooKeeper store, the datastore and the QEL key that signs
// tokens. Used by one command at a time on the main thread; every call blocks.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "apperr/result.h"
#include "datastore/datastore.h"
#include "service/settings.h"
#include "zkstore/zkstore.h"

namespace qelctl {

// The settings' sources, chosen by command-line options (empty: the defaults below).
struct StackOptions {
  std::string local_dir;  // --local: a local stack's directory (scripts/run-local.sh's .run)
  std::string env_file;   // --env-file: a settings file of NAME=value lines
  std::string url;        // --url: the REST API's base URL
  std::string key_file;   // --key: the raw QEL key
};

// One REST reply: status 0 when no reply arrived (`error` then says why).
struct RestReply {
  long status = 0;
  std::string body;
  std::string error;
};

class Stack {
 public:
  // Reads the settings: a local stack's collector.env (from --local, QEL_LOCAL_DIR, or ./.run
  // when it holds one), else the settings file (--env-file, else /etc/default/qel-collector
  // when readable); a variable set in the process environment wins over both.
  static apperr::Result<Stack> Load(const StackOptions& options);

  const service::Settings& Settings() const { return settings_; }
  // Where the settings came from, for messages.
  const std::string& Source() const { return source_; }
  const std::string& URL() const { return url_; }

  // A service token (type "sauth") for `role`, expiring after `ttl_seconds` (0: never).
  apperr::Result<std::string> Token(const std::string& role, long ttl_seconds);

  // POSTs `body` to the route `path` with a token of `role` (none when `role` is empty).
  RestReply Post(const std::string& path, const std::string& role, const std::string& body,
                 long timeout_seconds = 60);

  // The configuration store, connected on first use.
  zkstore::Store& Config();
  // The datastore, opened on first use with the service's own credentials.
  apperr::Result<datastore::SqlDb*> Database();

  ~Stack();
  Stack(Stack&&) noexcept;
  Stack& operator=(Stack&&) noexcept;

 private:
  Stack() = default;
  apperr::Result<std::string> qelKey();

  service::Settings settings_;
  std::string source_;
  std::string url_;
  std::string key_file_;
  std::string work_dir_;
  std::shared_ptr<zkstore::Store> store_;
  std::unique_ptr<datastore::SqlDb> db_;
  std::optional<std::string> qel_key_;
};

// NAME=value lines of a settings file; comments (#) and blank lines skipped, one pair of
// surrounding quotes taken off a value. Nullopt when the file cannot be read.
std::optional<std::map<std::string, std::string>> ReadEnvFile(const std::string& path);

}  // namespace qelctl
