// The detailed-data routes: a batch of file records is decoded and handed to the collector's
// intake, which answers once the batch is in its journal; a pool worker stores and publishes it
// later.
#include "applog/log.h"
#include "handlers.h"
#include "restkit/url.h"
#include "wire/format.h"
#include "wire/json.h"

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
    const size_t limit = deps.Limits.MaxBatchRecords;
    wire::BoundedDecode decoded = wire::UnmarshalBounded(r.Body(), batch, limit);
    if (decoded.records_over_limit > 0) {
      // Refused before any record is built; the agent can send the same records in smaller
      // batches.
      TextError(w,
                wire::Sprintf("Batch of %d file records is over the limit of %d records per "
                              "batch; send them in smaller batches",
                              decoded.records_over_limit, limit),
                413);
      log.Errorf("Refused a batch of %d file records (%d bytes) for volume %q: the limit is %d",
                 decoded.records_over_limit, r.Body().size(), restkit::EchoedBody(batch.VolID),
                 limit);
      return nullptr;
    }
    if (apperr::Error err = decoded.err) {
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
