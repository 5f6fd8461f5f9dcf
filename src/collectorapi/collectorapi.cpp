/*
 * Turns the collector's handler record into a served HTTP API. One route table pairs each path
 * with the HTTPRest field holding its handler, whether it checks tokens, and the role it needs.
 * Permissions builds the token grants from that table, BuildRoutes builds the middleware-wrapped
 * routes, and BodyFirst decides which bodies are read before the chain runs. API::Do builds the
 * validator, router and server once, binds the port and starts the listener thread. API::Shutdown
 * then stops intake, retries, pool, server and producer in that order. Init creates the CAL and
 * runs both steps for the service.
 */
#include "collectorapi/collectorapi.h"

#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "applog/log.h"
#include "collectorapi/middleware.h"
#include "handlers.h"
#include "metrics/metrics.h"
#include "msgqueue/producer.h"
#include "restkit/server.h"

namespace collectorapi {
namespace {

// One row of the route table.
struct RouteRow {
  const char* name;
  const char* path;
  // Pointer to the HTTPRest member holding this route's handler. The same table can then feed both
  // the permission table and the route list, and a null member leaves the route unserved.
  std::shared_ptr<restkit::RestHandler> HTTPRest::*handler;
  // When false, the route gets no token adapter and never enters BodyFirst's guarded set; only the
  // health row is false.
  bool token_check;
  // The one role a caller's token must satisfy (the grant table of jwtauth says which token
  // roles do). The health route keeps its row although it checks no token.
  const char* role;
};

// The API's routes in their fixed order; every one is POST. The paths are what agents and the
// suite call, spelled exactly so ("scnregsiter", "getallagentscantatus").
constexpr RouteRow kRouteTable[] = {
    {"VolumeSummaryV1", "/api/v1/collector/volumesummary", &HTTPRest::VolumeSummaryV1Handler, true,
     "server"},
    {"DetailedDataV1", "/api/v1/collector/detaileddata", &HTTPRest::FileMetadataV1Handler, true,
     "server"},
    {"StatusSummaryV1", "/api/v1/collector/volstatus", &HTTPRest::StatusSummaryV1, true, "server"},
    {"UpdateStatusSummaryV1", "/api/v1/collector/updatestatus", &HTTPRest::UpdateStatusSummaryV1,
     true, "server"},
    {"IsCollectorAlive", "/api/v2/collector/isalive", &HTTPRest::IsCollectorAlive, false,
     "readadmin"},
    {"SkipVolume", "/api/v2/collector/skipvolume", &HTTPRest::SkipVolumeHandler, true, "server"},
    {"VolumeSummary", "/api/v2/collector/volumesummary", &HTTPRest::VolumeSummaryHandler, true,
     "server"},
    {"DetailedData", "/api/v2/collector/detaileddata", &HTTPRest::FileMetadataHandler, true,
     "server"},
    {"StatusSummary", "/api/v2/collector/volstatus", &HTTPRest::StatusSummary, true, "server"},
    {"UpdateStatusSummary", "/api/v2/collector/updatestatus", &HTTPRest::UpdateStatusSummary, true,
     "server"},
    {"SetEpochHandler", "/api/v2/collector/setepoch", &HTTPRest::SetEpochHandler, true, "server"},
    {"RemoveEpochHandler", "/api/v2/collector/removeepoch", &HTTPRest::RemoveEpochHandler, true,
     "server"},
    {"RegisterScanner", "/api/v2/collector/scnregsiter", &HTTPRest::RegisterScanner, true,
     "server"},
    {"UpdateScannerRun", "/api/v2/collector/updatescannerrun", &HTTPRest::UpdateScannerRun, true,
     "server"},
    {"StartScannerRun", "/api/v1/collector/scnrstart", &HTTPRest::StartScanner, true,
     "executeadmin"},
    {"StopScannerRun", "/api/v1/collector/scnrstop", &HTTPRest::StopScanner, true, "executeadmin"},
    {"GetScannerRunStatus", "/api/v1/collector/getscannerrunstatus", &HTTPRest::GetScannerRunStatus,
     true, "readadmin"},
    {"GetAllAgentScanStatus", "/api/v1/collector/getallagentscantatus",
     &HTTPRest::GetAllAgentScanStatus, true, "readadmin"},
    {"GetDefaultScannerSettings", "/api/v1/collector/getdefscncfg",
     &HTTPRest::GetDefaultScannerSettings, true, "readadmin"},
    {"SetDefaultScannerSettings", "/api/v1/collector/setdefscncfg",
     &HTTPRest::SetDefaultScannerSettings, true, "rootadmin"},
    {"GetAllScannerConfig", "/api/v1/collector/getallscncfg", &HTTPRest::GetAllScannerSettings,
     true, "readadmin"},
    {"SetAgentScannerSettings", "/api/v1/collector/setagtscncfg",
     &HTTPRest::SetAgentScannerSettings, true, "rootadmin"},
    {"GetAgentScannerSettings", "/api/v1/collector/getagtscncfg",
     &HTTPRest::GetAgentScannerSettings, true, "readadmin"},
    {"DeleteAgentScannerSettings", "/api/v1/collector/delagtscncfg",
     &HTTPRest::DeleteAgentScannerSettings, true, "rootadmin"},
};

}  // namespace

// Writes just the status and never reads the body; its route runs without the token adapter.
apperr::Error CollectorHealthHandler::ServeHTTP(restkit::ResponseWriter& w, restkit::Request&) {
  w.WriteHeader(200);
  return nullptr;
}

// The health handler is set even without cal or logic, so such a record serves only that route.
// The other handlers need both cal and logic. Registration and settings handlers also need
// Register and ScanSettings, and run handlers need Runs. A missing part leaves those fields null,
// and BuildRoutes skips them.
std::shared_ptr<HTTPRest> NewHTTPRest(std::shared_ptr<CAL> cal,
                                      std::shared_ptr<collector::Collector> logic,
                                      RequestLimits limits) {
  applog::LogFields{"COLLECTOR-REST", "INIT"}.Debug("NewHTTPRest for Data called");
  auto rest = std::make_shared<HTTPRest>();
  rest->Cal = cal;
  rest->Logic = logic;
  rest->IsCollectorAlive = std::make_shared<CollectorHealthHandler>();
  if (cal && logic) {
    // Each factory gets its own copy of deps; cal and logic can be moved because rest already
    // holds its own references.
    const HandlerDeps deps{std::move(cal), std::move(logic), limits};
    // One factory serves both file-batch routes; only the API version passed tells them apart.
    rest->FileMetadataV1Handler = NewFileMetadataHandler(deps, collector::kAPIVersion1);
    rest->FileMetadataHandler = NewFileMetadataHandler(deps, collector::kAPIVersion2);
    rest->VolumeSummaryHandler = NewVolumeSummaryHandler(deps);
    rest->SkipVolumeHandler = NewSkipVolumeHandler(deps);
    rest->VolumeSummaryV1Handler = NewVolumeSummaryV1Handler(deps);
    rest->StatusSummary = NewStatusSummaryHandler(deps);
    rest->UpdateStatusSummary = NewUpdateStatusSummaryHandler(deps);
    rest->StatusSummaryV1 = NewStatusSummaryV1(deps);
    rest->UpdateStatusSummaryV1 = NewUpdateStatusSummaryV1(deps);
    rest->SetEpochHandler = NewSetEpochHandler(deps);
    rest->RemoveEpochHandler = NewRemoveEpochHandler(deps);
    if (deps.Logic->Register && deps.Logic->ScanSettings) {
      rest->RegisterScanner = NewRegisterScanner(deps);
      rest->GetDefaultScannerSettings = NewGetDefaultScannerSettings(deps);
      rest->SetDefaultScannerSettings = NewSetDefaultScannerSettings(deps);
      rest->GetAllScannerSettings = NewGetAllScannerSettings(deps);
      rest->SetAgentScannerSettings = NewSetAgentScannerSettings(deps);
      rest->GetAgentScannerSettings = NewGetAgentScannerSettings(deps);
      rest->DeleteAgentScannerSettings = NewDeleteAgentScannerSettings(deps);
    }
    if (deps.Logic->Runs) {
      rest->StartScanner = NewStartScanner(deps);
      rest->StopScanner = NewStopScanner(deps);
      rest->UpdateScannerRun = NewUpdateScannerRun(deps);
      rest->GetScannerRunStatus = NewGetScannerRunStatus(deps);
      rest->GetAllAgentScanStatus = NewGetAllAgentScanStatus(deps);
    }
  }
  return rest;
}

jwtauth::PermissionTable Permissions() {
  jwtauth::PermissionTable table;
  // One entry per row, keyed by path, including the health route even though its token is never
  // checked.
  for (const RouteRow& row : kRouteTable) table[row.path] = {"f", row.role};
  return table;
}

std::shared_ptr<const jwtauth::Validator> NewValidator(jwtauth::KeyFunc key,
                                                       jwtauth::ClockFunc now) {
  // Builds a fresh permission table on each call.
  return std::make_shared<const jwtauth::Validator>(std::move(key), Permissions(), std::move(now));
}

restkit::Routes BuildRoutes(const HTTPRest& rest,
                            const std::shared_ptr<const jwtauth::Validator>& validator) {
  restkit::Routes routes;
  // Routes keep the table's order. The adapter list starts with the token check (only when the row
  // asks for it), then the context-error, logger and context adapters.
  for (const RouteRow& row : kRouteTable) {
    const auto& handler = rest.*(row.handler);
    // A null field means its factory was never called for lack of logic parts, so the route is not
    // registered.
    if (!handler) continue;
    std::vector<restkit::Adapter> adapters;
    if (row.token_check) adapters.push_back(ValidateAuthToken(validator));
    adapters.emplace_back(ContextErrorAdapter);
    adapters.push_back(Logger(row.name));
    adapters.emplace_back(WithContext);
    // Every route is registered for POST only. ErrorHandler wraps the handler itself, and the
    // adapters are applied around that.
    routes.push_back({row.name, "POST", row.path, restkit::Adapt(ErrorHandler(handler), adapters)});
  }
  return routes;
}

restkit::BodyGate BodyFirst(const restkit::Routes& routes,
                            std::shared_ptr<const jwtauth::Validator> validator) {
  // Shared so every copy of the returned gate uses one set. The transparent comparator allows
  // lookup by the request path without building a key string.
  auto guarded = std::make_shared<std::set<std::string, std::less<>>>();
  for (const restkit::Route& route : routes) {
    for (const RouteRow& row : kRouteTable) {
      // Only routes actually present in routes and marked for a token check are guarded, so a
      // route BuildRoutes dropped never matches.
      if (row.token_check && route.Pattern == row.path) guarded->insert(route.Pattern);
    }
  }
  return [guarded, validator = std::move(validator)](restkit::Request& r) {
    // The method and path checks short-circuit first, so a token is verified only for a POST to a
    // guarded path.
    return r.Method == "POST" && guarded->contains(r.Url.Path) &&
           validator->ValidateReqToken(r).ok();
  };
}

// Nothing is started here; serving begins with Do.
API::API(std::shared_ptr<HTTPRest> rest, ServeOptions options)
    : rest_(std::move(rest)), options_(std::move(options)) {}

// Shutdown returns at once if it already ran, so an explicit call before destruction is harmless.
API::~API() { Shutdown(); }

apperr::Error API::Do(std::shared_ptr<msgqueue::Producer> producer) {
  applog::LogFields log{"COLLECTOR-REST", "INIT"};
  // Held for the whole start, so ListenPort never sees a half-built server.
  std::lock_guard<std::mutex> lock(mu_);
  log.Debug("httprest.Do() called");
  log.Debugf("def: %p\n", static_cast<const void*>(rest_.get()));
  if (!rest_) return apperr::New(apperr::ErrInternalError, "No HTTPRest record to serve");
  // stopped_ is never reset, so a start after Shutdown is refused like a second start.
  if (server_ || stopped_) {
    return apperr::New(apperr::ErrInternalError, "The REST server was already started");
  }
  if (!options_.Key) return apperr::New(apperr::ErrInternalError, "No token key to serve with");
  // The validator is shared by the token adapters and the body gate, so both apply the same key
  // and clock.
  auto validator = NewValidator(options_.Key, options_.Now);
  restkit::Routes routes = BuildRoutes(*rest_, validator);
  // The server's handler refers to the router, which therefore lives as long as this API.
  router_ = restkit::NewRouter(routes, false, "");
  log.Info("Starting QEL collector");
  // Falls back to the process's default registry when options name none.
  metrics::Registry& counted = options_.Metrics ? *options_.Metrics : metrics::Default();
  server_ = std::make_unique<restkit::Server>(CountRequests(router_->AsHandler(), routes, counted),
                                              options_.Server, BodyFirst(routes, validator));
  // The producer is stored before the port is bound, so requests never reach a CAL without it.
  // Without a CAL, the producer is not kept.
  if (rest_->Cal) rest_->Cal->AggProd = std::move(producer);
  // Binding here lets the listener task report a port in use exactly like any other end of
  // the listener, while the bound port is known as soon as Do returns.
  apperr::Error listen_err = server_->Listen(options_.Address);
  // A raw pointer is enough: Shutdown joins this thread before the server it points to is
  // destroyed.
  restkit::Server* server = server_.get();
  listener_ = std::thread([server, listen_err] {
    // A bind error skips Serve. Whatever ends the thread is logged as a warning, and Do has
    // already returned success.
    apperr::Error err = listen_err ? listen_err : server->Serve();
    applog::LogFields{"COLLECTOR-REST", "INIT"}.Warnf(
        "Error initializing HTTP web server, exiting, err: %v", err);
  });
  return nullptr;
}

void API::Shutdown() {
  std::unique_lock<std::mutex> lock(mu_);
  if (stopped_) return;
  stopped_ = true;
  // Copies what the teardown needs while holding mu_, then releases the lock, so ListenPort never
  // waits on the blocking steps below. Moving server_ out makes ListenPort report 0 from here on.
  std::shared_ptr<CAL> cal = rest_ ? rest_->Cal : nullptr;
  std::shared_ptr<collector::Collector> logic = rest_ ? rest_->Logic : nullptr;
  std::unique_ptr<restkit::Server> server = std::move(server_);
  std::thread listener = std::move(listener_);
  lock.unlock();
  // No batch is taken from here on, and no batch's turn starts: what is not stored yet stays in
  // the journal for the next start. A batch waiting out a database outage gives up now instead
  // of holding the stop; the ones being stored finish.
  if (logic && logic->Intake) logic->Intake->Stop();
  if (logic && logic->Ingest) logic->Ingest->StopRetries();
  // The pool drains its accepted batches before the server stops. The producer is closed only
  // after both, so those batches can still publish.
  if (cal && cal->CollectorBrokers) cal->Stop();
  if (server) {
    server->Shutdown();
    // Joined only after server->Shutdown makes Serve return; joining first would block forever.
    if (listener.joinable()) listener.join();
  }
  if (cal && cal->AggProd) {
    if (apperr::Error err = cal->AggProd->Close()) {
      applog::LogFields{"COLLECTOR-REST", "STOP", err}.Error("Failed to close the producer");
    }
    // Cleared so the CAL no longer holds a producer that has been closed.
    cal->AggProd = nullptr;
  }
}

std::uint16_t API::ListenPort() const {
  std::lock_guard<std::mutex> lock(mu_);
  // Returns 0 before Do, after Shutdown, and when Do failed before creating the server.
  return server_ ? server_->Port() : 0;
}

std::shared_ptr<workpool::WorkerPool> API::Brokers() const {
  // No lock is taken: rest_ is set once in the constructor and never replaced.
  return rest_ && rest_->Cal ? rest_->Cal->CollectorBrokers : nullptr;
}

apperr::Result<std::unique_ptr<API>> Init(std::shared_ptr<msgqueue::Producer> producer,
                                          const ServeOptions& options) {
  // Each call makes a fresh CAL whose pool starts here. If Do fails, QEL_TRY returns its error,
  // and destroying api runs Shutdown, which stops that pool.
  auto cal = std::make_shared<CAL>(NewCAL(options.Pool));
  auto api =
      std::make_unique<API>(NewHTTPRest(std::move(cal), options.Logic, options.Limits), options);
  QEL_TRY(api->Do(std::move(producer)));
  return api;
}

}  // namespace collectorapi
