// The collector binary as a child process with a stand-in for its files and settings, for
// tests that drive the real binary against the servers of the integration tier.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "datastore/datastore.h"
#include "qeltest/env.h"
#include "qeltest/http.h"
#include "qeltest/mint.h"
#include "zkstore/zkstore.h"

namespace e2e {

namespace fs = std::filesystem;

inline int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// The REST port of this test process's collectors: a free one rather than the service's 8080,
// so that test runs side by side (or a collector already on 8080) do not collide.
inline int RestPort() {
  static const int port = FreePort();
  return port;
}

inline std::vector<std::string> ReadLines(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// The test's own way into the collector's database, with the account the collector uses.
class EnvCreds final : public datastore::CredentialSource {
 public:
  apperr::Result<DBCreds> GetDBCreds() override {
    return DBCreds{qeltest::Env("QEL_TEST_DB_URI"), qeltest::Env("QEL_TEST_DB_USER"),
                   qeltest::Env("QEL_TEST_DB_PASS")};
  }
  apperr::Result<DBSecureInfo> GetDBSecureInfo() override { return DBSecureInfo{}; }
  apperr::Result<std::string> GetDBConnParam() override { return std::string(); }
};

// The collector's own database, as the test reads and prepares it.
class Database {
 public:
  Database() {
    db_.SetCredentialSource(std::make_shared<EnvCreds>());
    auto err = db_.Init();
    EXPECT_EQ(err, nullptr) << apperr::Text(err);
  }
  ~Database() { db_.ShutDown(); }
  datastore::SqlDb& Db() { return db_; }
  int64_t Count(const std::string& q, const datastore::Args& args = {}) {
    auto row = db_.Db()->QueryRow(q, args);
    int64_t n = -1;
    if (!row.ok() || row->Scan(n)) return -1;
    return n;
  }
  std::string Text(const std::string& q, const datastore::Args& args = {}) {
    auto row = db_.Db()->QueryRow(q, args);
    std::string s;
    if (!row.ok() || row->Scan(s)) return "<no row>";
    return s;
  }
  void Exec(const std::string& q, const datastore::Args& args = {}) {
    auto done = db_.Db()->Exec(q, args);
    EXPECT_TRUE(done.ok()) << q;
  }

  // Drops the collector's database, so the binary starts as on a fresh install: agents left by
  // earlier tests (without an FDN, with schedules of their own) would otherwise be looked up in
  // the policy service and loaded into the scheduler at start-up.
  static void Reset() {
    Database db;
    db.Exec("DROP DATABASE IF EXISTS " + std::string(datastore::kDatabaseName));
  }

 private:
  datastore::SqlDb db_;
};

// A token of `role` signed with the stack's QEL key.
inline std::string RoleToken(const std::string& qel_key, const std::string& role) {
  return mint::Signed("HS256", R"({"type":"sauth","roles":")" + role + R"(","sub":"e2e"})",
                      qel_key);
}

// The collector's settings and files for one run: a stand-in for /etc/opt/kerrow/qel holding
// the test CA's certificates and a fresh RSA key pair, and a working directory holding the
// wrapped QEL key.
class Stack {
 public:
  Stack() : dir_(fs::path(::testing::TempDir()) / ("qel-e2e-" + std::to_string(getpid()))) {
    Database::Reset();
    fs::remove_all(dir_);
    fs::create_directories(etc());
    fs::copy(fs::path(qeltest::Env("QEL_TEST_ETC_DIR")) / "certs", etc() / "certs",
             fs::copy_options::recursive);
    std::string cmd = std::string("bash ") + QEL_SOURCE_DIR + "/scripts/make-keys.sh '" +
                      etc().string() + "' '" + work().string() + "' '" +
                      (dir_ / "qel.key").string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    env_ = {
        {"ZK_URI", qeltest::Env("QEL_TEST_ZK_URI")},
        {"ZK_DIGEST_USER", qeltest::Env("QEL_TEST_ZK_DIGEST_USER")},
        {"ZK_DIGEST_PASSWORD", qeltest::Env("QEL_TEST_ZK_DIGEST_PASSWORD")},
        {"QEL_ETC_DIR", etc().string()},
        {"DB_URI", qeltest::Env("QEL_TEST_DB_URI")},
        {"DB_USER", qeltest::Env("QEL_TEST_DB_USER")},
        {"DB_PASS", qeltest::Env("QEL_TEST_DB_PASS")},
        {"KAFKA_URI", qeltest::Env("QEL_TEST_KAFKA_BROKERS")},
        {"KAFKA_SECURE_MODE", "no"},
    };
    // The binary reads local time as the test does (schedules are wall-clock times).
    if (const char* tz = std::getenv("TZ")) env_["TZ"] = tz;
  }
  ~Stack() { fs::remove_all(dir_); }

  fs::path etc() const { return dir_ / "etc"; }
  fs::path work() const { return dir_ / "work"; }
  // The raw QEL key the collector unwraps, for signing tokens.
  std::string QELKey() const {
    std::ifstream in(dir_ / "qel.key", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::map<std::string, std::string>& env() { return env_; }

  // Writes the level node as another service of the suite would.
  void SetLogLevel(const std::string& level) {
    ASSERT_EQ(Config()->SetConfigParam("loglevel", level), nullptr);
  }

  // The configuration store the collector reads, as another service of the suite reaches it.
  std::unique_ptr<zkstore::Store> Config() const {
    return std::make_unique<zkstore::Store>(zkstore::SessionFactory(zkstore::StoreSettings{
        qeltest::Env("QEL_TEST_ZK_URI"), qeltest::Env("QEL_TEST_ZK_DIGEST_USER"),
        qeltest::Env("QEL_TEST_ZK_DIGEST_PASSWORD"), etc().string()}));
  }

 private:
  fs::path dir_;
  std::map<std::string, std::string> env_;
};

// The collector running as a child process with its standard output in a file. Several may run
// at once on REST ports of their own.
class Collector {
 public:
  explicit Collector(Stack& stack, int rest_port = e2e::RestPort()) : rest_port_(rest_port) {
    debug_port_ = FreePort();
    out_ =
        stack.work() / (rest_port == e2e::RestPort() ? std::string("stdout.log")
                                                : "stdout-" + std::to_string(rest_port) + ".log");
    std::vector<std::string> env;
    for (auto& [k, v] : stack.env()) env.push_back(k + "=" + v);
    env.push_back("QEL_DEBUG_PORT=" + std::to_string(debug_port_));
    env.push_back("QEL_REST_PORT=" + std::to_string(rest_port));
    env.push_back("PATH=/usr/bin:/bin");
    std::vector<char*> envp;
    for (auto& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      if (chdir(stack.work().c_str()) != 0) _exit(126);
      int fd = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 1);
      close(fd);
      char* argv[] = {const_cast<char*>(QEL_COLLECTOR_BINARY), nullptr};
      execve(QEL_COLLECTOR_BINARY, argv, envp.data());
      _exit(127);
    }
  }
  ~Collector() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Waits until the REST server answers the health route (start-up complete), or the process
  // has ended.
  bool WaitServing() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (qeltest::Fetch(rest_port_, "POST", "/api/v2/collector/isalive").status == 200) {
        return true;
      }
      if (waitpid(pid_, &status_, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // Waits for the process to end; its exit status, or -1 when it did not exit normally.
  int Wait() {
    if (pid_ > 0) {
      waitpid(pid_, &status_, 0);
      pid_ = -1;
    }
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }
  void Signal(int sig) { kill(pid_, sig); }
  int DebugPort() const { return debug_port_; }
  int RestPort() const { return rest_port_; }
  std::vector<std::string> Lines() const { return ReadLines(out_); }

 private:
  pid_t pid_ = -1;
  int status_ = 0;
  int rest_port_ = e2e::RestPort();
  int debug_port_ = 0;
  fs::path out_;
};

inline std::string Dump(const std::vector<std::string>& lines) {
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  return all;
}

}  // namespace e2e
