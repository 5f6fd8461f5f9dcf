// The events the collector publishes for the suite's aggregator: one Kafka message per call on
// the topic "InsightsEvents", keyed by one of five words, its value the bare JSON record (the
// key is the only type tag). Every event follows the database work it reports and is sent only
// when that work succeeded; nothing is batched and nothing is retried.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "apperr/error.h"
#include "applog/log.h"
#include "datastore/file_info.h"
#include "datastore/records.h"
#include "wire/record.h"

namespace msgqueue {
class Producer;
}  // namespace msgqueue

namespace collector {

class Counts;

inline constexpr std::string_view kEventsTopic = "InsightsEvents";

// The keys, and the record each carries.
inline constexpr std::string_view kFileInfoEvent = "fileInfo";            // FilesBulkDataJSON
inline constexpr std::string_view kVolumeSummaryEvent = "volumeSummary";  // VolMetadataJSON
inline constexpr std::string_view kStatusEvent = "status";                // VolumeScanStatus
inline constexpr std::string_view kEpochEvent = "epoch";                  // EpochReq
inline constexpr std::string_view kStatusUpdateEvent = "statusUpdate";    // VolumeScanStatusUpdate

// A run the job manager settled: its new status, decided without the agent's report. No key is
// left out.
struct VolumeScanStatusUpdate {
  std::string AgentName;
  uint32_t ScannerRunID = 0;
  int64_t EndTime = 0;
  std::string Status;
  std::string Description;
  static constexpr auto kFields = std::make_tuple(
      wire::F("agentName", "AgentName", &VolumeScanStatusUpdate::AgentName),
      wire::F("scannerrunid", "ScannerRunID", &VolumeScanStatusUpdate::ScannerRunID),
      wire::F("endTime", "EndTime", &VolumeScanStatusUpdate::EndTime),
      wire::F("status", "Status", &VolumeScanStatusUpdate::Status),
      wire::F("description", "Description", &VolumeScanStatusUpdate::Description));
  bool operator==(const VolumeScanStatusUpdate&) const = default;
};

// The event bodies the collector encodes itself (the verbatim ones are the request's bytes).
std::string EncodeEvent(const datastore::FilesBulkDataJSON& batch);
std::string EncodeEvent(const datastore::VolMetadataJSON& summary);
std::string EncodeEvent(const datastore::VolumeScanStatus& status);
std::string EncodeEvent(const VolumeScanStatusUpdate& update);

// The text every sender but the job manager logs and returns for a failed send; it names the
// volume summary whatever the event was.
inline constexpr std::string_view kSendFailed = "Error while sending volume summary to aggregator";

// Sends one event with `key` and `body` (topic "InsightsEvents", partition chosen by the key)
// and waits for the broker's acknowledgement. A failed send (also for a null producer: "Kafka
// producer is nil") is logged at error level, module COLLECTOR, operation HANDLER, as
// "Error while sending volume summary to aggregator: %v" and returned as an ErrConnFailed error
// of that text wrapping the cause. Safe from any thread; blocks for the broker.
apperr::Error PublishEvent(msgqueue::Producer* producer, std::string_view key,
                           std::string_view body);
// The same, logging a failed send with `failure_format` (one %v: the error; the record's source
// is the caller's line) instead; for the job manager, whose text names the status update.
apperr::Error PublishEvent(msgqueue::Producer* producer, std::string_view key,
                           std::string_view body, const applog::FormatArg& failure_format);

// `producer` with each send counted in `counts` by its key: acknowledged or failed, and how long
// it took. Everything else is passed on. As safe to share as `producer`.
std::shared_ptr<msgqueue::Producer> CountedProducer(std::shared_ptr<msgqueue::Producer> producer,
                                                    std::shared_ptr<Counts> counts);

}  // namespace collector
