// The collector's REST API: 24 POST routes under /api/v1/collector/ and /api/v2/collector/ on
// plain HTTP port 8080, each wrapped in the same middleware (the health route without the token
// check), served until Shutdown.
//
// The service's wiring builds one API object and shuts it down; the handlers run on the server's
// handler threads and share that API's CAL (worker pool and producer).
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "apperr/error.h"
#include "apperr/result.h"
#include "collector/collector.h"
#include "collectorapi/cal.h"
#include "jwtauth/jwtauth.h"
#include "restkit/rest.h"
#include "restkit/server.h"
#include "workpool/workpool.h"

namespace msgqueue {
class Producer;
}

namespace metrics {
class Registry;
}  // namespace metrics

namespace collectorapi {

// What one request may make the handlers build, beyond the server's limit on its bytes.
struct RequestLimits {
  // The most file records one batch may carry. Real agents send a few thousand at most (the
  // scanner's default is 1000); a longer batch is refused with 413 before any record is built,
  // since a record costs some hundred bytes decoded however short its text.
  static constexpr size_t kDefaultMaxBatchRecords = 100000;
  size_t MaxBatchRecords = kDefaultMaxBatchRecords;
};

// Every handler of the API, each bound to one CAL. A field left null has no handler and its
// route is not served. Shared by all handler threads.
struct HTTPRest {
  std::shared_ptr<CAL> Cal;
  std::shared_ptr<collector::Collector> Logic;
  std::shared_ptr<restkit::RestHandler> VolumeSummaryV1Handler, FileMetadataV1Handler,
      StatusSummaryV1, UpdateStatusSummaryV1, VolumeSummaryHandler, SkipVolumeHandler,
      FileMetadataHandler, IsCollectorAlive, StatusSummary, UpdateStatusSummary, SetEpochHandler,
      RemoveEpochHandler, RegisterScanner, StartScanner, StopScanner, GetDefaultScannerSettings,
      SetDefaultScannerSettings, GetAllScannerSettings, SetAgentScannerSettings,
      GetAgentScannerSettings, DeleteAgentScannerSettings, UpdateScannerRun, GetScannerRunStatus,
      GetAllAgentScanStatus;
};

// The health route's handler: 200 with an empty body.
class CollectorHealthHandler final : public restkit::RestHandler {
 public:
  apperr::Error ServeHTTP(restkit::ResponseWriter& w, restkit::Request& r) override;
};

// Builds the record with every handler bound to `cal` and `logic` (without logic only the health
// route is served), each within `limits`.
std::shared_ptr<HTTPRest> NewHTTPRest(std::shared_ptr<CAL> cal,
                                      std::shared_ptr<collector::Collector> logic = nullptr,
                                      RequestLimits limits = {});

// How the API is served. The defaults are the service's.
struct ServeOptions {
  std::string Address = ":8080";
  // The token key (required): the QEL key of the service's key material.
  jwtauth::KeyFunc Key;
  // The collector pool's options; the worker count is COLLECTOR_THREADS.
  workpool::WorkerPool::Options Pool;
  jwtauth::ClockFunc Now = jwtauth::SystemNow;
  // The HTTP server's limits (body size, open connections, head and idle time-outs).
  restkit::ServerOptions Server;
  // The collector's logic the handlers call (null: only the health route is served).
  std::shared_ptr<collector::Collector> Logic;
  // What one request may make the handlers build.
  RequestLimits Limits;
  // Where requests are counted by route and status; none: the process's default registry. It
  // must outlive the API.
  metrics::Registry* Metrics = nullptr;
};

// The permission table of the API's routes: each route's path with flag "f" and the one role
// its callers need, from the route table.
jwtauth::PermissionTable Permissions();

// A token validator for the API's routes (Permissions) with the QEL key `key`.
std::shared_ptr<const jwtauth::Validator> NewValidator(jwtauth::KeyFunc key,
                                                       jwtauth::ClockFunc now = jwtauth::SystemNow);

// The route table of `rest` with the middleware chain of each route (routes whose handler is
// null are left out), in the API's fixed order.
restkit::Routes BuildRoutes(const HTTPRest& rest,
                            const std::shared_ptr<const jwtauth::Validator>& validator);

// Which requests have their body read whole before their handler runs: a POST to a route of
// `routes` that checks tokens, with a token that verifies (the route's permission is left to
// the chain). Requests without a valid token are handed to the chain at once, which refuses
// them without reading their body; the health route never reads its body.
restkit::BodyGate BodyFirst(const restkit::Routes& routes,
                            std::shared_ptr<const jwtauth::Validator> validator);

// One served REST API: its handler record with the CAL (worker pool "collector Brokers" and
// producer) they share, the HTTP server and the listener thread. Built by the service's wiring
// and handed to whatever stops it. Do, Shutdown and the destructor run on one thread (the
// service entry's); ListenPort and Brokers may be called from any thread.
class API {
 public:
  // Serves `rest` (whose CAL this API then owns: Shutdown stops its pool and closes its
  // producer) with `options`.
  API(std::shared_ptr<HTTPRest> rest, ServeOptions options);
  // Shuts down what is still running.
  ~API();
  API(const API&) = delete;
  API& operator=(const API&) = delete;

  // Builds the routes from this API's record, hands `producer` to its CAL and starts the
  // listener task. Returns no error once the listener is started; a listener that fails (port
  // in use) or ends is logged as a warning and the service runs on.
  apperr::Error Do(std::shared_ptr<msgqueue::Producer> producer);

  // Ends the waits of batches retrying through a database outage, stops the worker pool (its
  // accepted batches still run), then the HTTP server (gracefully, no deadline), then closes the
  // producer. Blocks until all are done; a second call does nothing.
  void Shutdown();

  // The port the listener is bound to (0 when not listening).
  std::uint16_t ListenPort() const;
  // The worker pool "collector Brokers", for its figures.
  std::shared_ptr<workpool::WorkerPool> Brokers() const;
  const HTTPRest& Rest() const { return *rest_; }

 private:
  std::shared_ptr<HTTPRest> rest_;
  ServeOptions options_;
  mutable std::mutex mu_;
  std::shared_ptr<restkit::Router> router_;
  std::unique_ptr<restkit::Server> server_;
  std::thread listener_;
  bool stopped_ = false;
};

// Creates a CAL with `options.Pool` (starting the worker pool "collector Brokers") and the
// handler record bound to it, then serves them with Do. The returned API is the caller's to
// shut down.
apperr::Result<std::unique_ptr<API>> Init(std::shared_ptr<msgqueue::Producer> producer,
                                          const ServeOptions& options);

}  // namespace collectorapi
