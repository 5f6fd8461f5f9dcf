/*
 * An in-memory ZooKeeper-like tree for tests: MemConn operates on a MemTree that several
 * connections can share, with nodes in an ordered map keyed by full path and a multimap of
 * one-shot watches. Each operation first checks the connection's own state, an injected failure
 * and then expiry, and then takes the tree's lock to read or change nodes. Writes bump a tree-wide
 * zxid and per-node versions, and Set and Delete fire the path's watches after the lock is
 * released. NewMemStore wires a tree into a Store so every connection it opens shares that tree.
 */
#include "qeltest/mem_zk.h"

#include <utility>

namespace qeltest {
namespace {

using zkstore::Conn;
using zkstore::ErrBadVersion;
using zkstore::ErrClosed;
using zkstore::ErrNodeExists;
using zkstore::ErrNoNode;
using zkstore::ErrNotEmpty;
using zkstore::ErrSessionExpired;
using zkstore::Event;
using zkstore::EventType;
using zkstore::NodeData;
using zkstore::Stat;
using zkstore::Store;
using zkstore::Watcher;

// rfind finds the last slash; at position 0 the parent is the root, so /a gives / and /a/b gives
// /a.
std::string Parent(const std::string& path) {
  auto pos = path.rfind('/');
  return pos == 0 ? "/" : path.substr(0, pos);
}

bool ValidPath(const std::string& path) {
  // Requires a leading slash and, except for the root itself, no trailing slash.
  return !path.empty() && path.front() == '/' && (path.size() == 1 || path.back() != '/');
}

}  // namespace

apperr::Error MemConn::check() {
  std::lock_guard lock(mu_);
  // An injected failure takes precedence over expiry.
  if (fail_) return fail_;
  if (expired_) return ErrSessionExpired;
  return nullptr;
}

void MemConn::fire(const std::string& path, EventType type) {
  std::vector<Watcher> fns;
  {
    std::lock_guard lock(tree_->mu);
    auto [b, e] = tree_->watches.equal_range(path);
    // Watches are one-shot: every watch on the path, from any connection sharing the tree, is
    // taken and erased.
    for (auto it = b; it != e; ++it) fns.push_back(std::move(it->second.second));
    tree_->watches.erase(b, e);
  }
  // Called after tree_->mu is released, so a watcher may call back into the tree while this call
  // holds no lock.
  for (auto& fn : fns) fn(Event{type, path});
}

apperr::Result<std::optional<Stat>> MemConn::Exists(const std::string& path) {
  if (auto err = check()) return err;
  std::lock_guard lock(tree_->mu);
  auto it = tree_->nodes.find(path);
  // A missing node is an empty optional, not ErrNoNode.
  if (it == tree_->nodes.end()) return std::optional<Stat>();
  return std::optional<Stat>(it->second.Status);
}

apperr::Result<NodeData> MemConn::Get(const std::string& path) {
  if (auto err = check()) return err;
  std::lock_guard lock(tree_->mu);
  auto it = tree_->nodes.find(path);
  if (it == tree_->nodes.end()) return ErrNoNode;
  return NodeData{it->second.Data, it->second.Status};
}

apperr::Result<NodeData> MemConn::GetW(const std::string& path, Watcher watcher) {
  if (auto err = check()) return err;
  std::lock_guard lock(tree_->mu);
  auto it = tree_->nodes.find(path);
  if (it == tree_->nodes.end()) return ErrNoNode;
  // Registered only for an existing node, and tagged with this connection so Expire can find it.
  tree_->watches.emplace(path, std::make_pair(static_cast<const void*>(this), std::move(watcher)));
  return NodeData{it->second.Data, it->second.Status};
}

apperr::Result<Stat> MemConn::Set(const std::string& path, std::string_view data, int32_t version) {
  if (auto err = check()) return err;
  Stat out;
  {
    std::lock_guard lock(tree_->mu);
    auto it = tree_->nodes.find(path);
    if (it == tree_->nodes.end()) return ErrNoNode;
    Stat& st = it->second.Status;
    // -1 skips the check; otherwise it must match, so a node at version 2 accepts 2 and moves to
    // 3, and a second Set with 2 then fails with ErrBadVersion.
    if (version != -1 && version != st.Version) return ErrBadVersion;
    it->second.Data.assign(data);
    st.Version++;
    st.Mzxid = ++tree_->zxid;
    st.DataLength = static_cast<int32_t>(data.size());
    // Copied under the lock so the returned stat reflects this write alone.
    out = st;
  }
  // Watchers get kChanged only after the lock is released.
  fire(path, EventType::kChanged);
  return out;
}

apperr::Error MemConn::Create(const std::string& path, std::string_view data) {
  if (auto err = check()) return err;
  // The root cannot be created; it must already be in the tree.
  if (!ValidPath(path) || path == "/") return apperr::Plain("zk: invalid path");
  std::lock_guard lock(tree_->mu);
  if (tree_->nodes.count(path)) return ErrNodeExists;
  auto parent = tree_->nodes.find(Parent(path));
  // Parents are not created implicitly.
  if (parent == tree_->nodes.end()) return ErrNoNode;
  parent->second.Status.NumChildren++;
  parent->second.Status.Cversion++;
  MemTree::Node n;
  n.Data.assign(data);
  // Creation and last modification share one new zxid; Create fires no watches.
  n.Status.Czxid = n.Status.Mzxid = ++tree_->zxid;
  n.Status.DataLength = static_cast<int32_t>(data.size());
  tree_->nodes.emplace(path, std::move(n));
  return nullptr;
}

apperr::Error MemConn::Delete(const std::string& path, int32_t version) {
  if (auto err = check()) return err;
  {
    std::lock_guard lock(tree_->mu);
    auto it = tree_->nodes.find(path);
    if (it == tree_->nodes.end()) return ErrNoNode;
    if (version != -1 && version != it->second.Status.Version) return ErrBadVersion;
    // Only leaves may be deleted, and the version check runs first.
    if (it->second.Status.NumChildren > 0) return ErrNotEmpty;
    tree_->nodes.erase(it);
    auto parent = tree_->nodes.find(Parent(path));
    // The parent is looked up after erasing; its child count and Cversion follow the removal.
    if (parent != tree_->nodes.end()) {
      parent->second.Status.NumChildren--;
      parent->second.Status.Cversion++;
    }
  }
  fire(path, EventType::kDeleted);
  return nullptr;
}

apperr::Result<std::vector<std::string>> MemConn::Children(const std::string& path) {
  if (auto err = check()) return err;
  std::lock_guard lock(tree_->mu);
  if (!tree_->nodes.count(path)) return ErrNoNode;
  // The root's children share the prefix /; any other node's share its path plus a slash.
  const std::string prefix = path == "/" ? "/" : path + "/";
  std::vector<std::string> out;
  // In the ordered map all descendants follow lower_bound of the prefix, and the loop stops at the
  // first key without it. For /a, /a/b is kept, /a/b/c is skipped because its rest holds a slash,
  // and /ab lacks the prefix.
  for (auto it = tree_->nodes.lower_bound(prefix);
       it != tree_->nodes.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
    std::string rest = it->first.substr(prefix.size());
    // Names are returned relative to the parent, in map order.
    if (!rest.empty() && rest.find('/') == std::string::npos) out.push_back(std::move(rest));
  }
  return out;
}

bool MemConn::Expired() const {
  std::lock_guard lock(mu_);
  return expired_;
}

void MemConn::Expire() {
  {
    std::lock_guard lock(mu_);
    // Set first, so calls made from the session-lost callbacks already fail with
    // ErrSessionExpired.
    expired_ = true;
  }
  std::vector<std::pair<std::string, Watcher>> mine;
  {
    std::lock_guard lock(tree_->mu);
    for (auto it = tree_->watches.begin(); it != tree_->watches.end();) {
      // Only watches this connection registered are removed; other connections on the tree keep
      // theirs.
      if (it->second.first == this) {
        mine.emplace_back(it->first, std::move(it->second.second));
        it = tree_->watches.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Each removed watch is called once with kSessionLost, outside the tree lock; a second Expire
  // finds none left.
  for (auto& [path, fn] : mine) fn(Event{EventType::kSessionLost, path});
}

// Closing is modelled as expiry: later calls fail and this connection's watches get kSessionLost.
void MemConn::Close() { Expire(); }

void MemConn::FailWith(apperr::Error err) {
  std::lock_guard lock(mu_);
  fail_ = std::move(err);
}

std::shared_ptr<Store> NewMemStore(std::shared_ptr<MemTree> tree) {
  // Each connection request yields a new MemConn over the same captured tree, which stays alive as
  // long as the Store does.
  return std::make_shared<Store>([tree]() -> apperr::Result<std::shared_ptr<Conn>> {
    return std::shared_ptr<Conn>(std::make_shared<MemConn>(tree));
  });
}

}  // namespace qeltest
