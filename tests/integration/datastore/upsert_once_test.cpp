// UpsertFileInfoOnce against the real MariaDB: a batch whose commit reply is lost on the way back
// is stored once and answered again with what its first application returned; a full-scan batch
// repeated under its identity is not refused as a duplicate; the record of applied batches is
// pruned by age.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "datastore/datastore.h"
#include "datastore/file_info.h"
#include "fixture.h"

namespace {

using datastore::BatchKey;
using datastore::FileJSON;

constexpr char kVol[] = "vol-1";
constexpr char kTable[] = "v2_vol_vol1";

FileJSON File(std::string id, std::string parent, std::string name, std::string action = "Create",
              bool dir = false, int64_t size = 10) {
  FileJSON f;
  f.FileID = std::move(id);
  f.ParentID = std::move(parent);
  f.Name = std::move(name);
  f.Action = std::move(action);
  f.IsDir = dir;
  f.VolumeID = kVol;
  f.RunID = 3;
  f.ScannerRunID = 4;
  f.Size = size;
  return f;
}
FileJSON Dir(std::string id, std::string parent, std::string name) {
  return File(std::move(id), std::move(parent), std::move(name), "Create", true, 0);
}
FileJSON Del(std::string old_parent, std::string old_name) {
  FileJSON f;
  f.Action = "Delete";
  f.OldParentID = std::move(old_parent);
  f.OldName = std::move(old_name);
  f.VolumeID = kVol;
  return f;
}

// root (d-root): a (d-a) holding f1 (f-1) and sub (d-sub) holding f3 (f-3); x.txt (f-x).
std::vector<FileJSON> Tree() {
  return {Dir("d-root", "p-top", "root"), Dir("d-a", "d-root", "a"),
          File("f-1", "d-a", "f1"),       Dir("d-sub", "d-a", "sub"),
          File("f-3", "d-sub", "f3"),     File("f-x", "d-root", "x.txt")};
}

// An incremental batch that removes a directory tree by path (four "Delete" records come back)
// and rewrites one file.
std::vector<FileJSON> TreeDelete() {
  return {Del("d-root", "a"), File("f-x", "d-root", "x.txt", "Modify", false, 99)};
}

// Writes `n` bytes whole; false when the peer is gone.
bool WriteAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    const ssize_t w = send(fd, data, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// A TCP relay on loopback in front of MariaDB. It passes every byte on both ways; once armed, it
// cuts the next connection that sends COMMIT right after passing that COMMIT to the server: the
// server commits, and the client's link ends before the server's answer reaches it. The client
// to server stream is read as the protocol's packets (TLS is off on the test server), each packet
// passed on whole.
class CommitCutter {
 public:
  explicit CommitCutter(unsigned upstream_port) : upstream_port_(upstream_port) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(listen_fd_, 16), 0);
    EXPECT_EQ(getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  CommitCutter(const CommitCutter&) = delete;
  CommitCutter& operator=(const CommitCutter&) = delete;
  ~CommitCutter() {
    shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (int fd : fds_) shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : threads_) t.join();
    for (int fd : fds_) close(fd);
    close(listen_fd_);
  }

  unsigned Port() const { return port_; }
  // Cuts the next connection that sends COMMIT.
  void Arm() { armed_ = true; }
  // How many COMMITs were passed on and then cut.
  int Cuts() const { return cuts_; }

 private:
  void acceptLoop() {
    for (;;) {
      const int client = accept(listen_fd_, nullptr, nullptr);
      if (client < 0) return;
      const int upstream = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(static_cast<uint16_t>(upstream_port_));
      if (connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(upstream);
        close(client);
        continue;
      }
      auto cut = std::make_shared<std::atomic<bool>>(false);
      std::lock_guard lock(mu_);
      fds_.push_back(client);
      fds_.push_back(upstream);
      threads_.emplace_back([this, client, upstream, cut] { toServer(client, upstream, *cut); });
      threads_.emplace_back([client, upstream, cut] { toClient(upstream, client, *cut); });
    }
  }

  void toServer(int client, int upstream, std::atomic<bool>& cut) {
    std::string buf;
    char chunk[16384];
    for (;;) {
      const ssize_t n = recv(client, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      buf.append(chunk, static_cast<size_t>(n));
      // A packet: three bytes of payload length (little-endian), a sequence byte, the payload.
      while (buf.size() >= 4) {
        const size_t len = static_cast<unsigned char>(buf[0]) |
                           static_cast<unsigned char>(buf[1]) << 8 |
                           static_cast<unsigned char>(buf[2]) << 16;
        if (buf.size() < 4 + len) break;
        // COM_QUERY (0x03) with the text COMMIT.
        const bool commit = len == 7 && buf[4] == 0x03 && buf.compare(5, 6, "COMMIT") == 0;
        if (commit && armed_.exchange(false)) {
          cut = true;  // before the server can answer: its answer is dropped
          WriteAll(upstream, buf.data(), 4 + len);
          // The server reads the COMMIT, then the end of the stream; the client sees its link
          // end without an answer.
          shutdown(upstream, SHUT_WR);
          shutdown(client, SHUT_RDWR);
          ++cuts_;
          return;
        }
        if (!WriteAll(upstream, buf.data(), 4 + len)) return;
        buf.erase(0, 4 + len);
      }
    }
    shutdown(upstream, SHUT_WR);
  }

  static void toClient(int upstream, int client, const std::atomic<bool>& cut) {
    char chunk[16384];
    for (;;) {
      const ssize_t n = recv(upstream, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      if (cut) continue;  // drained and dropped
      if (!WriteAll(client, chunk, static_cast<size_t>(n))) break;
    }
    shutdown(client, SHUT_WR);
  }

  unsigned upstream_port_;
  unsigned port_ = 0;
  int listen_fd_ = -1;
  std::atomic<bool> armed_{false};
  std::atomic<int> cuts_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
};

class UpsertOnceTest : public dstest::DatastoreTest {
 protected:
  void SetUp() override {
    DatastoreTest::SetUp();
    db_.SetClock([this] { return now_; });
  }

  void LoadTree() {
    ASSERT_EQ(db_.DropAndCreateFileInfoV2ByVolumeId(kVol), nullptr);
    auto out = db_.UpsertFileInfo(false, 1, kVol, 0, Tree());
    ASSERT_TRUE(out.ok()) << apperr::Text(out.error());
  }

  // Every row of the volume's table: identifier -> parent, name, action, size.
  std::map<std::string, std::string> Rows() {
    std::map<std::string, std::string> rows;
    auto res = db_.Db()->Query(
        std::string("SELECT fileid, parentid, filename, action, size FROM ") + kTable, {});
    EXPECT_TRUE(res.ok()) << apperr::Text(res.error());
    if (!res.ok()) return rows;
    while ((*res)->Next()) {
      std::string id, parent, name, action;
      int64_t size = 0;
      EXPECT_EQ((*res)->Current().Scan(id, parent, name, action, size), nullptr);
      std::string& row = rows[id];
      row.append(parent).append(" ").append(name).append(" ").append(action).append(" ");
      row.append(std::to_string(size));
    }
    return rows;
  }

  // Counts the rows the volume's table receives from here on (a trigger adds them up).
  void CountInserts() {
    Exec("CREATE TABLE inserted(n INT NOT NULL)");
    Exec("INSERT INTO inserted VALUES (0)");
    Exec(std::string("CREATE TRIGGER count_inserts AFTER INSERT ON ") + kTable +
         " FOR EACH ROW UPDATE inserted SET n = n + 1");
  }
  int64_t Inserted() { return Count("SELECT n FROM inserted"); }

  // A second datastore on the same database whose connections pass through `cutter`.
  std::unique_ptr<datastore::SqlDb> Through(const CommitCutter& cutter) {
    auto creds = dstest::TestCreds();
    creds->creds.URI = "127.0.0.1:" + std::to_string(cutter.Port());
    auto db = std::make_unique<datastore::SqlDb>();
    db->SetCredentialSource(creds);
    EXPECT_EQ(db->SetDatabaseName(db_name_), nullptr);
    auto err = db->Init();
    EXPECT_EQ(err, nullptr) << apperr::Text(err);
    return db;
  }

  static unsigned ServerPort() {
    const std::string uri = dstest::TestCreds()->creds.URI;
    return static_cast<unsigned>(std::stoul(uri.substr(uri.rfind(':') + 1)));
  }

  datastore::TimePoint now_ = std::chrono::system_clock::now();
};

// The commit of an incremental batch reaches the server but its answer never comes back: the
// client reports a connection failure, the batch is in fact stored. The same batch tried again
// under its identity, on a new connection, stores nothing more, succeeds, and returns what the
// first application would have returned, its "Delete" records of the removed tree included.
TEST_F(UpsertOnceTest, LostCommitReplyStoresOnceAndAnswersAgain) {
  LoadTree();
  auto want = db_.UpsertFileInfo(true, 1, kVol, 0, TreeDelete());
  ASSERT_TRUE(want.ok()) << apperr::Text(want.error());
  ASSERT_EQ(want->size(), TreeDelete().size() + 4);
  const auto want_rows = Rows();
  LoadTree();
  CountInserts();

  CommitCutter cutter(ServerPort());
  auto via = Through(cutter);
  const BatchKey key{"journal-a", 41};
  cutter.Arm();
  auto lost = via->UpsertFileInfoOnce(key, true, 1, kVol, 0, TreeDelete());
  ASSERT_EQ(cutter.Cuts(), 1);
  ASSERT_FALSE(lost.ok());
  EXPECT_EQ(dstest::MessageOf(lost.error()),
            "Update to file info table failed as the transaction could not be committed");
  EXPECT_TRUE(datastore::IsConnectionFailure(lost.error())) << apperr::Text(lost.error());

  auto again = via->UpsertFileInfoOnce(key, true, 1, kVol, 0, TreeDelete());
  ASSERT_TRUE(again.ok()) << apperr::Text(again.error());
  EXPECT_EQ(*again, *want);
  EXPECT_EQ(Rows(), want_rows);
  EXPECT_EQ(Inserted(), 1);  // f-x, written by the first application alone
  EXPECT_EQ(Count("SELECT COUNT(*) FROM qel_applied_batches"), 1);

  // Once more on the test's own connection: the same answer.
  auto third = db_.UpsertFileInfoOnce(key, true, 1, kVol, 0, TreeDelete());
  ASSERT_TRUE(third.ok()) << apperr::Text(third.error());
  EXPECT_EQ(*third, *want);
  EXPECT_EQ(Inserted(), 1);
  via->ShutDown();
}

// A full-scan batch repeated under its identity is answered as stored, not refused for its
// duplicate identifiers; the same records under another identity, or without one, are refused
// as they always were.
TEST_F(UpsertOnceTest, RepeatedFullScanBatchIsNotRefusedUnderItsIdentity) {
  ASSERT_EQ(db_.DropAndCreateFileInfoV2ByVolumeId(kVol), nullptr);
  CountInserts();
  const BatchKey key{"journal-a", 7};
  auto first = db_.UpsertFileInfoOnce(key, false, 1, kVol, 0, Tree());
  ASSERT_TRUE(first.ok()) << apperr::Text(first.error());
  EXPECT_EQ(*first, Tree());
  const auto rows = Rows();
  const int64_t inserted = Inserted();
  EXPECT_EQ(inserted, static_cast<int64_t>(Tree().size()));

  auto repeat = db_.UpsertFileInfoOnce(key, false, 1, kVol, 0, Tree());
  ASSERT_TRUE(repeat.ok()) << apperr::Text(repeat.error());
  EXPECT_EQ(*repeat, Tree());
  EXPECT_EQ(Inserted(), inserted);

  for (const BatchKey& other : {BatchKey{"journal-a", 8}, BatchKey{"journal-b", 7}}) {
    SCOPED_TRACE(other.Instance + "/" + std::to_string(other.Seq));
    auto refused = db_.UpsertFileInfoOnce(other, false, 1, kVol, 0, Tree());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(dstest::MessageOf(refused.error()), "Bulk Insert into file info table failed");
  }
  auto plain = db_.UpsertFileInfo(false, 1, kVol, 0, Tree());
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(dstest::MessageOf(plain.error()), "Bulk Insert into file info table failed");

  // The refused batches left neither rows nor records behind.
  EXPECT_EQ(Rows(), rows);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM qel_applied_batches"), 1);
}

// Two tries of one batch at the same moment: one applies it, the other waits for that one's
// commit and answers as a repeat.
TEST_F(UpsertOnceTest, ConcurrentTriesOfOneBatchApplyItOnce) {
  LoadTree();
  auto want = db_.UpsertFileInfo(true, 1, kVol, 0, TreeDelete());
  ASSERT_TRUE(want.ok()) << apperr::Text(want.error());
  LoadTree();
  CountInserts();
  const BatchKey key{"journal-c", 1};
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const BatchKey k{key.Instance, key.Seq + static_cast<uint64_t>(round)};
    auto a = std::async(std::launch::async,
                        [&] { return db_.UpsertFileInfoOnce(k, true, 1, kVol, 0, TreeDelete()); });
    auto b = db_.UpsertFileInfoOnce(k, true, 1, kVol, 0, TreeDelete());
    auto a_out = a.get();
    ASSERT_TRUE(a_out.ok()) << apperr::Text(a_out.error());
    ASSERT_TRUE(b.ok()) << apperr::Text(b.error());
    if (round == 0) {
      EXPECT_EQ(*a_out, *want);
      EXPECT_EQ(*b, *want);
    }
    EXPECT_EQ(*a_out, *b);
  }
  // f-x rewritten once per round; the tree went in the first.
  EXPECT_EQ(Inserted(), 3);
}

// Rows older than the age given go, in chunks; younger ones stay, and their batches still count
// as applied.
TEST_F(UpsertOnceTest, PruningRemovesRecordsOlderThanTheAge) {
  using std::chrono::hours;
  ASSERT_EQ(db_.DropAndCreateFileInfoV2ByVolumeId(kVol), nullptr);
  const auto start = now_;
  ASSERT_TRUE(db_.UpsertFileInfoOnce({"j", 1}, false, 1, kVol, 0, {File("a", "p", "a")}).ok());
  now_ = start + hours(48);
  ASSERT_TRUE(db_.UpsertFileInfoOnce({"j", 2}, false, 1, kVol, 0, {File("b", "p", "b")}).ok());
  // A backlog of old rows beyond one chunk.
  const int64_t old_at =
      std::chrono::duration_cast<std::chrono::seconds>(start.time_since_epoch()).count() - 1;
  Exec(
      "INSERT INTO qel_applied_batches(instance,seq,appliedat) SELECT 'old', seq, ? FROM "
      "seq_1_to_2500",
      datastore::MakeArgs(old_at));

  now_ = start + hours(24 * 8);
  auto removed = db_.PruneAppliedBatches(datastore::kAppliedBatchesKeep);
  ASSERT_TRUE(removed.ok()) << apperr::Text(removed.error());
  EXPECT_EQ(*removed, 2501);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM qel_applied_batches"), 1);
  EXPECT_EQ(Count("SELECT seq FROM qel_applied_batches WHERE instance='j'"), 2);

  // Batch 2 still counts as applied; batch 1 no longer does (its file is refused as a duplicate).
  EXPECT_TRUE(db_.UpsertFileInfoOnce({"j", 2}, false, 1, kVol, 0, {File("b", "p", "b")}).ok());
  auto again = db_.UpsertFileInfoOnce({"j", 1}, false, 1, kVol, 0, {File("a", "p", "a")});
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(dstest::MessageOf(again.error()), "Bulk Insert into file info table failed");

  auto none = db_.PruneAppliedBatches(datastore::kAppliedBatchesKeep);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, 0);
}

}  // namespace
