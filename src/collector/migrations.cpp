#include "collector/migrations.h"

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "applog/log.h"
#include "collector/collector.h"
#include "collector/events.h"
#include "collector/policy.h"
#include "datastore/schema.h"
#include "wire/format.h"

namespace collector {
namespace {

// The upgrades' names in the progress table.
constexpr std::string_view kSP1 = "sp1";
constexpr std::string_view kSP2 = "sp2";

// Steps of a whole upgrade (volume "").
constexpr std::string_view kEmptied = "emptied";  // volumeinfo, volumescansummary, runhistory
constexpr std::string_view kStatusEmptied = "status emptied";  // volumescansummary, status phase
constexpr std::string_view kStarted = "started";               // the first "fileinfo" attempt
// Steps of one volume.
constexpr std::string_view kTable = "table";  // its current file table is made
constexpr std::string_view kFiles = "files";  // every file page is moved
constexpr std::string_view kPages = "pages";  // "fileinfo": pages moved so far
// Per converted row or moved page, followed by the row's last scanned time or the inode the
// page starts after.
constexpr std::string_view kSummaryAt = "summary ";
constexpr std::string_view kStatusAt = "status ";
constexpr std::string_view kPageAfter = "page ";

template <class T>
std::string phaseOf(std::string_view prefix, T n) {
  return std::string(prefix) + std::to_string(n);
}

// `prefix` + the volume identifier without dashes.
std::string volumeTable(std::string_view prefix, const std::string& volume) {
  std::string out(prefix);
  for (char c : volume) {
    if (c != '-') out.push_back(c);
  }
  return out;
}

// What earlier attempts of one upgrade finished, and the record of what this one finishes.
class Progress {
 public:
  Progress(datastore::MaintenanceStore& store, std::string_view upgrade)
      : store_(store), upgrade_(upgrade) {}

  apperr::Error Load() {
    QEL_TRY(store_.CreateMigrationProgressTable());
    QEL_TRY_ASSIGN(std::vector<datastore::MigrationStep> steps,
                   store_.GetMigrationProgress(upgrade_));
    for (datastore::MigrationStep& s : steps) {
      steps_[{std::move(s.Volume), std::move(s.Phase)}] = s.Done;
    }
    return nullptr;
  }
  // The step's count (0 when not recorded).
  int64_t Get(const std::string& volume, std::string_view phase) const {
    auto it = steps_.find({volume, std::string(phase)});
    return it == steps_.end() ? 0 : it->second;
  }
  bool Has(const std::string& volume, std::string_view phase) const {
    return steps_.contains({volume, std::string(phase)});
  }
  apperr::Error Set(const std::string& volume, std::string_view phase, int64_t done) {
    QEL_TRY(store_.SetMigrationProgress(upgrade_, {volume, std::string(phase), done}));
    steps_[{volume, std::string(phase)}] = done;
    return nullptr;
  }
  apperr::Error Clear() { return store_.ClearMigrationProgress(upgrade_); }

 private:
  datastore::MaintenanceStore& store_;
  std::string upgrade_;
  std::map<std::pair<std::string, std::string>, int64_t> steps_;
};

// Counts the rows of one key (a volume and a last scanned time) met in this attempt, so that
// the first n of them, converted by an earlier attempt, are passed over. Rows of one volume with
// one last scanned time are one scan and meet the same conversion.
class RowCounter {
 public:
  int64_t Next(const std::string& volume, const std::string& phase) {
    return ++seen_[{volume, phase}];
  }

 private:
  std::map<std::pair<std::string, std::string>, int64_t> seen_;
};

bool isUnknownAgent(const apperr::Error& err) { return err == UnknownAgent; }

// Tries `op` up to the retry's attempts, pausing between tries; logs each failure with `fail`.
template <class Op, class Fail>
apperr::Error withRetries(const MigrationDeps& deps, Op op, Fail fail) {
  for (int attempt = 1;; ++attempt) {
    apperr::Error err = op();
    if (!err) return nullptr;
    fail(err);
    if (attempt >= deps.retry.attempts) return err;
    deps.sleep(deps.retry.pause);
  }
}

// Moves one volume's rows of "fileinfo" from the first page not yet moved. A page that cannot be
// read or written after a few tries leaves the volume for the next start. Whether the volume was
// moved completely.
bool movePagesSP2(const MigrationDeps& deps, Progress& progress, const std::string& volume) {
  for (int64_t page_no = progress.Get(volume, kPages);; ++page_no) {
    std::vector<datastore::FileInfoJSON> page;
    apperr::Error err = withRetries(
        deps, [&] { return deps.maintenance->GetFileInfoV2(volume, page_no, page); },
        [&](const apperr::Error& e) {
          applog::LogFields{"COLLECTOR", "HANDLER", e}.Errorf(
              "Error while getting fileinfo of %s in DB: %v", volume, e);
        });
    if (err) return false;
    if (page.empty()) break;
    err = withRetries(
        deps, [&] { return deps.files->InsertFileInfoByVolume(page); },
        [&](const apperr::Error& e) {
          applog::LogFields{"COLLECTOR", "HANDLER", e}.Errorf(
              "Error while sending fileinfo of %s in DB: %v", volume, e);
        });
    if (err) return false;
    if (progress.Set(volume, kPages, page_no + 1)) return false;
  }
  return !progress.Set(volume, kFiles, 1);
}

}  // namespace

MigrationDeps MigrationDepsOf(std::shared_ptr<datastore::MaintenanceStore> maintenance,
                              std::shared_ptr<datastore::VolumeStore> volumes,
                              std::shared_ptr<datastore::FileTableStore> files,
                              const Collector& logic) {
  MigrationDeps deps;
  deps.maintenance = std::move(maintenance);
  deps.volumes = std::move(volumes);
  deps.files = std::move(files);
  deps.summaries = logic.Summary;
  deps.status = logic.Status;
  deps.ingest = logic.Ingest;
  return deps;
}

Migrations::Migrations(MigrationDeps deps) : deps_(std::move(deps)) {}

// One attempt of the first-layout migration: its failure record and its progress.
class Migrations::SP1Run {
 public:
  SP1Run(const MigrationDeps& deps, msgqueue::Producer* producer)
      : deps_(deps), store_(*deps.maintenance), producer_(producer), progress_(store_, kSP1) {}

  apperr::Error Run() {
    applog::LogFields init{"COLLECTOR", "INIT"};
    QEL_TRY_ASSIGN(const bool has_status, store_.TableExists("statussummary"));
    if (!has_status) {
      init.Debugf("statussummary table not found, migration is not neccessary");
      return nullptr;
    }
    QEL_TRY_ASSIGN(const bool has_summary, store_.TableExists("volumesummary"));
    QEL_TRY(progress_.Load());
    if (!has_summary) {
      init.Debugf("volumesummary table not found, migration is not neccessary");
    } else {
      QEL_TRY_ASSIGN(std::vector<datastore::VolMetadataJSON> summaries,
                     store_.GetVolSummaryV1(nullptr));
      // Only the first attempt empties the current tables: after it, agents may have written
      // rows there that a later attempt must keep.
      const bool first_attempt = !progress_.Has("", kEmptied);
      if (first_attempt) {
        for (const char* table : {"volumeinfo", "volumescansummary", "runhistory"}) {
          QEL_TRY(store_.TruncateTable(table));
        }
        QEL_TRY(progress_.Set("", kEmptied, 1));
      }
      summaryPhase(summaries);
      for (auto& [volume, failures] : failures_) filePhase(volume, first_attempt);
    }
    apperr::Error last = nullptr;
    QEL_TRY(statusPhase(last));
    QEL_TRY(finalStep());
    return last;
  }

 private:
  void record(const std::string& volume, apperr::Error err) {
    failures_[volume].push_back(std::move(err));
  }

  void summaryPhase(std::vector<datastore::VolMetadataJSON>& summaries) {
    RowCounter seen;
    for (datastore::VolMetadataJSON& vol : summaries) {
      failures_.try_emplace(vol.VolumeID);
      const std::string phase = phaseOf(kSummaryAt, vol.LastScannedTime);
      const int64_t n = seen.Next(vol.VolumeID, phase);
      if (n <= progress_.Get(vol.VolumeID, phase)) continue;  // converted by an earlier attempt
      if (apperr::Error err = deps_.summaries->UpdateVolSummaryV1(vol)) {
        applog::LogFields{"COLLECTOR", "HANDLER", err}.Errorf(
            "Error while inserting volume summary in DB: %v", err);
        if (!isUnknownAgent(err)) record(vol.VolumeID, err);
        continue;
      }
      if (apperr::Error err = progress_.Set(vol.VolumeID, phase, n)) record(vol.VolumeID, err);
      if (apperr::Error err = PublishEvent(producer_, kVolumeSummaryEvent, EncodeEvent(vol))) {
        record(vol.VolumeID, err);
      }
    }
  }

  void filePhase(const std::string& volume, bool first_attempt) {
    applog::LogFields init{"COLLECTOR", "INIT"};
    const std::string old_name = volumeTable("vol_", volume);
    const std::string new_name = volumeTable("v1vol_", volume);
    auto has_old = store_.TableExists(old_name);
    if (!has_old.ok()) {
      applog::LogFields{"COLLECTOR", "HANDLER", has_old.error()}.Errorf(
          "Error while checking fileinfo of %s in DB: %v", old_name, has_old.error());
      return record(volume, has_old.error());
    }
    if (*has_old) {
      if (apperr::Error err = store_.RenameV1Table(old_name, new_name)) {
        applog::LogFields{"COLLECTOR", "HANDLER", err}.Errorf(
            "Error while trying to rename %s to %s: %v\n", old_name, new_name, err);
        return record(volume, err);
      }
    } else {
      auto has_new = store_.TableExists(new_name);
      if (!has_new.ok()) {
        applog::LogFields{"COLLECTOR", "HANDLER", has_new.error()}.Errorf(
            "Error while checking fileinfo of %s in DB: %v", new_name, has_new.error());
        return record(volume, has_new.error());
      }
      if (!*has_new) {
        init.Debugf("%s or %s table not found, skipping fileinfo migration for %s", old_name,
                    new_name, volume);
        return;
      }
    }
    if (progress_.Has(volume, kFiles)) return;  // every page moved by an earlier attempt
    if (!progress_.Has(volume, kTable)) {
      if (apperr::Error err = makeFileTable(volume, first_attempt)) {
        applog::LogFields{"COLLECTOR", "HANDLER", err}.Errorf(
            "Error while trying to drop and create file info by volume id Table %v\n", err);
        return record(volume, err);
      }
      if (apperr::Error err = progress_.Set(volume, kTable, 1)) return record(volume, err);
    }
    movePages(volume, old_name, new_name);
  }

  // The first attempt replaces the volume's current file table; a later one only makes it when
  // it is missing, since agents may have stored files there since.
  apperr::Error makeFileTable(const std::string& volume, bool first_attempt) {
    if (first_attempt) return deps_.files->DropAndCreateFileInfoV2ByVolumeId(volume);
    QEL_TRY(datastore::CheckVolumeID(volume));
    return deps_.files->CreateFileInfoTableByVolumeId(datastore::FileTableName(volume));
  }

  void movePages(const std::string& volume, const std::string& old_name,
                 const std::string& new_name) {
    bool all_stored = true;
    uint64_t after = 0;
    for (;;) {
      const std::string page_phase = phaseOf(kPageAfter, after);
      if (progress_.Has(volume, page_phase)) {  // stored by an earlier attempt
        after = static_cast<uint64_t>(progress_.Get(volume, page_phase));
        continue;
      }
      datastore::FilesBulkDataJSON page;
      uint64_t highest = 0;
      if (apperr::Error err = readPage(new_name, old_name, after, page, highest)) {
        // Tried enough: the volume is left for the next start.
        return record(volume, err);
      }
      if (page.Files.empty()) break;
      page.VolID = volume;
      auto stored = deps_.ingest->PopulateFileInfoV1(std::move(page));
      if (!stored.ok()) {
        applog::LogFields{"COLLECTOR", "HANDLER", stored.error()}.Errorf(
            "Error while sending fileinfo of %s in DB: %v", old_name, stored.error());
        record(volume, stored.error());
        all_stored = false;
      } else {
        if (apperr::Error err = progress_.Set(volume, page_phase, static_cast<int64_t>(highest))) {
          record(volume, err);
          all_stored = false;
        }
        if (apperr::Error err = PublishEvent(producer_, kFileInfoEvent, EncodeEvent(*stored),
                                             "Error while sending file info to aggregator: %v")) {
          record(volume, err);
        }
      }
      after = highest;
    }
    if (all_stored) {
      if (apperr::Error err = progress_.Set(volume, kFiles, 1)) record(volume, err);
    }
  }

  // One page after inode `after`, tried a few times. A page whose rows do not lie after `after`
  // counts as a failed read: the cursor would not move.
  apperr::Error readPage(const std::string& table, const std::string& old_name, uint64_t after,
                         datastore::FilesBulkDataJSON& page, uint64_t& highest) {
    return withRetries(
        deps_,
        [&]() -> apperr::Error {
          QEL_TRY(store_.GetFileInfoV1(table, after, page, highest));
          if (!page.Files.empty() && highest <= after) {
            return apperr::Plain(
                wire::Sprintf("page of %s after inode %d does not advance", table, after));
          }
          return nullptr;
        },
        [&](const apperr::Error& err) {
          applog::LogFields{"COLLECTOR", "HANDLER", err}.Errorf(
              "Error while getting fileinfo of %s in DB: %v", old_name, err);
        });
  }

  apperr::Error statusPhase(apperr::Error& last) {
    QEL_TRY_ASSIGN(std::vector<datastore::VolumeScanStatus> rows,
                   store_.GetVolScanSummaryV1(nullptr));
    if (!progress_.Has("", kStatusEmptied)) {
      QEL_TRY(store_.TruncateTable("volumescansummary"));
      QEL_TRY(progress_.Set("", kStatusEmptied, 1));
    }
    RowCounter seen;
    for (datastore::VolumeScanStatus& row : rows) {
      last = nullptr;
      const std::string phase = phaseOf(kStatusAt, row.LastScannedTime);
      const int64_t n = seen.Next(row.VolumeID, phase);
      if (n <= progress_.Get(row.VolumeID, phase)) continue;  // converted by an earlier attempt
      if (apperr::Error err = deps_.status->InsertStatusSummaryV1(row)) {
        applog::LogFields log{"COLLECTOR", "HANDLER", err};
        if (isUnknownAgent(err)) {
          log.Errorf("Error while inserting volume summary in DB: %v", err);
        } else {
          log.Errorf("Error while getting status summary from DB : %v", err);
          record(row.VolumeID, err);
          last = err;
        }
        continue;
      }
      if (apperr::Error err = progress_.Set(row.VolumeID, phase, n)) record(row.VolumeID, err);
      if (apperr::Error err =
              PublishEvent(producer_, kStatusEvent, EncodeEvent(row),
                           "Error while sending status summary to aggregator: %v")) {
        record(row.VolumeID, err);
      }
    }
    return nullptr;
  }

  apperr::Error finalStep() {
    for (const auto& [volume, failures] : failures_) {
      if (!failures.empty()) {
        applog::LogFields{"COLLECTOR", "INIT"}.Infof(
            "Volume %s has %d migration failures, legacy tables kept for the next start", volume,
            failures.size());
        return nullptr;
      }
      const std::string table = volumeTable("v1vol_", volume);
      if (apperr::Error err = store_.DropTable(table)) {
        applog::LogFields{"COLLECTOR", "HANDLER", err}.Errorf("Error while deleting %s from DB: %v",
                                                              table, err);
      }
    }
    QEL_TRY(store_.DropTable("volumesummary"));
    QEL_TRY(store_.DropTable("statussummary"));
    // Finished: nothing is left to resume.
    if (apperr::Error err = progress_.Clear()) {
      applog::LogFields{"COLLECTOR", "INIT", err}.Errorf("Error while clearing %s progress: %v",
                                                         kSP1, err);
    }
    return nullptr;
  }

  const MigrationDeps& deps_;
  datastore::MaintenanceStore& store_;
  msgqueue::Producer* producer_;
  Progress progress_;
  // Volume → the failures met for it; a volume is here once its summary was met.
  std::map<std::string, std::vector<apperr::Error>> failures_;
};

apperr::Error Migrations::MigrateSP1toSP2(msgqueue::Producer* producer) {
  return SP1Run(deps_, producer).Run();
}

apperr::Error Migrations::UpdateSP2() {
  applog::LogFields init{"COLLECTOR", "INIT"};
  datastore::MaintenanceStore& store = *deps_.maintenance;
  QEL_TRY_ASSIGN(const bool has_fileinfo, store.TableExists("fileinfo"));
  if (!has_fileinfo) {
    init.Debugf("fileinfo table not found, update is not neccessary");
    return nullptr;
  }
  init.Debugf("Updating SP2 to SP2 Update 1");
  Progress progress(store, kSP2);
  QEL_TRY(progress.Load());
  QEL_TRY_ASSIGN(std::vector<std::string> volumes, deps_.volumes->GetAllVolumes(nullptr));
  // Only the first attempt replaces the volumes' file tables; agents may store files there once
  // the service serves.
  const bool first_attempt = !progress.Has("", kStarted);
  if (first_attempt) QEL_TRY(progress.Set("", kStarted, 1));

  bool all_moved = true;
  for (const std::string& volume : volumes) {
    init.Debugf("Volume is %s", volume);
    if (progress.Has(volume, kFiles)) continue;  // moved by an earlier attempt
    if (!progress.Has(volume, kTable)) {
      // A later attempt only creates a missing table: agents may have written to it since.
      apperr::Error err;
      if (first_attempt) {
        err = deps_.files->DropAndCreateFileInfoV2ByVolumeId(volume);
      } else {
        err = datastore::CheckVolumeID(volume);
        if (!err) {
          err = deps_.files->CreateFileInfoTableByVolumeId(datastore::FileTableName(volume));
        }
      }
      if (err) {
        const std::string msg = wire::Sprintf(
            "Error while trying to drop and create file info by volume id Table %v\n", err);
        applog::LogFields{"COLLECTOR", "EXECUTE", err}.Error(msg);
        return apperr::New(apperr::ErrDBAccessFailed, msg, err);
      }
      QEL_TRY(progress.Set(volume, kTable, 1));
    }
    if (movePagesSP2(deps_, progress, volume)) {
      applog::LogFields{"COLLECTOR", "EXECUTE"}.Infof(
          "Moved data from fileinfo to new table for %s", volume);
    } else {
      all_moved = false;
    }
  }
  if (!all_moved) {
    init.Infof(
        "fileinfo kept: some volumes were not moved completely and are moved at the next "
        "start");
    return nullptr;
  }
  QEL_TRY(store.DropTable("fileinfo"));
  if (apperr::Error err = progress.Clear()) {
    applog::LogFields{"COLLECTOR", "INIT", err}.Errorf("Error while clearing %s progress: %v", kSP2,
                                                       err);
  }
  return nullptr;
}

}  // namespace collector
