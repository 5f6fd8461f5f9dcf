#include "qeltest/mem_file_batches.h"

#include <algorithm>

namespace qeltest {

apperr::Result<std::vector<datastore::FileJSON>> MemFileBatches::UpsertFileInfo(
    bool, uint32_t, const std::string& volume_id, int64_t chunk,
    const std::vector<datastore::FileJSON>& files) {
  // Uses a default-constructed key; the flag and count arguments are ignored by this double.
  return apply(datastore::BatchKey{}, volume_id, chunk, files);
}

apperr::Result<std::vector<datastore::FileJSON>> MemFileBatches::UpsertFileInfoOnce(
    const datastore::BatchKey& key, bool, uint32_t, const std::string& volume_id, int64_t chunk,
    const std::vector<datastore::FileJSON>& files) {
  {
    std::lock_guard lock(mu_);
    // Counted before the failure and replay checks, so failing and replayed calls are included.
    ++once_calls_;
    if (fail_) return fail_;
    // A hit returns the stored records without touching order_ or the running counts; the lock is
    // dropped before apply, which takes it again.
    auto it = applied_.find({key.Instance, key.Seq});
    if (it != applied_.end()) return it->second;
  }
  return apply(key, volume_id, chunk, files);
}

apperr::Result<std::vector<datastore::FileJSON>> MemFileBatches::apply(
    const datastore::BatchKey& key, const std::string& volume, int64_t chunk,
    const std::vector<datastore::FileJSON>& files) {
  std::unique_lock lock(mu_);
  if (fail_) return fail_;
  // Counts this call as running on the volume and keeps the peak over all volumes; two calls
  // parked on one volume push max_running_ to 2.
  max_running_ = std::max(max_running_, ++running_[volume]);
  if (auto h = held_.find(volume); h != held_.end()) {
    waiting_.insert(volume);
    // Wakes AwaitHeld, which waits on the same condition variable for waiting_ to hold this
    // volume.
    cv_.notify_all();
    // wait_for releases mu_ while parked, so calls on other volumes, Release and AwaitHeld can
    // proceed; the wait ends on Release or after the hold's limit, and apply goes on either way.
    cv_.wait_for(lock, h->second, [&] { return held_.count(volume) == 0; });
    waiting_.erase(volume);
  }
  // The records as applied: the batch followed by one record the table removed on its own.
  std::vector<datastore::FileJSON> out = files;
  out.emplace_back().Action = "Delete";
  out.back().FileID = "gone-" + std::to_string(key.Seq);
  // Only nonzero sequence numbers are kept for replay; for Seq 5 the added record's FileID is
  // gone-5.
  if (key.Seq != 0) applied_[{key.Instance, key.Seq}] = out;
  // order_ keeps the batch as passed, without the added record, in the order the calls finish.
  order_.push_back(Applied{key, volume, chunk, files});
  --running_[volume];
  return out;
}

void MemFileBatches::PutApplied(const datastore::BatchKey& key,
                                std::vector<datastore::FileJSON> files) {
  std::lock_guard lock(mu_);
  applied_[{key.Instance, key.Seq}] = std::move(files);
}

void MemFileBatches::FailWith(apperr::Error err) {
  std::lock_guard lock(mu_);
  fail_ = std::move(err);
}

void MemFileBatches::Hold(const std::string& volume, std::chrono::milliseconds limit) {
  std::lock_guard lock(mu_);
  held_[volume] = limit;
}

void MemFileBatches::Release(const std::string& volume) {
  {
    std::lock_guard lock(mu_);
    held_.erase(volume);
  }
  cv_.notify_all();
}

bool MemFileBatches::AwaitHeld(const std::string& volume, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return waiting_.count(volume) != 0; });
}

std::vector<MemFileBatches::Applied> MemFileBatches::Applications() const {
  std::lock_guard lock(mu_);
  return order_;
}

int MemFileBatches::OnceCalls() const {
  std::lock_guard lock(mu_);
  return once_calls_;
}

int MemFileBatches::MaxConcurrentPerVolume() const {
  std::lock_guard lock(mu_);
  return max_running_;
}

}  // namespace qeltest
