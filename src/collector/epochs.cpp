/*
 * Serves the set-epoch and remove-epoch routes over a shared epoch store. AnswerSetEpoch either
 * stores or deletes a volume's pair, then publishes the request body as an "epoch" event.
 * AnswerRemoveEpoch only deletes and publishes nothing. Both go through
 * UpdateEpochInVolSummaryTable or RemoveEpoch, which turn a store failure into a dbFailure error,
 * so a 500 is answered before anything is sent.
 */
#include "collector/epochs.h"

#include "collector/events.h"
#include "internal.h"

namespace collector {

Epochs::Epochs(std::shared_ptr<datastore::EpochStore> volumes) : volumes_(std::move(volumes)) {}

Reply Epochs::AnswerSetEpoch(const EpochReq& req, const std::string& body,
                             msgqueue::Producer* producer) {
  // Two empty markers are how an agent drops the volume's pair.
  const bool clear = req.Epoch.Active.empty() && req.Epoch.Inactive.empty();
  // Only a pair with both markers empty is deleted; Active "a" with Inactive "" is stored as
  // given.
  apperr::Error err =
      clear ? RemoveEpoch(req.VolID)
            : UpdateEpochInVolSummaryTable(req.Epoch.Active, req.Epoch.Inactive, req.VolID);
  applog::LogFields log{"COLLECTOR", "HANDLER", err};
  if (err) {
    log.Errorf("Error while updating epoch: %v", err);
    return Reply::Failed(500, "Error updating epoch ", err);
  }
  log.Debug("Setting Epoch to : %+v\n", req);
  // The event goes out only after the database change succeeded; a failed send answers 500 while
  // that change stays in place.
  if (apperr::Error sent = PublishEvent(producer, kEpochEvent, body)) {
    return Reply::Failed(500, kSendFailed, sent);
  }
  return Reply::OK();
}

Reply Epochs::AnswerRemoveEpoch(const EpochReq& req) {
  apperr::Error err = RemoveEpoch(req.VolID);
  applog::LogFields log{"COLLECTOR", "HANDLER", err};
  if (err) {
    log.Errorf("Error while trying to remove epoch: %v", err);
    return Reply::Failed(500, "Error removing epoch ", err);
  }
  log.Debug("Removing Epoch from : %+v\n", req);
  return Reply::OK();
}

apperr::Error Epochs::UpdateEpochInVolSummaryTable(const std::string& active,
                                                   const std::string& inactive,
                                                   const std::string& volume_id) {
  if (apperr::Error cause = volumes_->UpdateEpochInfo(active, inactive, volume_id)) {
    return dbFailure("Error while trying to update epoch into volume Summary Table %v\n", cause);
  }
  return nullptr;
}

apperr::Error Epochs::RemoveEpoch(const std::string& volume_id) {
  if (apperr::Error cause = volumes_->DeleteEpochByVolume(volume_id)) {
    return dbFailure("Error while trying to remove epoch from epoch info %v\n", cause);
  }
  return nullptr;
}

}  // namespace collector
