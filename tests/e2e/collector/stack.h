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
#include <string>
#include <thread>
#include <vector>

#include "qeltest/env.h"
#include "qeltest/http.h"
#include "zkstore/zkstore.h"

namespace e2e {

namespace fs = std::filesystem;

inline constexpr int kRestPort = 8080;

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

inline std::vector<std::string> ReadLines(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// The collector's settings and files for one run: a stand-in for /etc/opt/kerrow/qel holding
// the test CA's certificates and a fresh RSA key pair, and a working directory holding the
// wrapped QEL key.
class Stack {
 public:
  Stack() : dir_(fs::path(::testing::TempDir()) / ("qel-e2e-" + std::to_string(getpid()))) {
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
    zkstore::Store store(zkstore::SessionFactory(zkstore::StoreSettings{
        qeltest::Env("QEL_TEST_ZK_URI"), qeltest::Env("QEL_TEST_ZK_DIGEST_USER"),
        qeltest::Env("QEL_TEST_ZK_DIGEST_PASSWORD"), etc().string()}));
    ASSERT_EQ(store.SetConfigParam("loglevel", level), nullptr);
  }

 private:
  fs::path dir_;
  std::map<std::string, std::string> env_;
};

// The collector running as a child process with its standard output in a file.
class Collector {
 public:
  explicit Collector(Stack& stack) {
    debug_port_ = FreePort();
    out_ = stack.work() / "stdout.log";
    std::vector<std::string> env;
    for (auto& [k, v] : stack.env()) env.push_back(k + "=" + v);
    env.push_back("QEL_DEBUG_PORT=" + std::to_string(debug_port_));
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
      if (qeltest::Fetch(kRestPort, "POST", "/api/v2/collector/isalive").status == 200) return true;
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
  std::vector<std::string> Lines() const { return ReadLines(out_); }

 private:
  pid_t pid_ = -1;
  int status_ = 0;
  int debug_port_ = 0;
  fs::path out_;
};

inline std::string Dump(const std::vector<std::string>& lines) {
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  return all;
}

}  // namespace e2e
