// The node operations the configuration store needs of a ZooKeeper session, as an interface:
// the real session (zkstore/session.h) implements it over Apache's C client and the TLS bridge;
// an in-memory tree of the test support library (qeltest/mem_zk.h) implements it for tests of
// logic built on the store.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "apperr/error.h"
#include "apperr/result.h"

namespace zkstore {

// A node's status record, as the server reports it.
struct Stat {
  int64_t Czxid = 0;
  int64_t Mzxid = 0;
  int64_t Ctime = 0;
  int64_t Mtime = 0;
  int32_t Version = 0;
  int32_t Cversion = 0;
  int32_t Aversion = 0;
  int64_t EphemeralOwner = 0;
  int32_t DataLength = 0;
  int32_t NumChildren = 0;
  int64_t Pzxid = 0;
};

// What ended a watch.
enum class EventType {
  kCreated,
  kDeleted,
  kChanged,
  kChild,
  // The session ended (expired or closed): the watch is gone and must be armed again on a new
  // session.
  kSessionLost,
};

struct Event {
  EventType Type = EventType::kChanged;
  std::string Path;
};

// Called once per armed watch, on the client's own thread. It must return quickly and must not
// call back into the connection.
using Watcher = std::function<void(const Event&)>;

// A node's data and status.
struct NodeData {
  std::string Data;
  Stat Status;
};

// Errors of the ZooKeeper client; single objects, compared with ==.
extern const apperr::Error ErrNoNode;          // "zk: node does not exist"
extern const apperr::Error ErrNodeExists;      // "zk: node already exists"
extern const apperr::Error ErrBadVersion;      // "zk: version conflict"
extern const apperr::Error ErrNoAuth;          // "zk: not authenticated"
extern const apperr::Error ErrNotEmpty;        // "zk: node has children"
extern const apperr::Error ErrConnectionLoss;  // "zk: connection lost"
extern const apperr::Error ErrSessionExpired;  // "zk: session has been expired by the server"
extern const apperr::Error ErrClosed;          // "zk: connection closed"

// One session with a ZooKeeper ensemble. Implementations are safe to share between threads;
// every operation blocks until the server answers (or the link is lost).
class Conn {
 public:
  virtual ~Conn() = default;

  // The node's status, or nullopt when it does not exist.
  virtual apperr::Result<std::optional<Stat>> Exists(const std::string& path) = 0;
  virtual apperr::Result<NodeData> Get(const std::string& path) = 0;
  // Get that also arms a data watch: `watcher` is called once, when the node changes or is
  // deleted, or when the session ends. Not armed when the read fails.
  virtual apperr::Result<NodeData> GetW(const std::string& path, Watcher watcher) = 0;
  // Sets the data when the node's version equals `version` (-1: any version).
  virtual apperr::Result<Stat> Set(const std::string& path, std::string_view data,
                                   int32_t version) = 0;
  // Creates a persistent node with the data and the session's ACL (all rights for the
  // configured digest credential).
  virtual apperr::Error Create(const std::string& path, std::string_view data) = 0;
  // Creates an ephemeral sequential node (same ACL): the server appends a 10-digit counter to
  // `prefix`, and deletes the node when the session ends. Returns the created node's path.
  // Connections that cannot hold ephemeral nodes refuse it.
  virtual apperr::Result<std::string> CreateEphemeralSequential(const std::string& prefix,
                                                                std::string_view data) {
    (void)prefix;
    (void)data;
    return apperr::Plain("zk: ephemeral nodes are not supported by this connection");
  }
  virtual apperr::Error Delete(const std::string& path, int32_t version) = 0;
  // The child names, in the server's order.
  virtual apperr::Result<std::vector<std::string>> Children(const std::string& path) = 0;

  // True once the session can no longer be used (expired, refused or closed): the store then
  // replaces it on the next operation.
  virtual bool Expired() const = 0;
  // True while the session is usable and its link to a server is up now; false while the client
  // reconnects after a lost link. No I/O.
  virtual bool Connected() const { return !Expired(); }
  // How many times the session's link has been established (1 after the first connection; one
  // more after each reconnection). No I/O. Lets a holder of something tied to the session tell
  // that the link went down and came back between two looks.
  virtual uint64_t ConnectCount() const { return Expired() ? 0 : 1; }
  // Ends the session. Further operations fail with ErrClosed.
  virtual void Close() = 0;
};

}  // namespace zkstore
