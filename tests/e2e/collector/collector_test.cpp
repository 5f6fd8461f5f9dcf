// The built collector binary, started with ZK_URI unset: its first record, the profiling
// server, and an orderly exit on SIGTERM or SIGINT.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http_get.h"

extern char** environ;

namespace {

int FreePort() {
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

std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// The collector running as a child process with its standard output in a file.
class Collector {
 public:
  Collector() {
    port_ = FreePort();
    out_ = "/tmp/qel-collector-out-" + std::to_string(getpid()) + "-" + std::to_string(port_);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string v = *e;
      if (v.starts_with("ZK_URI=") || v.starts_with("QEL_DEBUG_PORT=")) continue;
      env.push_back(v);
    }
    env.push_back("QEL_DEBUG_PORT=" + std::to_string(port_));
    std::vector<char*> envp;
    for (auto& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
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
    unlink(out_.c_str());
  }
  // Waits until the profiling server answers.
  bool WaitServing() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (servicetest::Get(port_, "/debug/pprof/").status == 200) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // Waits for the process to end; its exit status, or -1 when it did not exit normally.
  int Wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  void Signal(int sig) { kill(pid_, sig); }
  int Port() const { return port_; }
  std::vector<std::string> Lines() const { return ReadLines(out_); }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string out_;
};

TEST(CollectorBinaryTest, FirstLineProfilingServerAndExitZeroOnSigterm) {
  Collector c;
  ASSERT_TRUE(c.WaitServing());
  std::vector<std::string> lines = c.Lines();
  ASSERT_FALSE(lines.empty());
  // ZK_URI unset: the level falls back to debug, so the record names its source.
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex("level=\"info\" msg=\"\\[Starting QEL Collector Service\\.\\.\\.\\]\" "
                           "source=\"[a-z_]+\\.cpp:[A-Za-z_:]+:[0-9]+\"")))
      << lines[0];
  servicetest::Reply index = servicetest::Get(c.Port(), "/debug/pprof/");
  EXPECT_THAT(index.body, ::testing::HasSubstr("/debug/pprof/"));

  c.Signal(SIGTERM);
  EXPECT_EQ(c.Wait(), 0);
  lines = c.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines.back(),
              ::testing::StartsWith("level=\"info\" msg=\"[QEL Collector Service stopped "
                                    "successfully...]\""));
}

TEST(CollectorBinaryTest, SecondSignalDuringShutdownChangesNothing) {
  Collector c;
  ASSERT_TRUE(c.WaitServing());
  // A profile in progress keeps the debug server's shutdown busy for a moment.
  std::thread profile([&] { servicetest::Get(c.Port(), "/debug/pprof/profile?seconds=600"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  c.Signal(SIGINT);
  c.Signal(SIGTERM);
  c.Signal(SIGINT);
  EXPECT_EQ(c.Wait(), 0);
  profile.join();
  int shutting_down = 0;
  for (const auto& l : c.Lines()) {
    if (l.find("Shutting down QEL Collector Service.") != std::string::npos) ++shutting_down;
  }
  EXPECT_EQ(shutting_down, 1);
}

}  // namespace
