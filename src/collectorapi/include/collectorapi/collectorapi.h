// The collector's REST API: 24 POST routes under /api/v1/collector/ and /api/v2/collector/ on
// plain HTTP port 8080, each wrapped in the same middleware (the health route without the token
// check), served until Shutdown.
//
// Init, Do and Shutdown run on the service entry's thread; the handlers run on the server's
// connection threads and share the process's CAL (worker pool and producer).
#pragma once

#include <memory>
#include <string>

#include "apperr/error.h"
#include "collector/collector.h"
#include "collectorapi/cal.h"
#include "jwtauth/jwtauth.h"
#include "restkit/rest.h"
#include "restkit/server.h"
#include "workpool/workpool.h"

namespace msgqueue {
class Producer;
}

namespace collectorapi {

// Every handler of the API, each bound to the process's CAL. A field left null has no handler
// yet and its route is not served. Shared by all connection threads.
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
// route is served); the first record made becomes the process-wide one.
std::shared_ptr<HTTPRest> NewHTTPRest(std::shared_ptr<CAL> cal,
                                      std::shared_ptr<collector::Collector> logic = nullptr);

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
};

// The route table of `rest` with the middleware chain of each route (routes whose handler is
// null are left out), in the API's fixed order.
restkit::Routes BuildRoutes(const HTTPRest& rest,
                            const std::shared_ptr<const jwtauth::Validator>& validator);

// Creates the process's CAL (starting the worker pool "collector Brokers"), then serves the API
// with `Do`. Returns no error once the listener is started; a listener that fails (port in use)
// or ends is logged as a warning and the service runs on.
apperr::Error Init(std::shared_ptr<msgqueue::Producer> producer);
apperr::Error Init(std::shared_ptr<msgqueue::Producer> producer, const ServeOptions& options);

// Builds the routes from the process-wide HTTPRest, hands `producer` to the CAL and starts the
// listener task.
apperr::Error Do(const HTTPRest& rest, std::shared_ptr<msgqueue::Producer> producer,
                 const ServeOptions& options = {});

// Ends the waits of batches retrying through a database outage, stops the worker pool (its
// accepted batches still run), then the HTTP server (gracefully, no deadline), then closes the
// producer. Blocks until all are done.
void Shutdown();

// The port the listener is bound to (0 when not listening); for tests.
std::uint16_t ListenPort();

// The process's worker pool "collector Brokers" (null before Init), for its figures.
std::shared_ptr<workpool::WorkerPool> Brokers();

namespace testing {
// Forgets the process-wide HTTPRest and CAL after a Shutdown so a test can Init again.
void Reset();
}  // namespace testing

}  // namespace collectorapi
