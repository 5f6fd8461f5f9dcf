// The loopback-to-TLS bridge under the ZooKeeper session: a listener on 127.0.0.1 (free port)
// whose every accepted connection is dialled through to one real server with TLS and pumped
// both ways on a thread of its own.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "apperr/result.h"
#include "zkstore/session.h"

namespace zkstore::detail {

// A client TLS context with the CA bundle, the client certificate and key, peer verification
// and the version bounds. Fails when a file cannot be read or the key does not match.
apperr::Result<std::shared_ptr<SSL_CTX>> NewClientContext(const TLSFiles& files);

// Result of one dial, reported to the session.
using DialReport = std::function<void(bool ok, const std::string& error)>;

// One bridge per server entry. Safe to share between threads; the destructor stops the
// listener, cuts every link and joins all its threads.
class TLSBridge {
 public:
  static apperr::Result<std::unique_ptr<TLSBridge>> Start(std::string host, std::string port,
                                                          std::shared_ptr<SSL_CTX> ctx,
                                                          std::chrono::milliseconds dial_timeout,
                                                          DialReport report);
  ~TLSBridge();
  TLSBridge(const TLSBridge&) = delete;
  TLSBridge& operator=(const TLSBridge&) = delete;

  // "127.0.0.1:PORT", the endpoint handed to the client.
  const std::string& LocalEndpoint() const { return local_; }
  // Shuts down every established TLS link.
  void DropLinks();
  int DialCount() const { return dials_.load(); }

 private:
  struct Link {
    std::thread thread;
    std::atomic<bool> done{false};
    std::atomic<int> tls_fd{-1};
  };

  TLSBridge() = default;
  void AcceptLoop();
  void Serve(Link* link, int plain_fd);
  void ReapFinished();

  std::string host_;
  std::string port_;
  std::shared_ptr<SSL_CTX> ctx_;
  std::chrono::milliseconds dial_timeout_{};
  DialReport report_;
  std::string local_;
  int listen_fd_ = -1;
  int stop_fd_ = -1;  // eventfd, readable once the bridge stops
  std::thread acceptor_;
  std::mutex mu_;
  std::list<Link> links_;
  std::atomic<int> dials_{0};
};

}  // namespace zkstore::detail
