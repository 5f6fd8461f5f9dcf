// The volume summary routes (v2 with its checkpoint reply, v1) and the skip-volume route. Each
// stores first, then publishes a "volumeSummary" event, then (v1, skip) replies; the v2 route
// replies with its checkpoint before publishing.
#include "applog/log.h"
#include "collector/events.h"
#include "handlers.h"

namespace collectorapi {
namespace {

constexpr std::string_view kSendFailed = collector::kSendFailed;

// Reads and decodes a summary route's body with the replies and logs those routes share.
template <class T>
apperr::Error readSummaryBody(restkit::ResponseWriter& w, restkit::Request& r, T& out) {
  QEL_TRY(ReadBodyOrReply(w, r));
  return DecodeOrReply(w, r, out, apperr::ErrInitDBFailed, applog::Level::kError, true);
}

}  // namespace

std::shared_ptr<restkit::RestHandler> NewVolumeSummaryHandler(HandlerDeps deps) {
  return MakeHandler([deps = std::move(deps)](restkit::ResponseWriter& w,
                                              restkit::Request& r) -> apperr::Error {
    if (!PostOnly(w, r)) return nullptr;
    datastore::VolMetadataJSON vol;
    QEL_TRY(readSummaryBody(w, r, vol));
    applog::LogFields{"COLLECTOR", "HANDLER"}.Infof("Handling the Volume Summary for %s",
                                                    vol.VolumeName);
    applog::LogFields{"COLLECTOR", "CREATE"}.Infof("Trying to update volume summary %v", vol);
    auto checkpoint = deps.Logic->Summary->UpdateVolSummaryAndGetCheckpoint(vol);
    if (!checkpoint.ok()) {
      applog::LogFields{"COLLECTOR", "HANDLER", checkpoint.error()}.Errorf(
          "Error while trying to get Checkpoint: %v", checkpoint.error());
      return Fail(w, "Error Getting Checkpoint ", 500, checkpoint.error());
    }
    vol.IsIncr = checkpoint->IsIncremental;
    vol.RunID = checkpoint->Reply.RunID;
    ReplyJSON(w, checkpoint->Reply);
    // A failed send appends its text (and the error body) to the checkpoint already sent.
    if (apperr::Error err = collector::PublishEvent(deps.Cal->AggProd.get(),
                                                    collector::kVolumeSummaryEvent,
                                                    collector::EncodeEvent(vol))) {
      return Fail(w, kSendFailed, 500, err);
    }
    return nullptr;
  });
}

std::shared_ptr<restkit::RestHandler> NewSkipVolumeHandler(HandlerDeps deps) {
  return MakeHandler([deps = std::move(deps)](restkit::ResponseWriter& w,
                                              restkit::Request& r) -> apperr::Error {
    if (!PostOnly(w, r)) return nullptr;
    collector::SkipVolume skip;
    QEL_TRY(readSummaryBody(w, r, skip));
    applog::LogFields{"COLLECTOR", "HANDLER"}.Infof("Handling the Volume to be skipped for %s",
                                                    skip.VolScanStatus.VolumeName);
    if (apperr::Error cause = deps.Logic->Summary->SkipVolumeForScan(skip)) {
      TextError(w, "Could not skip volume ", 500);
      return LoggedError(apperr::ErrInitDBFailed,
                         "Error while trying to skip volume " + skip.VolScanStatus.VolumeName,
                         cause, applog::Level::kError, "Error inserting in volume scan summary");
    }
    if (apperr::Error err = collector::PublishEvent(deps.Cal->AggProd.get(),
                                                    collector::kVolumeSummaryEvent,
                                                    collector::EncodeEvent(skip.VolumeMetaData))) {
      return Fail(w, kSendFailed, 500, err);
    }
    ReplyOK(w);
    return nullptr;
  });
}

std::shared_ptr<restkit::RestHandler> NewVolumeSummaryV1Handler(HandlerDeps deps) {
  return MakeHandler([deps = std::move(deps)](restkit::ResponseWriter& w,
                                              restkit::Request& r) -> apperr::Error {
    if (!PostOnly(w, r)) return nullptr;
    datastore::VolMetadataJSON vol;
    QEL_TRY(readSummaryBody(w, r, vol));
    applog::LogFields log{"COLLECTOR", "HANDLER"};
    log.Infof("Handling the Volume Summary for %s", vol.VolumeName);
    if (apperr::Error err = deps.Logic->Summary->UpdateVolSummaryV1(vol)) {
      log.Err = err;
      log.Errorf("Error while inserting volumesummary and getting scannerrunid: %v", err);
      return Fail(w, "Error while inserting volumesummary and getting scannerrunid", 400, err);
    }
    if (apperr::Error err = collector::PublishEvent(deps.Cal->AggProd.get(),
                                                    collector::kVolumeSummaryEvent,
                                                    collector::EncodeEvent(vol))) {
      return Fail(w, kSendFailed, 400, err);
    }
    ReplyOK(w);
    return nullptr;
  });
}

}  // namespace collectorapi
