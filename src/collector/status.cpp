/*
 * Handles scan status reports from agents. Each Answer method stores the report through one of
 * four store methods, calls await_batches_ for the volume when it is set, and publishes a status
 * event on the producer. answerV2 and answerV1 share that sequence. v2 publishes the received body
 * unchanged. v1 store methods fill RunID and ScannerRunID into their own copy of the status and
 * update the scanner run history, and the event is encoded from that copy. A store failure becomes
 * a 500 reply through routeFailure; a publish failure uses send_status on v2 and 400 on v1.
 */
#include "collector/status.h"

#include "collector/events.h"
#include "internal.h"
#include "restkit/url.h"
#include "route_failure.h"

namespace collector {
namespace {

constexpr std::string_view kInsertFailed =
    "Error while trying to insert Data into status Summary Table %v\n";
constexpr std::string_view kUpdateFailed =
    "Error while trying to update Data into status Summary Table %v\n";
constexpr std::string_view kRunIDFailed = "Error while trying to get runid: %v\n";
constexpr std::string_view kDatabaseError = "Database error ";
// Used as the failure message on the v2 update path and both v1 paths.
constexpr std::string_view kStoreFailedPrefix =
    "Error while trying to update database .Status summary JSON ";

// The run history entry of a v1 agent's scanner run follows its last status report.
datastore::ScannerRun runOf(const datastore::VolumeScanStatus& status) {
  return datastore::ScannerRun{.ScannerRunID = status.ScannerRunID,
                               .EndTime = status.EndTime,
                               .Status = status.Status,
                               .Description = status.Description};
}

}  // namespace

ScanStatus::ScanStatus(std::shared_ptr<datastore::AgentRegistry> agents,
                       std::shared_ptr<datastore::RunHistory> runs,
                       std::shared_ptr<datastore::ScanStatusStore> volumes,
                       std::shared_ptr<AgentResolver> resolver)
    : agents_(std::move(agents)),
      runs_(std::move(runs)),
      volumes_(std::move(volumes)),
      resolver_(std::move(resolver)) {}

Reply ScanStatus::AnswerStatusSummary(const datastore::VolumeScanStatus& status,
                                      const std::string& body, msgqueue::Producer* producer) {
  // A publish failure on this insert path answers 400, where the update path below answers 500.
  return answerV2(&ScanStatus::PopulateStatusSummaryTable, status, body,
                  "Error updating run in db. ", "Error updating run in database", 400, producer);
}

Reply ScanStatus::AnswerUpdateStatusSummary(const datastore::VolumeScanStatus& status,
                                            const std::string& body, msgqueue::Producer* producer) {
  return answerV2(&ScanStatus::UpdateStatusSummaryTable, status, body,
                  std::string(kStoreFailedPrefix), "Error while trying to update database", 500,
                  producer);
}

Reply ScanStatus::AnswerStatusSummaryV1(const datastore::VolumeScanStatus& status,
                                        const std::string& /*body*/, msgqueue::Producer* producer) {
  // The v1 insert message omits the request body, which the v1 update message echoes.
  return answerV1(&ScanStatus::InsertStatusSummaryV1, status, std::string(kStoreFailedPrefix),
                  producer);
}

Reply ScanStatus::AnswerUpdateStatusSummaryV1(const datastore::VolumeScanStatus& status,
                                              const std::string& body,
                                              msgqueue::Producer* producer) {
  return answerV1(&ScanStatus::UpdateStatusSummaryV1, status,
                  std::string(kStoreFailedPrefix) + restkit::EchoedBody(body), producer);
}

Reply ScanStatus::answerV2(Store store, const datastore::VolumeScanStatus& status,
                           const std::string& body, const std::string& failure_prefix,
                           std::string_view process_line, int send_status,
                           msgqueue::Producer* producer) {
  // The store is chosen by member pointer, so one sequence serves both insert and update.
  if (apperr::Error cause = (this->*store)(status)) {
    return Reply::Failed(
        500, kDatabaseError,
        routeFailure(apperr::ErrInitDBFailed, failure_prefix + restkit::EchoedBody(body), cause,
                     applog::Level::kDebug, process_line));
  }
  // Runs only after a successful store and before the event is published; a null callback is
  // skipped.
  if (await_batches_) await_batches_(status.VolumeID);
  // The event carries the body exactly as received, not the parsed status.
  if (apperr::Error err = PublishEvent(producer, kStatusEvent, body)) {
    return Reply::Failed(send_status, kSendFailed, err);
  }
  return Reply::OK();
}

// Taken by value so the store can write run identifiers into this copy without touching the
// caller's.
Reply ScanStatus::answerV1(Find store, datastore::VolumeScanStatus status,
                           const std::string& message, msgqueue::Producer* producer) {
  if (apperr::Error cause = (this->*store)(status)) {
    return Reply::Failed(
        500, kDatabaseError,
        routeFailure(apperr::ErrInitDBFailed, message, cause, applog::Level::kDebug,
                     "Error while trying to update database"));
  }
  if (await_batches_) await_batches_(status.VolumeID);
  // The event is encoded from the copy, including RunID and ScannerRunID set by the store.
  if (apperr::Error err = PublishEvent(producer, kStatusEvent, EncodeEvent(status))) {
    return Reply::Failed(400, kSendFailed, err);
  }
  return Reply::OK();
}

apperr::Error ScanStatus::PopulateStatusSummaryTable(const datastore::VolumeScanStatus& status) {
  // The agent id comes from the registry by name; both a lookup failure and an insert failure use
  // the insert message.
  auto resid = agents_->GetAgentIdByName(status.AgentName);
  if (!resid.ok()) return dbFailure(kInsertFailed, resid.error());
  if (apperr::Error err = volumes_->AddVolumeScanSummary(*resid, status)) {
    return dbFailure(kInsertFailed, err);
  }
  return nullptr;
}

apperr::Error ScanStatus::UpdateStatusSummaryTable(const datastore::VolumeScanStatus& status) {
  if (apperr::Error err = volumes_->UpdateVolumeScanSummary(status)) {
    return dbFailure(kUpdateFailed, err);
  }
  return nullptr;
}

apperr::Error ScanStatus::InsertStatusSummaryV1(datastore::VolumeScanStatus& status) {
  auto resid = resolver_->getAgentID(status.AgentName);
  if (!resid.ok()) {
    // UnknownAgent is logged and returned unwrapped; any other lookup error goes through
    // dbFailure.
    if (resid.error() == UnknownAgent) {
      applog::LogFields{"COLLECTOR", "EXECUTE", resid.error()}.Errorf(
          "Error while trying to get agent resid: %v\n", resid.error());
      return resid.error();
    }
    return dbFailure("Error while trying to get agent resid: %v\n", resid.error());
  }
  // The pair gives RunID first and ScannerRunID second, found from the volume and its last scanned
  // time.
  auto ids = volumes_->GetRunIDsFromLastScanTime(status.VolumeID, status.LastScannedTime);
  if (!ids.ok()) return dbFailure(kRunIDFailed, ids.error());
  status.RunID = ids->first;
  status.ScannerRunID = ids->second;
  if (apperr::Error err = volumes_->AddVolumeScanSummary(*resid, status)) {
    return dbFailure(kInsertFailed, err);
  }
  // Runs after the summary insert; if it fails, the summary row stays stored.
  if (apperr::Error err = runs_->UpdateScannerRunHistory(runOf(status))) {
    return dbFailure(kInsertFailed, err);
  }
  return nullptr;
}

apperr::Error ScanStatus::UpdateStatusSummaryV1(datastore::VolumeScanStatus& status) {
  // Same as the insert path, without the agent lookup; a history failure is reported with the
  // insert message.
  auto ids = volumes_->GetRunIDsFromLastScanTime(status.VolumeID, status.LastScannedTime);
  if (!ids.ok()) return dbFailure(kRunIDFailed, ids.error());
  status.RunID = ids->first;
  status.ScannerRunID = ids->second;
  if (apperr::Error err = volumes_->UpdateVolumeScanSummary(status)) {
    return dbFailure(kUpdateFailed, err);
  }
  if (apperr::Error err = runs_->UpdateScannerRunHistory(runOf(status))) {
    return dbFailure(kInsertFailed, err);
  }
  return nullptr;
}

}  // namespace collector
