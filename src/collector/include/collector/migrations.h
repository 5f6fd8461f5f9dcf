// The start-up upgrades of the two earlier database layouts. The first layout kept one summary
// table ("volumesummary"), one status table ("statussummary") and one file table per volume
// ("vol_<volume id without dashes>"); the second kept every file record in one table
// ("fileinfo"). `MigrateSP1toSP2` converts first-layout data into the current tables through the
// same conversions the v1 routes use and publishes every converted record; `UpdateSP2` moves the
// rows of "fileinfo" into the per-volume file tables. Each finds its legacy tables first and does
// nothing without them.
//
// An upgrade that meets failures keeps its legacy tables and runs again at the next start. What
// each attempt finished is kept in the database ("qel_migration_progress"), so a later attempt
// does only what is left: the current tables are emptied once, a volume's file table is re-created
// only by the first attempt (later ones create it only when it is missing, since agents may have
// written to it in between), and summaries, status rows and file pages already moved are not
// moved again.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "apperr/error.h"
#include "collector/ingest.h"
#include "collector/status.h"
#include "collector/summaries.h"
#include "datastore/file_table_store.h"
#include "datastore/maintenance_store.h"
#include "datastore/volume_store.h"

namespace msgqueue {
class Producer;
}  // namespace msgqueue

namespace collector {

struct Collector;

// How often a page read (or, when moving "fileinfo", a page write) is tried before its volume is
// given up for this start, and the pause between tries.
struct MigrationRetry {
  int attempts = 3;
  std::chrono::milliseconds pause{500};
};

struct MigrationDeps {
  std::shared_ptr<datastore::MaintenanceStore> maintenance;
  std::shared_ptr<datastore::VolumeRunIdStore> volumes;
  std::shared_ptr<datastore::FileTableStore> files;
  std::shared_ptr<Summaries> summaries;
  std::shared_ptr<ScanStatus> status;
  std::shared_ptr<Ingestion> ingest;
  // The identifiers each converted first-layout file record is given.
  IdSource new_id = NewRandomUUID;
  MigrationRetry retry;
  std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
  };
};

// The upgrades' dependencies over the datastore and the collector logic built on it.
MigrationDeps MigrationDepsOf(std::shared_ptr<datastore::MaintenanceStore> maintenance,
                              std::shared_ptr<datastore::VolumeRunIdStore> volumes,
                              std::shared_ptr<datastore::FileTableStore> files,
                              const Collector& logic);

// Not safe to share: one start-up thread runs both upgrades, before anything else uses the
// database. Every call blocks on the database, the broker and (for unknown agents) the policy
// service.
class Migrations {
 public:
  explicit Migrations(MigrationDeps deps);

  // Errors returned end start-up; every failure of a single volume is logged and leaves the
  // legacy tables in place for the next start instead.
  apperr::Error MigrateSP1toSP2(msgqueue::Producer* producer);
  apperr::Error UpdateSP2();

 private:
  class SP1Run;
  MigrationDeps deps_;
};

}  // namespace collector
