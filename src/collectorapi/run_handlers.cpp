// The scan run routes: manual start and stop by agent host, the agents' report of a run's end,
// and the two run-status queries.
#include "applog/log.h"
#include "collector/runs.h"
#include "handlers.h"

namespace collectorapi {
namespace {

constexpr std::string_view kStatusFailed = "Error getting scanner run status ";

// Start and stop: the agent's host from the body, then `act`. A body that does not decode also
// writes "Invalid JSON Format" to the process log.
HandlerFunc runRoute(HandlerDeps deps, bool start) {
  return [deps = std::move(deps), start](restkit::ResponseWriter& w,
                                         restkit::Request& r) -> apperr::Error {
    if (!PostOnly(w, r, applog::Level::kDebug)) return nullptr;
    QEL_TRY(ReadBodyOrReply(w, r));
    collector::AgentReq req;
    QEL_TRY(DecodeOrReply(w, r, req, apperr::ErrInitDBFailed, applog::Level::kDebug, true));
    // Without a host the request names no agent (an agent row without one is not usable either).
    if (req.HostName.empty()) {
      return DecodeFailed(w, r, apperr::Plain("hostname is empty"), apperr::ErrInitDBFailed,
                          applog::Level::kDebug, true);
    }
    collector::ScanRuns& runs = *deps.Logic->Runs;
    if (start) {
      if (apperr::Error err = runs.StartRunByHostName(req.HostName, false)) {
        applog::LogFields{"COLLECTOR", "HANDLER", err}.Errorf("Start request failed for agent : %v",
                                                              err);
        return err;
      }
      applog::LogFields{"COLLECTOR", "HANDLER"}.Debugf("Started scanner : %+v\n", req);
    } else {
      applog::LogFields{"COLLECTOR", "HANDLER"}.Debugf("Received scan stop status %v", req);
      if (apperr::Error err = runs.StopRunByHostName(req.HostName, {}, false)) {
        applog::LogFields{"COLLECTOR", "HANDLER", err}.Errorf(
            "Stopping scanner failed for agent: %v", err);
        return err;
      }
      applog::LogFields{"COLLECTOR", "HANDLER"}.Debugf("Stopped scanner : %+v\n", req);
    }
    ReplyOK(w);
    return nullptr;
  };
}

// A failed status query: 500 with its text, the error logged and returned as it came.
apperr::Error statusFailed(restkit::ResponseWriter& w, apperr::Error err) {
  applog::LogFields{"COLLECTOR", "HANDLER", err}.Errorf("Error getting scanner run status : %v",
                                                        err);
  return Fail(w, kStatusFailed, 500, std::move(err));
}

}  // namespace

std::shared_ptr<restkit::RestHandler> NewStartScanner(HandlerDeps deps) {
  return MakeHandler(runRoute(std::move(deps), true));
}

std::shared_ptr<restkit::RestHandler> NewStopScanner(HandlerDeps deps) {
  return MakeHandler(runRoute(std::move(deps), false));
}

std::shared_ptr<restkit::RestHandler> NewUpdateScannerRun(HandlerDeps deps) {
  return MakeHandler(
      [deps = std::move(deps)](restkit::ResponseWriter& w, restkit::Request& r) -> apperr::Error {
        if (!PostOnly(w, r, applog::Level::kError)) return nullptr;
        QEL_TRY(ReadBodyOrReply(w, r));
        applog::LogFields{"COLLECTOR", "HANDLER"}.Debug("Received scanner update run request");
        datastore::ScannerRun run;
        QEL_TRY(DecodeOrReply(w, r, run, apperr::ErrInitDBFailed, applog::Level::kDebug, false));
        if (apperr::Error cause = deps.Logic->Runs->UpdateScannerRunStatus(
                run.ScannerRunID, run.EndTime, run.Status, run.Description)) {
          TextError(w, "Database error ", 500);
          return LoggedError(apperr::ErrInitDBFailed,
                             "Error updating run in db. " + restkit::EchoedBody(r.Body()), cause,
                             applog::Level::kDebug, "");
        }
        ReplyOK(w);
        return nullptr;
      });
}

std::shared_ptr<restkit::RestHandler> NewGetScannerRunStatus(HandlerDeps deps) {
  return MakeHandler(
      [deps = std::move(deps)](restkit::ResponseWriter& w, restkit::Request& r) -> apperr::Error {
        if (!PostOnly(w, r, applog::Level::kDebug)) return nullptr;
        QEL_TRY(ReadBodyOrReply(w, r));
        collector::ScannerRunStatusReq req;
        QEL_TRY(DecodeOrReply(w, r, req, apperr::ErrInputError, applog::Level::kDebug, false));
        auto status = deps.Logic->Runs->GetScannerRunStatus(req.ScannerRunID);
        if (!status.ok()) return statusFailed(w, status.error());
        ReplyJSON(w, *status);
        return nullptr;
      });
}

std::shared_ptr<restkit::RestHandler> NewGetAllAgentScanStatus(HandlerDeps deps) {
  return MakeHandler(
      [deps = std::move(deps)](restkit::ResponseWriter& w, restkit::Request& r) -> apperr::Error {
        if (!PostOnly(w, r, applog::Level::kDebug)) return nullptr;
        auto all = deps.Logic->Runs->GetAgentsScanStatus();
        if (!all.ok()) return statusFailed(w, all.error());
        ReplyJSON(w, *all);  // no agents: null
        return nullptr;
      });
}

}  // namespace collectorapi
