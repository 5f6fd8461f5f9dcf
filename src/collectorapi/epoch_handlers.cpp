// The epoch routes: set (or clear, when both markers are empty) and remove. Only the set route
// publishes, with the request body byte for byte.
#include "applog/log.h"
#include "collector/events.h"
#include "handlers.h"

namespace collectorapi {
namespace {

// A body that cannot be read whole is not reported by itself; what was read goes to the decoder.
apperr::Error readEpochBody(restkit::ResponseWriter& w, restkit::Request& r,
                            collector::EpochReq& out) {
  (void)r.ReadBody();
  return DecodeOrReply(w, r, out, apperr::ErrUnmarshallingFailed, applog::Level::kDebug, false);
}

}  // namespace

std::shared_ptr<restkit::RestHandler> NewSetEpochHandler(HandlerDeps deps) {
  return MakeHandler([deps = std::move(deps)](restkit::ResponseWriter& w,
                                              restkit::Request& r) -> apperr::Error {
    if (!PostOnly(w, r)) return nullptr;
    collector::EpochReq req;
    QEL_TRY(readEpochBody(w, r, req));
    collector::Epochs& epochs = *deps.Logic->Epoch;
    const bool clear = req.Epoch.Active.empty() && req.Epoch.Inactive.empty();
    apperr::Error err = clear ? epochs.RemoveEpoch(req.VolID)
                              : epochs.UpdateEpochInVolSummaryTable(req.Epoch.Active,
                                                                    req.Epoch.Inactive, req.VolID);
    applog::LogFields log{"COLLECTOR", "HANDLER", err};
    if (err) {
      log.Errorf("Error while updating epoch: %v", err);
      return Fail(w, "Error updating epoch ", 500, err);
    }
    log.Debug("Setting Epoch to : %+v\n", req);
    if (apperr::Error sent = collector::PublishEvent(deps.Cal->AggProd.get(),
                                                     collector::kEpochEvent, r.Body())) {
      return Fail(w, collector::kSendFailed, 500, sent);
    }
    ReplyOK(w);
    return nullptr;
  });
}

std::shared_ptr<restkit::RestHandler> NewRemoveEpochHandler(HandlerDeps deps) {
  return MakeHandler([deps = std::move(deps)](restkit::ResponseWriter& w,
                                              restkit::Request& r) -> apperr::Error {
    if (!PostOnly(w, r)) return nullptr;
    collector::EpochReq req;
    QEL_TRY(readEpochBody(w, r, req));
    apperr::Error err = deps.Logic->Epoch->RemoveEpoch(req.VolID);
    applog::LogFields log{"COLLECTOR", "HANDLER", err};
    if (err) {
      log.Errorf("Error while trying to remove epoch: %v", err);
      return Fail(w, "Error removing epoch ", 500, err);
    }
    log.Debug("Removing Epoch from : %+v\n", req);
    ReplyOK(w);
    return nullptr;
  });
}

}  // namespace collectorapi
