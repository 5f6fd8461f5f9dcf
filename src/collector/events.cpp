#include "collector/events.h"

#include <chrono>

#include "applog/log.h"
#include "collector/counts.h"
#include "msgqueue/producer.h"
#include "wire/json.h"

namespace collector {

std::string EncodeEvent(const datastore::FilesBulkDataJSON& batch) {
  // About what a record of an agent's batch takes, so the text is written into one buffer.
  constexpr size_t kBytesPerRecord = 640;
  std::string out;
  out.reserve(128 + batch.Files.size() * kBytesPerRecord);
  wire::MarshalTo(out, batch);
  return out;
}
std::string EncodeEvent(const datastore::VolMetadataJSON& summary) {
  return wire::Marshal(summary);
}
std::string EncodeEvent(const datastore::VolumeScanStatus& status) { return wire::Marshal(status); }
std::string EncodeEvent(const VolumeScanStatusUpdate& update) { return wire::Marshal(update); }

apperr::Error PublishEvent(msgqueue::Producer* producer, std::string_view key,
                           std::string_view body) {
  return PublishEvent(producer, key, body, "Error while sending volume summary to aggregator: %v");
}

apperr::Error PublishEvent(msgqueue::Producer* producer, std::string_view key,
                           std::string_view body, const applog::FormatArg& failure_format) {
  static const apperr::Error kNoProducer = apperr::Plain("Kafka producer is nil");
  const auto start = std::chrono::steady_clock::now();
  apperr::Error cause = producer ? producer->Send(kEventsTopic, key, body) : kNoProducer;
  counts::EventSend(key, !cause, start);
  if (!cause) return nullptr;
  auto err = apperr::New(apperr::ErrConnFailed, std::string(kSendFailed), cause);
  applog::LogFields{"COLLECTOR", "HANDLER", err}.Errorf(failure_format, err);
  return err;
}

}  // namespace collector
