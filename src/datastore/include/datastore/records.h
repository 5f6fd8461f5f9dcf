// The records the datastore reads and writes for its callers: agents, runs,
// volume summaries, scan status, epochs, the nullable time and the stat
// record stored as JSON. Plain values; safe to copy and share once built.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "apperr/error.h"
#include "datastore/conn.h"
#include "model/schedule.h"
#include "model/volume_scan_info.h"
#include "wire/format.h"
#include "wire/record.h"
#include "wire/time_text.h"

namespace datastore {

// A resource identifier of an agent (assigned by the agent table).
using TierIDT = uint32_t;

// A scan schedule as stored in the agent table: the suite's schedule record, read from its
// JSON text with model::UnmarshalScheduleT (which applies the frequency's reading rules).
using ScheduleT = model::ScheduleT;

// An agent as the agent table keeps it (column mapping in the agent
// operations), and its JSON form as agents register with it.
struct ServerMetadataJSON {
  uint32_t ID = 0;
  std::string Name;
  std::string Port;
  std::string Host;
  std::string FDN;
  bool IsCluster = false;
  bool IsServer = false;
  ScheduleT Schedule;
  TimePoint NextRunTime{};
  TimePoint NextStopTime{};
  bool IsIncremental = false;

  // The registration's JSON form: the schedule by its own reading rules, the times as RFC 3339
  // text.
  static constexpr std::string_view kTypeName = "ServerMetadataJSON";
  static constexpr auto kFields = std::make_tuple(
      wire::F("resid", "ID", &ServerMetadataJSON::ID),
      wire::F("servername", "Name", &ServerMetadataJSON::Name),
      wire::F("port", "Port", &ServerMetadataJSON::Port),
      wire::F("host_uri", "Host", &ServerMetadataJSON::Host),
      wire::F("fqdn", "FDN", &ServerMetadataJSON::FDN),
      wire::F("iscluster", "IsCluster", &ServerMetadataJSON::IsCluster),
      wire::F("isserver", "IsServer", &ServerMetadataJSON::IsServer),
      wire::F("schedule", "Schedule", &ServerMetadataJSON::Schedule, model::kScheduleMember),
      wire::F("nextrun", "NextRunTime", &ServerMetadataJSON::NextRunTime, wire::kRFC3339),
      wire::F("nextstoprun", "NextStopTime", &ServerMetadataJSON::NextStopTime, wire::kRFC3339),
      wire::F("IsIncremental", "IsIncremental", &ServerMetadataJSON::IsIncremental));
};
// Log form: the field values in braces, names too with %+v; times as
// "2006-01-02 15:04:05.999999999 +0000 UTC" (fraction without trailing zeros).
void FormatValue(wire::Printer& p, const ServerMetadataJSON& agent, wire::Verb verb);

// One scan run's end as an agent reports it.
struct ScannerRun {
  uint32_t ScannerRunID = 0;
  int64_t EndTime = 0;
  std::string Status;
  std::string Description;
  static constexpr auto kFields =
      std::make_tuple(wire::F("scannerrunID", "ScannerRunID", &ScannerRun::ScannerRunID),
                      wire::F("endtime", "EndTime", &ScannerRun::EndTime),
                      wire::F("status", "Status", &ScannerRun::Status),
                      wire::F("description", "Description", &ScannerRun::Description));
};

// The state of one agent's run as reported to REST callers.
struct ScannerRunStatusResp {
  std::string AgentName;  // the agent's host
  int64_t StartTime = 0;
  int64_t EndTime = 0;
  std::string Status;
  std::string Description;
  static constexpr auto kFields =
      std::make_tuple(wire::F("agentName", "AgentName", &ScannerRunStatusResp::AgentName),
                      wire::F("starttime", "StartTime", &ScannerRunStatusResp::StartTime),
                      wire::F("endtime", "EndTime", &ScannerRunStatusResp::EndTime),
                      wire::F("status", "Status", &ScannerRunStatusResp::Status),
                      wire::F("description", "Description", &ScannerRunStatusResp::Description));
  bool operator==(const ScannerRunStatusResp&) const = default;
};

// One run in a given status with its agent (no JSON form).
struct ScannerJobStatusReq {
  std::string AgentName;
  std::string AgentHost;
  uint32_t RunID = 0;
  int64_t StartTime = 0;
  uint32_t ResID = 0;
  std::string Status;
  int64_t LastUpdatedTime = 0;
  static constexpr auto kFields =
      std::make_tuple(wire::F("-", "AgentName", &ScannerJobStatusReq::AgentName),
                      wire::F("-", "AgentHost", &ScannerJobStatusReq::AgentHost),
                      wire::F("-", "RunID", &ScannerJobStatusReq::RunID),
                      wire::F("-", "StartTime", &ScannerJobStatusReq::StartTime),
                      wire::F("-", "ResID", &ScannerJobStatusReq::ResID),
                      wire::F("-", "Status", &ScannerJobStatusReq::Status),
                      wire::F("-", "LastUpdatedTime", &ScannerJobStatusReq::LastUpdatedTime));
  bool operator==(const ScannerJobStatusReq&) const = default;
};

// A selective update of a scan run's state: only the fields whose flag is
// set are written.
struct RunUpdateParams {
  uint32_t ScannerRunID = 0;
  bool SetEndTime = false;
  bool SetLastUpdatedTime = false;
  bool SetDescription = false;
  bool SetStatus = false;
  int64_t EndTime = 0;
  int64_t LastUpdatedTime = 0;
  std::string Description;
  std::string Status;
};

// One volume summary as an agent reports it.
struct VolMetadataJSON {
  std::string FileID;
  std::string VolumeID;
  std::string VolumeName;
  std::string ServerName;
  std::string PoolName;
  uint64_t FilesCount = 0;
  uint64_t Size = 0;
  uint64_t NotInUseSize = 0;
  uint64_t UsedSize = 0;
  int64_t LastScannedTime = 0;
  bool IsIncr = false;
  uint32_t ScannerRunId = 0;
  uint32_t RunID = 0;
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
      wire::F("scannerrunid", "ScannerRunId", &VolMetadataJSON::ScannerRunId),
      wire::F("runid", "RunID", &VolMetadataJSON::RunID, wire::kOmitEmpty));
  bool operator==(const VolMetadataJSON&) const = default;
};

// The scan status of one volume in one run.
struct VolumeScanStatus {
  std::string AgentName;
  std::string VolumeID;
  std::string VolumeName;
  int64_t LastScannedTime = 0;
  uint32_t RunID = 0;
  uint32_t ScannerRunID = 0;
  int64_t StartTime = 0;
  int64_t EndTime = 0;
  std::string Status;
  std::string Description;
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
  bool operator==(const VolumeScanStatus&) const = default;
};

// What the collector knows of one volume's last scan (sent to agents).
using VolumeScanInfoRequestT = model::VolumeScanInfoRequestT;

// A point in time read from a nullable DATETIME column.
struct NullTime {
  TimePoint Time{};
  bool Valid = false;
  // Fills the record from one column value: a time point as is; a byte
  // string "YYYY-MM-DD HH:MM:SS[.fraction]" taken as UTC; anything else (NULL
  // included) fails with "Unsupported datatime format from DB".
  apperr::Error Scan(const Value& v);
};

// The stat record of one file, stored as JSON in a file table's statinfo
// column. Every key is always written.
struct Blob {
  uint64_t DeviceID = 0;
  uint64_t Inode = 0;
  uint64_t NumLink = 0;
  uint32_t Mode = 0;
  std::string UID;
  std::string UserName;
  uint32_t GID = 0;
  uint64_t RDeviceID = 0;
  int64_t BlockSize = 0;
  int64_t Blocks = 0;
  std::string Type;
  int64_t AccessTime = 0;
  int64_t ModifiedTime = 0;
  int64_t CTime = 0;
  static constexpr auto kFields = std::make_tuple(
      wire::F("dev", "DeviceID", &Blob::DeviceID), wire::F("inode", "Inode", &Blob::Inode),
      wire::F("num_link", "NumLink", &Blob::NumLink), wire::F("filemode", "Mode", &Blob::Mode),
      wire::F("uid", "UID", &Blob::UID), wire::F("user_name", "UserName", &Blob::UserName),
      wire::F("gid", "GID", &Blob::GID), wire::F("rdev", "RDeviceID", &Blob::RDeviceID),
      wire::F("blksize", "BlockSize", &Blob::BlockSize), wire::F("blocks", "Blocks", &Blob::Blocks),
      wire::F("fileType", "Type", &Blob::Type),
      wire::F("accessTime", "AccessTime", &Blob::AccessTime),
      wire::F("modifiedTime", "ModifiedTime", &Blob::ModifiedTime),
      wire::F("ctime", "CTime", &Blob::CTime));
  bool operator==(const Blob&) const = default;
};

}  // namespace datastore
