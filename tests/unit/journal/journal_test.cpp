/*
 * Tests a journal of payload entries kept in ".qj" segment files under one directory. Append gives
 * each entry the next sequence number and makes it durable, Mark raises an entry's state, Read
 * returns a payload, and Release drops an entry; a segment file is removed once it and every older
 * segment hold no live entry. Open takes the directory for one holder and reports surviving
 * entries through its pending list, so most tests write, close or crash, reopen and compare. The
 * fixture injects a clock through Options so append times are fixed.
 */
#include "journal/journal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "journal/crc32c.h"

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Each test gets a fresh mkdtemp directory, removed in TearDown; the journal lives in its "j"
// subdirectory.
class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/journal-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Segments default to 1 MiB. NowMillis reads now_ms_ at call time, so a test that changes
  // now_ms_ changes the time of later appends.
  journal::Options options(uint64_t segment_bytes = 1 << 20, uint64_t max_bytes = 0) {
    journal::Options o;
    o.Dir = dir_ + "/j";
    o.SegmentBytes = segment_bytes;
    o.MaxBytes = max_bytes;
    o.NowMillis = [this] { return now_ms_; };
    return o;
  }

  // A failed open records a non-fatal failure and returns nullptr, which callers stop on with
  // ASSERT_TRUE.
  std::unique_ptr<journal::Journal> open(const journal::Options& o,
                                         std::vector<journal::EntryInfo>* pending = nullptr) {
    auto j = journal::Journal::Open(o, pending);
    EXPECT_TRUE(j.ok()) << apperr::Text(j.error());
    return j.ok() ? std::move(j).value() : nullptr;
  }

  // Segment names are zero-padded numbers, so sorting by name puts them in numeric order and
  // back() is the newest.
  std::vector<fs::path> segments() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir_ + "/j")) {
      if (e.path().extension() == ".qj") out.push_back(e.path());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  static std::vector<uint64_t> seqs(const std::vector<journal::EntryInfo>& entries) {
    std::vector<uint64_t> out;
    for (const auto& e : entries) out.push_back(e.Seq);
    return out;
  }

  std::string dir_;
  int64_t now_ms_ = 1'000;
};

TEST(Crc32c, KnownValues) {
  // The check value of CRC-32C, and iSCSI's test vector of 32 zero bytes.
  EXPECT_EQ(journal::Crc32c("123456789"), 0xe3069283U);
  EXPECT_EQ(journal::Crc32c(std::string(32, '\0')), 0x8a9136aaU);
  // Extending in pieces gives the value of the whole, whichever way the bytes are split.
  const std::string text = "the quick brown fox jumps over the lazy dog, twice over";
  // Every cut from 0 to the full length, the empty pieces included, must give the same value as
  // the whole string.
  for (size_t cut = 0; cut <= text.size(); ++cut) {
    EXPECT_EQ(journal::Crc32cExtend(journal::Crc32cExtend(0, text.data(), cut), text.data() + cut,
                                    text.size() - cut),
              journal::Crc32c(text));
  }
}

TEST_F(JournalTest, EntriesSurviveReopenWithTheirStatesUntilReleased) {
  {
    auto j = open(options());
    ASSERT_TRUE(j);
    // The empty payload is a valid entry. The three entries get times 1000, 1010 and 1020.
    for (const char* p : {"first", "", "third"}) {
      auto seq = j->Append(p);
      ASSERT_TRUE(seq.ok()) << apperr::Text(seq.error());
      now_ms_ += 10;
    }
    EXPECT_EQ(j->Mark(1, 2), nullptr);
    // The state stays 2 after the lower Mark.
    EXPECT_EQ(j->Mark(1, 1), nullptr);  // a lower state does not lower it
    EXPECT_EQ(j->Release(2), nullptr);
    auto third = j->Read(3);
    ASSERT_TRUE(third.ok());
    EXPECT_EQ(*third, "third");
    EXPECT_FALSE(j->Read(2).ok());
    EXPECT_EQ(j->GetStats().Entries, 2U);
    // The oldest live entry is still entry 1, appended at 1000.
    EXPECT_EQ(j->GetStats().OldestAppendedMillis, 1'000);
  }
  std::vector<journal::EntryInfo> pending;
  auto j = open(options(), &pending);
  ASSERT_TRUE(j);
  ASSERT_THAT(seqs(pending), ElementsAre(1, 3));
  EXPECT_EQ(pending[0].State, 2);
  EXPECT_EQ(pending[0].AppendedMillis, 1'000);
  EXPECT_EQ(pending[1].State, 0);
  EXPECT_EQ(*j->Read(1), "first");
  // Sequence numbers go on after the highest one seen.
  EXPECT_EQ(*j->Append("fourth"), 4U);
}

TEST_F(JournalTest, AppendedEntriesSurviveAProcessKilledWithoutCleanup) {
  const journal::Options o = options();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child appends 50 entries, releases entry 7 and kills itself. Exit codes 2 and 3 tell an
  // open failure from an append failure, and the parent requires death by signal.
  if (child == 0) {
    auto j = journal::Journal::Open(o, nullptr);
    if (!j.ok()) _exit(2);
    for (int i = 0; i < 50; ++i) {
      if (!(*j)->Append("entry " + std::to_string(i)).ok()) _exit(3);
    }
    (void)(*j)->Release(7);
    kill(getpid(), SIGKILL);  // no destructor, no flush: only what Append made durable
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "child exit status " << WEXITSTATUS(status);
  std::vector<journal::EntryInfo> pending;
  auto j = open(o, &pending);
  ASSERT_TRUE(j);
  // 50 appended, minus the released seventh, leaves 49: the release was durable too.
  EXPECT_EQ(pending.size(), 49U);
  EXPECT_EQ(*j->Read(50), "entry 49");
}

TEST_F(JournalTest, DamagedTailIsCutAndTheCompleteRecordsKept) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
  };
  const std::vector<Case> cases = {
      {"cut inside the last record's payload",
       [](const fs::path& p) { fs::resize_file(p, fs::file_size(p) - 3); }},
      {"cut inside the last record's header",
       [](const fs::path& p) { fs::resize_file(p, fs::file_size(p) - 3 - 25 + 5); }},
      {"a flipped byte in the last record",
       [](const fs::path& p) {
         FILE* f = fopen(p.c_str(), "r+b");
         fseek(f, -2, SEEK_END);
         fputc('X', f);
         fclose(f);
       }},
      {"garbage appended after the records",
       [](const fs::path& p) {
         FILE* f = fopen(p.c_str(), "ab");
         fputs("\x01\x02\x03 not a record", f);
         fclose(f);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ + "/j");
    {
      auto j = open(options());
      ASSERT_TRUE(j);
      for (const char* p : {"one", "two", "three"}) ASSERT_TRUE(j->Append(p).ok());
    }
    // Garbage after complete records costs no entry, while every other kind of damage loses record
    // 3.
    const bool garbage = std::string(c.name).starts_with("garbage");
    c.damage(segments().back());
    ::testing::internal::CaptureStdout();
    std::vector<journal::EntryInfo> pending;
    auto j = open(options(), &pending);
    const std::string log = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(j);
    const std::vector<uint64_t> kept =
        garbage ? std::vector<uint64_t>{1, 2, 3} : std::vector<uint64_t>{1, 2};
    EXPECT_EQ(seqs(pending), kept);
    EXPECT_THAT(log, HasSubstr("torn or damaged tail cut"));
    EXPECT_EQ(*j->Read(2), "two");
    // New entries follow and survive the next open; the damage is reported once only.
    const uint64_t next = *j->Append("four");
    j.reset();
    ::testing::internal::CaptureStdout();
    j = open(options(), &pending);
    // The tail was cut on the first reopen, so the second reopen finds nothing to report.
    EXPECT_THAT(::testing::internal::GetCapturedStdout(), ::testing::Not(HasSubstr("cut")));
    EXPECT_EQ(pending.back().Seq, next);
    EXPECT_EQ(*j->Read(next), "four");
  }
}

TEST_F(JournalTest, SegmentsRollAndGoOnlyWhenTheyAndAllOlderOnesAreReleased) {
  // 125 + 125 = 250 fits within 260 bytes, while a third record would need 375, so six entries
  // fill three segments.
  const std::string payload(100, 'x');  // 125 bytes a record: two entries a segment
  auto j = open(options(260));
  ASSERT_TRUE(j);
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(j->Append(payload).ok());
  ASSERT_EQ(segments().size(), 3U);
  const fs::path middle = segments()[1];
  // The middle segment's entries released first: it stays, since an older one is still owed.
  ASSERT_EQ(j->Release(3), nullptr);
  ASSERT_EQ(j->Release(4), nullptr);
  EXPECT_TRUE(fs::exists(middle));
  ASSERT_EQ(j->Release(1), nullptr);
  ASSERT_EQ(j->Release(2), nullptr);
  // The first two are gone; the third has a live entry (and release records are appended to it).
  std::vector<fs::path> left = segments();
  ASSERT_GE(left.size(), 1U);
  for (const fs::path& p : left) EXPECT_GE(p.filename().string(), "00000000000000000003.qj");
  ASSERT_EQ(j->Release(5), nullptr);
  ASSERT_EQ(j->Release(6), nullptr);
  j.reset();
  std::vector<journal::EntryInfo> pending;
  j = open(options(260), &pending);
  EXPECT_TRUE(pending.empty());
  // Only the fresh tail remains once everything is released.
  EXPECT_EQ(segments().size(), 1U);
  // Nothing is owed after all six releases: one empty segment remains, counting 0 bytes.
  EXPECT_EQ(j->GetStats().Bytes, 0U);
}

TEST_F(JournalTest, FullJournalRefusesEntriesButTakesReleases) {
  const std::string payload(100, 'x');
  // Each 125-byte record fills a 130-byte segment. Three records total 375 bytes, while a fourth
  // would reach 500, above the 400 cap, so the fourth append returns ErrFull.
  auto j = open(options(130, 400));
  ASSERT_TRUE(j);
  std::vector<uint64_t> taken;
  for (;;) {
    auto seq = j->Append(payload);
    if (!seq.ok()) {
      EXPECT_EQ(seq.error(), journal::ErrFull);
      break;
    }
    taken.push_back(*seq);
    // Guards the loop in case the cap never stops appends.
    ASSERT_LT(taken.size(), 10U);
  }
  ASSERT_EQ(taken.size(), 3U);
  for (uint64_t seq : taken) EXPECT_EQ(j->Release(seq), nullptr);
  EXPECT_TRUE(j->Append(payload).ok());
}

TEST_F(JournalTest, AFailedWriteFailsOnlyItsEntriesAndLeavesTheJournalUsable) {
  auto j = open(options());
  ASSERT_TRUE(j);
  ASSERT_TRUE(j->Append("before").ok());
  // A file size limit makes the next large write fail part-way, as a full disk would.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit limit = old_limit;
  limit.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  auto big = j->Append(std::string(10'000, 'b'));
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old_limit), 0);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(big.ok());
  EXPECT_THAT(apperr::Text(big.error()), HasSubstr("writing"));

  auto after = j->Append("after");
  ASSERT_TRUE(after.ok()) << apperr::Text(after.error());
  j.reset();
  ::testing::internal::CaptureStdout();
  std::vector<journal::EntryInfo> pending;
  j = open(options(), &pending);
  // The half-written record was cut when its write failed, so nothing is damaged.
  EXPECT_THAT(::testing::internal::GetCapturedStdout(), ::testing::Not(HasSubstr("cut")));
  // The failed append left no entry; the later one survived whatever number it got.
  ASSERT_THAT(seqs(pending), ElementsAre(1, *after));
  EXPECT_EQ(*j->Read(*after), "after");
}

TEST_F(JournalTest, ADirectoryIsHeldByOneJournalAtATime) {
  auto first = open(options());
  ASSERT_TRUE(first);
  auto second = journal::Journal::Open(options(), nullptr);
  ASSERT_FALSE(second.ok());
  // The refusal names the holder's pid, here this very process, since one process may not open the
  // same directory twice.
  EXPECT_THAT(apperr::Text(second.error()),
              HasSubstr("is in use by another process (pid " + std::to_string(getpid()) + ")"));
  first.reset();
  EXPECT_TRUE(journal::Journal::Open(options(), nullptr).ok());
}

TEST_F(JournalTest, ConcurrentAppendsGetDistinctDurableEntries) {
  auto j = open(options(4096));
  ASSERT_TRUE(j);
  constexpr int kThreads = 8, kEach = 200;
  std::vector<std::vector<uint64_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto seq = j->Append(std::to_string(t) + ":" + std::to_string(i));
        if (seq.ok()) got[t].push_back(*seq);
        // Every third entry of each thread (i = 0, 3, …, 198) is released: (200 + 2) / 3 = 67 per
        // thread.
        if (i % 3 == 0 && seq.ok()) (void)j->Release(*seq);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<uint64_t> all;
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(got[t].size(), static_cast<size_t>(kEach));
    for (int i = 0; i < kEach; ++i) {
      EXPECT_TRUE(all.insert(got[t][i]).second);
      if (i % 3 != 0) {
        EXPECT_EQ(*j->Read(got[t][i]), std::to_string(t) + ":" + std::to_string(i));
      }
    }
  }
  const journal::Stats stats = j->GetStats();
  // A sync may cover several records, but never fewer than one.
  EXPECT_LE(stats.Syncs, stats.SyncedRecords);
  j.reset();
  std::vector<journal::EntryInfo> pending;
  j = open(options(4096), &pending);
  // 8 threads × (200 − 67) = 1064 entries remain pending after reopening.
  EXPECT_EQ(pending.size(), static_cast<size_t>(kThreads * (kEach - (kEach + 2) / 3)));
}

}  // namespace
