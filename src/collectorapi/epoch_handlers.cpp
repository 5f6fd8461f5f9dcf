// The epoch routes: decode, let the collector store (or clear) and publish, write what it
// answers.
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
    return WriteReply(w, deps.Logic->Epoch->AnswerSetEpoch(req, r.Body(), deps.Cal->AggProd.get()));
  });
}

std::shared_ptr<restkit::RestHandler> NewRemoveEpochHandler(HandlerDeps deps) {
  return MakeHandler(
      [deps = std::move(deps)](restkit::ResponseWriter& w, restkit::Request& r) -> apperr::Error {
        if (!PostOnly(w, r)) return nullptr;
        collector::EpochReq req;
        QEL_TRY(readEpochBody(w, r, req));
        return WriteReply(w, deps.Logic->Epoch->AnswerRemoveEpoch(req));
      });
}

}  // namespace collectorapi
