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
  apperr::Error cause = r.ReadBody();
  if (!cause) cause = wire::Unmarshal(r.Body(), req);
  if (!cause) return req;
  auto err = apperr::New(apperr::ErrInvalidInputFormat, message, cause);
  applog::LogFields{"CONFIG", "AGENTINFO", err}.Error(message);
  return err;
}

// The default setting, or the 500 reply and the logged read error.
apperr::Result<model::AgtScanInfo> defaultOrReply(restkit::ResponseWriter& w,
                                                  collector::ScannerSettings& settings) {
  auto def = settings.GetDefaultScannerSettings();
  if (!def.ok()) {
    TextError(w, kDefaultFailed, 500);
    applog::LogFields{"COLLECTOR", "HANDLER", def.error()}.Errorf(
        "Error getting Default Schedule response : %v", def.error());
  }
  return def;
}

void setJSONContentType(restkit::ResponseWriter& w) {
  w.GetHeader().Set("Content-Type", "application/json");
}

}  // namespace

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
        collector::ScannerSettings& logic = *deps.Logic->ScanSettings;
        if (apperr::Error cause = logic.SetAgentScanSettings(settings)) {
          // A name that cannot be a setting's is the caller's mistake: its code answers 400.
          if (collector::IsRefusedSettingName(cause)) return cause;
          TextError(w, "Updating agent setting failed ", 500);
          return LoggedError(apperr::ErrInternalError,
                             wire::Sprintf("Updating agent settings failed: %v", settings), cause,
                             applog::Level::kError, "");
        }
        // An agent not found keeps its schedule; the setting is stored all the same.
        auto resid = deps.Logic->Register->GetPhysicalResourceIdByHostName(settings.Fdn);
        if (resid.ok()) {
          apperr::Error cause = logic.UpdateAgentScanSchedule(*resid, settings.Schedule);
          const auto* coded = apperr::As<apperr::ErrorT>(cause);
          if (cause && !(coded && coded->Code() == apperr::ErrUnknownClTier)) {
            TextError(w, kScheduleFailed, 500);
            return LoggedError(apperr::ErrInvalidSchedule,
                               wire::Sprintf("Updating agent schedule failed: %v", settings), cause,
                               applog::Level::kError, "");
          }
          applog::LogFields{"COLLECTOR", "HANDLER"}.Debugf("Setting Schedule to : %+v\n", settings);
        }
        ReplyOK(w);
        return nullptr;
      });
}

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
    setJSONContentType(w);
    QEL_TRY_ASSIGN(collector::AgentFdnInfo req,
                   readAgentName(r,
                                 "Error while decoding the server's request to delete agent "
                                 "scan information"));
    collector::ScannerSettings& logic = *deps.Logic->ScanSettings;
    applog::LogFields log{"COLLECTOR", "HANDLER"};
    log.Debugf("Deleting Schedule of : %+v\n", req);
    auto found = logic.GetAgentScanSettings(req.AgtFdn);
    if (!found.ok()) {
      applog::LogFields{"COLLECTOR", "HANDLER", found.error()}.Error(
          "Error while getting agent scan configuration from config store");
      return found.error();
    }
    log.Debugf("There is scan info of : %+v, %t\n", req.AgtFdn, found->has_value());
    if (!found->has_value()) {
      ReplyOK(w);
      return nullptr;
    }
    if (apperr::Error err = logic.DeleteAgentScanSettings(req.AgtFdn)) {
      applog::LogFields{"COLLECTOR", "HANDLER", err}.Error(
          "Error while deleting agent scan configuration from config store");
      return err;
    }
    QEL_TRY_ASSIGN(model::AgtScanInfo def, defaultOrReply(w, logic));
    log.Debugf("Default Schedule is : %+v\n", def);

    auto resid = deps.Logic->Register->GetPhysicalResourceIdByHostName(req.AgtFdn);
    if (!resid.ok()) {
      TextError(w, "Getting resource id failed ", 500);
      return LoggedError(apperr::ErrInvalidSchedule,
                         wire::Sprintf("Updating agent schedule failed: %v", def.Schedule),
                         resid.error(), applog::Level::kError, "");
    }
    log.Debugf("The resource id is %u\n", *resid);
    if ((*found)->Schedule.Type == def.Schedule.Type && def.Schedule.Type == model::kScheduleNone) {
      log.Debugf("Schedule update unnecessary\n");
      ReplyOK(w);
      return nullptr;
    }
    if (apperr::Error cause = logic.UpdateAgentScanSchedule(*resid, def.Schedule)) {
      TextError(w, kScheduleFailed, 500);
      return LoggedError(apperr::ErrInvalidSchedule,
                         wire::Sprintf("Updating agent schedule failed: %v", def.Schedule), cause,
                         applog::Level::kError, "");
    }
    log.Debugf("Setting Schedule to : %+v\n", def.Schedule);
    ReplyOK(w);
    return nullptr;
  });
}

}  // namespace collectorapi
