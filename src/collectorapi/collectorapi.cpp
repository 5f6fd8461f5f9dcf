#include "collectorapi/collectorapi.h"

#include <mutex>
#include <thread>

#include "applog/log.h"
#include "collectorapi/middleware.h"
#include "handlers.h"
#include "msgqueue/producer.h"
#include "restkit/server.h"

namespace collectorapi {
namespace {

// One row of the route table.
struct RouteRow {
  const char* name;
  const char* path;
  std::shared_ptr<restkit::RestHandler> HTTPRest::*handler;
  bool token_check;
};

// The API's routes in their fixed order; every one is POST. The paths are what agents and the
// suite call, spelled exactly so ("scnregsiter", "getallagentscantatus").
constexpr RouteRow kRouteTable[] = {
    {"VolumeSummaryV1", "/api/v1/collector/volumesummary", &HTTPRest::VolumeSummaryV1Handler, true},
    {"DetailedDataV1", "/api/v1/collector/detaileddata", &HTTPRest::FileMetadataV1Handler, true},
    {"StatusSummaryV1", "/api/v1/collector/volstatus", &HTTPRest::StatusSummaryV1, true},
    {"UpdateStatusSummaryV1", "/api/v1/collector/updatestatus", &HTTPRest::UpdateStatusSummaryV1,
     true},
    {"IsCollectorAlive", "/api/v2/collector/isalive", &HTTPRest::IsCollectorAlive, false},
    {"SkipVolume", "/api/v2/collector/skipvolume", &HTTPRest::SkipVolumeHandler, true},
    {"VolumeSummary", "/api/v2/collector/volumesummary", &HTTPRest::VolumeSummaryHandler, true},
    {"DetailedData", "/api/v2/collector/detaileddata", &HTTPRest::FileMetadataHandler, true},
    {"StatusSummary", "/api/v2/collector/volstatus", &HTTPRest::StatusSummary, true},
    {"UpdateStatusSummary", "/api/v2/collector/updatestatus", &HTTPRest::UpdateStatusSummary, true},
    {"SetEpochHandler", "/api/v2/collector/setepoch", &HTTPRest::SetEpochHandler, true},
    {"RemoveEpochHandler", "/api/v2/collector/removeepoch", &HTTPRest::RemoveEpochHandler, true},
    {"RegisterScanner", "/api/v2/collector/scnregsiter", &HTTPRest::RegisterScanner, true},
    {"UpdateScannerRun", "/api/v2/collector/updatescannerrun", &HTTPRest::UpdateScannerRun, true},
    {"StartScannerRun", "/api/v1/collector/scnrstart", &HTTPRest::StartScanner, true},
    {"StopScannerRun", "/api/v1/collector/scnrstop", &HTTPRest::StopScanner, true},
    {"GetScannerRunStatus", "/api/v1/collector/getscannerrunstatus", &HTTPRest::GetScannerRunStatus,
     true},
    {"GetAllAgentScanStatus", "/api/v1/collector/getallagentscantatus",
     &HTTPRest::GetAllAgentScanStatus, true},
    {"GetDefaultScannerSettings", "/api/v1/collector/getdefscncfg",
     &HTTPRest::GetDefaultScannerSettings, true},
    {"SetDefaultScannerSettings", "/api/v1/collector/setdefscncfg",
     &HTTPRest::SetDefaultScannerSettings, true},
    {"GetAllScannerConfig", "/api/v1/collector/getallscncfg", &HTTPRest::GetAllScannerSettings,
     true},
    {"SetAgentScannerSettings", "/api/v1/collector/setagtscncfg",
     &HTTPRest::SetAgentScannerSettings, true},
    {"GetAgentScannerSettings", "/api/v1/collector/getagtscncfg",
     &HTTPRest::GetAgentScannerSettings, true},
    {"DeleteAgentScannerSettings", "/api/v1/collector/delagtscncfg",
     &HTTPRest::DeleteAgentScannerSettings, true},
};

// The process-wide REST state, touched only by Init, Do and Shutdown (the entry's thread) and
// by tests; guarded anyway.
struct Process {
  std::mutex mu;
  std::shared_ptr<CAL> cal;
  std::shared_ptr<HTTPRest> def;
  std::shared_ptr<restkit::Router> router;
  std::unique_ptr<restkit::Server> server;
  std::thread listener;
};
Process& TheProcess() {
  static Process* p = new Process;  // lives until the process ends
  return *p;
}

}  // namespace

apperr::Error CollectorHealthHandler::ServeHTTP(restkit::ResponseWriter& w, restkit::Request&) {
  w.WriteHeader(200);
  return nullptr;
}

std::shared_ptr<HTTPRest> NewHTTPRest(std::shared_ptr<CAL> cal,
                                      std::shared_ptr<collector::Collector> logic) {
  applog::LogFields{"COLLECTOR-REST", "INIT"}.Debug("NewHTTPRest for Data called");
  auto rest = std::make_shared<HTTPRest>();
  rest->Cal = cal;
  rest->Logic = logic;
  rest->IsCollectorAlive = std::make_shared<CollectorHealthHandler>();
  if (cal && logic) {
    const HandlerDeps deps{std::move(cal), std::move(logic)};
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
  Process& p = TheProcess();
  std::lock_guard<std::mutex> lock(p.mu);
  if (!p.def) p.def = rest;
  return rest;
}

restkit::Routes BuildRoutes(const HTTPRest& rest,
                            const std::shared_ptr<const jwtauth::Validator>& validator) {
  restkit::Routes routes;
  for (const RouteRow& row : kRouteTable) {
    const auto& handler = rest.*(row.handler);
    if (!handler) continue;
    std::vector<restkit::Adapter> adapters;
    if (row.token_check) adapters.push_back(ValidateAuthToken(validator));
    adapters.emplace_back(ContextErrorAdapter);
    adapters.push_back(Logger(row.name));
    adapters.emplace_back(WithContext);
    routes.push_back({row.name, "POST", row.path, restkit::Adapt(ErrorHandler(handler), adapters)});
  }
  return routes;
}

apperr::Error Do(const HTTPRest& /*rest*/, std::shared_ptr<msgqueue::Producer> producer,
                 const ServeOptions& options) {
  applog::LogFields log{"COLLECTOR-REST", "INIT"};
  Process& p = TheProcess();
  std::lock_guard<std::mutex> lock(p.mu);
  log.Debug("httprest.Do() called");
  log.Debugf("def: %p\n", static_cast<const void*>(p.def.get()));
  if (!p.def) return apperr::New(apperr::ErrInternalError, "No HTTPRest record to serve");
  if (p.server) return apperr::New(apperr::ErrInternalError, "The REST server is already running");
  if (!options.Key) return apperr::New(apperr::ErrInternalError, "No token key to serve with");
  auto validator = std::make_shared<const jwtauth::Validator>(options.Key, options.Now);
  restkit::Routes routes = BuildRoutes(*p.def, validator);
  p.router = restkit::NewRouter(routes, false, "");
  log.Info("Starting QEL collector");
  p.server = std::make_unique<restkit::Server>(CountRequests(p.router->AsHandler(), routes),
                                               options.Server);
  if (!p.cal) p.cal = p.def->Cal;  // Do without Init serves the record's own CAL
  if (p.cal) p.cal->AggProd = std::move(producer);
  // Binding here lets the listener task report a port in use exactly like any other end of
  // the listener, while the bound port is known as soon as Do returns.
  apperr::Error listen_err = p.server->Listen(options.Address);
  restkit::Server* server = p.server.get();
  p.listener = std::thread([server, listen_err] {
    apperr::Error err = listen_err ? listen_err : server->Serve();
    applog::LogFields{"COLLECTOR-REST", "INIT"}.Warnf(
        "Error initializing HTTP web server, exiting, err: %v", err);
  });
  return nullptr;
}

apperr::Error Init(std::shared_ptr<msgqueue::Producer> producer) {
  return Init(std::move(producer), ServeOptions{});
}

apperr::Error Init(std::shared_ptr<msgqueue::Producer> producer, const ServeOptions& options) {
  auto cal = std::make_shared<CAL>(NewCAL(options.Pool));
  {
    Process& p = TheProcess();
    std::lock_guard<std::mutex> lock(p.mu);
    p.cal = cal;
  }
  return Do(*NewHTTPRest(cal, options.Logic), std::move(producer), options);
}

void Shutdown() {
  Process& p = TheProcess();
  std::unique_lock<std::mutex> lock(p.mu);
  std::shared_ptr<CAL> cal = p.cal;
  std::shared_ptr<collector::Collector> logic = p.def ? p.def->Logic : nullptr;
  std::unique_ptr<restkit::Server> server = std::move(p.server);
  std::thread listener = std::move(p.listener);
  lock.unlock();
  // A batch waiting out a database outage gives up now instead of holding the stop.
  if (logic && logic->Ingest) logic->Ingest->StopRetries();
  if (cal && cal->CollectorBrokers) cal->Stop();
  if (server) {
    server->Shutdown();
    if (listener.joinable()) listener.join();
  }
  if (cal && cal->AggProd) {
    if (apperr::Error err = cal->AggProd->Close()) {
      applog::LogFields{"COLLECTOR-REST", "STOP", err}.Error("Failed to close the producer");
    }
    cal->AggProd = nullptr;
  }
}

std::uint16_t ListenPort() {
  Process& p = TheProcess();
  std::lock_guard<std::mutex> lock(p.mu);
  return p.server ? p.server->Port() : 0;
}

std::shared_ptr<workpool::WorkerPool> Brokers() {
  Process& p = TheProcess();
  std::lock_guard<std::mutex> lock(p.mu);
  return p.cal ? p.cal->CollectorBrokers : nullptr;
}

void testing::Reset() {
  Process& p = TheProcess();
  std::lock_guard<std::mutex> lock(p.mu);
  p.cal.reset();
  p.def.reset();
  p.router.reset();
}

}  // namespace collectorapi
