// The JSON bodies a scanner agent exchanges with the collector: what the collector sends the
// agent (start, stop, status query) and what the agent posts to the collector (registration,
// volume summary, volume status, file batches, epochs, the run's end). Plain values.
//
// They are written from the agent's side of the protocol instead of reusing the collector's own
// records: a change to a collector record that would break what real agents send then shows in
// the local stack (and in run-local --once) instead of travelling on both sides unnoticed.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "wire/json.h"
#include "wire/record.h"

namespace agentsim {

// ---- from the collector

struct VolumeScanInfoRequestT {
  // One volume's entry in the start body's LastScannedVolumes; the scanner reads only the size of
  // that map, for its log line.
  std::string VolumeId, AgentName, LastScanStatus, VolumeName;
  // Each kFields entry ties a JSON key to the member it fills. Keys are spelled per body and their
  // case differs between records (scannerrunid here and in most bodies, scannerrunID in
  // ScannerRun), so copy a key from the record it belongs to.
  static constexpr auto kFields = std::make_tuple(
      wire::F("volumeid", "VolumeId", &VolumeScanInfoRequestT::VolumeId),
      wire::F("agentname", "AgentName", &VolumeScanInfoRequestT::AgentName),
      wire::F("lastscanstatus", "LastScanStatus", &VolumeScanInfoRequestT::LastScanStatus),
      wire::F("volumename", "VolumeName", &VolumeScanInfoRequestT::VolumeName));
};

// Body of POST /api/v1/startscanrun.
struct ScanRunConfig {
  // Becomes the key of the scanner's status table, so a later status query for this number finds
  // the run.
  uint32_t ScannerRunID = 0;
  // Only a request: the scanner runs incrementally only when this process has completed a run
  // before and the collector's checkpoint shows an epoch.
  bool IsIncremental = false;
  std::map<std::string, VolumeScanInfoRequestT> LastScannedVolumes;
  bool ToCheckMedia = false;
  // Only named in the run's start log line, and only when non-empty.
  std::string MediaVolPath;
  static constexpr auto kFields = std::make_tuple(
      wire::F("scannerrunid", "ScannerRunID", &ScanRunConfig::ScannerRunID),
      wire::F("incrementalscan", "IsIncremental", &ScanRunConfig::IsIncremental),
      wire::F("lastScannedVolumes", "LastScannedVolumes", &ScanRunConfig::LastScannedVolumes),
      wire::F("tocheckmedia", "ToCheckMedia", &ScanRunConfig::ToCheckMedia),
      wire::F("mediavolpath", "MediaVolPath", &ScanRunConfig::MediaVolPath));
};

// Body of POST /api/v1/stopscanrun.
struct ScannerStopConfig {
  // Logged by the handler but not matched: a stop ends whatever run is going.
  uint32_t ScannerRunID = 0;
  std::string Trigger;
  static constexpr auto kFields =
      std::make_tuple(wire::F("scannerrunid", "ScannerRunID", &ScannerStopConfig::ScannerRunID),
                      wire::F("trigger", "Trigger", &ScannerStopConfig::Trigger));
};

// Body of POST /api/v1/scannerstatus, and its reply.
struct ScannerJobStatusRequestT {
  // Sixty-four bits, like the keys of the scanner's status map, while start ids are 32 bits; a
  // query above 4294967295 never matches and gets 404.
  uint64_t RunID = 0;
  static constexpr auto kFields =
      std::make_tuple(wire::F("runId", "RunID", &ScannerJobStatusRequestT::RunID));
};
// The status reply echoes the queried id; Status is one of running, completed, failed or stopped.
struct JobStatusResponseT {
  uint64_t RunID = 0;
  std::string Status;
  static constexpr auto kFields =
      std::make_tuple(wire::F("runId", "RunID", &JobStatusResponseT::RunID),
                      wire::F("status", "Status", &JobStatusResponseT::Status));
};

// ---- to the collector

// POST /api/v2/collector/scnregsiter (the schedule and times are the collector's to fill).
struct ServerMetadataJSON {
  std::string Name, Port, Host, FDN;
  // main does not set this, so registration sends false; IsServer is set to true.
  bool IsCluster = false;
  bool IsServer = true;
  static constexpr auto kFields =
      std::make_tuple(wire::F("servername", "Name", &ServerMetadataJSON::Name),
                      wire::F("port", "Port", &ServerMetadataJSON::Port),
                      wire::F("host_uri", "Host", &ServerMetadataJSON::Host),
                      wire::F("fqdn", "FDN", &ServerMetadataJSON::FDN),
                      wire::F("iscluster", "IsCluster", &ServerMetadataJSON::IsCluster),
                      wire::F("isserver", "IsServer", &ServerMetadataJSON::IsServer));
};

// POST /api/v2/collector/volumesummary.
struct VolMetadataJSON {
  // The scanner fills FileID with the first walked entry's id, FilesCount with the number of
  // walked entries, Size and UsedSize from the walk and LastScannedTime with the run's start in
  // seconds; NotInUseSize stays zero and PoolName is set to "local".
  std::string FileID, VolumeID, VolumeName, ServerName, PoolName;
  uint64_t FilesCount = 0, Size = 0, NotInUseSize = 0, UsedSize = 0;
  int64_t LastScannedTime = 0;
  // True only when the run was asked to be incremental and this process has a completed run behind
  // it; the collector's reply can still turn the run into a full one.
  bool IsIncr = false;
  uint32_t ScannerRunId = 0;
  static constexpr auto kFields = std::make_tuple(
      wire::F("fileID", "FileID", &VolMetadataJSON::FileID, wire::kOmitEmpty),
      wire::F("volumeID", "VolumeID", &VolMetadataJSON::VolumeID),
      wire::F("volumeName", "VolumeName", &VolMetadataJSON::VolumeName),
      wire::F("serverName", "ServerName", &VolMetadataJSON::ServerName),
      wire::F("poolName", "PoolName", &VolMetadataJSON::PoolName),
      wire::F("files", "FilesCount", &VolMetadataJSON::FilesCount),
      wire::F("size", "Size", &VolMetadataJSON::Size),
      wire::F("notInUseSize", "NotInUseSize", &VolMetadataJSON::NotInUseSize),
      wire::F("usedSize", "UsedSize", &VolMetadataJSON::UsedSize),
      wire::F("lastScannedTime", "LastScannedTime", &VolMetadataJSON::LastScannedTime),
      wire::F("is_incremental", "IsIncr", &VolMetadataJSON::IsIncr, wire::kOmitEmpty),
      wire::F("scannerrunid", "ScannerRunId", &VolMetadataJSON::ScannerRunId));
};

// The scanner counts an epoch as present when either string is non-empty; it writes only Active.
struct EpochInfo {
  std::string Active, Inactive;
  static constexpr auto kFields =
      std::make_tuple(wire::F("active", "Active", &EpochInfo::Active),
                      wire::F("inactive", "Inactive", &EpochInfo::Inactive));
};

// The collector's reply to a volume summary.
struct CheckPointEFLInfo {
  // RunID goes on every later record of the run; when it is zero, the end skips the volume status
  // update.
  uint32_t RunID = 0;
  // Only logged by the scanner.
  std::string LastRunStatus;
  EpochInfo Epoch;
  static constexpr auto kFields =
      std::make_tuple(wire::F("runid", "RunID", &CheckPointEFLInfo::RunID),
                      wire::F("lastrunstatus", "LastRunStatus", &CheckPointEFLInfo::LastRunStatus),
                      wire::F("epoch_info", "Epoch", &CheckPointEFLInfo::Epoch));
};

// POST /api/v2/collector/volstatus and /api/v2/collector/updatestatus.
struct VolumeScanStatus {
  // Sent to volstatus once the checkpoint arrives, with Status running, EndTime 0 and an empty
  // Description, and to updatestatus at the end, with the end time, final status and error text,
  // whenever the run id is non-zero.
  std::string AgentName, VolumeID, VolumeName;
  int64_t LastScannedTime = 0;
  uint32_t RunID = 0, ScannerRunID = 0;
  int64_t StartTime = 0, EndTime = 0;
  std::string Status, Description;
  static constexpr auto kFields = std::make_tuple(
      wire::F("agentName", "AgentName", &VolumeScanStatus::AgentName),
      wire::F("volumeID", "VolumeID", &VolumeScanStatus::VolumeID),
      wire::F("volumeName", "VolumeName", &VolumeScanStatus::VolumeName),
      wire::F("lastScannedTime", "LastScannedTime", &VolumeScanStatus::LastScannedTime),
      wire::F("runid", "RunID", &VolumeScanStatus::RunID, wire::kOmitEmpty),
      wire::F("scannerrunid", "ScannerRunID", &VolumeScanStatus::ScannerRunID, wire::kOmitEmpty),
      wire::F("startTime", "StartTime", &VolumeScanStatus::StartTime),
      wire::F("endTime", "EndTime", &VolumeScanStatus::EndTime),
      wire::F("status", "Status", &VolumeScanStatus::Status),
      wire::F("description", "Description", &VolumeScanStatus::Description));
};

// One file record of a batch.
struct FileJSON {
  // Left at zero in the deletion records the scanner builds.
  std::array<int64_t, 3> EFLID{};
  // The scanner compares FileID, ParentID and Name with the last run's to find new, moved and
  // renamed entries; OldParentID is set only on deletions, where it equals ParentID.
  std::string FileID, ParentID, OldParentID, VolumeID;
  // LastFullRunID is the run's own id in a full run, the last full run's id in an incremental one,
  // and zero on deletions.
  uint32_t RunID = 0, LastFullRunID = 0, ScannerRunID = 0;
  std::string Name, OldName;
  bool IsDir = false;
  uint64_t DeviceID = 0, Inode = 0, NumLink = 0;
  uint32_t Mode = 0;
  std::string UID, UserName;
  uint32_t GID = 0;
  uint64_t RDeviceID = 0;
  int64_t Size = 0, BlockSize = 0, Blocks = 0;
  std::string Type;
  int64_t AccessTime = 0, ModifiedTime = 0, CTime = 0;
  std::map<std::string, wire::Bytes> EA;
  // Empty for a new entry or any full-run entry, "Modify" for a known entry that changed, and
  // "Delete" for one gone since the last run.
  std::string Action;
  // old_parentid and lastfullrunid are marked kOmitEmpty: the scanner leaves the first empty on
  // every record except deletions, and the second zero on deletions.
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
};

// POST /api/v2/collector/detaileddata.
struct FilesBulkDataJSON {
  // One chunk of a run's records. ChunkNo counts from 1 within a run, and IsInc says whether the
  // records are changes since the last run or the whole volume.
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
};

// POST /api/v2/collector/setepoch.
struct EpochReq {
  // Sent after the batches of a full run: the scanner sets Epoch.Active to
  // agent-sim:<runid>:<start>, for example agent-sim:7:1000, and leaves Inactive empty.
  EpochInfo Epoch;
  std::string VolID;
  static constexpr auto kFields = std::make_tuple(wire::F("epoch", "Epoch", &EpochReq::Epoch),
                                                  wire::F("volid", "VolID", &EpochReq::VolID));
};

// POST /api/v2/collector/updatescannerrun: the run's end.
struct ScannerRun {
  // Posted once at the end of every run, including failed and stopped ones, even when the volume
  // status update was skipped or refused.
  uint32_t ScannerRunID = 0;
  int64_t EndTime = 0;
  std::string Status, Description;
  static constexpr auto kFields =
      std::make_tuple(wire::F("scannerrunID", "ScannerRunID", &ScannerRun::ScannerRunID),
                      wire::F("endtime", "EndTime", &ScannerRun::EndTime),
                      wire::F("status", "Status", &ScannerRun::Status),
                      wire::F("description", "Description", &ScannerRun::Description));
};

}  // namespace agentsim
