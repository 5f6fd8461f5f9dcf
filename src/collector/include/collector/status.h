// The scan status of each volume in each run: v2 agents name the run themselves; for v1 agents
// the run is found from the volume and its last scanned time, and the scanner run's entry in the
// run history follows every report.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "apperr/error.h"
#include "collector/agents.h"
#include "collector/reply.h"
#include "datastore/agent_store.h"
#include "datastore/records.h"
#include "datastore/volume_store.h"

namespace msgqueue {
class Producer;
}  // namespace msgqueue

namespace collector {

// Safe to share between threads; every call blocks on the database (and, for v1, the policy
// service). Steps done before a failure stay done.
class ScanStatus {
 public:
  ScanStatus(std::shared_ptr<datastore::AgentRegistry> agents,
             std::shared_ptr<datastore::RunHistory> runs,
             std::shared_ptr<datastore::ScanStatusStore> volumes,
             std::shared_ptr<AgentResolver> resolver);

  // What the routes answer. Each stores the report, publishes it as a "status" event through
  // `producer` and only then answers; every failure is logged where it happens.
  //
  // Every route gets the decoded record and `body`, the request's bytes. The v2 routes publish
  // `body` unchanged; the v1 routes publish the record with the run found (and the v1 update
  // names `body` in its failure message).
  Reply AnswerStatusSummary(const datastore::VolumeScanStatus& status, const std::string& body,
                            msgqueue::Producer* producer);
  Reply AnswerUpdateStatusSummary(const datastore::VolumeScanStatus& status,
                                  const std::string& body, msgqueue::Producer* producer);
  Reply AnswerStatusSummaryV1(const datastore::VolumeScanStatus& status, const std::string& body,
                              msgqueue::Producer* producer);
  Reply AnswerUpdateStatusSummaryV1(const datastore::VolumeScanStatus& status,
                                    const std::string& body, msgqueue::Producer* producer);

  // Called with the volume before each status event is published, to hold it until the
  // volume's file batches taken before it are out (none: nothing is awaited).
  void OrderAfterBatches(std::function<void(const std::string& volume)> await) {
    await_batches_ = std::move(await);
  }

  apperr::Error PopulateStatusSummaryTable(const datastore::VolumeScanStatus& status);
  apperr::Error UpdateStatusSummaryTable(const datastore::VolumeScanStatus& status);
  // Both fill `status.RunID` and `status.ScannerRunID` with the run found.
  apperr::Error InsertStatusSummaryV1(datastore::VolumeScanStatus& status);
  apperr::Error UpdateStatusSummaryV1(datastore::VolumeScanStatus& status);

 private:
  using Store = apperr::Error (ScanStatus::*)(const datastore::VolumeScanStatus&);
  using Find = apperr::Error (ScanStatus::*)(datastore::VolumeScanStatus&);
  Reply answerV2(Store store, const datastore::VolumeScanStatus& status, const std::string& body,
                 const std::string& failure_prefix, std::string_view process_line, int send_status,
                 msgqueue::Producer* producer);
  Reply answerV1(Find store, datastore::VolumeScanStatus status, const std::string& message,
                 msgqueue::Producer* producer);

  std::shared_ptr<datastore::AgentRegistry> agents_;
  std::shared_ptr<datastore::RunHistory> runs_;
  std::shared_ptr<datastore::ScanStatusStore> volumes_;
  std::shared_ptr<AgentResolver> resolver_;
  std::function<void(const std::string&)> await_batches_;  // set before serving
};

}  // namespace collector
