// The volume summary routes (v2 with its checkpoint reply, v1) and the skip-volume route: decode,
// let the collector store and publish, write what it answers.
#include "handlers.h"

namespace collectorapi {
namespace {

// Reads and decodes a summary route's body with the replies and logs those routes share.
template <class T>
apperr::Error readSummaryBody(restkit::ResponseWriter& w, restkit::Request& r, T& out) {
  QEL_TRY(ReadBodyOrReply(w, r));
  return DecodeOrReply(w, r, out, apperr::ErrInitDBFailed, applog::Level::kError, true);
}

}  // namespace

std::shared_ptr<restkit::RestHandler> NewVolumeSummaryHandler(HandlerDeps deps) {
  return MakeHandler(
      [deps = std::move(deps)](restkit::ResponseWriter& w, restkit::Request& r) -> apperr::Error {
        if (!PostOnly(w, r)) return nullptr;
        datastore::VolMetadataJSON vol;
        QEL_TRY(readSummaryBody(w, r, vol));
        return WriteReply(
            w, deps.Logic->Summary->AnswerVolumeSummary(std::move(vol), deps.Cal->AggProd.get()));
      });
}

std::shared_ptr<restkit::RestHandler> NewSkipVolumeHandler(HandlerDeps deps) {
  return MakeHandler(
      [deps = std::move(deps)](restkit::ResponseWriter& w, restkit::Request& r) -> apperr::Error {
        if (!PostOnly(w, r)) return nullptr;
        collector::SkipVolume skip;
        QEL_TRY(readSummaryBody(w, r, skip));
        return WriteReply(
            w, deps.Logic->Summary->AnswerSkipVolume(std::move(skip), deps.Cal->AggProd.get()));
      });
}

std::shared_ptr<restkit::RestHandler> NewVolumeSummaryV1Handler(HandlerDeps deps) {
  return MakeHandler(
      [deps = std::move(deps)](restkit::ResponseWriter& w, restkit::Request& r) -> apperr::Error {
        if (!PostOnly(w, r)) return nullptr;
        datastore::VolMetadataJSON vol;
        QEL_TRY(readSummaryBody(w, r, vol));
        return WriteReply(
            w, deps.Logic->Summary->AnswerVolumeSummaryV1(std::move(vol), deps.Cal->AggProd.get()));
      });
}

}  // namespace collectorapi
