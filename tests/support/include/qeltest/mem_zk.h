// An in-memory ZooKeeper tree behind the `zkstore::Conn` interface, for unit tests of logic built
// on the configuration store (no server, no ACLs). Behaves like a server for the operations used:
// parents must exist, versions are checked, children are listed, one-shot data watches fire
// on change or deletion, and `Expire()` ends the session the way a server would.
// Safe to share between threads; nothing blocks. Watchers are called on the calling thread,
// after the tree's lock is released.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zkstore/conn.h"
#include "zkstore/zkstore.h"

namespace qeltest {

// The tree outlives the sessions made on it (as a server's data outlives sessions).
class MemTree {
 public:
  struct Node {
    std::string Data;
    zkstore::Stat Status;
  };
  std::mutex mu;
  std::map<std::string, Node> nodes;  // path -> node; "/" always present
  int64_t zxid = 0;
  // Armed data watches: path -> (session that armed it, watcher).
  std::multimap<std::string, std::pair<const void*, zkstore::Watcher>> watches;
  MemTree() { nodes["/"] = Node{}; }
};

class MemConn final : public zkstore::Conn {
 public:
  explicit MemConn(std::shared_ptr<MemTree> tree) : tree_(std::move(tree)) {}

  apperr::Result<std::optional<zkstore::Stat>> Exists(const std::string& path) override;
  apperr::Result<zkstore::NodeData> Get(const std::string& path) override;
  apperr::Result<zkstore::NodeData> GetW(const std::string& path,
                                         zkstore::Watcher watcher) override;
  apperr::Result<zkstore::Stat> Set(const std::string& path, std::string_view data,
                                    int32_t version) override;
  apperr::Error Create(const std::string& path, std::string_view data) override;
  apperr::Error Delete(const std::string& path, int32_t version) override;
  apperr::Result<std::vector<std::string>> Children(const std::string& path) override;
  bool Expired() const override;
  void Close() override;

  // Ends the session: armed watches fire with kSessionLost, operations fail with
  // ErrSessionExpired.
  void Expire();
  // Makes every following operation fail with `err` (null: back to normal).
  void FailWith(apperr::Error err);

 private:
  apperr::Error check();
  void fire(const std::string& path, zkstore::EventType type);

  std::shared_ptr<MemTree> tree_;
  mutable std::mutex mu_;
  bool expired_ = false;
  apperr::Error fail_;
};

// A store whose every session is a new MemConn on `tree` (`Store::Session()` gives the live
// one, to be cast to MemConn).
std::shared_ptr<zkstore::Store> NewMemStore(std::shared_ptr<MemTree> tree);

}  // namespace qeltest
