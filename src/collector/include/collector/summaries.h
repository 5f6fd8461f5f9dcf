// Volume summaries: each accepted summary becomes a new row of the volume summary table, which
// gives the volume a new run identifier. The v2 route's work also decides whether the coming
// scan may be incremental (only when the volume has epochs) and empties the volume's file table
// when it may not; the skip route records a volume the agent leaves out; the v1 route finds the
// agent (through the policy service when needed) and the scanner run by the last scanned time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "apperr/error.h"
#include "apperr/result.h"
#include "collector/agents.h"
#include "collector/reply.h"
#include "datastore/agent_store.h"
#include "datastore/file_table_store.h"
#include "datastore/records.h"
#include "datastore/volume_store.h"
#include "wire/record.h"

namespace msgqueue {
class Producer;
}  // namespace msgqueue

namespace collector {

// The epochs of a volume; empty texts when it has none.
struct EpochInfo {
  std::string Active;
  std::string Inactive;
  static constexpr auto kFields =
      std::make_tuple(wire::F("active", "Active", &EpochInfo::Active),
                      wire::F("inactive", "Inactive", &EpochInfo::Inactive));
  bool operator==(const EpochInfo&) const = default;
};

// What the v2 summary route answers: the new run identifier, the status of the volume's
// previous run ("completed" when none) and its epochs.
struct CheckPointEFLInfo {
  uint32_t RunID = 0;
  std::string LastRunStatus;
  EpochInfo Epoch;
  static constexpr auto kFields =
      std::make_tuple(wire::F("runid", "RunID", &CheckPointEFLInfo::RunID),
                      wire::F("lastrunstatus", "LastRunStatus", &CheckPointEFLInfo::LastRunStatus),
                      wire::F("epoch_info", "Epoch", &CheckPointEFLInfo::Epoch));
  bool operator==(const CheckPointEFLInfo&) const = default;
};

// The body of the skip-volume route.
struct SkipVolume {
  datastore::VolMetadataJSON VolumeMetaData;
  datastore::VolumeScanStatus VolScanStatus;
  static constexpr auto kFields =
      std::make_tuple(wire::F("volmetadata", "VolumeMetaData", &SkipVolume::VolumeMetaData),
                      wire::F("volscanstatus", "VolScanStatus", &SkipVolume::VolScanStatus));
};

// The outcome of the v2 summary's work.
struct Checkpoint {
  CheckPointEFLInfo Reply;
  bool IsIncremental = false;  // the decided flag
};

// Safe to share between threads; every call blocks on the database (and, for v1, the policy
// service). Nothing written before a failure is undone.
class Summaries {
 public:
  Summaries(std::shared_ptr<datastore::AgentRegistry> agents,
            std::shared_ptr<datastore::VolumeSummaryStore> volumes,
            std::shared_ptr<datastore::ScanStatusStore> statuses,
            std::shared_ptr<datastore::EpochStore> epochs,
            std::shared_ptr<datastore::FileTableStore> files,
            std::shared_ptr<AgentResolver> resolver);

  // What the routes answer. Each does the route's work, publishes its "volumeSummary" event
  // through `producer` and logs every failure where it happens.
  //
  // The v2 route: the checkpoint, with the summary's event (carrying the decided
  // is_incremental and the new runid) to be published after that reply.
  Reply AnswerVolumeSummary(datastore::VolMetadataJSON vol, msgqueue::Producer* producer);
  // The skip route: the event carries the summary exactly as sent and is published before the
  // reply.
  Reply AnswerSkipVolume(SkipVolume skip, msgqueue::Producer* producer);
  // The v1 route: the event carries the summary with the scanner run and run found, and is
  // published before the reply.
  Reply AnswerVolumeSummaryV1(datastore::VolMetadataJSON vol, msgqueue::Producer* producer);

  apperr::Result<Checkpoint> UpdateVolSummaryAndGetCheckpoint(
      const datastore::VolMetadataJSON& vol);
  apperr::Error SkipVolumeForScan(SkipVolume& skip);
  // Fills `vol.ScannerRunId` and `vol.RunID` as far as it gets; UnknownAgent unwrapped.
  apperr::Error UpdateVolSummaryV1(datastore::VolMetadataJSON& vol);

 private:
  std::shared_ptr<datastore::AgentRegistry> agents_;
  std::shared_ptr<datastore::VolumeSummaryStore> volumes_;
  std::shared_ptr<datastore::ScanStatusStore> statuses_;
  std::shared_ptr<datastore::EpochStore> epochs_;
  std::shared_ptr<datastore::FileTableStore> files_;
  std::shared_ptr<AgentResolver> resolver_;
};

}  // namespace collector
