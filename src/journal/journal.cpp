/*
 * Implements a crash-safe, append-only journal of entries kept in numbered segment files in one
 * directory. Each entry has a sequence number, an optional state mark and a release. Open locks
 * the directory and replays every segment in id order to rebuild live_ and the per-segment counts,
 * cutting off any damaged tail. Appends then always go to a fresh tail segment. Append, Mark and
 * Release all queue an encoded record and go through commit. In commit, one caller at a time leads
 * a group, and writeBatch writes and syncs the whole group outside the lock. After each group,
 * fully released segments at the head are deleted.
 */
#include "journal/journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "applog/log.h"
#include "journal/crc32c.h"
#include "wire/format.h"

namespace journal {

// Append returns this when MaxBytes is non-zero and the new record, together with what is on disk
// and already queued, would pass it.
const apperr::Error ErrFull = apperr::Plain("journal is full");

namespace {

// A record: masked CRC-32C of everything after it (4), payload length (4), type (1),
// sequence (8), argument (8), payload. Integers little-endian.
constexpr size_t kHeader = 25;
// Longest payload a record may declare; a larger length is damage, not data.
constexpr uint32_t kMaxPayload = 1U << 30;

enum RecordType : uint8_t {
  kEntry = 1,    // argument: append time in milliseconds
  kMark = 2,     // argument: the state reached
  kRelease = 3,  // argument unused
};

// Writes the low byte first, so v = 0x0102 with bytes = 2 appends 0x02 then 0x01.
void putLE(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Reads from the highest byte down, so the bytes 0x02 0x01 give back 0x0102.
uint64_t getLE(const char* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

// The CRC slot is written as zero first, and then filled once the CRC over bytes 4 onward is
// known. A 10-byte payload gives a 35-byte record whose CRC covers 31 bytes.
std::string encode(uint8_t type, uint64_t seq, int64_t arg, std::string_view payload) {
  std::string rec;
  rec.reserve(kHeader + payload.size());
  putLE(rec, 0, 4);
  putLE(rec, payload.size(), 4);
  rec.push_back(static_cast<char>(type));
  putLE(rec, seq, 8);
  putLE(rec, static_cast<uint64_t>(arg), 8);
  rec.append(payload);
  const uint32_t crc = MaskCrc(Crc32cExtend(0, rec.data() + 4, rec.size() - 4));
  for (int i = 0; i < 4; ++i) rec[i] = static_cast<char>((crc >> (8 * i)) & 0xff);
  return rec;
}

// Length is the payload length only, without the 25 header bytes.
struct Decoded {
  uint8_t Type = 0;
  uint64_t Seq = 0;
  int64_t Arg = 0;
  uint32_t Length = 0;
};

// The record at the start of `data` (which may run on past it); false when it is cut short or
// does not check.
bool decode(std::string_view data, Decoded& out) {
  if (data.size() < kHeader) return false;
  out.Length = static_cast<uint32_t>(getLE(data.data() + 4, 4));
  // The subtraction cannot wrap, because the check above ensures at least kHeader bytes. A
  // declared length past kMaxPayload is rejected before the CRC is computed over it.
  if (out.Length > kMaxPayload || data.size() - kHeader < out.Length) return false;
  const auto stored = static_cast<uint32_t>(getLE(data.data(), 4));
  // The checksum covers the header after the CRC field plus the payload, so a damaged length also
  // fails here.
  if (MaskCrc(Crc32cExtend(0, data.data() + 4, kHeader - 4 + out.Length)) != stored) return false;
  out.Type = static_cast<uint8_t>(data[8]);
  out.Seq = getLE(data.data() + 9, 8);
  out.Arg = static_cast<int64_t>(getLE(data.data() + 17, 8));
  // An unknown type is treated like damage, so load stops replaying at that record.
  return out.Type == kEntry || out.Type == kMark || out.Type == kRelease;
}

// Reads errno when called, so it must run before anything else can change errno.
apperr::Error sysError(std::string_view what, const std::string& path) {
  return apperr::Plain(wire::Sprintf("journal: %s %s: %s", what, path, std::strerror(errno)));
}

// Loops over partial writes and retries on EINTR. A null Error means every byte was written.
apperr::Error writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("writing", path);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return nullptr;
}

// Syncing the directory makes the creation or removal of a file name in it durable.
apperr::Error syncDir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return sysError("opening", dir);
  const int rc = ::fsync(fd);
  ::close(fd);
  return rc == 0 ? nullptr : sysError("syncing", dir);
}

apperr::Result<std::string> readFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sysError("opening", path);
  std::string out;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      apperr::Error err = sysError("reading", path);
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Segment ids of `dir`, ascending: files named as twenty decimal digits and ".qj".
apperr::Result<std::vector<uint64_t>> listSegments(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return sysError("listing", dir);
  std::vector<uint64_t> ids;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    // Only names of exactly 23 characters, such as 00000000000000000007.qj, are taken.
    if (name.size() != 23 || name.substr(20) != ".qj") continue;
    if (!std::all_of(name.begin(), name.begin() + 20, [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    ids.push_back(std::stoull(std::string(name.substr(0, 20))));
  }
  ::closedir(d);
  // Ascending order makes load replay oldest first. A mark or release in a later segment can then
  // find its entry already in live_.
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Takes the directory's lock file, or says which process holds it.
apperr::Result<int> lockDir(const std::string& dir) {
  // The lock is held for as long as this descriptor stays open; the destructor closes it.
  const std::string path = dir + "/LOCK";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return sysError("opening", path);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int why = errno;
    // One byte is kept back so the text read from the file always ends in a zero.
    char holder[32] = {};
    const ssize_t n = ::pread(fd, holder, sizeof holder - 1, 0);
    ::close(fd);
    if (why == EWOULDBLOCK) {
      return apperr::Plain(wire::Sprintf(
          "journal directory %s is in use by another process (pid %s); each instance needs a "
          "directory of its own",
          dir, n > 0 ? std::string(holder, static_cast<size_t>(n)) : std::string("unknown")));
    }
    // errno is restored because pread and close may have overwritten the flock error.
    errno = why;
    return sysError("locking", path);
  }
  const std::string pid = std::to_string(::getpid());
  // The file is truncated first so that a shorter pid leaves no digits of an older, longer one.
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) < 0) {
    apperr::Error err = sysError("writing", path);
    ::close(fd);
    return err;
  }
  return fd;
}

}  // namespace

// A caller waiting for its record; lives on that caller's stack until `done`.
struct Journal::Waiter {
  bool done = false;
  apperr::Error err;
};

// A record queued for the next write, and where the write put it.
struct Journal::Pending {
  uint8_t type = 0;
  uint64_t seq = 0;
  int64_t arg = 0;
  std::string bytes;
  Waiter* waiter = nullptr;
  apperr::Error err;
  uint64_t segment = 0;
  uint64_t offset = 0;
};

Journal::Journal(Options options, int lock_fd) : options_(std::move(options)), lock_fd_(lock_fd) {}

Journal::~Journal() {
  if (tail_fd_ >= 0) ::close(tail_fd_);
  ::close(lock_fd_);
}

std::string Journal::segmentPath(uint64_t id) const {
  // Zero-padded to twenty digits so that listSegments recognises the name.
  return wire::Sprintf("%s/%020d.qj", options_.Dir, id);
}

// The lock is taken before load reads anything, so a second process cannot append while segments
// are replayed. pending, when given, receives each unreleased entry.
apperr::Result<std::unique_ptr<Journal>> Journal::Open(const Options& options,
                                                       std::vector<EntryInfo>* pending) {
  if (options.Dir.empty()) return apperr::Plain("journal: no directory given");
  if (::mkdir(options.Dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return sysError("creating", options.Dir);
  }
  QEL_TRY_ASSIGN(const int lock_fd, lockDir(options.Dir));
  std::unique_ptr<Journal> j(new Journal(options, lock_fd));
  QEL_TRY(j->load(pending));
  return j;
}

// Replays segments in id order. Each record is applied to live_ exactly as commit applies it after
// a write.
apperr::Error Journal::load(std::vector<EntryInfo>* pending) {
  QEL_TRY_ASSIGN(const std::vector<uint64_t> ids, listSegments(options_.Dir));
  for (const uint64_t id : ids) {
    const std::string path = segmentPath(id);
    QEL_TRY_ASSIGN(const std::string data, readFile(path));
    Segment& seg = segments_[id];
    size_t off = 0;
    Decoded rec;
    while (decode(std::string_view(data).substr(off), rec)) {
      if (rec.Type == kEntry) {
        // The offset is where the record header starts, which is what Read expects.
        live_[rec.Seq] = Location{id, off, rec.Length, 0, rec.Arg};
        ++seg.Live;
        next_seq_ = std::max(next_seq_, rec.Seq + 1);
      } else if (auto it = live_.find(rec.Seq); it != live_.end()) {
        if (rec.Type == kMark) {
          // State only grows: a mark of 2 followed by a mark of 1 leaves 2.
          it->second.State = std::max<uint8_t>(it->second.State, static_cast<uint8_t>(rec.Arg));
        } else {
          --segments_[it->second.Segment].Live;
          live_.erase(it);
        }
      }
      off += kHeader + rec.Length;
    }
    // A record failed to decode. Everything from it to the end of the file is cut, including any
    // intact records that follow it.
    if (off < data.size()) {
      // Appends go to a fresh tail below, so the cut only keeps a later Open from meeting the
      // same damage and saying so again.
      if (::truncate(path.c_str(), static_cast<off_t>(off)) != 0) return sysError("cutting", path);
      applog::LogFields{"JOURNAL", "INIT"}.Warnf(
          "journal segment %s: %d bytes of a torn or damaged tail cut at offset %d; the %d "
          "complete records before it are kept",
          path, data.size() - off, off, seg.Live);
    }
    seg.Bytes = off;
    disk_bytes_ += off;
  }
  // The tail is always a new file after the highest id found; an existing segment is never
  // appended to. An empty directory starts at id 1.
  QEL_TRY(openTail(ids.empty() ? 1 : ids.back() + 1));
  // Keeps the tail in segments_ even while it holds no records.
  segments_.try_emplace(tail_id_);
  // Deletes head segments that replay showed have no live entries left.
  dropReleasedHead();
  if (pending != nullptr) {
    pending->clear();
    pending->reserve(live_.size());
    for (const auto& [seq, loc] : live_) {
      pending->push_back(EntryInfo{seq, loc.State, loc.AppendedMillis});
    }
  }
  return nullptr;
}

// O_TRUNC empties a leftover file with the same id. If the directory sync fails, the new file is
// removed and the previous tail stays in use.
apperr::Error Journal::openTail(uint64_t id) {
  const std::string path = segmentPath(id);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return sysError("creating", path);
  if (apperr::Error err = syncDir(options_.Dir)) {
    ::close(fd);
    ::unlink(path.c_str());
    return err;
  }
  if (tail_fd_ >= 0) ::close(tail_fd_);
  tail_fd_ = fd;
  tail_id_ = id;
  tail_bytes_ = 0;
  return nullptr;
}

// Returns the entry's sequence once its record is written and synced.
apperr::Result<uint64_t> Journal::Append(std::string_view payload) {
  // Checked before taking the lock, because it depends only on the payload.
  if (payload.size() > kMaxPayload) {
    return apperr::Plain(wire::Sprintf("journal: an entry of %d bytes is larger than %d",
                                       payload.size(), kMaxPayload));
  }
  std::unique_lock lk(mu_);
  if (broken_) return broken_;
  const uint64_t size = kHeader + payload.size();
  // Counting queued bytes stops concurrent appends from overshooting together. With MaxBytes 1000,
  // 900 on disk, 50 queued and a 30-byte payload (55-byte record), 1005 > 1000 gives ErrFull.
  if (options_.MaxBytes != 0 && disk_bytes_ + queued_bytes_ + size > options_.MaxBytes) {
    return ErrFull;
  }
  // Taken under the same lock that queues the record, so appends are queued in sequence order. A
  // failed commit still uses up the number.
  const uint64_t seq = next_seq_++;
  QEL_TRY(commit(kEntry, seq, options_.NowMillis(), payload, lk));
  return seq;
}

// Writes the record even when seq is not live; replay and commit both ignore it then.
apperr::Error Journal::Mark(uint64_t seq, uint8_t state) {
  std::unique_lock lk(mu_);
  if (broken_) return broken_;
  return commit(kMark, seq, state, {}, lk);
}

apperr::Error Journal::Release(uint64_t seq) {
  std::unique_lock lk(mu_);
  if (broken_) return broken_;
  return commit(kRelease, seq, 0, {}, lk);
}

// Group commit. The caller queues its record, then either waits for another leader to write it, or
// becomes the leader and writes everything queued so far. Returns only once its own record has a
// result.
apperr::Error Journal::commit(uint8_t type, uint64_t seq, int64_t arg, std::string_view payload,
                              std::unique_lock<std::mutex>& lk) {
  Waiter me;
  Pending p;
  p.type = type;
  p.seq = seq;
  p.arg = arg;
  p.bytes = encode(type, seq, arg, payload);
  p.waiter = &me;
  // Counted until the batch holding it finishes, so Append's size check sees it.
  queued_bytes_ += p.bytes.size();
  queue_.push_back(std::move(p));
  while (!me.done) {
    if (writing_) {
      cv_.wait(lk);
      continue;
    }
    // Lead one group: everything queued so far is written and synced together.
    writing_ = true;
    std::vector<Pending> batch;
    // The swap leaves queue_ empty, so callers arriving during the write start the next group.
    batch.swap(queue_);
    // The lock is released for the disk I/O. writing_ keeps any other caller from leading at the
    // same time, so tail_fd_ and tail_bytes_ are touched by one leader only.
    lk.unlock();
    apperr::Error broken = writeBatch(batch);
    lk.lock();
    for (Pending& q : batch) {
      queued_bytes_ -= q.bytes.size();
      q.waiter->done = true;
      q.waiter->err = q.err;
      // A failed record changes no counts and no entry state.
      if (q.err) continue;
      segments_[q.segment].Bytes += q.bytes.size();
      disk_bytes_ += q.bytes.size();
      if (q.type == kEntry) {
        live_[q.seq] = Location{q.segment, q.offset,
                                static_cast<uint32_t>(q.bytes.size() - kHeader), 0, q.arg};
        ++segments_[q.segment].Live;
      } else if (auto it = live_.find(q.seq); it != live_.end()) {
        if (q.type == kMark) {
          it->second.State = std::max<uint8_t>(it->second.State, static_cast<uint8_t>(q.arg));
        } else {
          --segments_[it->second.Segment].Live;
          live_.erase(it);
        }
      }
    }
    // Set only when a failed segment could not be cut back. From then on, every Append, Mark and
    // Release returns this error.
    if (broken) broken_ = std::move(broken);
    writing_ = false;
    dropReleasedHead();
    // Wakes both the callers whose records were just settled and those that must lead the next
    // group.
    cv_.notify_all();
  }
  return me.err;
}

apperr::Error Journal::writeBatch(std::vector<Pending>& batch) {
  // Records are gathered per segment and written with one call; a segment is synced before the
  // next one is made, so what a failure leaves unwritten is always a suffix of the batch.
  size_t first = 0;  // first record not yet written
  while (first < batch.size()) {
    // Rotation example: with SegmentBytes 100, 80 bytes in the tail and a 30-byte record, a new
    // segment is started. An empty tail is never rotated.
    if (tail_bytes_ > 0 && tail_bytes_ + batch[first].bytes.size() > options_.SegmentBytes) {
      apperr::Error err = openTail(tail_id_ + 1);
      if (!err) {
        // segments_ is shared with callers holding mu_, but the leader runs unlocked, so the lock
        // is taken here.
        std::lock_guard lk(mu_);
        segments_.try_emplace(tail_id_);
      }
      if (err) {
        // A failed rotation fails the rest of the batch, but does not mark the journal broken.
        for (size_t i = first; i < batch.size(); ++i) batch[i].err = err;
        return nullptr;
      }
    }
    std::string buf;
    size_t end = first;
    uint64_t at = tail_bytes_;
    for (; end < batch.size(); ++end) {
      const uint64_t size = batch[end].bytes.size();
      // end > first lets a record larger than SegmentBytes still be written, alone, into its
      // segment.
      if (end > first && at + size > options_.SegmentBytes) break;
      batch[end].segment = tail_id_;
      batch[end].offset = at;
      at += size;
      buf += batch[end].bytes;
    }
    const std::string path = segmentPath(tail_id_);
    const auto t0 = std::chrono::steady_clock::now();
    apperr::Error err = writeAll(tail_fd_, buf, path);
    // The group counts as written only after fdatasync; only then does commit apply its records.
    if (!err && ::fdatasync(tail_fd_) != 0) err = sysError("syncing", path);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - t0;
    {
      std::lock_guard lk(mu_);
      ++sync_stats_.Syncs;
      sync_stats_.SyncedRecords += end - first;
      sync_stats_.SyncSeconds += took.count();
    }
    if (err) {
      for (size_t i = first; i < batch.size(); ++i) batch[i].err = err;
      // What was written of the failed group is cut, so the next group follows the last good
      // record; a file that cannot be cut would hide everything after it from the next Open.
      if (::ftruncate(tail_fd_, static_cast<off_t>(tail_bytes_)) != 0) {
        return apperr::Plain(wire::Sprintf("journal: %s, and the segment cannot be cut back: %s",
                                           apperr::Text(err), std::strerror(errno)));
      }
      return nullptr;
    }
    // Advanced only after a successful sync, so after a failure tail_bytes_ still marks the last
    // good record.
    tail_bytes_ = at;
    first = end;
  }
  return nullptr;
}

// Runs with mu_ held. Only segments from the lowest id are removed, and it stops at the first one
// that still has a live entry or is the tail. A released segment behind a live one is kept until
// the live one goes.
void Journal::dropReleasedHead() {
  bool removed = false;
  while (!segments_.empty()) {
    auto it = segments_.begin();
    if (it->first >= tail_id_ || it->second.Live > 0) break;
    const std::string path = segmentPath(it->first);
    // A file that is already gone counts as removed.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      applog::LogFields{"JOURNAL", "EXECUTE", sysError("removing", path)}.Errorf(
          "journal: cannot remove released segment %s: %s", path, std::strerror(errno));
      // The segment stays in segments_, so a later call tries again.
      break;
    }
    disk_bytes_ -= it->second.Bytes;
    segments_.erase(it);
    removed = true;
  }
  if (removed) {
    // One directory sync covers every removal in this call.
    if (apperr::Error err = syncDir(options_.Dir)) {
      applog::LogFields{"JOURNAL", "EXECUTE", err}.Errorf("journal: %v", err);
    }
  }
}

// Copies the location under the lock, then reads the file without holding it.
apperr::Result<std::string> Journal::Read(uint64_t seq) const {
  Location loc;
  {
    std::lock_guard lk(mu_);
    auto it = live_.find(seq);
    if (it == live_.end()) {
      return apperr::Plain(wire::Sprintf("journal: no unreleased entry %d", seq));
    }
    loc = it->second;
  }
  const std::string path = segmentPath(loc.Segment);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sysError("opening", path);
  // The whole record is read, header included, so its CRC, type and sequence can be checked.
  std::string rec(kHeader + loc.Length, '\0');
  size_t got = 0;
  while (got < rec.size()) {
    const ssize_t n =
        ::pread(fd, rec.data() + got, rec.size() - got, static_cast<off_t>(loc.Offset + got));
    if (n < 0 && errno == EINTR) continue;
    // End of file before the full record leaves got short, which is reported as a record that does
    // not check.
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  Decoded d;
  if (got != rec.size() || !decode(rec, d) || d.Type != kEntry || d.Seq != seq) {
    return apperr::Plain(wire::Sprintf("journal: entry %d in %s at offset %d does not check", seq,
                                       path, loc.Offset));
  }
  // Only the payload is returned.
  rec.erase(0, kHeader);
  return rec;
}

Stats Journal::GetStats() const {
  std::lock_guard lk(mu_);
  Stats s = sync_stats_;
  s.Bytes = disk_bytes_;
  s.Entries = live_.size();
  // Taken from the entry at live_.begin(); 0 when nothing is live.
  s.OldestAppendedMillis = live_.empty() ? 0 : live_.begin()->second.AppendedMillis;
  return s;
}

}  // namespace journal
