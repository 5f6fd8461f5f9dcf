// A scanner agent over TLS on 127.0.0.1 for tests of the collector's HTTPS set-up: it presents a
// server certificate, requires a client certificate of a given CA, and answers every request
// with one fixed JSON reply (status 200, then the connection is closed).
//
// It serves one connection at a time on its own thread; a handshake that fails is counted as
// nothing and the connection dropped. Safe to query from any thread; the destructor stops it.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

namespace qeltest {

class TLSAgent {
 public:
  // `cert` and `key`: the agent's certificate chain and key (PEM); `client_ca`: the CA file the
  // client certificate must chain to; `max_version`, `min_version`: TLS protocol bounds of the
  // agent (0: OpenSSL's defaults); `reply_body`: the JSON every request is answered with.
  TLSAgent(const std::filesystem::path& cert, const std::filesystem::path& key,
           const std::string& client_ca, int max_version = 0, int min_version = 0,
           std::string reply_body = R"({"runId":7,"status":"running"})");
  ~TLSAgent();
  TLSAgent(const TLSAgent&) = delete;
  TLSAgent& operator=(const TLSAgent&) = delete;

  int Port() const { return port_; }
  // The subject of the last client certificate accepted ("" before any).
  std::string ClientSubject();
  // Completed handshakes so far.
  int Handshakes() const { return handshakes_.load(); }

 private:
  void serve();

  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::string reply_body_;
  std::atomic<bool> stop_{false};
  std::atomic<int> handshakes_{0};
  std::mutex mu_;
  std::string client_subject_;
  std::thread thread_;
};

}  // namespace qeltest
