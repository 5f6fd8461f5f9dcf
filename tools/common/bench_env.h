// What the benchmark tools share: the test servers' settings from the environment (the
// servers.env of scripts/test-servers.sh), the production log level, and the database
// credentials built from them.
#pragma once

#include <errno.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "applog/log.h"
#include "datastore/datastore.h"

namespace benchtools {

// The value of `name`; ends the tool (status 2) when it is unset or empty.
inline std::string Env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') {
    std::fprintf(stderr, "%s: %s is not set (source the servers.env of test-servers.sh)\n",
                 program_invocation_short_name, name);
    std::exit(2);
  }
  return v;
}

// The production default level: records of level error and worse only.
class ErrorLevel final : public applog::LevelSource {
 public:
  apperr::Result<std::string> ReadAndWatch(std::function<void(std::string)>) override {
    return std::string("error");
  }
};

// The test MariaDB's account, plain TCP.
class EnvDBCreds final : public datastore::CredentialSource {
 public:
  apperr::Result<DBCreds> GetDBCreds() override {
    return DBCreds{Env("QEL_TEST_DB_URI"), Env("QEL_TEST_DB_USER"), Env("QEL_TEST_DB_PASS")};
  }
  apperr::Result<DBSecureInfo> GetDBSecureInfo() override {
    DBSecureInfo info;
    info.Secure = "no";
    return info;
  }
  apperr::Result<std::string> GetDBConnParam() override { return std::string(); }
};

}  // namespace benchtools
