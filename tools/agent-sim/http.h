// The agent's two HTTP sides: a client posting JSON to the collector's REST API, and the HTTPS
// server of the agent protocol the collector calls.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "httpclient/curl.h"

namespace agentsim {

// The outcome of one POST: the status (0 when no reply came), the reply body (bounded) and, for
// a transport failure, curl's text.
struct PostResult {
  long status = 0;
  std::string body;
  std::string error;
  bool ok() const { return status >= 200 && status < 300; }
  // "status 500: <body>" or the transport error, for the log line.
  std::string Describe() const;
};

// Posts JSON bodies with a bearer token to one collector. Safe to share between threads (each
// call takes its own handle); blocks for the request, at most `timeout_s` seconds.
class CollectorClient {
 public:
  CollectorClient(std::string base_url, std::string token, long timeout_s = 60);
  PostResult Post(const std::string& path, const std::string& json);

 private:
  const std::string base_;
  const std::string auth_header_;
  const long timeout_s_;
  httpclient::HandlePool handles_;
};

// One request of the agent protocol, and the reply its handler gives.
struct AgentRequest {
  std::string method, target, body;
};
struct AgentReply {
  int status = 200;
  std::string body;  // sent as application/json when it starts with "{", else as text
};
using AgentHandler = std::function<AgentReply(const AgentRequest&)>;

// The agent's HTTPS server on 127.0.0.1: one request per connection, each connection on its own
// thread, at most kMaxConnections at once (more are closed unanswered). A peer gets 10 seconds
// per read; heads over 16 KiB and bodies over 1 MiB are refused. With a CA file, only clients
// whose certificate that CA signed are served (the collector presents one). Start() returns once
// listening; Stop() ends the accept loop and waits for it. The handler may be called from several
// threads at once.
class AgentServer {
 public:
  static constexpr int kMaxConnections = 32;

  AgentServer(AgentHandler handler) : handler_(std::move(handler)) {}
  ~AgentServer();
  // Loads the certificate chain, key and (optional) client CA; binds 127.0.0.1:port. An error
  // text, empty on success.
  std::string Start(const std::string& cert, const std::string& key, const std::string& client_ca,
                    int port);
  void Stop();

 private:
  void acceptLoop();
  void serve(int fd);

  AgentHandler handler_;
  SSL_CTX* ctx_ = nullptr;
  int listen_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<int> open_{0};
  std::thread acceptor_;
};

}  // namespace agentsim
