// Full-scan file records as a scanner agent reports them, shared by db-bench and ingest-bench so
// that both measure the same rows: 36-character identifiers, names of 10 to 60 characters built
// from the words of real file names, and the stat fields of a Linux file system. A scan walks
// one directory after another: each directory record is followed by the records of its files.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "datastore/file_info.h"

namespace benchrows {

inline std::string UUIDLike(std::mt19937_64& rng) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s(36, '-');
  for (int i = 0; i < 36; ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) continue;
    s[i] = kHex[rng() & 15];
  }
  return s;
}

// A name of 10 to 60 characters: words joined by "_" or "-", a number now and then, and for a
// file an extension.
inline std::string FileName(std::mt19937_64& rng, bool dir) {
  static const char* const kWords[] = {
      "report",   "final",   "draft",   "backup",  "invoice", "project", "meeting",  "notes",
      "budget",   "summary", "photo",   "IMG",     "scan",    "export",  "archive",  "customer",
      "data",     "results", "test",    "release", "config",  "build",   "source",   "design",
      "contract", "review",  "minutes", "quarter", "annual",  "team",    "shared",   "old",
      "copy",     "v2",      "new",     "client",  "server",  "logs",    "training", "slides"};
  static const char* const kExt[] = {".pdf",    ".docx", ".xlsx", ".jpg", ".png",  ".txt",
                                     ".csv",    ".log",  ".mp4",  ".zip", ".pptx", ".json",
                                     ".tar.gz", ".cpp",  ".h",    ".html"};
  constexpr size_t kWordCount = sizeof kWords / sizeof kWords[0];
  constexpr size_t kExtCount = sizeof kExt / sizeof kExt[0];
  const size_t want = 10 + rng() % 51;  // 10..60
  const std::string ext = dir ? "" : kExt[rng() % kExtCount];
  std::string name;
  while (name.size() + ext.size() < want) {
    if (!name.empty()) name += (rng() & 1) ? '_' : '-';
    if (rng() % 4 == 0) {
      name += std::to_string(2000 + rng() % 9000);
    } else {
      name += kWords[rng() % kWordCount];
    }
  }
  name.resize(want - ext.size());
  if (name.back() == '_' || name.back() == '-') name.back() = 'x';
  return name + ext;
}

// One record with every field a scanner fills for a new file or directory.
inline datastore::FileJSON NewFile(std::mt19937_64& rng, const std::string& volume,
                                   const std::string& id, const std::string& parent, bool dir,
                                   uint64_t seq) {
  static const char* const kUsers[] = {"root", "alice", "bob", "svc-backup", "jenkins", "www-data"};
  datastore::FileJSON f;
  f.EFLID = {static_cast<int64_t>(seq), 0, 0};
  f.FileID = id;
  f.ParentID = parent;
  f.VolumeID = volume;
  f.RunID = 1;
  f.ScannerRunID = 1;
  f.Name = FileName(rng, dir);
  f.IsDir = dir;
  f.DeviceID = 64769;
  f.Inode = 1000000 + seq;
  f.NumLink = dir ? 2 + rng() % 8 : 1;
  f.Mode = dir ? 040755 : ((rng() & 3) ? 0100644 : 0100600);
  const unsigned user = static_cast<unsigned>(rng() % 6);
  f.UID = std::to_string(user == 0 ? 0 : 1000 + user);
  f.UserName = kUsers[user];
  f.GID = user == 0 ? 0 : 1000;
  f.RDeviceID = 0;
  // Sizes spread over six orders of magnitude, as on a shared file server.
  f.Size = dir ? 4096 : static_cast<int64_t>(rng() % (uint64_t{1} << (8 + rng() % 20)));
  f.BlockSize = 4096;
  f.Blocks = (f.Size + 511) / 512;
  f.Type = dir ? "directory" : "file";
  f.ModifiedTime = 1600000000 + static_cast<int64_t>(rng() % 100000000);
  f.CTime = f.ModifiedTime + static_cast<int64_t>(rng() % 1000);
  f.AccessTime = f.CTime + static_cast<int64_t>(rng() % 1000000);
  f.Action = "Create";
  return f;
}

// The full scan of `volume` as `batches` batches of `rows` records: directories of 5 to 60
// files, all below one root directory.
inline std::vector<std::vector<datastore::FileJSON>> FullScan(const std::string& volume,
                                                              int batches, int rows,
                                                              std::mt19937_64& rng) {
  std::vector<std::vector<datastore::FileJSON>> out(static_cast<size_t>(batches));
  uint64_t seq = 0;
  std::string dir_id;
  int left_in_dir = 0;
  const std::string root = UUIDLike(rng);
  for (auto& batch : out) {
    batch.reserve(static_cast<size_t>(rows));
    for (int i = 0; i < rows; ++i, ++seq) {
      if (left_in_dir == 0) {
        dir_id = UUIDLike(rng);
        batch.push_back(NewFile(rng, volume, dir_id, root, true, seq));
        left_in_dir = 5 + static_cast<int>(rng() % 56);
      } else {
        batch.push_back(NewFile(rng, volume, UUIDLike(rng), dir_id, false, seq));
        --left_in_dir;
      }
    }
  }
  return out;
}

}  // namespace benchrows
