// The detailed-data routes: a batch of file records is decoded and handed to the collector's
// intake, which answers once the batch is in its journal; a pool worker stores and publishes it
// later.
#include "applog/log.h"
#include "handlers.h"

namespace collectorapi {

std::shared_ptr<restkit::RestHandler> NewFileMetadataHandler(HandlerDeps deps,
                                                             collector::APIVersion version) {
  return MakeHandler([deps = std::move(deps), version](restkit::ResponseWriter& w,
                                                       restkit::Request& r) -> apperr::Error {
    applog::LogFields log{"COLLECTOR", "HANDLER"};
    // Only the v1 route writes the method guard's log line.
    if (!PostOnly(w, r,
                  version == collector::kAPIVersion1 ? std::optional(applog::Level::kDebug)
                                                     : std::nullopt)) {
      return nullptr;
    }
    if (apperr::Error err = r.ReadBody()) {
      TextError(w, "Error Reading Request ", 400);
      log.Err = err;
      log.Errorf("Error while trying to read request body: %v", err);
      return nullptr;
    }
    datastore::FilesBulkDataJSON batch;
    if (apperr::Error err = wire::Unmarshal(r.Body(), batch)) {
      TextError(w, "Invalid JSON ", 400);
      log.Err = err;
      log.Error("Error while trying to parse JSON . Invalid JSON ");
      return nullptr;
    }
    return WriteReply(w, deps.Logic->Intake->Accept(version, std::move(batch), deps.Cal->AggProd,
                                                    deps.Cal->CollectorBrokers));
  });
}

}  // namespace collectorapi
