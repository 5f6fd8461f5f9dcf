/*
 * A message producer double that records each successful send as copies of topic, key and value
 * under mu_, counts every attempt, and can be made to fail all sends with one stored error.
 */
#include "qeltest/recording_producer.h"

namespace qeltest {

apperr::Error RecordingProducer::Send(std::string_view topic, std::string_view key,
                                      std::string_view value) {
  std::lock_guard lock(mu_);
  // Counted before the failure check, so failed sends are included in Attempts.
  ++attempts_;
  if (fail_) return fail_;
  sent_.push_back(Message{std::string(topic), std::string(key), std::string(value)});
  return nullptr;
}

void RecordingProducer::FailWith(apperr::Error err) {
  std::lock_guard lock(mu_);
  fail_ = std::move(err);
}

std::vector<RecordingProducer::Message> RecordingProducer::Sent() const {
  std::lock_guard lock(mu_);
  return sent_;
}

int RecordingProducer::Attempts() const {
  std::lock_guard lock(mu_);
  return attempts_;
}

}  // namespace qeltest
