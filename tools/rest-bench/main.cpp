// Serves the collector's real route table and middleware chain on 127.0.0.1:PORT for load tests:
// the health route, and the token-checked route /api/v2/collector/removeepoch answered by a
// handler that only replies 200. Writes a valid server token to TOKENFILE, then serves until
// SIGINT or SIGTERM. Logging runs at info level, as in production.
//
// usage: rest-bench-server PORT TOKENFILE
// (QEL_HANDLER_THREADS and QEL_IO_THREADS set the server's thread counts)
#include <openssl/rand.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "applog/log.h"
#include "collectorapi/collectorapi.h"
#include "collectorapi/handler_util.h"
#include "collectorapi/middleware.h"
#include "metrics/metrics.h"
#include "restkit/server.h"
#include "server_token.h"

namespace {

class FixedLevel final : public applog::LevelSource {
 public:
  apperr::Result<std::string> ReadAndWatch(std::function<void(std::string)>) override {
    return std::string("info");
  }
};

class OkHandler final : public restkit::RestHandler {
 public:
  apperr::Error ServeHTTP(restkit::ResponseWriter& w, restkit::Request& r) override {
    if (!collectorapi::PostOnly(w, r)) return nullptr;
    collectorapi::ReplyOK(w);
    return nullptr;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s PORT TOKENFILE\n", argv[0]);
    return 2;
  }
  applog::SetLevelSource(std::make_shared<FixedLevel>());
  std::string key(32, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), static_cast<int>(key.size()));
  std::ofstream(argv[2]) << benchtools::ServerToken(key, "bench-agent") << "\n";

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  collectorapi::HTTPRest rest;
  rest.IsCollectorAlive = std::make_shared<collectorapi::CollectorHealthHandler>();
  rest.RemoveEpochHandler = std::make_shared<OkHandler>();
  auto k = std::make_shared<const std::string>(key);
  auto validator = collectorapi::NewValidator([k] { return k; });
  const restkit::Routes routes = collectorapi::BuildRoutes(rest, validator);
  auto router = restkit::NewRouter(routes, false, "");
  // The thread counts may be set for comparisons (positive counts; else the defaults).
  restkit::ServerOptions options;
  if (const char* v = std::getenv("QEL_HANDLER_THREADS"); v && std::atoi(v) > 0) {
    options.handler_threads = static_cast<size_t>(std::atoi(v));
  }
  if (const char* v = std::getenv("QEL_IO_THREADS"); v && std::atoi(v) > 0) {
    options.io_threads = static_cast<size_t>(std::atoi(v));
  }
  // Requests counted, and token-checked bodies read ahead, as the service does.
  restkit::Server server(
      collectorapi::CountRequests(router->AsHandler(), routes, metrics::Default()), options,
      collectorapi::BodyFirst(routes, validator));
  if (auto err = server.Listen(std::string("127.0.0.1:") + argv[1])) {
    std::fprintf(stderr, "%s\n", err->Error().c_str());
    return 1;
  }
  std::thread serving([&] { server.Serve(); });
  int sig = 0;
  sigwait(&set, &sig);
  server.Shutdown();
  serving.join();
  return 0;
}
