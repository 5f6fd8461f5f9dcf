// The scanner settings routes: the default setting (get, set), every agent's own setting (get
// all), and one agent's setting (set, get, delete). Setting or deleting re-plans the agents the
// change reaches.
#include "applog/log.h"
#include "collector/settings.h"
#include "handlers.h"
#include "model/agt_scan_info.h"
#include "wire/format.h"

namespace collectorapi {
namespace {

// kDefaultFailed is used by every path that fails to read the default; kScheduleFailed is used by
// both set and delete when re-planning fails.
constexpr std::string_view kDefaultFailed = "Error getting Default Schedule response ";
constexpr std::string_view kScheduleFailed = "Updating agent schedule failed ";

// Reads and decodes a settings body; a failure replies 400 "Invalid JSON " and returns the
// common ErrInitDBFailed error.
apperr::Error readSettings(restkit::ResponseWriter& w, restkit::Request& r,
                           model::AgtScanInfo& out) {
  QEL_TRY(ReadBodyOrReply(w, r));
  if (apperr::Error cause = collector::DecodeScanSettings(r.Body(), out)) {
    return DecodeFailed(w, r, std::move(cause), apperr::ErrInitDBFailed, applog::Level::kError,
                        false);
  }
  return nullptr;
}

// Reads and decodes the body naming one agent; a failure is an ErrInvalidInputFormat error with
// `message` (no reply of its own: the error reply carries the status).
apperr::Result<collector::AgentFdnInfo> readAgentName(restkit::Request& r,
                                                      const std::string& message) {
  collector::AgentFdnInfo req;
  // A read failure skips decoding, so cause holds whichever step failed first; either one becomes
  // the cause of a single ErrInvalidInputFormat error.
  apperr::Error cause = r.ReadBody();
  if (!cause) cause = wire::Unmarshal(r.Body(), req);
  if (!cause) return req;
  auto err = apperr::New(apperr::ErrInvalidInputFormat, message, cause);
  applog::LogFields{"CONFIG", "AGENTINFO", err}.Error(message);
  return err;
}

// The 500 reply and the log record of a default setting that cannot be read; returns `err`.
apperr::Error defaultFailed(restkit::ResponseWriter& w, apperr::Error err) {
  // The reply is written first; the caller returns err unchanged, so ErrorHandler appends its
  // error body after this text.
  TextError(w, kDefaultFailed, 500);
  applog::LogFields{"COLLECTOR", "HANDLER", err}.Errorf(
      "Error getting Default Schedule response : %v", err);
  return err;
}

// The default setting, or the 500 reply and the logged read error.
apperr::Result<model::AgtScanInfo> defaultOrReply(restkit::ResponseWriter& w,
                                                  collector::ScannerSettings& settings) {
  // When this returns an error, the 500 has already been written, so callers only propagate it, as
  // QEL_TRY_ASSIGN does in the get route.
  auto def = settings.GetDefaultScannerSettings();
  if (!def.ok()) return defaultFailed(w, def.error());
  return def;
}

// The reply and the log record of a failed removal of an agent's own setting.
apperr::Error deleteFailed(restkit::ResponseWriter& w, const collector::SettingFailure& failed) {
  // Read and store failures write no text here, leaving the whole reply to ErrorHandler. A default
  // failure reuses defaultFailed. Resource-id and re-plan failures write a 500 and share the
  // ErrInvalidSchedule error below, which names the schedule.
  switch (failed.step) {
    case collector::SettingStep::kRead:
      applog::LogFields{"COLLECTOR", "HANDLER", failed.err}.Error(
          "Error while getting agent scan configuration from config store");
      return failed.err;
    case collector::SettingStep::kStore:
      applog::LogFields{"COLLECTOR", "HANDLER", failed.err}.Error(
          "Error while deleting agent scan configuration from config store");
      return failed.err;
    case collector::SettingStep::kDefault:
      return defaultFailed(w, failed.err);
    case collector::SettingStep::kResourceId:
      TextError(w, "Getting resource id failed ", 500);
      break;
    case collector::SettingStep::kReplan:
      TextError(w, kScheduleFailed, 500);
      break;
  }
  // Reached after the resource-id and re-plan cases.
  return LoggedError(apperr::ErrInvalidSchedule,
                     wire::Sprintf("Updating agent schedule failed: %v", failed.schedule),
                     failed.err, applog::Level::kError, "");
}

// ReplyJSON sets no Content-Type itself, so callers set this before it to have the reply labelled
// JSON instead of the detected text/plain.
void setJSONContentType(restkit::ResponseWriter& w) {
  w.GetHeader().Set("Content-Type", "application/json");
}

}  // namespace

// Like the set route, the default route answers only to POST and reads no body.
std::shared_ptr<restkit::RestHandler> NewGetDefaultScannerSettings(HandlerDeps deps) {
  return MakeHandler(
      [deps = std::move(deps)](restkit::ResponseWriter& w, restkit::Request& r) -> apperr::Error {
        if (!PostOnly(w, r, applog::Level::kDebug)) return nullptr;
        QEL_TRY_ASSIGN(model::AgtScanInfo def, defaultOrReply(w, *deps.Logic->ScanSettings));
        ReplyJSON(w, def);
        return nullptr;
      });
}

std::shared_ptr<restkit::RestHandler> NewSetDefaultScannerSettings(HandlerDeps deps) {
  return MakeHandler(
      [deps = std::move(deps)](restkit::ResponseWriter& w, restkit::Request& r) -> apperr::Error {
        if (!PostOnly(w, r, applog::Level::kDebug)) return nullptr;
        model::AgtScanInfo settings;
        QEL_TRY(readSettings(w, r, settings));
        applog::LogFields log{"COLLECTOR", "HANDLER"};
        if (apperr::Error err = deps.Logic->ScanSettings->SetDefaultScannerSettings(settings)) {
          TextError(w, "Error setting global settings ", 500);
          log.Err = err;
          log.Errorf("Error while trying to  set global settings: %v", err);
          return err;
        }
        log.Debugf("Setting Scehdule to : %+v\n", settings);
        ReplyOK(w);
        return nullptr;
      });
}

// Unlike the other settings routes, this one has no method guard and reads no body, so any method
// gets the list.
std::shared_ptr<restkit::RestHandler> NewGetAllScannerSettings(HandlerDeps deps) {
  return MakeHandler(
      [deps = std::move(deps)](restkit::ResponseWriter& w, restkit::Request&) -> apperr::Error {
        auto all = deps.Logic->ScanSettings->GetAllAgentScanSettings();
        if (!all.ok()) {
          applog::LogFields{"COLLECTOR", "HANDLER", all.error()}.Error(
              "Error while getting all scan configuration from config store");
          return all.error();
        }
        setJSONContentType(w);
        ReplyJSON(w, *all);  // none stored: null
        return nullptr;
      });
}

std::shared_ptr<restkit::RestHandler> NewSetAgentScannerSettings(HandlerDeps deps) {
  return MakeHandler(
      [deps = std::move(deps)](restkit::ResponseWriter& w, restkit::Request& r) -> apperr::Error {
        if (!PostOnly(w, r, applog::Level::kDebug)) return nullptr;
        model::AgtScanInfo settings;
        QEL_TRY(readSettings(w, r, settings));
        // Storing and re-planning happen in one call; an empty result means both succeeded,
        // otherwise it names the failed step.
        auto failed =
            deps.Logic->ScanSettings->SetAgentSettingAndReplan(settings, *deps.Logic->Register);
        if (!failed) {
          ReplyOK(w);
          return nullptr;
        }
        // The re-plan step is told apart here to give its own 500 text and ErrInvalidSchedule.
        // Every other step, except a refused name, becomes an internal error.
        if (failed->step == collector::SettingStep::kReplan) {
          TextError(w, kScheduleFailed, 500);
          return LoggedError(apperr::ErrInvalidSchedule,
                             wire::Sprintf("Updating agent schedule failed: %v", settings),
                             failed->err, applog::Level::kError, "");
        }
        // A name that cannot be a setting's is the caller's mistake: its code answers 400.
        if (collector::IsRefusedSettingName(failed->err)) return failed->err;
        TextError(w, "Updating agent setting failed ", 500);
        return LoggedError(apperr::ErrInternalError,
                           wire::Sprintf("Updating agent settings failed: %v", settings),
                           failed->err, applog::Level::kError, "");
      });
}

// There is no method guard. The agent's name comes from the body via readAgentName, whose failure
// writes no text reply, so the error reply carries the status.
std::shared_ptr<restkit::RestHandler> NewGetAgentScannerSettings(HandlerDeps deps) {
  return MakeHandler(
      [deps = std::move(deps)](restkit::ResponseWriter& w, restkit::Request& r) -> apperr::Error {
        QEL_TRY_ASSIGN(
            collector::AgentFdnInfo req,
            readAgentName(
                r, "Error while decoding the server's request to get agent scan information"));
        auto found = deps.Logic->ScanSettings->GetAgentScanSettings(req.AgtFdn);
        if (!found.ok()) {
          applog::LogFields{"COLLECTOR", "HANDLER", found.error()}.Error(
              "Error while getting agent configuration from config store");
          return found.error();
        }
        // A read that succeeds but finds nothing is not a store error. It becomes ErrNoSuchEntry
        // naming the FDN, for example "Error configuration not found for x".
        if (!found->has_value()) {
          return apperr::New(apperr::ErrNoSuchEntry,
                             wire::Sprintf("Error configuration not found for %s", req.AgtFdn));
        }
        setJSONContentType(w);
        ReplyJSON(w, **found);
        return nullptr;
      });
}

std::shared_ptr<restkit::RestHandler> NewDeleteAgentScannerSettings(HandlerDeps deps) {
  return MakeHandler([deps = std::move(deps)](restkit::ResponseWriter& w,
                                              restkit::Request& r) -> apperr::Error {
    // Set before anything else, so the empty 200 and any error reply that sets no Content-Type of
    // its own carry it.
    setJSONContentType(w);
    QEL_TRY_ASSIGN(collector::AgentFdnInfo req,
                   readAgentName(r,
                                 "Error while decoding the server's request to delete agent "
                                 "scan information"));
    // Removal, default lookup and re-plan happen in one call; deleteFailed maps whichever step
    // failed to its reply and error.
    auto failed = deps.Logic->ScanSettings->DeleteAgentSettingAndReplan(req, *deps.Logic->Register);
    if (!failed) {
      ReplyOK(w);
      return nullptr;
    }
    return deleteFailed(w, *failed);
  });
}

}  // namespace collectorapi
