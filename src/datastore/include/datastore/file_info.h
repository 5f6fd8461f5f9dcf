// The file records of a volume: `FileJSON` (one file as a scanner agent reports it),
// `FilesBulkDataJSON` (one batch of them, the body of the detailed-data routes and of the
// "fileInfo" event) and `FileInfoJSON` (one row of a per-volume file table). Their JSON keys are
// wire contracts shared with the agents and the aggregator. Plain values; safe to copy and to
// share once built.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "wire/record.h"

namespace datastore {

// One file or directory as a scanner agent reports it. The stat fields are stored together as
// the `Blob` JSON of the row; `EFLID`, `LastFullRunID` and `EA` only travel to the event.
// `OldParentID` and `OldName` locate the stored row of a rename or delete by its path.
struct FileJSON {
  // Three numbers on the wire: on input extra elements are ignored and missing ones are 0.
  std::array<int64_t, 3> EFLID{};
  std::string FileID;
  std::string ParentID;
  std::string OldParentID;
  std::string VolumeID;
  uint32_t RunID = 0;
  uint32_t LastFullRunID = 0;
  uint32_t ScannerRunID = 0;
  std::string Name;
  std::string OldName;
  bool IsDir = false;
  uint64_t DeviceID = 0;
  uint64_t Inode = 0;
  uint64_t NumLink = 0;
  uint32_t Mode = 0;
  std::string UID;
  std::string UserName;
  uint32_t GID = 0;
  uint64_t RDeviceID = 0;
  int64_t Size = 0;
  int64_t BlockSize = 0;
  int64_t Blocks = 0;
  std::string Type;
  int64_t AccessTime = 0;
  int64_t ModifiedTime = 0;
  int64_t CTime = 0;
  std::map<std::string, wire::Bytes> EA;
  std::string Action;

  static constexpr auto kFields = std::make_tuple(
      wire::F("efl_id", "EFLID", &FileJSON::EFLID), wire::F("fileid", "FileID", &FileJSON::FileID),
      wire::F("parentid", "ParentID", &FileJSON::ParentID),
      wire::F("old_parentid", "OldParentID", &FileJSON::OldParentID, wire::kOmitEmpty),
      wire::F("volid", "VolumeID", &FileJSON::VolumeID),
      wire::F("runid", "RunID", &FileJSON::RunID),
      wire::F("lastfullrunid", "LastFullRunID", &FileJSON::LastFullRunID, wire::kOmitEmpty),
      wire::F("scannerrunid", "ScannerRunID", &FileJSON::ScannerRunID),
      wire::F("fileName", "Name", &FileJSON::Name),
      wire::F("old_name", "OldName", &FileJSON::OldName),
      wire::F("isDir", "IsDir", &FileJSON::IsDir), wire::F("dev", "DeviceID", &FileJSON::DeviceID),
      wire::F("inode", "Inode", &FileJSON::Inode),
      wire::F("num_link", "NumLink", &FileJSON::NumLink),
      wire::F("filemode", "Mode", &FileJSON::Mode), wire::F("uid", "UID", &FileJSON::UID),
      wire::F("user_name", "UserName", &FileJSON::UserName), wire::F("gid", "GID", &FileJSON::GID),
      wire::F("rdev", "RDeviceID", &FileJSON::RDeviceID), wire::F("size", "Size", &FileJSON::Size),
      wire::F("blksize", "BlockSize", &FileJSON::BlockSize),
      wire::F("blocks", "Blocks", &FileJSON::Blocks), wire::F("fileType", "Type", &FileJSON::Type),
      wire::F("accessTime", "AccessTime", &FileJSON::AccessTime),
      wire::F("modifiedTime", "ModifiedTime", &FileJSON::ModifiedTime),
      wire::F("ctime", "CTime", &FileJSON::CTime), wire::F("xattr", "EA", &FileJSON::EA),
      wire::F("action", "Action", &FileJSON::Action));
  bool operator==(const FileJSON&) const = default;
};

// One batch of file records of a volume: the body of the detailed-data routes and of the
// "fileInfo" event. The batch-level key is "runID"; the per-file key is "runid".
struct FilesBulkDataJSON {
  bool IsInc = false;
  uint32_t RunID = 0;
  std::string VolID;
  int64_t ChunkNo = 0;
  std::vector<FileJSON> Files;

  static constexpr auto kFields =
      std::make_tuple(wire::F("isinc", "IsInc", &FilesBulkDataJSON::IsInc),
                      wire::F("runID", "RunID", &FilesBulkDataJSON::RunID),
                      wire::F("volumeID", "VolID", &FilesBulkDataJSON::VolID),
                      wire::F("chunkNo", "ChunkNo", &FilesBulkDataJSON::ChunkNo),
                      wire::F("files", "Files", &FilesBulkDataJSON::Files));
  bool operator==(const FilesBulkDataJSON&) const = default;
};

// One row of a per-volume file table ("v2_vol_<volume>"), column by column; `StatInfo` is the
// stored `Blob` JSON text.
struct FileInfoJSON {
  std::string FileID;
  std::string ParentID;
  std::string Filename;
  bool IsDir = false;
  std::string VolumeID;
  uint32_t RunID = 0;
  uint32_t ScannerRunId = 0;
  std::string Action;
  uint64_t Size = 0;
  std::string StatInfo;

  static constexpr auto kFields =
      std::make_tuple(wire::F("fileID", "FileID", &FileInfoJSON::FileID, wire::kOmitEmpty),
                      wire::F("parentID", "ParentID", &FileInfoJSON::ParentID, wire::kOmitEmpty),
                      wire::F("fileName", "Filename", &FileInfoJSON::Filename),
                      wire::F("isDir", "IsDir", &FileInfoJSON::IsDir),
                      wire::F("volumeID", "VolumeID", &FileInfoJSON::VolumeID),
                      wire::F("runid", "RunID", &FileInfoJSON::RunID, wire::kOmitEmpty),
                      wire::F("scannerrunid", "ScannerRunId", &FileInfoJSON::ScannerRunId),
                      wire::F("action", "Action", &FileInfoJSON::Action),
                      wire::F("size", "Size", &FileInfoJSON::Size),
                      wire::F("stat", "StatInfo", &FileInfoJSON::StatInfo));
  bool operator==(const FileInfoJSON&) const = default;
};

}  // namespace datastore
