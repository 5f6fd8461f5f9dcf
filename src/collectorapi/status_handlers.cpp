// The volume scan status routes. The v2 routes store the report and publish the request body
// byte for byte; the v1 routes find the run, store, and publish the record re-encoded with the
// run identifiers found.
#include "applog/log.h"
#include "collector/events.h"
#include "handlers.h"

namespace collectorapi {
namespace {

constexpr std::string_view kDatabaseError = "Database error ";
constexpr std::string_view kUpdateFailed =
    "Error while trying to update database .Status summary JSON ";

// The common start of the status routes: a body that cannot be read whole is not reported by
// itself; what was read goes to the decoder.
apperr::Error readStatusBody(restkit::ResponseWriter& w, restkit::Request& r,
                             datastore::VolumeScanStatus& out) {
  (void)r.ReadBody();
  return DecodeOrReply(w, r, out, apperr::ErrInitDBFailed, applog::Level::kDebug, true);
}

using Operation = apperr::Error (collector::ScanStatus::*)(datastore::VolumeScanStatus&);

// A v2 route: `store`, then the body as received with key "status".
HandlerFunc v2Route(
    HandlerDeps deps,
    apperr::Error (collector::ScanStatus::*store)(const datastore::VolumeScanStatus&),
    std::string failure_prefix, std::string process_line, int send_status) {
  return [deps = std::move(deps), store, failure_prefix = std::move(failure_prefix),
          process_line = std::move(process_line),
          send_status](restkit::ResponseWriter& w, restkit::Request& r) -> apperr::Error {
    if (!PostOnly(w, r)) return nullptr;
    datastore::VolumeScanStatus status;
    QEL_TRY(readStatusBody(w, r, status));
    if (apperr::Error cause = ((*deps.Logic->Status).*store)(status)) {
      TextError(w, kDatabaseError, 500);
      return LoggedError(apperr::ErrInitDBFailed, failure_prefix + r.Body(), cause,
                         applog::Level::kDebug, process_line);
    }
    if (apperr::Error err =
            collector::PublishEvent(deps.Cal->AggProd.get(), collector::kStatusEvent, r.Body())) {
      return Fail(w, collector::kSendFailed, send_status, err);
    }
    ReplyOK(w);
    return nullptr;
  };
}

// A v1 route: `store` fills in the run, then the record re-encoded with key "status".
HandlerFunc v1Route(HandlerDeps deps, Operation store, bool body_in_failure) {
  return [deps = std::move(deps), store, body_in_failure](restkit::ResponseWriter& w,
                                                          restkit::Request& r) -> apperr::Error {
    if (!PostOnly(w, r)) return nullptr;
    datastore::VolumeScanStatus status;
    QEL_TRY(readStatusBody(w, r, status));
    if (apperr::Error cause = ((*deps.Logic->Status).*store)(status)) {
      TextError(w, kDatabaseError, 500);
      std::string msg(kUpdateFailed);
      if (body_in_failure) msg += r.Body();
      return LoggedError(apperr::ErrInitDBFailed, msg, cause, applog::Level::kDebug,
                         "Error while trying to update database");
    }
    if (apperr::Error err = collector::PublishEvent(
            deps.Cal->AggProd.get(), collector::kStatusEvent, collector::EncodeEvent(status))) {
      return Fail(w, collector::kSendFailed, 400, err);
    }
    ReplyOK(w);
    return nullptr;
  };
}

}  // namespace

std::shared_ptr<restkit::RestHandler> NewStatusSummaryHandler(HandlerDeps deps) {
  return MakeHandler(v2Route(std::move(deps), &collector::ScanStatus::PopulateStatusSummaryTable,
                             "Error updating run in db. ", "Error updating run in database", 400));
}

std::shared_ptr<restkit::RestHandler> NewUpdateStatusSummaryHandler(HandlerDeps deps) {
  return MakeHandler(v2Route(std::move(deps), &collector::ScanStatus::UpdateStatusSummaryTable,
                             std::string(kUpdateFailed), "Error while trying to update database",
                             500));
}

std::shared_ptr<restkit::RestHandler> NewStatusSummaryV1(HandlerDeps deps) {
  return MakeHandler(
      v1Route(std::move(deps), &collector::ScanStatus::InsertStatusSummaryV1, false));
}

std::shared_ptr<restkit::RestHandler> NewUpdateStatusSummaryV1(HandlerDeps deps) {
  return MakeHandler(v1Route(std::move(deps), &collector::ScanStatus::UpdateStatusSummaryV1, true));
}

}  // namespace collectorapi
