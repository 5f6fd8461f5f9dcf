// The epoch pair an agent deposits per volume. Its presence lets the volume's next v2 summary
// be incremental; the collector gives the markers no other meaning.
#pragma once

#include <memory>
#include <string>

#include "apperr/error.h"
#include "collector/reply.h"
#include "collector/summaries.h"
#include "datastore/volume_store.h"
#include "wire/record.h"

namespace msgqueue {
class Producer;
}  // namespace msgqueue

namespace collector {

// The body of the set-epoch and remove-epoch routes.
struct EpochReq {
  EpochInfo Epoch;
  std::string VolID;
  static constexpr auto kFields = std::make_tuple(wire::F("epoch", "Epoch", &EpochReq::Epoch),
                                                  wire::F("volid", "VolID", &EpochReq::VolID));
};

// Safe to share between threads; calls block on the database.
class Epochs {
 public:
  explicit Epochs(std::shared_ptr<datastore::EpochStore> volumes);

  // The set route: stores the pair, or deletes it when both markers are empty, then publishes
  // `body` (the request's bytes) unchanged as an "epoch" event and answers.
  Reply AnswerSetEpoch(const EpochReq& req, const std::string& body, msgqueue::Producer* producer);
  // The remove route: deletes the pair; publishes nothing.
  Reply AnswerRemoveEpoch(const EpochReq& req);

  // Stores the pair (a volume without one gets a row, else both values are overwritten).
  apperr::Error UpdateEpochInVolSummaryTable(const std::string& active, const std::string& inactive,
                                             const std::string& volume_id);
  // Deletes the volume's pair; a volume without one is no failure.
  apperr::Error RemoveEpoch(const std::string& volume_id);

 private:
  std::shared_ptr<datastore::EpochStore> volumes_;
};

}  // namespace collector
