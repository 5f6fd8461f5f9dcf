// An in-memory double of the file tables' batch upsert for tests of the ingestion and intake
// logic: UpsertFileInfoOnce applies a batch key once and answers a key it has seen with the
// records of the first application, as the datastore does. It keeps every application in order,
// counts the applications running at once per volume (to show two batches of one volume
// overlapping), can hold a volume's applications until the test lets them go, and can fail with
// a given error. Safe to share between threads; an upsert blocks only while its volume is held.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "datastore/file_table_store.h"

namespace qeltest {

class MemFileBatches final : public datastore::FileTableStore {
 public:
  struct Applied {
    datastore::BatchKey Key;
    std::string Volume;
    int64_t Chunk = 0;
    std::vector<datastore::FileJSON> Files;
  };

  apperr::Error CreateFileInfoTableByVolumeId(const std::string&) override { return nullptr; }
  apperr::Error DropFileInfoByVolumeId(const std::string&) override { return nullptr; }
  apperr::Error DropAndCreateFileInfoV2ByVolumeId(const std::string&) override { return nullptr; }
  // Applies the batch without a key (kept with Seq 0).
  apperr::Result<std::vector<datastore::FileJSON>> UpsertFileInfo(
      bool is_inc, uint32_t run_id, const std::string& volume_id, int64_t chunk,
      const std::vector<datastore::FileJSON>& files) override;
  apperr::Result<std::vector<datastore::FileJSON>> UpsertFileInfoOnce(
      const datastore::BatchKey& key, bool is_inc, uint32_t run_id, const std::string& volume_id,
      int64_t chunk, const std::vector<datastore::FileJSON>& files) override;
  apperr::Error InsertFileInfoByVolume(const std::vector<datastore::FileInfoJSON>&) override {
    return nullptr;
  }

  // ---- for tests ----
  // Records `key` as applied before with `files` as its result (a batch stored by an earlier
  // process).
  void PutApplied(const datastore::BatchKey& key, std::vector<datastore::FileJSON> files);
  // Every later upsert fails with `err` (null: succeed again).
  void FailWith(apperr::Error err);
  // Upserts of `volume` wait until Release(volume) (or the real-time `limit` of Hold passes).
  void Hold(const std::string& volume, std::chrono::milliseconds limit = std::chrono::seconds(5));
  void Release(const std::string& volume);
  // Blocks until an upsert of `volume` waits in Hold (real-time `limit`); false when none came.
  bool AwaitHeld(const std::string& volume,
                 std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

  // The applications, in the order they happened (calls answered from an earlier application
  // are not among them).
  std::vector<Applied> Applications() const;
  // Calls of UpsertFileInfoOnce, applied or not.
  int OnceCalls() const;
  // The most applications of one volume that were ever under way at once.
  int MaxConcurrentPerVolume() const;

 private:
  apperr::Result<std::vector<datastore::FileJSON>> apply(const datastore::BatchKey& key,
                                                         const std::string& volume, int64_t chunk,
                                                         const std::vector<datastore::FileJSON>&);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  apperr::Error fail_;
  std::map<std::pair<std::string, uint64_t>, std::vector<datastore::FileJSON>> applied_;
  std::vector<Applied> order_;
  std::map<std::string, std::chrono::milliseconds> held_;
  std::set<std::string> waiting_;
  std::map<std::string, int> running_;
  int max_running_ = 0;
  int once_calls_ = 0;
};

}  // namespace qeltest
