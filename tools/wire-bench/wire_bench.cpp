// Throughput of the JSON codec on a batch of 1000 file records shaped like the collector's
// file metadata batches (with simdjson's bare parse as the floor for decoding), and of Sprintf
// on a typical log message. Prints MB/s.
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "wire/wire.h"

namespace {

// Mirrors a file metadata record field for field. kFields gives wire::F, for each member, two
// names and the member pointer the codec reads and writes.
struct FileRecord {
  std::array<int64_t, 3> EFLID{};
  std::string FileID, ParentID, OldParentID, VolumeID;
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
  std::string Action;
  // Only old_parentid and lastfullrunid carry wire::kOmitEmpty, and MakeBatch leaves both at their
  // empty values in every record.
  static constexpr auto kFields = std::make_tuple(
      wire::F("efl_id", "EFLID", &FileRecord::EFLID),
      wire::F("fileid", "FileID", &FileRecord::FileID),
      wire::F("parentid", "ParentID", &FileRecord::ParentID),
      wire::F("old_parentid", "OldParentID", &FileRecord::OldParentID, wire::kOmitEmpty),
      wire::F("volid", "VolumeID", &FileRecord::VolumeID),
      wire::F("runid", "RunID", &FileRecord::RunID),
      wire::F("lastfullrunid", "LastFullRunID", &FileRecord::LastFullRunID, wire::kOmitEmpty),
      wire::F("scannerrunid", "ScannerRunID", &FileRecord::ScannerRunID),
      wire::F("fileName", "Name", &FileRecord::Name),
      wire::F("old_name", "OldName", &FileRecord::OldName),
      wire::F("isDir", "IsDir", &FileRecord::IsDir),
      wire::F("dev", "DeviceID", &FileRecord::DeviceID),
      wire::F("inode", "Inode", &FileRecord::Inode),
      wire::F("num_link", "NumLink", &FileRecord::NumLink),
      wire::F("filemode", "Mode", &FileRecord::Mode), wire::F("uid", "UID", &FileRecord::UID),
      wire::F("user_name", "UserName", &FileRecord::UserName),
      wire::F("gid", "GID", &FileRecord::GID), wire::F("rdev", "RDeviceID", &FileRecord::RDeviceID),
      wire::F("size", "Size", &FileRecord::Size),
      wire::F("blksize", "BlockSize", &FileRecord::BlockSize),
      wire::F("blocks", "Blocks", &FileRecord::Blocks),
      wire::F("fileType", "Type", &FileRecord::Type),
      wire::F("accessTime", "AccessTime", &FileRecord::AccessTime),
      wire::F("modifiedTime", "ModifiedTime", &FileRecord::ModifiedTime),
      wire::F("ctime", "CTime", &FileRecord::CTime), wire::F("xattr", "EA", &FileRecord::EA),
      wire::F("action", "Action", &FileRecord::Action));
};

// The value coded in one call: two scalars and the record vector, so each benchmark walks 1000
// nested FileRecords.
struct Batch {
  std::string VolumeID;
  uint32_t RunID = 0;
  std::vector<FileRecord> Files;
  static constexpr auto kFields = std::make_tuple(wire::F("volumeid", "VolumeID", &Batch::VolumeID),
                                                  wire::F("runID", "RunID", &Batch::RunID),
                                                  wire::F("files", "Files", &Batch::Files));
};

// Records differ by index, so strings and numbers vary in length as in real batches, not one
// record repeated.
Batch MakeBatch(int n) {
  Batch b;
  b.VolumeID = "vol_4f1c2a9e";
  b.RunID = 17;
  for (int i = 0; i < n; ++i) {
    FileRecord f;
    // The third element is negative except for record 0, so signed output is covered.
    f.EFLID = {i, i * 7, -i};
    // Adding the index to 100000000000 keeps the suffix twelve digits long while i is below
    // 900000000000, so every FileID has the same length.
    f.FileID = "3f2b8c1e-5d4a-4e8b-9c7d-" + std::to_string(100000000000 + i);
    f.ParentID = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
    f.VolumeID = b.VolumeID;
    f.RunID = 17;
    f.ScannerRunID = 4;
    // Names hold spaces, parentheses and bytes outside ASCII, and grow with the digit count of i.
    f.Name = "report_" + std::to_string(i) + " (final) \xc3\xa9t\xc3\xa9.docx";
    f.DeviceID = 2049;
    f.Inode = 1000000 + static_cast<uint64_t>(i);
    f.NumLink = 1;
    f.Mode = 0100644;
    f.UID = "1000";
    f.UserName = "alice";
    f.GID = 1000;
    f.Size = 123456789 + i;
    f.BlockSize = 4096;
    f.Blocks = 241128;
    f.Type = "regular";
    f.AccessTime = 1700000000 + i;
    f.ModifiedTime = 1700000000;
    f.CTime = 1700000000;
    // Only every tenth record gets an xattr, 100 of 1000, so both empty and filled EA maps are
    // coded.
    if (i % 10 == 0) f.EA["user.tag"] = wire::Bytes{'c', 'o', 'n', 'f', 'i', 'd'};
    f.Action = "Create";
    b.Files.push_back(std::move(f));
  }
  return b;
}

// out is cleared, not rebuilt, so its capacity carries over and later iterations do not regrow it.
// Bytes processed uses the last out.size(), which is the same for every iteration.
void BM_Encode(benchmark::State& state) {
  const Batch b = MakeBatch(1000);
  std::string out;
  for (auto _ : state) {
    out.clear();
    wire::MarshalTo(out, b);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
  state.counters["json_bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_Encode);

// A fresh Batch per iteration keeps the allocation of every record inside the timing; a decode
// error stops the run via SkipWithError.
void BM_Decode(benchmark::State& state) {
  const std::string json = wire::Marshal(MakeBatch(1000));
  for (auto _ : state) {
    Batch b;
    const auto err = wire::Unmarshal(json, b);
    if (err) state.SkipWithError(err->Error().c_str());
    benchmark::DoNotOptimize(b.Files.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * json.size()));
}
BENCHMARK(BM_Decode);

// The floor under BM_Decode: simdjson's parse of the same text, without the walk into records.
void BM_ParseOnly(benchmark::State& state) {
  const std::string json = wire::Marshal(MakeBatch(1000));
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element root;
    // Passing true lets simdjson copy the text into a padded buffer, since a std::string has no
    // padding. The reused parser allocates its buffers once.
    if (parser.parse(json.data(), json.size(), true).get(root)) state.SkipWithError("parse");
    benchmark::DoNotOptimize(root);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * json.size()));
}
BENCHMARK(BM_ParseOnly);

// The formatted length is summed on every iteration, so the MB/s figure counts each string
// actually produced.
void BM_Sprintf(benchmark::State& state) {
  const apperr::Error err = apperr::Plain("connection refused");
  const std::string volume = "vol_4f1c2a9e";
  size_t bytes = 0;
  for (auto _ : state) {
    std::string s = wire::Sprintf("Failed to upsert %d files of volume %s: %v", 1000, volume, err);
    bytes += s.size();
    benchmark::DoNotOptimize(s.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_Sprintf);

}  // namespace

// Supplies main, which runs the benchmarks registered above.
BENCHMARK_MAIN();
