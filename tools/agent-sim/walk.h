// The directory walk of a scan: every entry under a root, with the fields of its lstat record,
// as the file records of one volume. Used by one scan at a time; blocks on the file system.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "records.h"

namespace agentsim {

// A stable identifier for `text` in the 36-character UUID form: the first 16 bytes of its
// SHA-256, as hex with dashes. The same text always gives the same identifier.
std::string StableID(const std::string& text);

// The volume identifier of a scanned directory: stable for its canonical path.
std::string VolumeIDFor(const std::filesystem::path& canonical_root);

// What one walk found. The records carry file, parent and volume identifiers, names, stat fields
// and the action "Create"; run identifiers and the action for changes are the scan's to set.
struct WalkResult {
  std::vector<FileJSON> files;  // the root first, every directory before its entries
  uint64_t total_size = 0;      // sum of the sizes of regular files
  uint64_t used_bytes = 0;      // sum of the blocks (512 bytes each) of all entries
  uint64_t unreadable = 0;      // entries that could not be read (skipped)
  bool stopped = false;         // `stop` was raised before the walk ended
};

// Walks `root` (a canonical directory path) without following symbolic links. File identifiers
// come from the device and inode, so a file keeps its identifier across scans and renames.
WalkResult Walk(const std::filesystem::path& root, const std::string& volume_id,
                const std::atomic<bool>& stop);

}  // namespace agentsim
