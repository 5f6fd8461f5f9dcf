#include "collector/migrations.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "applog/log.h"
#include "collector/collector.h"
#include "collector/events.h"
#include "collector/policy.h"
#include "datastore/conn.h"
#include "datastore/schema.h"
#include "wire/format.h"
#include "wire/json.h"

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
constexpr std::string_view kFiles = "files";  // every file page is moved (or left out)
constexpr std::string_view kPages = "pages";  // "fileinfo": pages moved so far
// "fileinfo": the run identifier of the volume's newest summary when the upgrade began.
constexpr std::string_view kRunAtStart = "run at start";
// Per converted row, followed by the row's last scanned time; per summary row the migration
// made, followed by its run id.
constexpr std::string_view kSummaryAt = "summary ";
constexpr std::string_view kStatusAt = "status ";
constexpr std::string_view kRunOf = "run ";
// Per moved page, followed by the inode the page started after: how attempts recorded their
// pages before the file cursor was kept. Only read, to resume such an attempt.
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
    for (datastore::MigrationStep& s : steps) Remember(s);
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
  // Whether a step of the volume's starts with `prefix`.
  bool HasAny(const std::string& volume, std::string_view prefix) const {
    auto it = steps_.lower_bound({volume, std::string(prefix)});
    return it != steps_.end() && it->first.first == volume &&
           std::string_view(it->first.second).starts_with(prefix);
  }
  apperr::Error Set(const std::string& volume, std::string_view phase, int64_t done) {
    datastore::MigrationStep step{volume, std::string(phase), done};
    QEL_TRY(store_.SetMigrationProgress(upgrade_, step));
    Remember(step);
    return nullptr;
  }
  // A step the store recorded by other means.
  void Remember(const datastore::MigrationStep& s) { steps_[{s.Volume, s.Phase}] = s.Done; }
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

// Whether `err` is, or was caused by, a read that found no row.
bool isNoRows(const apperr::Error& err) {
  if (err == datastore::ErrNoRows) return true;
  if (const auto* coded = apperr::As<apperr::ErrorT>(err)) {
    for (const apperr::Error& cause : coded->OrigErrs()) {
      if (isNoRows(cause)) return true;
    }
  }
  return false;
}

// Tries `op` (returning an error or a result) up to the retry's attempts, pausing between tries;
// logs each failure with `fail`. The last outcome.
template <class Op, class Fail>
auto withRetries(const MigrationDeps& deps, Op op, Fail fail) -> decltype(op()) {
  for (int attempt = 1;; ++attempt) {
    auto out = op();
    const apperr::Error err = apperr::detail::ErrorOf(out);
    if (!err) return out;
    fail(err);
    if (attempt >= deps.retry.attempts) return out;
    deps.sleep(deps.retry.pause);
  }
}

// Moves one volume's rows of "fileinfo" from the first page not yet moved; each page is written
// together with its progress row, so a page is either moved and counted or not moved at all. A
// page that cannot be read or written after a few tries leaves the volume for the next start.
// Whether the volume was moved completely.
bool movePagesSP2(const MigrationDeps& deps, Progress& progress, const std::string& volume) {
  for (int64_t page_no = progress.Get(volume, kPages);; ++page_no) {
    auto page = withRetries(
        deps, [&] { return deps.maintenance->GetFileInfoV2(volume, page_no); },
        [&](const apperr::Error& e) {
          applog::LogFields{"COLLECTOR", "HANDLER", e}.Errorf(
              "Error while getting fileinfo of %s in DB: %v", volume, e);
        });
    if (!page.ok()) return false;
    if (page->empty()) break;
    const datastore::MigrationStep moved{volume, std::string(kPages), page_no + 1};
    apperr::Error err = withRetries(
        deps, [&] { return deps.maintenance->InsertFileInfoPage(*page, std::string(kSP2), moved); },
        [&](const apperr::Error& e) {
          applog::LogFields{"COLLECTOR", "HANDLER", e}.Errorf(
              "Error while sending fileinfo of %s in DB: %v", volume, e);
        });
    if (err) return false;
    progress.Remember(moved);
  }
  return !progress.Set(volume, kFiles, 1);
}

}  // namespace

MigrationDeps MigrationDepsOf(std::shared_ptr<datastore::MaintenanceStore> maintenance,
                              std::shared_ptr<datastore::VolumeRunIdStore> volumes,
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
//
// Every converted record is stored first; then, together, the progress that says so and the
// event that reports it are recorded; then the event is sent and, once the broker acknowledged
// it, forgotten. An event that was not acknowledged stays recorded: the next start sends it
// before anything else, and until it is sent the legacy tables stay.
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
    QEL_TRY(sendPending());
    if (!has_summary) {
      init.Debugf("volumesummary table not found, migration is not neccessary");
    } else {
      QEL_TRY_ASSIGN(std::vector<datastore::VolMetadataJSON> summaries, store_.GetVolSummaryV1());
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
    QEL_TRY(statusPhase());
    return finalStep();
  }

 private:
  void record(const std::string& volume, apperr::Error err) {
    failures_[volume].push_back(std::move(err));
  }

  // Sends one event (logged on failure with the text of its kind).
  apperr::Error send(std::string_view key, std::string_view body) {
    if (key == kFileInfoEvent) {
      return PublishEvent(producer_, key, body, "Error while sending file info to aggregator: %v");
    }
    if (key == kStatusEvent) {
      return PublishEvent(producer_, key, body,
                          "Error while sending status summary to aggregator: %v");
    }
    return PublishEvent(producer_, key, body);
  }

  // Sends, in their order, the events earlier attempts stored but could not have acknowledged.
  // After the first refusal the rest wait for the next start, so they keep their order.
  apperr::Error sendPending() {
    QEL_TRY_ASSIGN(std::vector<datastore::PendingEvent> pending,
                   store_.GetPendingEvents(std::string(kSP1)));
    apperr::Error refused;
    for (const datastore::PendingEvent& e : pending) {
      next_seq_ = std::max(next_seq_, e.Seq + 1);
      if (!refused && e.Key == kFileInfoEvent) {
        auto stored = ensureStored(e);
        if (!stored.ok()) {
          refused = stored.error();
        } else if (!*stored) {
          if (apperr::Error err = store_.DeletePendingEvent(std::string(kSP1), e.Seq)) {
            record(e.Volume, err);
          }
          continue;
        }
      }
      if (!refused) refused = send(e.Key, e.Body);
      if (refused) {
        record(e.Volume, refused);
        continue;
      }
      if (apperr::Error err = store_.DeletePendingEvent(std::string(kSP1), e.Seq)) {
        record(e.Volume, err);
      }
    }
    return nullptr;
  }

  // A page of files is recorded (its event, and the cursor after it) before it is stored, so a
  // start that stopped between the two finds the page's event without the page. Whether the page
  // is stored now: it is stored here when it is not, unless its volume was scanned again since
  // (then the page and its event are left out).
  apperr::Result<bool> ensureStored(const datastore::PendingEvent& e) {
    datastore::FilesBulkDataJSON page;
    QEL_TRY(wire::Unmarshal(e.Body, page));
    if (page.Files.empty()) return true;
    QEL_TRY_ASSIGN(const bool stored, store_.FileStored(page.VolID, page.Files.front().FileID));
    if (stored) return true;
    QEL_TRY_ASSIGN(const bool rescanned, rescannedSince(page.VolID));
    if (rescanned) return false;
    auto put = deps_.ingest->PopulateFileInfo(page);
    if (!put.ok()) return put.error();
    return true;
  }

  // Records a stored record (its progress steps, or its volume's file cursor, and its event),
  // then sends the event. Whether the record could be recorded.
  bool recordAndSend(const std::string& volume, std::string_view key, std::string body,
                     std::vector<datastore::MigrationStep> steps,
                     std::optional<datastore::LegacyFileCursor> cursor = std::nullopt) {
    datastore::StoredRecord stored;
    stored.Steps = std::move(steps);
    stored.Cursor = std::move(cursor);
    stored.Event = {next_seq_++, volume, std::string(key), std::move(body)};
    const bool recorded = !store_.RecordStored(std::string(kSP1), stored);
    if (recorded) {
      for (const datastore::MigrationStep& s : stored.Steps) progress_.Remember(s);
    } else {
      record(volume, apperr::Plain("the migration progress of a stored record was not recorded"));
    }
    // The record is stored: its event goes out either way.
    sendRecorded(volume, stored.Event, recorded);
    return recorded;
  }

  // Sends a recorded event, and forgets it once the broker acknowledged it.
  void sendRecorded(const std::string& volume, const datastore::PendingEvent& event,
                    bool recorded) {
    if (apperr::Error err = send(event.Key, event.Body)) {
      record(volume, err);
    } else if (recorded) {
      if (apperr::Error err = store_.DeletePendingEvent(std::string(kSP1), event.Seq)) {
        record(volume, err);
      }
    }
  }

  // The page with fresh identifiers and the run identifiers of its volume's newest summary, as a
  // first-layout batch is stored.
  apperr::Result<datastore::FilesBulkDataJSON> stampPage(datastore::FilesBulkDataJSON page) {
    auto ids = deps_.volumes->GetRunIDsFromVolID(page.VolID);
    if (!ids.ok()) {
      return apperr::New(
          apperr::ErrDBAccessFailed,
          "getting runid and scannerrunid for current run failed for vol " + page.VolID,
          ids.error());
    }
    QEL_TRY(StampFileIDs(page, deps_.new_id));
    StampRunIDs(page, ids->first, ids->second);
    return page;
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
      recordAndSend(vol.VolumeID, kVolumeSummaryEvent, EncodeEvent(vol),
                    {{vol.VolumeID, phase, n}, {vol.VolumeID, phaseOf(kRunOf, vol.RunID), 1}});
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
    auto rescanned = rescannedSince(volume);
    if (!rescanned.ok()) return record(volume, rescanned.error());
    if (*rescanned) {
      // The agent has reported a scan of the volume since the first attempt (a full scan
      // re-creates the file table). The legacy files not moved yet are older than that scan:
      // stamping them with its run, or adding them to its table, would make them part of a scan
      // that never saw them. They are left out.
      init.Infof(
          "Volume %s was scanned again since its migration began; its legacy files not yet "
          "moved are left out",
          volume);
      if (apperr::Error err = progress_.Set(volume, kFiles, 1)) record(volume, err);
      return;
    }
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

  // Whether the run the volume's file records would be stamped with (its newest summary row) is
  // one an agent reported after the migration began rather than one the migration made.
  apperr::Result<bool> rescannedSince(const std::string& volume) {
    auto newest = deps_.volumes->GetRunIDsFromVolID(volume);
    if (!newest.ok()) {
      // No summary row: the pages fail to convert, and the volume is kept for another try.
      if (isNoRows(newest.error())) return false;
      return newest.error();
    }
    if (progress_.Has(volume, phaseOf(kRunOf, newest->first))) return false;
    // An attempt that recorded its summaries but not their runs: they are the volume's rows.
    if (!progress_.HasAny(volume, kRunOf) && progress_.HasAny(volume, kSummaryAt)) return false;
    return true;
  }

  // The first attempt replaces the volume's current file table; a later one only makes it when
  // it is missing, since agents may have stored files there since.
  apperr::Error makeFileTable(const std::string& volume, bool first_attempt) {
    if (first_attempt) return deps_.files->DropAndCreateFileInfoV2ByVolumeId(volume);
    QEL_TRY(datastore::CheckVolumeID(volume));
    return deps_.files->CreateFileInfoTableByVolumeId(datastore::FileTableName(volume));
  }

  // Where the volume's pages resume.
  apperr::Result<datastore::LegacyFileCursor> startCursor(const std::string& volume) {
    QEL_TRY_ASSIGN(std::optional<datastore::LegacyFileCursor> saved,
                   store_.GetFileCursor(std::string(kSP1), volume));
    if (saved) return *std::move(saved);
    // An attempt that recorded each page by the inode it started after: resume after the last.
    datastore::LegacyFileCursor cursor;
    while (progress_.Has(volume, phaseOf(kPageAfter, cursor.Inode))) {
      cursor.Inode =
          static_cast<uint64_t>(progress_.Get(volume, phaseOf(kPageAfter, cursor.Inode)));
    }
    return cursor;
  }

  // Pages in (inode, name) order from where an earlier attempt stopped. Each page is given its
  // identifiers, then recorded with its event and the cursor after it (one transaction), then
  // stored: a start that stops in between stores the recorded page at the next start, so no page
  // is stored twice or lost. A page that cannot be read, converted or recorded ends the volume for
  // this attempt, and the next start resumes with that page.
  void movePages(const std::string& volume, const std::string& old_name,
                 const std::string& new_name) {
    auto start = startCursor(volume);
    if (!start.ok()) return record(volume, start.error());
    datastore::LegacyFileCursor after = *std::move(start);
    for (;;) {
      auto page = readPage(new_name, old_name, after);
      if (!page.ok()) return record(volume, page.error());  // tried enough
      if (page->Batch.Files.empty()) break;
      page->Batch.VolID = volume;
      auto stamped = stampPage(std::move(page->Batch));
      if (!stamped.ok()) {
        applog::LogFields{"COLLECTOR", "HANDLER", stamped.error()}.Errorf(
            "Error while sending fileinfo of %s in DB: %v", old_name, stamped.error());
        return record(volume, stamped.error());
      }
      datastore::StoredRecord recorded;
      recorded.Cursor = page->Last;
      recorded.Event = {next_seq_++, volume, std::string(kFileInfoEvent), EncodeEvent(*stamped)};
      if (apperr::Error err = store_.RecordStored(std::string(kSP1), recorded)) {
        return record(volume, err);
      }
      if (auto stored = deps_.ingest->PopulateFileInfo(*stamped); !stored.ok()) {
        applog::LogFields{"COLLECTOR", "HANDLER", stored.error()}.Errorf(
            "Error while sending fileinfo of %s in DB: %v", old_name, stored.error());
        return record(volume, stored.error());
      }
      sendRecorded(volume, recorded.Event, true);
      after = std::move(page->Last);
    }
    if (apperr::Error err = progress_.Set(volume, kFiles, 1)) record(volume, err);
  }

  // The page after `after`, tried a few times. A page whose rows do not lie after `after` counts
  // as a failed read: the cursor would not move.
  apperr::Result<datastore::LegacyFilePage> readPage(const std::string& table,
                                                     const std::string& old_name,
                                                     const datastore::LegacyFileCursor& after) {
    return withRetries(
        deps_,
        [&]() -> apperr::Result<datastore::LegacyFilePage> {
          QEL_TRY_ASSIGN(datastore::LegacyFilePage page, store_.GetFileInfoV1(table, after));
          if (!page.Batch.Files.empty() && (page.Last.Inode < after.Inode || page.Last == after)) {
            return apperr::Plain(
                wire::Sprintf("page of %s after inode %d does not advance", table, after.Inode));
          }
          return page;
        },
        [&](const apperr::Error& err) {
          applog::LogFields{"COLLECTOR", "HANDLER", err}.Errorf(
              "Error while getting fileinfo of %s in DB: %v", old_name, err);
        });
  }

  // A row that fails to convert is logged and recorded against its volume, wherever it stands
  // among the rows: its legacy table stays for another try, and start-up goes on.
  apperr::Error statusPhase() {
    QEL_TRY_ASSIGN(std::vector<datastore::VolumeScanStatus> rows, store_.GetVolScanSummaryV1());
    if (!progress_.Has("", kStatusEmptied)) {
      QEL_TRY(store_.TruncateTable("volumescansummary"));
      QEL_TRY(progress_.Set("", kStatusEmptied, 1));
    }
    RowCounter seen;
    for (datastore::VolumeScanStatus& row : rows) {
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
        }
        continue;
      }
      recordAndSend(row.VolumeID, kStatusEvent, EncodeEvent(row), {{row.VolumeID, phase, n}});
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
    // Finished: nothing is left to resume, and every event was acknowledged.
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
  // The order number of the next event recorded.
  int64_t next_seq_ = 1;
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
  QEL_TRY_ASSIGN(std::vector<std::string> volumes, deps_.volumes->GetAllVolumes());
  // Only the first attempt replaces the volumes' file tables; agents may store files there once
  // the service serves. It also notes each volume's newest run, so that a later attempt can tell
  // a volume its agent has scanned since.
  const bool first_attempt = !progress.Has("", kStarted);
  if (first_attempt) {
    for (const std::string& volume : volumes) {
      QEL_TRY_ASSIGN(const auto ids, deps_.volumes->GetRunIDsFromVolID(volume));
      QEL_TRY(progress.Set(volume, kRunAtStart, ids.first));
    }
    QEL_TRY(progress.Set("", kStarted, 1));
  }

  bool all_moved = true;
  for (const std::string& volume : volumes) {
    init.Debugf("Volume is %s", volume);
    if (progress.Has(volume, kFiles)) continue;  // moved by an earlier attempt
    if (!first_attempt && progress.Has(volume, kRunAtStart)) {
      auto newest = deps_.volumes->GetRunIDsFromVolID(volume);
      if (!newest.ok()) {
        applog::LogFields{"COLLECTOR", "HANDLER", newest.error()}.Errorf(
            "Error while getting the newest run of %s in DB: %v", volume, newest.error());
        all_moved = false;
        continue;
      }
      if (static_cast<int64_t>(newest->first) != progress.Get(volume, kRunAtStart)) {
        // The agent has reported a scan of the volume since the upgrade began (a full scan
        // re-creates the file table). The rows not moved yet are older than that scan: adding
        // them to its table would make them part of a scan that never saw them. They are left
        // out.
        init.Infof(
            "Volume %s was scanned again since its update began; its fileinfo rows not yet "
            "moved are left out",
            volume);
        if (progress.Set(volume, kFiles, 1)) all_moved = false;
        continue;
      }
    }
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
