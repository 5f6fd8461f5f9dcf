/*
 * Runs scan runs for the agent's one volume on a worker thread and reports each one to the
 * collector. Start spawns the thread under mu_, run drives scan and then finish, and only the end
 * of run clears running_, so Start keeps refusing until the end report has been posted. stop_ is
 * shared with the walk and the batch loop, which check it and return early; Shutdown sets it and
 * joins. known_, last_scan_start_ and last_full_runid_ hold what the last completed run saw, and
 * only the worker touches them, one run at a time, which is what incremental runs compare against.
 */
#include "scanner.h"

#include <chrono>
#include <unordered_set>
#include <vector>

#include "log.h"
#include "walk.h"
#include "wire/json.h"

namespace agentsim {
namespace {

// Wall-clock seconds since the Unix epoch, used for every start, end and last-scanned time the
// runs report.
int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// volume_id_ is derived from settings_.dir, so settings_ must be initialised first; the members
// are declared in that order.
Scanner::Scanner(ScanSettings settings, CollectorClient& collector)
    : settings_(std::move(settings)),
      volume_id_(VolumeIDFor(settings_.dir)),
      collector_(collector) {}

// After main's own Shutdown, this second call finds no thread to join and returns.
Scanner::~Scanner() { Shutdown(); }

bool Scanner::Start(const ScanRunConfig& cfg) {
  std::lock_guard lock(mu_);
  if (running_) return false;
  // A run clears running_ under this lock as its last step, so its thread is already finishing and
  // the join waits at most for it to return.
  if (worker_.joinable()) worker_.join();  // the previous run has ended: its thread is done
  running_ = true;
  stop_ = false;
  // A repeated run id overwrites the earlier entry, so a status query shows only the newest run
  // under that id.
  statuses_[cfg.ScannerRunID] = "running";
  // The config is copied into the thread, since the request it came from is gone once the handler
  // returns.
  worker_ = std::thread([this, cfg] { run(cfg); });
  return true;
}

bool Scanner::Stop(uint32_t run) {
  std::lock_guard lock(mu_);
  if (!running_) return false;
  Log("stop requested for run {}", run);
  // Only sets the flag and returns without waiting; the run notices it inside the walk or before
  // its next batch.
  stop_ = true;
  return true;
}

// Entries are never removed here, so every run given to this process keeps its last status.
std::optional<std::string> Scanner::Status(uint64_t run) {
  std::lock_guard lock(mu_);
  auto it = statuses_.find(run);
  if (it == statuses_.end()) return std::nullopt;
  return it->second;
}

// stop_ is set without the lock and the thread is joined outside it: run takes mu_ as its last
// step, so joining while holding mu_ would never return.
void Scanner::Shutdown() {
  stop_ = true;
  std::thread t;
  {
    std::lock_guard lock(mu_);
    t = std::move(worker_);
  }
  if (t.joinable()) t.join();
}

void Scanner::run(ScanRunConfig cfg) {
  const uint32_t sr = cfg.ScannerRunID;
  const int64_t start = nowSeconds();
  uint32_t runid = 0;
  bool stopped = false;
  // scan fills runid once the collector answers the volume summary; zero tells finish that the run
  // ended before that point.
  std::string err = scan(cfg, runid, stopped);
  std::string status = "completed";
  if (!err.empty()) {
    status = "failed";
    Log("run {}: failed: {}", sr, err);
  } else if (stopped) {
    // A stop is reported as "stopped" with a fixed description, and is not logged as a failure.
    status = "stopped";
    err = "scan stopped on request";
  }
  // The end is reported before the status map changes, so the status stays "running" and Start
  // still refuses until the collector has been told.
  finish(sr, runid, start, status, err);
  std::lock_guard lock(mu_);
  statuses_[sr] = status;
  running_ = false;
}

std::string Scanner::scan(const ScanRunConfig& cfg, uint32_t& runid, bool& stopped) {
  const uint32_t sr = cfg.ScannerRunID;
  const int64_t start = nowSeconds();
  Log("run {}: started ({} asked; {} volume(s) known from the last run{})", sr,
      cfg.IsIncremental ? "incremental" : "full", cfg.LastScannedVolumes.size(),
      cfg.MediaVolPath.empty() ? "" : ", media volume " + cfg.MediaVolPath);

  // The walk checks stop_ itself; when it gives up, nothing has been posted yet and runid stays
  // zero.
  WalkResult walk = Walk(settings_.dir, volume_id_, stop_);
  if (walk.stopped) {
    stopped = true;
    return {};
  }
  // A walk with no entries at all counts as an unreadable directory and fails the run before
  // anything is posted.
  if (walk.files.empty()) return "cannot read " + settings_.dir.string();
  Log("run {}: walked {}: {} entries, {} bytes in files, {} unreadable", sr, settings_.dir.string(),
      walk.files.size(), walk.total_size, walk.unreadable);

  // An incremental run needs a completed run of this process to compare with.
  const bool want_incremental = cfg.IsIncremental && last_scan_start_ > 0;

  VolMetadataJSON summary;
  summary.FileID = walk.files.front().FileID;
  summary.VolumeID = volume_id_;
  summary.VolumeName = settings_.dir.string();
  summary.ServerName = settings_.agent_name;
  summary.PoolName = "local";
  summary.FilesCount = walk.files.size();
  summary.Size = walk.total_size;
  summary.UsedSize = walk.used_bytes;
  summary.LastScannedTime = start;
  summary.IsIncr = want_incremental;
  summary.ScannerRunId = sr;
  PostResult r = collector_.Post("/api/v2/collector/volumesummary", wire::Marshal(summary));
  if (!r.ok()) return "volume summary refused: " + r.Describe();
  CheckPointEFLInfo checkpoint;
  // A 2xx reply that does not decode as a checkpoint also fails the run, with runid still zero.
  if (apperr::Error e = wire::Unmarshal(r.body, checkpoint)) {
    return "volume summary reply is not a checkpoint: " + apperr::Text(e);
  }
  // This id, not the scanner run id, is stamped on the status, every file record and the epoch of
  // the run.
  runid = checkpoint.RunID;
  // The collector keeps the file table only for a volume with an epoch: without one the run is
  // full whatever was asked.
  const bool incremental =
      want_incremental && (!checkpoint.Epoch.Active.empty() || !checkpoint.Epoch.Inactive.empty());
  // For example, asked for an incremental run after a completed full run: with an epoch in the
  // reply the run is incremental; with both epoch strings empty it runs full, sends every record
  // and sets a new epoch.
  Log("run {}: volume summary stored: volume {} runid {}, last run {}, {} scan", sr, volume_id_,
      runid, checkpoint.LastRunStatus, incremental ? "incremental" : "full");

  VolumeScanStatus vs;
  vs.AgentName = settings_.agent_name;
  vs.VolumeID = volume_id_;
  vs.VolumeName = summary.VolumeName;
  vs.LastScannedTime = start;
  vs.RunID = runid;
  vs.ScannerRunID = sr;
  vs.StartTime = start;
  vs.Status = "running";
  r = collector_.Post("/api/v2/collector/volstatus", wire::Marshal(vs));
  if (!r.ok()) return "volume status refused: " + r.Describe();
  Log("run {}: volume status \"running\" stored", sr);

  // The records to send: all of them, or, incremental, the new and changed ones (by
  // modification time) and one deletion for each file gone since (its directory's deletion
  // covers its contents).
  std::vector<FileJSON> send;
  // seen maps every entry walked now to its parent and name; it replaces known_ only if the run
  // completes.
  std::unordered_map<std::string, Known> seen;
  seen.reserve(walk.files.size());
  for (FileJSON& f : walk.files) {
    seen[f.FileID] = Known{f.ParentID, f.Name};
    f.RunID = runid;
    f.ScannerRunID = sr;
    f.LastFullRunID = incremental ? last_full_runid_ : runid;
    if (incremental) {
      auto old = known_.find(f.FileID);
      if (old != known_.end()) {
        // An entry is skipped as unchanged when it was modified before the last run started and
        // keeps its parent and name; a move or rename is sent as Modify even with an old time.
        if (f.ModifiedTime < last_scan_start_ && old->second.parent_id == f.ParentID &&
            old->second.name == f.Name) {
          continue;
        }
        f.Action = "Modify";
      }
    }
    send.push_back(std::move(f));
  }
  size_t deletions = 0;
  if (incremental) {
    std::unordered_set<std::string> gone;
    for (const auto& [id, k] : known_) {
      if (!seen.contains(id)) gone.insert(id);
    }
    for (const auto& id : gone) {
      const Known& k = known_[id];
      // A gone entry whose parent is also gone is left out, since the parent's deletion covers it:
      // removing directory d that held file f gives a single Delete, for d.
      if (gone.contains(k.parent_id)) continue;
      FileJSON d;
      d.FileID = id;
      d.OldParentID = k.parent_id;
      d.ParentID = k.parent_id;
      d.Name = k.name;
      d.VolumeID = volume_id_;
      d.RunID = runid;
      d.ScannerRunID = sr;
      d.Action = "Delete";
      send.push_back(std::move(d));
      ++deletions;
    }
  }
  Log("run {}: sending {} records ({} deletions) in batches of {}", sr, send.size(), deletions,
      settings_.batch_size);

  int64_t chunk = 0;
  // With 2500 records and a batch size of 1000, the batches cover records 0-999, 1000-1999 and
  // 2000-2499 as chunks 1, 2 and 3; a refused batch ends the run with nothing after it sent.
  for (size_t at = 0; at < send.size(); at += settings_.batch_size) {
    // Checked before each batch, so a stop takes effect between posts and leaves no epoch set and
    // known_ unchanged.
    if (stop_.load()) {
      stopped = true;
      return {};
    }
    FilesBulkDataJSON batch;
    batch.IsInc = incremental;
    batch.RunID = runid;
    batch.VolID = volume_id_;
    batch.ChunkNo = ++chunk;
    const size_t end = std::min(send.size(), at + settings_.batch_size);
    // The records are moved into the batch rather than copied; send is not read again afterwards.
    batch.Files.assign(std::make_move_iterator(send.begin() + static_cast<ptrdiff_t>(at)),
                       std::make_move_iterator(send.begin() + static_cast<ptrdiff_t>(end)));
    r = collector_.Post("/api/v2/collector/detaileddata", wire::Marshal(batch));
    if (!r.ok()) return "batch " + std::to_string(chunk) + " refused: " + r.Describe();
    Log("run {}: batch {} accepted ({} records)", sr, chunk, batch.Files.size());
  }

  if (!incremental) {
    // A full run leaves an epoch for the volume, so that the next run may be incremental.
    EpochReq epoch;
    epoch.Epoch.Active = "agent-sim:" + std::to_string(runid) + ":" + std::to_string(start);
    epoch.VolID = volume_id_;
    r = collector_.Post("/api/v2/collector/setepoch", wire::Marshal(epoch));
    if (!r.ok()) return "epoch refused: " + r.Describe();
    Log("run {}: epoch \"{}\" set for volume {}", sr, epoch.Epoch.Active, volume_id_);
    // Recorded only once the epoch is accepted, so a later incremental run points LastFullRunID at
    // a full run that has an epoch.
    last_full_runid_ = runid;
  }
  // Reached only when every step succeeded: a failed or stopped run leaves the previous snapshot
  // in place, so the next incremental run compares with the last completed one.
  known_ = std::move(seen);
  last_scan_start_ = start;
  return {};
}

void Scanner::finish(uint32_t sr, uint32_t runid, int64_t start, const std::string& status,
                     const std::string& description) {
  const int64_t end = nowSeconds();
  // Without a runid the collector never stored a volume summary, so there is no volume status to
  // update; the run's end is still reported below.
  if (runid != 0) {
    VolumeScanStatus vs;
    vs.AgentName = settings_.agent_name;
    vs.VolumeID = volume_id_;
    vs.VolumeName = settings_.dir.string();
    vs.LastScannedTime = start;
    vs.RunID = runid;
    vs.ScannerRunID = sr;
    vs.StartTime = start;
    vs.EndTime = end;
    vs.Status = status;
    vs.Description = description;
    PostResult r = collector_.Post("/api/v2/collector/updatestatus", wire::Marshal(vs));
    if (r.ok()) {
      Log("run {}: volume status \"{}\" stored", sr, status);
    } else {
      Log("run {}: volume status update refused: {}", sr, r.Describe());
    }
  }
  // Refusals here are only logged: the run has ended, and run sets its status whatever the
  // collector answers.
  ScannerRun done;
  done.ScannerRunID = sr;
  done.EndTime = end;
  done.Status = status;
  done.Description = description;
  PostResult r = collector_.Post("/api/v2/collector/updatescannerrun", wire::Marshal(done));
  if (r.ok()) {
    Log("run {}: ended \"{}\" ({} s), reported to the collector", sr, status, end - start);
  } else {
    Log("run {}: ended \"{}\", but the report was refused: {}", sr, status, r.Describe());
  }
}

}  // namespace agentsim
