/*
 * Encodes records as JSON event bodies and sends them to the events topic through one failure path
 * that logs and wraps the cause. The three-argument PublishEvent passes the standard log text to
 * the four-argument one. CountedProducer wraps a producer so each send is timed and counted by
 * key, passing Close and ReachBroker straight through.
 */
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
  // Built once and shared by every call that finds no producer.
  static const apperr::Error kNoProducer = apperr::Plain("Kafka producer is nil");
  apperr::Error cause = producer ? producer->Send(kEventsTopic, key, body) : kNoProducer;
  if (!cause) return nullptr;
  // Whatever the log format, the returned error carries the kSendFailed text and wraps the cause.
  auto err = apperr::New(apperr::ErrConnFailed, std::string(kSendFailed), cause);
  applog::LogFields{"COLLECTOR", "HANDLER", err}.Errorf(failure_format, err);
  return err;
}

namespace {

class Counted final : public msgqueue::Producer {
 public:
  Counted(std::shared_ptr<msgqueue::Producer> inner, std::shared_ptr<Counts> counts)
      : inner_(std::move(inner)), counts_(std::move(counts)) {}

  apperr::Error Send(std::string_view topic, std::string_view key,
                     std::string_view value) override {
    // Taken before the inner send, so the recorded latency covers the whole call, failed sends
    // included.
    const auto start = std::chrono::steady_clock::now();
    apperr::Error err = inner_->Send(topic, key, value);
    counts_->EventSend(key, !err, start);
    return err;
  }
  apperr::Error Close() override { return inner_->Close(); }
  apperr::Error ReachBroker(std::chrono::milliseconds timeout) override {
    return inner_->ReachBroker(timeout);
  }

 private:
  std::shared_ptr<msgqueue::Producer> inner_;
  std::shared_ptr<Counts> counts_;
};

}  // namespace

std::shared_ptr<msgqueue::Producer> CountedProducer(std::shared_ptr<msgqueue::Producer> producer,
                                                    std::shared_ptr<Counts> counts) {
  // A null producer stays null rather than being wrapped, since Send would dereference it;
  // PublishEvent then answers with its nil-producer error.
  if (!producer) return nullptr;
  return std::make_shared<Counted>(std::move(producer), std::move(counts));
}

}  // namespace collector
