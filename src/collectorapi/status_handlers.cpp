// The volume scan status routes: decode, let the collector store and publish, write what it
// answers.
#include "handlers.h"

namespace collectorapi {
namespace {

using Answer = collector::Reply (collector::ScanStatus::*)(const datastore::VolumeScanStatus&,
                                                           const std::string&, msgqueue::Producer*);

// A status route. A body that cannot be read whole is not reported by itself; what was read goes
// to the decoder.
HandlerFunc statusRoute(HandlerDeps deps, Answer answer) {
  return [deps = std::move(deps), answer](restkit::ResponseWriter& w,
                                          restkit::Request& r) -> apperr::Error {
    if (!PostOnly(w, r)) return nullptr;
    (void)r.ReadBody();
    datastore::VolumeScanStatus status;
    QEL_TRY(DecodeOrReply(w, r, status, apperr::ErrInitDBFailed, applog::Level::kDebug, true));
    return WriteReply(w,
                      ((*deps.Logic->Status).*answer)(status, r.Body(), deps.Cal->AggProd.get()));
  };
}

}  // namespace

std::shared_ptr<restkit::RestHandler> NewStatusSummaryHandler(HandlerDeps deps) {
  return MakeHandler(statusRoute(std::move(deps), &collector::ScanStatus::AnswerStatusSummary));
}

std::shared_ptr<restkit::RestHandler> NewUpdateStatusSummaryHandler(HandlerDeps deps) {
  return MakeHandler(
      statusRoute(std::move(deps), &collector::ScanStatus::AnswerUpdateStatusSummary));
}

std::shared_ptr<restkit::RestHandler> NewStatusSummaryV1(HandlerDeps deps) {
  return MakeHandler(statusRoute(std::move(deps), &collector::ScanStatus::AnswerStatusSummaryV1));
}

std::shared_ptr<restkit::RestHandler> NewUpdateStatusSummaryV1(HandlerDeps deps) {
  return MakeHandler(
      statusRoute(std::move(deps), &collector::ScanStatus::AnswerUpdateStatusSummaryV1));
}

}  // namespace collectorapi
