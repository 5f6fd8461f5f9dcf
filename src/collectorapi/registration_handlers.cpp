// The registration route: an agent registers itself and gets the default scan schedule.
#include "applog/log.h"
#include "collector/registration.h"
#include "handlers.h"
#include "wire/format.h"

namespace collectorapi {

// Each step stops the chain on failure: method, body read, decode, name check, field check, then
// the store. The agent is stored only when every check passes.
std::shared_ptr<restkit::RestHandler> NewRegisterScanner(HandlerDeps deps) {
  return MakeHandler(
      [deps = std::move(deps)](restkit::ResponseWriter& w, restkit::Request& r) -> apperr::Error {
        // A refused method returns no error, so ErrorHandler adds nothing to the 405.
        if (!PostOnly(w, r, applog::Level::kDebug)) return nullptr;
        QEL_TRY(ReadBodyOrReply(w, r));
        datastore::ServerMetadataJSON agent;
        if (apperr::Error cause = collector::UnmarshalServerMetadataJSON(r.Body(), agent)) {
          return DecodeFailed(w, r, std::move(cause), apperr::ErrInitDBFailed,
                              applog::Level::kError, false);
        }
        // The name is checked before CheckRegistrationFields. An empty name answers 400 with
        // ErrAddingAgentFailed rather than the decode-failure error.
        if (agent.Name.empty()) {
          TextError(w, "Agent name can't be empty", 400);
          return LoggedError(apperr::ErrAddingAgentFailed,
                             wire::Sprintf("Received empty agent name for registration: %v", agent),
                             nullptr, applog::Level::kError, "");
        }
        // A record without its FDN, host or port could be stored but never used.
        if (apperr::Error cause = collector::CheckRegistrationFields(agent)) {
          return DecodeFailed(w, r, std::move(cause), apperr::ErrInitDBFailed,
                              applog::Level::kError, false);
        }
        // A store failure answers 500 and carries the store's error as the cause of the returned
        // ErrAddingAgentFailed.
        if (apperr::Error cause = deps.Logic->Register->RegisterAgent(agent)) {
          TextError(w, "Scanner registration failed ", 500);
          return LoggedError(apperr::ErrAddingAgentFailed,
                             wire::Sprintf("Scanner Registeration failed for agent: %v", agent),
                             cause, applog::Level::kError, "");
        }
        applog::LogFields{"COLLECTOR", "HANDLER"}.Debugf("Registerd scanner : %+v\n", agent);
        ReplyOK(w);
        return nullptr;
      });
}

}  // namespace collectorapi
