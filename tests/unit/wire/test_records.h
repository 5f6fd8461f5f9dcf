// Records shaped like the service's wire records, shared by the wire tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "wire/record.h"

namespace model {

// The first three members are always written; the last four carry kOmitEmpty and drop out when
// zero, false or empty.
struct FileJSON {
  std::string FileID;
  std::string Name;
  int64_t Size = 0;
  uint32_t Attrs = 0;
  bool IsDir = false;
  wire::Bytes Hash;
  std::vector<std::string> Tags;
  // The tuple order is the order keys are written in the JSON output.
  static constexpr auto kFields = std::make_tuple(
      wire::F("fileid", "FileID", &FileJSON::FileID), wire::F("name", "Name", &FileJSON::Name),
      wire::F("size", "Size", &FileJSON::Size),
      wire::F("attrs", "Attrs", &FileJSON::Attrs, wire::kOmitEmpty),
      wire::F("isdir", "IsDir", &FileJSON::IsDir, wire::kOmitEmpty),
      wire::F("hash", "Hash", &FileJSON::Hash, wire::kOmitEmpty),
      wire::F("tags", "Tags", &FileJSON::Tags, wire::kOmitEmpty));
};

// Files has no flag, so an empty vector is written as "files":null rather than omitted or written
// as [].
struct VolMetadataJSON {
  std::string VolumeID;
  uint32_t RunID = 0;
  std::vector<FileJSON> Files;
  // RunID is omitted while it is 0, which is why a default record has only "volumeid" and "files".
  static constexpr auto kFields =
      std::make_tuple(wire::F("volumeid", "VolumeID", &VolMetadataJSON::VolumeID),
                      wire::F("runid", "RunID", &VolMetadataJSON::RunID, wire::kOmitEmpty),
                      wire::F("files", "Files", &VolMetadataJSON::Files));
};

// Every supported member type once.
struct AllTypes {
  std::string S;
  bool B = false;
  int8_t I8 = 0;
  int16_t I16 = 0;
  int32_t I32 = 0;
  int64_t I64 = 0;
  uint8_t U8 = 0;
  uint16_t U16 = 0;
  uint32_t U32 = 0;
  uint64_t U64 = 0;
  double D = 0;
  float F32 = 0;
  wire::Bytes Raw;
  std::vector<int> List;
  std::vector<int> EmptyList;
  // An empty optional writes null; an engaged one writes its value even when that value is 0.
  std::optional<int64_t> Opt;
  std::map<std::string, int> Map;
  std::map<std::string, int> EmptyMap;
  FileJSON Nested;
  // The text of a RawJSON is inserted into the output as-is; when it is empty the member is
  // written as null.
  wire::RawJSON Json;
  // Written as its nanosecond count.
  std::chrono::nanoseconds Dur{0};
  // Mapped to the key "-", which keeps this member out of the output whatever it holds.
  std::string Hidden;
  // Only EmptyList carries kEmptyList, so List and EmptyList differ just in how an empty vector is
  // written: null against [].
  static constexpr auto kFields = std::make_tuple(
      wire::F("s", "S", &AllTypes::S), wire::F("b", "B", &AllTypes::B),
      wire::F("i8", "I8", &AllTypes::I8), wire::F("i16", "I16", &AllTypes::I16),
      wire::F("i32", "I32", &AllTypes::I32), wire::F("i64", "I64", &AllTypes::I64),
      wire::F("u8", "U8", &AllTypes::U8), wire::F("u16", "U16", &AllTypes::U16),
      wire::F("u32", "U32", &AllTypes::U32), wire::F("u64", "U64", &AllTypes::U64),
      wire::F("d", "D", &AllTypes::D), wire::F("f32", "F32", &AllTypes::F32),
      wire::F("raw", "Raw", &AllTypes::Raw), wire::F("list", "List", &AllTypes::List),
      wire::F("emptylist", "EmptyList", &AllTypes::EmptyList, wire::kEmptyList),
      wire::F("opt", "Opt", &AllTypes::Opt), wire::F("map", "Map", &AllTypes::Map),
      wire::F("emptymap", "EmptyMap", &AllTypes::EmptyMap),
      wire::F("nested", "Nested", &AllTypes::Nested), wire::F("json", "Json", &AllTypes::Json),
      wire::F("dur", "Dur", &AllTypes::Dur), wire::F("-", "Hidden", &AllTypes::Hidden));
};

// Two keys that differ only in letter case.
struct TwoCases {
  std::string Lower;
  std::string Upper;
  // The two keys differ only in letter case, so code that matched keys without regard to case
  // could not tell these members apart.
  static constexpr auto kFields = std::make_tuple(wire::F("id", "Lower", &TwoCases::Lower),
                                                  wire::F("ID", "Upper", &TwoCases::Upper));
};

}  // namespace model
