// Volume summaries (volumeinfo), scan status (volumescansummary) and epochs
// (epochinfo), and the identifier look-ups that tie them together.
#include "applog/log.h"
#include "datastore/datastore.h"
#include "internal.h"
#include "wire/format.h"

namespace datastore {

using internal::dbError;

namespace {

// The newest-row-only form of a select: "SELECT TOP 1 ..." on SQL Server,
// "... LIMIT 1" on MySQL. `select_rest` follows "SELECT ".
std::string newestOnly(DatastoreType t, std::string_view select_rest) {
  // Any type other than DatastoreMSSQL gets the LIMIT form. For example, "runid FROM t ORDER BY
  // runid DESC" becomes "SELECT TOP 1 runid FROM t ORDER BY runid DESC" on SQL Server and "SELECT
  // runid FROM t ORDER BY runid DESC LIMIT 1" otherwise.
  if (t == DatastoreMSSQL) return "SELECT TOP 1 " + std::string(select_rest);
  return "SELECT " + std::string(select_rest) + " LIMIT 1";
}

// The eleven placeholders are bound by position, in this column order, by AddToVolumeSummary.
constexpr std::string_view kVolumeInsert =
    "INSERT INTO "
    "volumeinfo(volumename,resid,volumeid,fileid,poolname,files,size,notinusesize,usedsize,"
    "scannerrunid,lastscannedtime)  VALUES (?,?,?,?,?,?,?,?,?,?,?)";

}  // namespace

apperr::Result<uint32_t> SqlDb::AddToVolumeSummary(TierIDT resid, const VolMetadataJSON& v) {
  auto id =
      InsertWrapperQuery(kVolumeInsert, MakeArgs(v.VolumeName, resid, v.VolumeID, v.FileID,
                                                 v.PoolName, v.FilesCount, v.Size, v.NotInUseSize,
                                                 v.UsedSize, v.ScannerRunId, v.LastScannedTime));
  if (!id.ok()) return dbError("Insert into volume summary table failed", id.error());
  // The id from InsertWrapperQuery is narrowed to 32 bits.
  return static_cast<uint32_t>(*id);
}

apperr::Result<uint32_t> SqlDb::UpdateVolSummaryV1(TierIDT resid, const VolMetadataJSON& v) {
  auto id = AddToVolumeSummary(resid, v);
  if (id.ok())
    applog::LogFields{"COLLECTOR", "CREATE"}.Info("Volume summary insert was successful.");
  return id;
}

// Three steps in order: read the newest runid of the volume from volumeinfo, read that run's
// status from volumescansummary, then insert the new summary row. The result pairs the new row's
// id with the earlier status, which is "completed" when none was found.
apperr::Result<std::pair<uint32_t, std::string>> SqlDb::UpdateVolSummaryAndGetLastScanStatus(
    TierIDT resid, const VolMetadataJSON& v) {
  std::string status = "completed";
  uint32_t run_id = 0;
  // Every return names the status it ends with, failures included.
  auto finish = [&](uint32_t id,
                    apperr::Error err) -> apperr::Result<std::pair<uint32_t, std::string>> {
    // The "successful" line is logged on every exit, failures included, with the status as it
    // stands at that point.
    applog::LogFields{"COLLECTOR", "GET"}.Infof("Getting status was successful %s.", status);
    if (err) return err;
    return std::pair<uint32_t, std::string>{id, status};
  };

  auto last = db_->QueryRow(
      newestOnly(db_type_, "runid FROM volumeinfo WHERE volumeid=? ORDER BY runid DESC"),
      MakeArgs(v.VolumeID));
  // A failed query and a failed Scan are folded into one error. ErrNoRows is compared by identity.
  apperr::Error err = last.ok() ? last->Scan(run_id) : last.error();
  if (err && err != ErrNoRows) {
    return finish(0, dbError("Getting latest runid from volume summary table failed", err));
  }
  // When the volume has no earlier row, the status look-up runs with runid 0. If no scan summary
  // row has runid 0 either, the status stays "completed".
  if (err == ErrNoRows) run_id = 0;

  auto prev = db_->QueryRow("SELECT status FROM volumescansummary WHERE volumeid = ? AND runid = ?",
                            MakeArgs(v.VolumeID, run_id));
  std::string prev_status;
  err = prev.ok() ? prev->Scan(prev_status) : prev.error();
  if (err && err != ErrNoRows) {
    return finish(
        run_id,
        dbError(wire::Sprintf("Getting volume scan status for last scan failed %v", err), err));
  }
  // Only a status that was actually found replaces the default.
  if (!err) status = prev_status;

  // The insert runs only after both reads either succeeded or found no row.
  auto added = AddToVolumeSummary(resid, v);
  if (!added.ok()) {
    applog::LogFields{"COLLECTOR", "CREATE", added.error()}.Errorf(
        "Volume summary insert was not successful for volume %s with error %v.", v.VolumeName,
        added.error());
    return finish(0, added.error());
  }
  applog::LogFields{"COLLECTOR", "CREATE"}.Info("Volume summary insert was successful.");
  return finish(*added, nullptr);
}

// A missing row or a NULL column yields empty strings, not an error.
apperr::Result<std::pair<std::string, std::string>> SqlDb::GetEpoch(const std::string& volume_id) {
  std::string active, inactive;
  auto row = db_->QueryRow("SELECT activeepoch, inactiveepoch FROM epochinfo WHERE volumeid=?",
                           MakeArgs(volume_id));
  std::optional<std::string> a, i;
  apperr::Error err = row.ok() ? row->Scan(a, i) : row.error();
  if (err && err != ErrNoRows) return dbError("failed to get epoch from volume summary table", err);
  if (!err) {
    active = a.value_or("");
    inactive = i.value_or("");
  }
  applog::LogFields{"COLLECTOR", "CREATE"}.Info("Checkpoint update was successful.");
  return std::pair<std::string, std::string>{active, inactive};
}

apperr::Error SqlDb::UpdateEpochInfo(const std::string& active, const std::string& inactive,
                                     const std::string& volume_id) {
  auto row = db_->QueryRow("SELECT activeepoch, inactiveepoch FROM epochinfo WHERE volumeid=?",
                           MakeArgs(volume_id));
  // The INSERT is chosen only when QueryRow itself reports ErrNoRows. A row that exists, or any
  // other outcome, leads to the UPDATE.
  if (!row.ok() && row.error() == ErrNoRows) {
    auto r =
        db_->Exec("INSERT INTO epochinfo (activeepoch, inactiveepoch, volumeid) VALUES (?, ?, ?)",
                  MakeArgs(active, inactive, volume_id));
    if (!r.ok()) return dbError("epoch insert into volume summary table failed", r.error());
  } else {
    auto r = db_->Exec("UPDATE epochinfo SET activeepoch=? , inactiveepoch=? WHERE volumeid=?",
                       MakeArgs(active, inactive, volume_id));
    if (!r.ok()) return dbError("epoch update into volume summary table failed", r.error());
  }
  applog::LogFields{"COLLECTOR", "CREATE"}.Info("epoch update was successful.");
  return nullptr;
}

apperr::Error SqlDb::DeleteEpochByVolume(const std::string& volume_id) {
  // This code treats a volume with no epoch row as success.
  auto r = db_->Exec("DELETE FROM epochinfo WHERE volumeid=?", MakeArgs(volume_id));
  if (!r.ok()) return dbError("failed to delete epoch from volume summary table", r.error());
  applog::LogFields{"COLLECTOR", "CREATE"}.Info("Epoch deletion was successful.");
  return nullptr;
}

// Nine placeholders, bound by position in the order of the column list.
apperr::Error SqlDb::AddVolumeScanSummary(TierIDT resid, const VolumeScanStatus& s) {
  auto r = db_->Exec(
      "INSERT INTO "
      "volumescansummary(resid,volumeid,volumename,runid,scannerrunid,starttime,endtime,status,"
      "description)  VALUES (?,?,?,?,?,?,?,?,?)",
      MakeArgs(resid, s.VolumeID, s.VolumeName, s.RunID, s.ScannerRunID, s.StartTime, s.EndTime,
               s.Status, s.Description));
  if (!r.ok()) {
    return dbError("Insert into status summary table failed", r.error(), "COLLECTOR", "MODIFY");
  }
  applog::LogFields{"COLLECTOR", "MODIFY"}.Infof("Status summary Insert was successful. %v",
                                                 s.VolumeName);
  return nullptr;
}

apperr::Error SqlDb::UpdateVolumeScanSummary(const VolumeScanStatus& s) {
  // Rows are matched on the volume and run pair; only status, description and endtime change.
  auto r = db_->Exec(
      "UPDATE volumescansummary SET status=? , description=? , endtime=? WHERE volumeid=? AND "
      "runid=?",
      MakeArgs(s.Status, s.Description, s.EndTime, s.VolumeID, s.RunID));
  if (!r.ok()) {
    applog::LogFields{"COLLECTOR", "MODIFY", r.error()}.Errorf(
        "Insert into status summary table failed. %v", r.error());
    return apperr::New(apperr::ErrDBAccessFailed,
                       wire::Sprintf("Insert into status summary table failed. %v", r.error()),
                       r.error());
  }
  applog::LogFields{"COLLECTOR", "MODIFY"}.Infof("Status summary Update was successful. %v",
                                                 s.VolumeName);
  return nullptr;
}

// Only fields whose Set flag is true are written. Arguments follow the SQL order: assigned values,
// then ScannerRunID, then the statuses. For example, with SetStatus and SetEndTime and statuses
// {"running","queued"}, the query is "UPDATE volumescansummary SET status=?, endtime=? WHERE
// scannerrunid=? AND status IN (?,?)". With no statuses, every row of that scanner run is updated.
apperr::Error SqlDb::UpdateVolumeScanSummaryWithParams(const std::vector<std::string>& statuses,
                                                       const RunUpdateParams& p) {
  std::string sets;
  Args args;
  auto add = [&](std::string_view assignment, Value v) {
    if (!sets.empty()) sets += ", ";
    sets += assignment;
    args.push_back(std::move(v));
  };
  if (p.SetStatus) add("status=?", p.Status);
  if (p.SetDescription) add("description=?", p.Description);
  if (p.SetEndTime) add("endtime=?", p.EndTime);
  // Nothing to write: no statement (one without assignments would be invalid).
  if (sets.empty()) return nullptr;
  std::string query = "UPDATE volumescansummary SET " + sets + " WHERE scannerrunid=?";
  args.emplace_back(uint64_t{p.ScannerRunID});
  if (statuses.size() == 1) {
    query += " AND status=?";
  } else if (statuses.size() > 1) {
    query += " AND status IN (";
    // Writes n-1 "?," and then the closing "?)". Two statuses give "(?,?)".
    for (std::size_t i = 0; i + 1 < statuses.size(); ++i) query += "?,";
    query += "?)";
  }
  for (const auto& s : statuses) args.emplace_back(s);
  auto r = db_->Exec(query, args);
  if (!r.ok()) {
    applog::LogFields{"COLLECTOR", "MODIFY", r.error()}.Errorf(
        "Update into status summary table failed. %v", r.error());
    return apperr::New(apperr::ErrDBAccessFailed,
                       wire::Sprintf("Update into status summary table failed. %v", r.error()),
                       r.error());
  }
  applog::LogFields{"COLLECTOR", "MODIFY"}.Infof("Status summary Update was successful. %v",
                                                 p.ScannerRunID);
  return nullptr;
}

apperr::Result<std::optional<uint32_t>> SqlDb::GetLastScannerRunIdByResId(TierIDT resid) {
  // The newest row by runid for the resource supplies the scanner run id.
  auto row = db_->QueryRow(
      newestOnly(db_type_, "scannerrunid FROM volumescansummary WHERE resid=? ORDER BY runid DESC"),
      MakeArgs(resid));
  uint32_t id = 0;
  apperr::Error err = row.ok() ? row->Scan(id) : row.error();
  if (err && err != ErrNoRows) {
    applog::LogFields{"COLLECTOR", "CREATE", err}.Errorf(
        "failed to get scanner run id from scanner run history with error %v for resid %d", err,
        resid);
    return err;
  }
  applog::LogFields{"COLLECTOR", "CREATE"}.Debugf("Returned scanner run id %d for res %d.", id,
                                                  resid);
  // No row gives an empty optional, not an error. The debug line above has already logged 0 in
  // that case.
  if (err == ErrNoRows) return std::optional<uint32_t>();
  return std::optional<uint32_t>(id);
}

apperr::Result<std::optional<std::map<std::string, VolumeScanInfoRequestT>>>
SqlDb::GetLastScannedVolumes(TierIDT resid) {
  using Map = std::map<std::string, VolumeScanInfoRequestT>;
  // No scan yet, or a last run that cannot be read (logged where it was read): no previous run
  // to tell the agent about. A status row without a scanner run counts as none too.
  auto last = GetLastScannerRunIdByResId(resid);
  const std::optional<uint32_t> id = last.ok() ? *last : std::nullopt;
  // An empty optional here differs from an empty map. The map is returned when a run exists but
  // all of its rows are "deleted", or when it has no rows.
  if (!id || *id == 0) return std::optional<Map>();
  const uint32_t scanner_run_id = *id;
  auto rows = db_->Query(
      "SELECT volumeid, volumename, resid, status  FROM volumescansummary WHERE scannerrunid = ?",
      MakeArgs(scanner_run_id));
  if (!rows.ok()) {
    return dbError("Getting volume scan summary for resource failed", rows.error());
  }
  Map volumes;
  Rows& r = **rows;
  // Read every row first: the agent look-ups below need connections of their own.
  struct Line {
    std::string volume_id, volume_name, status;
    TierIDT resid = 0;
  };
  std::vector<Line> lines;
  while (r.Next()) {
    Line l;
    // A single row that fails to scan aborts the whole call.
    if (auto err = r.Current().Scan(l.volume_id, l.volume_name, l.resid, l.status)) {
      return dbError("Getting volume scan summary for resource failed", err);
    }
    lines.push_back(std::move(l));
  }
  if (auto err = r.Err()) return dbError("Getting volume scan summary for resource failed", err);
  rows = apperr::Result<std::unique_ptr<Rows>>(std::unique_ptr<Rows>());  // release the result
  for (auto& l : lines) {
    std::string agent_name;
    // The agent look-up runs for every row, "deleted" rows included. A failed look-up is logged,
    // and the volume is still listed with an empty agent name.
    auto agent = GetAgentByResId(l.resid);
    if (!agent.ok()) {
      applog::LogFields{"COLLECTOR", "CREATE", agent.error()}.Errorf(
          "Could not get agent name for volume %s with error %v", l.volume_name, agent.error());
    } else {
      agent_name = agent->Name;
    }
    if (l.status == "deleted") continue;
    // If two rows share a volume_id, the later one overwrites the earlier.
    volumes[l.volume_id] = VolumeScanInfoRequestT{l.volume_id, agent_name, l.status, l.volume_name};
  }
  applog::LogFields{"COLLECTOR", "GET"}.Infof(
      "Getting last scan details for res id %d was successful.%v", resid, volumes);
  return std::optional<Map>(std::move(volumes));
}

apperr::Result<std::pair<uint32_t, uint32_t>> SqlDb::GetRunIDsFromLastScanTime(
    const std::string& volume_id, int64_t last_scanned_time) {
  auto row = db_->QueryRow(
      newestOnly(db_type_,
                 "runid, scannerrunid FROM volumeinfo WHERE volumeid=? AND lastscannedtime=? "
                 "ORDER BY runid DESC"),
      MakeArgs(volume_id, last_scanned_time));
  uint32_t run_id = 0, scanner_run_id = 0;
  apperr::Error err = row.ok() ? row->Scan(run_id, scanner_run_id) : row.error();
  // Unlike the look-ups above, no row counts as an error here.
  if (err) {
    return dbError(
        wire::Sprintf("Getting current scan runs for volid %s and lastscannedtime %d failed",
                      volume_id, last_scanned_time),
        err);
  }
  return std::pair<uint32_t, uint32_t>{run_id, scanner_run_id};
}

apperr::Result<std::pair<uint32_t, uint32_t>> SqlDb::GetRunIDsFromVolID(
    const std::string& volume_id) {
  // The newest row here is chosen by scannerrunid, not by runid.
  auto row = db_->QueryRow(
      newestOnly(db_type_,
                 "runid, scannerrunid FROM volumeinfo WHERE volumeid=? ORDER BY scannerrunid DESC"),
      MakeArgs(volume_id));
  uint32_t run_id = 0, scanner_run_id = 0;
  apperr::Error err = row.ok() ? row->Scan(run_id, scanner_run_id) : row.error();
  if (err) {
    return dbError(wire::Sprintf("Getting current running scans for volid %s failed", volume_id),
                   err);
  }
  return std::pair<uint32_t, uint32_t>{run_id, scanner_run_id};
}

apperr::Result<uint32_t> SqlDb::GetCurrentScanID(TierIDT resid, int64_t last_scanned_time) {
  auto row = db_->QueryRow(
      newestOnly(db_type_,
                 "scannerrunid FROM volumeinfo WHERE resid=? AND lastscannedtime=? ORDER BY runid "
                 "DESC"),
      MakeArgs(resid, last_scanned_time));
  uint32_t id = 0;
  apperr::Error err = row.ok() ? row->Scan(id) : row.error();
  if (!err) return id;
  // When no volumeinfo row matches, a new run-history entry is added with "scheduler", and its id
  // is returned instead.
  if (err == ErrNoRows) return AddToRunHistory(resid, "scheduler");
  applog::LogFields{"POLICY", "CREATE", err}.Errorf("Error finding current run for resid %d : %v",
                                                    resid, err);
  return err;
}

apperr::Result<std::vector<std::string>> SqlDb::GetAllVolumes() {
  auto rows = db_->Query("SELECT DISTINCT volumeid FROM volumeinfo", Args{});
  if (!rows.ok()) return dbError("Getting distinct volumes from DB failed", rows.error());
  std::vector<std::string> ids;
  Rows& r = **rows;
  while (r.Next()) {
    std::string id;
    if (auto err = r.Current().Scan(id)) {
      // The error returned by dbError is discarded and the row is skipped, so the list can lack
      // that volume. An error in iterating the rows still fails the whole call.
      dbError("Error getting volumes from DB", err);
      continue;
    }
    ids.push_back(std::move(id));
  }
  if (auto err = r.Err()) return dbError("Error fetching all volumes from DB", err);
  return ids;
}

}  // namespace datastore
