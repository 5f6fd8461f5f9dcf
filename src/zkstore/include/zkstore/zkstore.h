// The service's shared configuration in ZooKeeper, under "/palmeroy/qel/config": named
// configuration parameters with defaults, the log level (watched for changes), the media
// volume, the wrapped QEL key per server, and the scanner settings (a default and one per
// agent). Every node created here carries one ACL entry giving the configured digest credential
// all rights (31).
//
// `Store` holds one session, opened by `InitZK` on first use (under a lock, so concurrent first
// callers share one connection), replaced on the next operation after it expires, and forgotten
// after a failed `InitZK` so the next call starts over. The service builds one store over
// `SessionFactory` (ZK_URI's "host:port" entries, the digest credential, client TLS files under
// certs/ or <etc dir>/certs) and hands it to every module that reads the configuration.
//
// Logic of other modules that wants to be tested without a server takes a `Store&` built over
// the in-memory tree of the test support library (qeltest/mem_zk.h).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apperr/error.h"
#include "apperr/result.h"
#include "applog/log.h"
#include "zkstore/conn.h"
#include "zkstore/records.h"
#include "zkstore/session.h"

namespace zkstore {

// Node paths.
inline constexpr std::string_view kRootPath = "/palmeroy/qel/config";
inline constexpr std::string_view kLogLevelPath = "/palmeroy/qel/config/loglevel";
inline constexpr std::string_view kAgentConfigPath = "/palmeroy/qel/config/agentconfig";
inline constexpr std::string_view kServerKeyPath = "/palmeroy/qel/config/datascale/serverkey";
// The name of the default scanner settings.
inline constexpr std::string_view kDefaultScanInfoName = "scnrdefaultinfo";

// Opens one session; the store calls it whenever it needs a new one.
using ConnFactory = std::function<apperr::Result<std::shared_ptr<Conn>>()>;

// What a store's sessions are opened with.
struct StoreSettings {
  std::string URI;  // comma-separated "host:port" entries
  std::string DigestUser;
  std::string DigestPassword;
  std::string EtcDir = std::string(tlsconf::kDefaultEtcDir);  // holds certs/ for the client TLS
  // Where the sessions' state and reconnects are counted (SessionOptions::Metrics).
  std::shared_ptr<SessionMetrics> Metrics;
};

// Session options from the settings. Fails with ErrConfigReadFailed "Invalid ZK details" when
// the URI is empty, and with ErrConfigReadFailed when the digest credential is not configured.
apperr::Result<SessionOptions> SessionOptionsFrom(const StoreSettings& settings);
// A factory that connects (`Connect`) with the options of `settings` at every call; a settings
// failure is returned at every call, so nothing of it is cached.
ConnFactory SessionFactory(StoreSettings settings);

// The 28 configuration parameters (lower-case names) and their defaults; null when `name`
// (already lowered) is not one of them.
const std::string* ParamDefault(std::string_view name);

// A node that may be absent.
struct FoundNode {
  bool Found = false;
  std::string Data;
  Stat Status;
};

struct MediaVolume {
  std::string Path;
  std::string ServerName;
};

// The configuration store. Safe to share between threads; every operation blocks on
// ZooKeeper (connecting first when needed: up to 3 attempts 3 s apart). Destroying it stops its
// level-watch tasks; the session itself is left to the factory's objects.
class Store {
 public:
  explicit Store(ConnFactory factory);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Connects and prepares the tree: "/palmeroy", "/palmeroy/qel", the root, "loglevel" (data
  // "error"), "recovery", "mediavolume" with "mediavolpath" and "servername". No-op while a
  // live session exists.
  apperr::Error InitZK();

  // A parameter's value (name lowered; created with its default when absent). A name outside
  // the table fails with the plain error "Invalid config parameter" and touches no node.
  apperr::Result<std::string> GetConfigParam(std::string_view name);
  // Writes a parameter with the version just read (a concurrent change makes it fail with
  // ErrBadVersion).
  apperr::Error SetConfigParam(std::string_view name, std::string_view value);

  // The content of "loglevel" now; from then on `on_change` receives the node's content after
  // every change, in order, on a task of this store (one call at a time). The task survives
  // lost links and replaced sessions: a failed re-read is retried until it succeeds.
  apperr::Result<std::string> GetLogLevelW(std::function<void(std::string)> on_change);

  apperr::Result<MediaVolume> GetMediaVolume();
  // The node "datascale/serverkey/<uuid>" (the datascale nodes are created when absent).
  apperr::Result<FoundNode> GetServerKeyConfig(std::string_view uuid);

  // Raw scanner settings of `name` ("scnrdefaultinfo" or an agent name).
  apperr::Result<FoundNode> zkGetScanConfig(std::string_view name);
  apperr::Error zkSetScanConfig(std::string_view name, const AgtScanInfo& settings);
  // Deletes the settings node (absent is no error); an agent's own node stays.
  apperr::Error zkDeleteScanConfig(std::string_view name);

  // The default settings, or the settings of agent `name`: none when the node is absent; an
  // ErrConfigReadFailed error when it cannot be read or its content does not decode.
  apperr::Result<std::optional<AgtScanInfo>> GetDefaultScanInfo();
  apperr::Result<std::optional<AgtScanInfo>> GetAgtScanInfobyName(std::string_view name);
  // Every agent's own settings (the children "agtglobalinfo", "agtdefaultinfo" and
  // "scnrdefaultinfo" skipped; an agent without a settings node gives empty settings). One
  // that does not decode fails the whole list.
  apperr::Result<std::vector<AgtScanInfo>> GetAllAgtScanSettings();
  // The children of `path` (empty when it does not exist), in the server's order.
  apperr::Result<std::vector<std::string>> TListChildren(std::string_view path);

  // The live session, connecting first when needed.
  apperr::Result<std::shared_ptr<Conn>> Session();
  // Whether the store's session is connected to a server now, for the readiness probe: no I/O
  // and no connection attempt. False before the first connection, while the client reconnects
  // after a lost link, and after the session expired (the next operation replaces it).
  bool Connected();

 private:
  struct WatchTask;

  apperr::Error zkSanityCheck();
  apperr::Error zkDatascaleInitCheck();
  apperr::Error zkCreateNode(const std::string& path, std::string_view data);
  apperr::Result<std::string> paramPath(std::shared_ptr<Conn>& conn, std::string_view name);
  void runWatch(WatchTask* task);

  ConnFactory factory_;
  std::mutex init_mu_;  // serialises InitZK
  std::mutex mu_;       // guards conn_ and tasks_
  std::shared_ptr<Conn> conn_;
  std::vector<std::unique_ptr<WatchTask>> tasks_;
};

// The logger's level source over "loglevel" of `store` (not null). Install it with
// applog::SetLevelSource before the first log call.
std::shared_ptr<applog::LevelSource> NewLevelSource(std::shared_ptr<Store> store);

}  // namespace zkstore
