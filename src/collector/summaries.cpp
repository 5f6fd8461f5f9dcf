/*
 * Handles volume summary reports: records the volume in the summary stores, answers the agent, and
 * publishes a volume summary event. The v2 path computes a checkpoint holding a run id, the last
 * run status and the active and inactive epochs. It then decides whether the scan is incremental,
 * resets the volume's file table when it is not, and defers the publish to reply.Then.
 * SkipVolumeForScan stores a summary and a status row for a skipped volume. The v1 path resolves
 * the agent through resolver_ and fills ScannerRunId and RunID into the summary before it is
 * published. Store failures are wrapped by dbFailure.
 */
#include "collector/summaries.h"

#include "collector/events.h"
#include "internal.h"
#include "route_failure.h"
#include "wire/json.h"

namespace collector {

Summaries::Summaries(std::shared_ptr<datastore::AgentRegistry> agents,
                     std::shared_ptr<datastore::VolumeSummaryStore> volumes,
                     std::shared_ptr<datastore::ScanStatusStore> statuses,
                     std::shared_ptr<datastore::EpochStore> epochs,
                     std::shared_ptr<datastore::FileTableStore> files,
                     std::shared_ptr<AgentResolver> resolver)
    : agents_(std::move(agents)),
      volumes_(std::move(volumes)),
      statuses_(std::move(statuses)),
      epochs_(std::move(epochs)),
      files_(std::move(files)),
      resolver_(std::move(resolver)) {}

apperr::Result<Checkpoint> Summaries::UpdateVolSummaryAndGetCheckpoint(
    const datastore::VolMetadataJSON& vol) {
  // Order: agent id, then the summary update returning the run id and last status, then the
  // volume's epochs.
  auto resid = agents_->GetAgentIdByName(vol.ServerName);
  if (!resid.ok()) {
    return dbFailure("Error while trying to insert Data into status Summary Table %v\n",
                     resid.error());
  }
  auto added = volumes_->UpdateVolSummaryAndGetLastScanStatus(*resid, vol);
  if (!added.ok()) {
    return dbFailure("Error while trying to insert Data into volume Summary Table %v\n",
                     added.error());
  }
  auto epoch = epochs_->GetEpoch(vol.VolumeID);
  if (!epoch.ok()) {
    return dbFailure("Error while trying to get epoch Data from volume Summary Table %v\n",
                     epoch.error());
  }
  Checkpoint out;
  out.Reply.RunID = added->first;
  out.Reply.LastRunStatus = std::move(added->second);
  out.Reply.Epoch.Active = std::move(epoch->first);
  out.Reply.Epoch.Inactive = std::move(epoch->second);
  // A volume without epochs is always scanned in full, from an empty file table.
  out.IsIncremental =
      vol.IsIncr && !(out.Reply.Epoch.Active.empty() && out.Reply.Epoch.Inactive.empty());
  if (!out.IsIncremental) {
    // Runs after the summary update, so a failure here leaves that update in place.
    if (apperr::Error err = files_->DropAndCreateFileInfoV2ByVolumeId(vol.VolumeID)) {
      return dbFailure("Error while trying to drop and create file info by volume id Table %v\n",
                       err);
    }
  }
  return out;
}

apperr::Error Summaries::SkipVolumeForScan(SkipVolume& skip) {
  applog::LogFields log{"COLLECTOR", "EXECUTE"};
  log.Debugf("The volume to be skipped is %+v", skip);
  static constexpr std::string_view kFailed =
      "Error while trying to skip volume in Summary Table %v\n";
  auto resid = agents_->GetAgentIdByName(skip.VolumeMetaData.ServerName);
  if (!resid.ok()) return dbFailure(kFailed, resid.error());
  log.Debugf("The resource to be skipped is %+v", *resid);
  // The run id of the new summary row is copied into the status before its insert, linking the two
  // rows.
  auto run_id = volumes_->AddToVolumeSummary(*resid, skip.VolumeMetaData);
  if (!run_id.ok()) return dbFailure(kFailed, run_id.error());
  log.Debugf("The run id to be skipped is %+v", *run_id);
  skip.VolScanStatus.RunID = *run_id;
  if (apperr::Error err = statuses_->AddVolumeScanSummary(*resid, skip.VolScanStatus)) {
    return dbFailure(kFailed, err);
  }
  return nullptr;
}

apperr::Error Summaries::UpdateVolSummaryV1(datastore::VolMetadataJSON& vol) {
  auto resid = resolver_->getAgentID(vol.ServerName);
  if (!resid.ok()) {
    // UnknownAgent is logged and returned unwrapped; other lookup errors are wrapped.
    if (resid.error() == UnknownAgent) {
      applog::LogFields{"COLLECTOR", "EXECUTE", resid.error()}.Errorf(
          "Error while trying to get agent resid %v\n", resid.error());
      return resid.error();
    }
    return dbFailure("Error while trying to get agent resid %v\n", resid.error());
  }
  // The scanner run is looked up by agent and last scanned time and stored in vol before the
  // summary update uses it.
  auto scanner_run = volumes_->GetCurrentScanID(*resid, vol.LastScannedTime);
  if (!scanner_run.ok()) {
    return dbFailure("Error while trying to get scannerrunid %v\n", scanner_run.error());
  }
  vol.ScannerRunId = *scanner_run;
  auto run_id = volumes_->UpdateVolSummaryV1(*resid, vol);
  if (!run_id.ok()) {
    return dbFailure("Error while trying to insert Data into volume Summary Table %v\n",
                     run_id.error());
  }
  // Written into the caller's vol, so AnswerVolumeSummaryV1 publishes the run id.
  vol.RunID = *run_id;
  return nullptr;
}

Reply Summaries::AnswerVolumeSummary(datastore::VolMetadataJSON vol, msgqueue::Producer* producer) {
  applog::LogFields{"COLLECTOR", "HANDLER"}.Infof("Handling the Volume Summary for %s",
                                                  vol.VolumeName);
  applog::LogFields{"COLLECTOR", "CREATE"}.Infof("Trying to update volume summary %v", vol);
  auto checkpoint = UpdateVolSummaryAndGetCheckpoint(vol);
  if (!checkpoint.ok()) {
    applog::LogFields{"COLLECTOR", "HANDLER", checkpoint.error()}.Errorf(
        "Error while trying to get Checkpoint: %v", checkpoint.error());
    return Reply::Failed(500, "Error Getting Checkpoint ", checkpoint.error());
  }
  // Set before vol is moved into the closure, so the event carries the checkpoint's decision and
  // run id.
  vol.IsIncr = checkpoint->IsIncremental;
  vol.RunID = checkpoint->Reply.RunID;
  std::string body;
  // The reply body is the checkpoint as JSON followed by a newline.
  wire::MarshalTo(body, checkpoint->Reply);
  body.push_back('\n');
  Reply reply = Reply::OK(std::move(body));
  // The agent has its checkpoint before the event goes out; a failed send can only append its
  // text to that reply.
  reply.Then = [producer, vol = std::move(vol)]() -> Reply {
    // Captures the raw producer pointer, which must stay valid until Then runs.
    if (apperr::Error err = PublishEvent(producer, kVolumeSummaryEvent, EncodeEvent(vol))) {
      return Reply::Failed(500, kSendFailed, err);
    }
    return Reply::OK();
  };
  return reply;
}

Reply Summaries::AnswerSkipVolume(SkipVolume skip, msgqueue::Producer* producer) {
  applog::LogFields{"COLLECTOR", "HANDLER"}.Infof("Handling the Volume to be skipped for %s",
                                                  skip.VolScanStatus.VolumeName);
  // A skip failure is logged at error level, unlike the status paths, which log at debug.
  if (apperr::Error cause = SkipVolumeForScan(skip)) {
    return Reply::Failed(
        500, "Could not skip volume ",
        routeFailure(apperr::ErrInitDBFailed,
                     "Error while trying to skip volume " + skip.VolScanStatus.VolumeName, cause,
                     applog::Level::kError, "Error inserting in volume scan summary"));
  }
  // The event carries the summary as sent: the run identifier the skip stored is only in the
  // status row.
  if (apperr::Error err =
          PublishEvent(producer, kVolumeSummaryEvent, EncodeEvent(skip.VolumeMetaData))) {
    return Reply::Failed(500, kSendFailed, err);
  }
  return Reply::OK();
}

// v1 failures answer 400 for both the store and the publish step.
Reply Summaries::AnswerVolumeSummaryV1(datastore::VolMetadataJSON vol,
                                       msgqueue::Producer* producer) {
  applog::LogFields log{"COLLECTOR", "HANDLER"};
  log.Infof("Handling the Volume Summary for %s", vol.VolumeName);
  if (apperr::Error err = UpdateVolSummaryV1(vol)) {
    log.Err = err;
    log.Errorf("Error while inserting volumesummary and getting scannerrunid: %v", err);
    return Reply::Failed(400, "Error while inserting volumesummary and getting scannerrunid", err);
  }
  if (apperr::Error err = PublishEvent(producer, kVolumeSummaryEvent, EncodeEvent(vol))) {
    return Reply::Failed(400, kSendFailed, err);
  }
  return Reply::OK();
}

}  // namespace collector
