// A message producer that keeps what it is asked to send instead of sending it, for tests of
// logic that publishes events. A test can make every send fail. Safe to share between threads;
// nothing blocks.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "msgqueue/producer.h"

namespace qeltest {

class RecordingProducer final : public msgqueue::Producer {
 public:
  struct Message {
    std::string Topic;
    std::string Key;
    std::string Value;
    bool operator==(const Message&) const = default;
  };

  // Keeps the message, or fails with the error set by FailWith (and keeps nothing).
  apperr::Error Send(std::string_view topic, std::string_view key, std::string_view value) override;
  apperr::Error Close() override { return nullptr; }

  // Every later send fails with `err` (null: succeed again).
  void FailWith(apperr::Error err);
  // The messages kept, in order.
  std::vector<Message> Sent() const;
  // Sends attempted, kept or failed.
  int Attempts() const;

 private:
  mutable std::mutex mu_;
  apperr::Error fail_;
  std::vector<Message> sent_;
  int attempts_ = 0;
};

}  // namespace qeltest
