/*
 * Builds the file records of one volume. Walk lstats the root and then each entry found by a
 * recursive directory iterator, which does not follow symbolic links, and stores each result as a
 * record. Each entry gets its parent's file identifier from a map of directory paths that is
 * filled as directories are recorded, so a parent is always recorded before its children. File
 * identifiers come from StableID over the volume, device and inode. A lookup cache of user names
 * lives for one walk.
 */
#include "walk.h"

#include <openssl/sha.h>
#include <pwd.h>
#include <sys/stat.h>

#include <cstdio>
#include <system_error>
#include <unordered_map>

namespace agentsim {
namespace fs = std::filesystem;

std::string StableID(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  std::string out;
  char hex[3];
  // Sixteen bytes give 32 hex digits; the dashes before bytes 4, 6, 8 and 10 make groups of
  // 8-4-4-4-12, 36 characters in all.
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    std::snprintf(hex, sizeof hex, "%02x", digest[i]);
    out += hex;
  }
  return out;
}

std::string VolumeIDFor(const fs::path& canonical_root) {
  return StableID("volume:" + canonical_root.string());
}

namespace {

std::string fileType(mode_t m) {
  if (S_ISREG(m)) return "file";
  if (S_ISDIR(m)) return "directory";
  if (S_ISLNK(m)) return "symlink";
  if (S_ISFIFO(m)) return "fifo";
  if (S_ISSOCK(m)) return "socket";
  if (S_ISCHR(m)) return "chardevice";
  if (S_ISBLK(m)) return "blockdevice";
  return "unknown";
}

// User names by uid, looked up once each.
class UserNames {
 public:
  const std::string& Get(uid_t uid) {
    auto it = names_.find(uid);
    if (it != names_.end()) return it->second;
    std::string name;
    passwd pw{};
    passwd* found = nullptr;
    char buf[1024];
    if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr) {
      name = found->pw_name;
    }
    // A failed lookup is cached as an empty name too, so that uid is not asked again.
    return names_.emplace(uid, std::move(name)).first->second;
  }

 private:
  std::unordered_map<uid_t, std::string> names_;
};

}  // namespace

WalkResult Walk(const fs::path& root, const std::string& volume_id, const std::atomic<bool>& stop) {
  WalkResult out;
  UserNames users;
  std::unordered_map<std::string, std::string> dir_ids;  // directory path -> its file id

  auto record = [&](const fs::path& path, const std::string& parent_id) -> const FileJSON* {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
      ++out.unreadable;
      return nullptr;
    }
    FileJSON f;
    f.FileID =
        StableID(volume_id + ":" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino));
    f.ParentID = parent_id;
    f.VolumeID = volume_id;
    f.Name = path.filename().string();
    f.IsDir = S_ISDIR(st.st_mode);
    f.EFLID = {static_cast<int64_t>(st.st_dev), static_cast<int64_t>(st.st_ino), 0};
    f.DeviceID = st.st_dev;
    f.Inode = st.st_ino;
    f.NumLink = st.st_nlink;
    f.Mode = st.st_mode;
    f.UID = std::to_string(st.st_uid);
    f.UserName = users.Get(st.st_uid);
    f.GID = st.st_gid;
    f.RDeviceID = st.st_rdev;
    f.Size = st.st_size;
    f.BlockSize = st.st_blksize;
    f.Blocks = st.st_blocks;
    f.Type = fileType(st.st_mode);
    f.AccessTime = st.st_atim.tv_sec;
    f.ModifiedTime = st.st_mtim.tv_sec;
    f.CTime = st.st_ctim.tv_sec;
    f.Action = "Create";
    if (S_ISREG(st.st_mode)) out.total_size += static_cast<uint64_t>(st.st_size);
    // st_blocks counts 512-byte units whatever st_blksize is: 8 blocks add 4096 bytes.
    out.used_bytes += static_cast<uint64_t>(st.st_blocks) * 512;
    if (f.IsDir) dir_ids[path.string()] = f.FileID;
    out.files.push_back(std::move(f));
    // The pointer is only tested against null here; any later push_back can invalidate it.
    return &out.files.back();
  };

  // Without a readable root the result holds no records and one unreadable entry.
  if (record(root, "") == nullptr) return out;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (stop.load()) {
      out.stopped = true;
      break;
    }
    const fs::path& p = it->path();
    // When a directory's lstat failed, none of its entries have a recorded parent, so each is
    // counted as unreadable.
    auto parent = dir_ids.find(p.parent_path().string());
    if (parent == dir_ids.end()) {
      ++out.unreadable;
      continue;
    }
    record(p, parent->second);
  }
  // An iterator error ends the walk early and is counted once.
  if (ec) ++out.unreadable;
  return out;
}

}  // namespace agentsim
