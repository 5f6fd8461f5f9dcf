// The profiling (debug) HTTP server: runtime profiling endpoints under /debug/pprof/, served for
// the whole life of the process, also while the REST layer is down.
//
//   /debug/pprof/            index page (HTML) of the profiles below
//   /debug/pprof/cmdline     the process's command line, arguments separated by NUL bytes
//   /debug/pprof/profile     a CPU profile over `seconds` (default 30) taken with gperftools'
//                            sampling profiler (its binary format, which `pprof` reads); one
//                            at a time, ended when the server shuts down or the client leaves
//   /debug/pprof/symbol      GET: "num_symbols: 1"; POST (or a query) of "0x...+0x..."
//                            addresses: one "0xADDR name" line per resolved address
//   /debug/pprof/trace       a thread-scheduling trace over `seconds` (default 1): every 10 ms
//                            each thread's state and CPU times from /proc, as text; one at a
//                            time, ended like a profile, and cut at kMaxTraceBytes
// `seconds` is at most kMaxSeconds (a larger, infinite or unreadable-as-finite value is answered
// 400); bodies (symbol's) at most kMaxBodyBytes.
//   /debug/pprof/heap        the allocator's heap sample (tcmalloc; with
//                            TCMALLOC_SAMPLE_PARAMETER set), else its statistics
//   /debug/pprof/goroutine   a dump of the process's threads (id, name, state, CPU times)
// Any other name under /debug/pprof/ is 404 "Unknown profile". Other paths are the routes added
// with Route (metrics, health and readiness probes), else 404.
//
// Safe to share between threads; handlers block for the profile's duration.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "apperr/error.h"
#include "restkit/http.h"
#include "restkit/server.h"

namespace service {

// The "/metrics" route: the process's metrics registry (metrics::Default) in the text
// exposition format, "Content-Type: text/plain; version=0.0.4; charset=utf-8", for any method.
restkit::Handler MetricsHandler();

class DebugServer {
 public:
  static constexpr double kMaxSeconds = 300;
  static constexpr size_t kMaxTraceBytes = size_t{16} << 20;
  static constexpr uint64_t kMaxBodyBytes = 64 * 1024;

  // `limits`: connection cap and time-outs, as the REST server's; bodies are cut to
  // kMaxBodyBytes whatever it says.
  explicit DebugServer(restkit::ServerOptions limits = {});
  ~DebugServer();

  // Binds the listener ("host:port", ":6060" for every interface).
  apperr::Error Listen(std::string_view address);
  // Serves until Shutdown; returns restkit::ErrServerClosed then.
  apperr::Error Serve();
  // Graceful: cuts running profiles short, stops accepting, waits for requests in progress.
  void Shutdown();
  uint16_t Port() const;

  // Serves `path` (exact match, any method) with `handler`, from now on; replaces an earlier
  // route of the same path. Routes may be added while the server serves.
  void Route(std::string path, restkit::Handler handler);

  // Serves one request (the server's handler).
  void Handle(restkit::ResponseWriter& w, restkit::Request& r);

 private:
  // Sleeps up to `seconds`, less when shutdown begins or the client of `r` leaves; false when cut
  // short.
  bool sleepFor(double seconds, const restkit::Request& r);
  void profile(restkit::ResponseWriter& w, restkit::Request& r);
  void trace(restkit::ResponseWriter& w, restkit::Request& r);

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::mutex profile_mu_;  // one CPU profile at a time
  std::mutex trace_mu_;    // one trace at a time
  std::mutex routes_mu_;
  std::map<std::string, restkit::Handler, std::less<>> routes_;
  std::unique_ptr<restkit::Server> server_;
};

}  // namespace service
