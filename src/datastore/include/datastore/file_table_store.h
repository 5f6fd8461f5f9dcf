// The per-volume file tables ("v2_vol_<volume id>"): their creation and removal, the bulk
// insert of migrated rows, and the upsert that applies one batch of file records. `SqlDb`
// implements it; the ingestion logic depends on this and is tested with a small double.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "apperr/error.h"
#include "apperr/result.h"
#include "datastore/file_info.h"

namespace datastore {

// A batch's identity for the record of applied batches: the journal instance that accepted it
// and the batch's sequence number in that journal.
struct BatchKey {
  std::string Instance;
  uint64_t Seq = 0;
};

// Implementations are safe to call from any thread; every call blocks on the database.
class FileTableStore {
 public:
  virtual ~FileTableStore() = default;

  virtual apperr::Error CreateFileInfoTableByVolumeId(const std::string& table) = 0;
  virtual apperr::Error DropFileInfoByVolumeId(const std::string& table) = 0;
  virtual apperr::Error DropAndCreateFileInfoV2ByVolumeId(const std::string& volume_id) = 0;
  // The stored batch extended by the "Delete" records of files removed on the
  // collector's own account. A batch is applied whole or not at all: after a
  // failure nothing of it is stored. `IsConnectionFailure(err)` (conn.h) tells
  // the failures that may pass when the same batch is tried again once the
  // database is back (unreachable, link lost) from statements the server
  // refused, which fail again the same way. One case stays open: a link lost
  // while the commit was under way leaves the client not knowing whether the
  // batch was stored.
  virtual apperr::Result<std::vector<FileJSON>> UpsertFileInfo(
      bool IsInc, uint32_t RunID, const std::string& VolID, int64_t ChunkNo,
      const std::vector<FileJSON>& files) = 0;
  // UpsertFileInfo for a batch with an identity, applied at most once: the identity is recorded
  // in the batch's own transaction, and a batch whose identity is recorded already (a try whose
  // commit reply was lost, a replay after a crash) is not stored again; its result is then the
  // records the first application returned.
  virtual apperr::Result<std::vector<FileJSON>> UpsertFileInfoOnce(
      const BatchKey& key, bool IsInc, uint32_t RunID, const std::string& VolID, int64_t ChunkNo,
      const std::vector<FileJSON>& files) = 0;
  virtual apperr::Error InsertFileInfoByVolume(const std::vector<FileInfoJSON>& files) = 0;
};

}  // namespace datastore
