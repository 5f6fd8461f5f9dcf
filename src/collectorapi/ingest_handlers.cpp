// The detailed-data routes: a batch of file records is decoded, queued for the pool and answered
// at once; a pool worker stores and publishes it later.
#include "applog/log.h"
#include "collector/counts.h"
#include "handlers.h"
#include "msgqueue/producer.h"

namespace collectorapi {

// How long an agent is asked to wait before sending a refused batch again: the service is
// stopping, and a restart takes about this long.
constexpr const char* kRetryAfterSeconds = "30";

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
    log.Infof("Adding file info for %v", batch);
    auto task = std::make_shared<collector::MetadataTask>(version, std::move(batch),
                                                          deps.Cal->AggProd, deps.Logic->Ingest);
    if (apperr::Error refused = deps.Cal->CollectorBrokers->AddTask(std::move(task))) {
      // The pool is stopping: the batch is not taken, so the agent must keep it and send it
      // again (the pool has logged its refusal).
      collector::counts::BatchRefused();
      w.GetHeader().Set("Retry-After", kRetryAfterSeconds);
      TextError(w, "Collector is shutting down, batch not accepted; send it again later", 503);
      return nullptr;
    }
    collector::counts::BatchAccepted();
    ReplyOK(w);
    return nullptr;
  });
}

}  // namespace collectorapi
