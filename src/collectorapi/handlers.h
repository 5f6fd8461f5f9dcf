// The collector's route handlers, each bound to the process's CAL (worker pool and producer)
// and to the collector's logic. Handlers stay thin: decode, call the logic, reply. Every
// handler is safe for concurrent calls and blocks in the logic it calls.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "apperr/error.h"
#include "collector/collector.h"
#include "collector/reply.h"
#include "collectorapi/cal.h"
#include "collectorapi/collectorapi.h"
#include "collectorapi/handler_util.h"
#include "restkit/rest.h"
#include "wire/json.h"

namespace collectorapi {

// What every handler holds.
struct HandlerDeps {
  std::shared_ptr<CAL> Cal;
  std::shared_ptr<collector::Collector> Logic;
  RequestLimits Limits;
};

using HandlerFunc = std::function<apperr::Error(restkit::ResponseWriter&, restkit::Request&)>;

// A RestHandler serving `fn`.
std::shared_ptr<restkit::RestHandler> MakeHandler(HandlerFunc fn);

// File batches (v1: version 0, v2: version 1): queued for a pool worker, answered at once.
std::shared_ptr<restkit::RestHandler> NewFileMetadataHandler(HandlerDeps deps,
                                                             collector::APIVersion version);
// Volume summaries: v2 with its checkpoint reply, the skip route, v1.
std::shared_ptr<restkit::RestHandler> NewVolumeSummaryHandler(HandlerDeps deps);
std::shared_ptr<restkit::RestHandler> NewSkipVolumeHandler(HandlerDeps deps);
std::shared_ptr<restkit::RestHandler> NewVolumeSummaryV1Handler(HandlerDeps deps);
// Volume scan status: v2 report and update (published verbatim), v1 report and update.
std::shared_ptr<restkit::RestHandler> NewStatusSummaryHandler(HandlerDeps deps);
std::shared_ptr<restkit::RestHandler> NewUpdateStatusSummaryHandler(HandlerDeps deps);
std::shared_ptr<restkit::RestHandler> NewStatusSummaryV1(HandlerDeps deps);
std::shared_ptr<restkit::RestHandler> NewUpdateStatusSummaryV1(HandlerDeps deps);
// Epochs.
std::shared_ptr<restkit::RestHandler> NewSetEpochHandler(HandlerDeps deps);
std::shared_ptr<restkit::RestHandler> NewRemoveEpochHandler(HandlerDeps deps);
// Scan runs: manual start and stop by agent host, the agents' report of a run's end, and the
// run-status queries.
std::shared_ptr<restkit::RestHandler> NewStartScanner(HandlerDeps deps);
std::shared_ptr<restkit::RestHandler> NewStopScanner(HandlerDeps deps);
std::shared_ptr<restkit::RestHandler> NewUpdateScannerRun(HandlerDeps deps);
std::shared_ptr<restkit::RestHandler> NewGetScannerRunStatus(HandlerDeps deps);
std::shared_ptr<restkit::RestHandler> NewGetAllAgentScanStatus(HandlerDeps deps);

// Registration (needs the logic's Register part).
std::shared_ptr<restkit::RestHandler> NewRegisterScanner(HandlerDeps deps);
// Scanner settings: the default, every agent's own, one agent's own (need the logic's
// ScanSettings and Register parts).
std::shared_ptr<restkit::RestHandler> NewGetDefaultScannerSettings(HandlerDeps deps);
std::shared_ptr<restkit::RestHandler> NewSetDefaultScannerSettings(HandlerDeps deps);
std::shared_ptr<restkit::RestHandler> NewGetAllScannerSettings(HandlerDeps deps);
std::shared_ptr<restkit::RestHandler> NewSetAgentScannerSettings(HandlerDeps deps);
std::shared_ptr<restkit::RestHandler> NewGetAgentScannerSettings(HandlerDeps deps);
std::shared_ptr<restkit::RestHandler> NewDeleteAgentScannerSettings(HandlerDeps deps);

// ---- steps shared by the summary, status and epoch handlers ----

// Reads the body; on failure replies 400 "Error Reading Request ", logs "Error while trying to
// read request body: %v" and returns the read error. (A body over the server's limit or with
// broken framing is then answered by the server itself.)
apperr::Error ReadBodyOrReply(restkit::ResponseWriter& w, restkit::Request& r);

// Decodes the body read so far into `out`. On failure replies 400 "Invalid JSON ", logs at
// `level` (print-style; the message as argument, the error as the record's error) and returns
// an error of `code` "Error while trying to unmarshal .Invalid JSON " followed by the body,
// wrapping the decoding error; with `process_log` also writes "Invalid JSON Format" to the
// process log.
apperr::Error DecodeFailed(restkit::ResponseWriter& w, const restkit::Request& r,
                           apperr::Error cause, apperr::ErrorCodeT code, applog::Level level,
                           bool process_log);
template <class T>
apperr::Error DecodeOrReply(restkit::ResponseWriter& w, restkit::Request& r, T& out,
                            apperr::ErrorCodeT code, applog::Level level, bool process_log) {
  apperr::Error cause = wire::Unmarshal(r.Body(), out);
  return cause ? DecodeFailed(w, r, std::move(cause), code, level, process_log) : nullptr;
}

// Writes what a collector operation answered: its headers, then 200 with its body (none when
// empty) or a plain-text error reply of its status and text; then runs what follows it and
// appends that outcome when it failed. Returns the error for the route's error adapter.
apperr::Error WriteReply(restkit::ResponseWriter& w, const collector::Reply& reply);

// A failure after the body decoded: replies `text` with `status`, then returns `err` (already
// logged by the logic).
apperr::Error Fail(restkit::ResponseWriter& w, std::string_view text, int status,
                   apperr::Error err);

// An error of `code` with `message` wrapping `cause`, logged at debug level (print-style, the
// message as argument, the error as the record's error); `process_line` goes to the process log.
apperr::Error LoggedError(apperr::ErrorCodeT code, const std::string& message, apperr::Error cause,
                          applog::Level level, std::string_view process_line);

}  // namespace collectorapi
