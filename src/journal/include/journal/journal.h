// A local write-ahead journal: opaque entries appended durably (group commit: one fdatasync for
// every entry that arrives while the previous one runs), each with a sequence number, a small
// progress state the owner raises as it works through the entry, and a release that ends it.
// Entries live in append-only segment files rolled by size; a segment is deleted once it and
// every older one hold no unreleased entry, so what is on disk is what is still owed.
//
// Records carry a CRC-32C; at Open a record that does not check (a tail torn by a power loss)
// ends its segment, which is cut there with one log record saying how much. One process holds a
// directory at a time (an exclusive lock on its LOCK file).
//
// A Journal is safe to share between threads. Append, Mark and Release block until what they
// wrote is on disk; Read blocks on one file read.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "apperr/error.h"
#include "apperr/result.h"

namespace journal {

// Append refused because the journal's bound on disk would be passed. Compared by identity.
extern const apperr::Error ErrFull;

struct Options {
  std::string Dir;
  // A segment is rolled once it would grow past this (a larger entry gets a segment of its own).
  uint64_t SegmentBytes = 64ULL << 20;
  // Bound on the bytes of all segments (0: none); an Append past it fails with ErrFull.
  uint64_t MaxBytes = 0;
  // Milliseconds since the epoch, stamped on each entry (for the age of the oldest one).
  std::function<int64_t()> NowMillis = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
};

// An unreleased entry, as Open found it.
struct EntryInfo {
  uint64_t Seq = 0;
  uint8_t State = 0;  // the highest state Mark recorded; 0 when none
  int64_t AppendedMillis = 0;
};

struct Stats {
  uint64_t Bytes = 0;                // all segments on disk
  uint64_t Entries = 0;              // unreleased entries
  int64_t OldestAppendedMillis = 0;  // of the oldest unreleased entry; 0 when none
  uint64_t Syncs = 0;                // fdatasync calls made by appends, marks and releases
  uint64_t SyncedRecords = 0;        // records those calls made durable
  double SyncSeconds = 0;            // time spent in them
};

class Journal {
 public:
  // Opens (creating it when absent) and locks `options.Dir`, checks every segment and cuts
  // damaged tails. `*pending` receives the unreleased entries in sequence order.
  static apperr::Result<std::unique_ptr<Journal>> Open(const Options& options,
                                                       std::vector<EntryInfo>* pending);
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Appends `payload` and returns its sequence number once it is durable.
  apperr::Result<uint64_t> Append(std::string_view payload);
  // Records that entry `seq` reached `state` (states only rise; a lower one is kept as is).
  apperr::Error Mark(uint64_t seq, uint8_t state);
  // Ends entry `seq`: it is not reported by a later Open, and its segment may go.
  apperr::Error Release(uint64_t seq);
  // The payload of unreleased entry `seq`, read back from its segment and checked.
  apperr::Result<std::string> Read(uint64_t seq) const;

  Stats GetStats() const;
  const std::string& Dir() const { return options_.Dir; }

 private:
  struct Waiter;
  struct Pending;
  struct Location {
    uint64_t Segment = 0;
    uint64_t Offset = 0;  // of the record's header
    uint32_t Length = 0;  // of the payload
    uint8_t State = 0;
    int64_t AppendedMillis = 0;
  };
  struct Segment {
    uint64_t Bytes = 0;
    uint64_t Live = 0;  // unreleased entries
  };

  Journal(Options options, int lock_fd);
  apperr::Error load(std::vector<EntryInfo>* pending);
  // Queues one record and waits until it is durable (or its write failed).
  apperr::Error commit(uint8_t type, uint64_t seq, int64_t arg, std::string_view payload,
                       std::unique_lock<std::mutex>& lk);
  // Writes `batch` to the tail segment(s) and syncs; called by one thread at a time.
  apperr::Error writeBatch(std::vector<Pending>& batch);
  // Makes segment `id` the tail that writes go to (the writing thread, or Open).
  apperr::Error openTail(uint64_t id);
  // Deletes the oldest segments while they hold no unreleased entry, never the tail. Called with
  // mu_ held by the thread that last wrote (or Open), so the tail cannot move meanwhile.
  void dropReleasedHead();
  std::string segmentPath(uint64_t id) const;

  const Options options_;
  const int lock_fd_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Pending> queue_;  // records waiting for the next write
  uint64_t queued_bytes_ = 0;
  bool writing_ = false;  // a thread is writing and syncing a batch
  apperr::Error broken_;  // set when a failed write could not be undone: nothing more goes
  uint64_t next_seq_ = 1;
  std::map<uint64_t, Location> live_;     // unreleased entries by sequence
  std::map<uint64_t, Segment> segments_;  // by id; the last one is the tail
  uint64_t disk_bytes_ = 0;
  Stats sync_stats_;

  // Owned by the thread that holds writing_ (or Open): the tail segment's file.
  int tail_fd_ = -1;
  uint64_t tail_id_ = 0;
  uint64_t tail_bytes_ = 0;
};

}  // namespace journal
