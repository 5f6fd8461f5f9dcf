/*
 * Builds the service's configuration store on one shared ZooKeeper connection made by a factory,
 * replacing it once it is expired or closed. It covers named parameters with defaults, media
 * volume, per-name scanner settings, datascale nodes and a watched log level. Each operation
 * starts from Session(). InitZK, serialized by init_mu_, makes the connection and ensures a fixed
 * tree of nodes before publishing it under mu_. Each log-level watch has a task whose thread takes
 * queued watch events, re-reads with a fresh watch and hands the value to its callback. The
 * destructor stops and joins those threads before closing the connection.
 */
#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <thread>
#include <utility>

#include "wire/format.h"
#include "wire/json.h"
#include "zkstore/zkstore.h"

namespace zkstore {
namespace {

using apperr::ErrConfigReadFailed;
using apperr::ErrConfigWriteFailed;
using apperr::ErrCreateFailed;

const std::string kRoot(kRootPath);
const std::string kAgentConfig(kAgentConfigPath);
const std::string kDatascale = kRoot + "/datascale";

// A configuration parameter and the value its node is created with when missing.
struct Param {
  std::string_view name;
  std::string value;
};

const std::array<Param, 28>& Params() {
  static const std::array<Param, 28> kParams = {{
      {"loglevel", "error"},
      {"throttleenabled", "false"},
      {"throttleduration", "60"},
      {"throttlefilelimit", "100"},
      {"dbuser", ""},
      {"dburi", ""},
      {"dbsecure", "no"},
      {"dbclientca", ""},
      {"dbclientcert", ""},
      {"dbclientkey", ""},
      {"dbconnparam", ""},
      {"osuri", ""},
      {"db_cred", ""},
      {"hostaddress", ""},
      {"ossecuremode", "yes"},
      {"esuri", ""},
      {"essecuremode", "yes"},
      {"zkuri", ""},
      {"kafkauri", ""},
      {"kafkasecuremode", "yes"},
      {"clusterenabled", "no"},
      {"cbvprefix", "_CBV"},
      {"qelkey", ""},
      {"ldapadmin", ""},
      {"ldapserverctx", ""},
      {"ldaphost", ""},
      {"domainnames", ""},
      {"rsa", ""},
  }};
  return kParams;
}

// ASCII-only lowering; other bytes pass unchanged, so "LogLevel" becomes "loglevel".
std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  });
  return out;
}

// Creates `path` with `data` unless it exists. A node created by someone else between the test
// and the creation is as good as one created here.
apperr::Error Ensure(Conn& conn, const std::string& path, std::string_view data) {
  // Fails on a read error from Exists. Creation errors other than ErrNodeExists are returned.
  QEL_TRY_ASSIGN(auto st, conn.Exists(path));
  if (st.has_value()) return nullptr;
  apperr::Error err = conn.Create(path, data);
  return err == ErrNodeExists ? nullptr : err;
}

// The scanner-settings node of a name.
std::string ScanPath(std::string_view name) {
  // "scan1" maps to kAgentConfig + "/scan1/scnrconfig". The default name maps to its node directly
  // under kAgentConfig.
  std::string p = kAgentConfig + "/" + std::string(name);
  if (name != kDefaultScanInfoName) p += "/scnrconfig";
  return p;
}

}  // namespace

// Linear search by exact, already-lowered name. The pointer refers into the static table and stays
// valid for the life of the process.
const std::string* ParamDefault(std::string_view name) {
  for (const auto& p : Params()) {
    if (p.name == name) return &p.value;
  }
  return nullptr;
}

// Splits the URI on commas, so "h1:1,h2:2" gives two servers. Empty pieces are kept: "a:1," gives
// "a:1" and "", and Attempt later rejects the empty entry.
apperr::Result<SessionOptions> SessionOptionsFrom(const StoreSettings& settings) {
  const std::string& uri = settings.URI;
  if (uri.empty()) return apperr::New(ErrConfigReadFailed, "Invalid ZK details");
  SessionOptions o;
  size_t start = 0;
  for (;;) {
    size_t comma = uri.find(',', start);
    o.Servers.push_back(uri.substr(start, comma == std::string::npos ? comma : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  o.DigestUser = settings.DigestUser;
  o.DigestPassword = settings.DigestPassword;
  if (o.DigestUser.empty() || o.DigestPassword.empty()) {
    return apperr::New(ErrConfigReadFailed,
                       "ZooKeeper digest credential not configured: set ZK_DIGEST_USER and "
                       "ZK_DIGEST_PASSWORD");
  }
  o.TLS = TLSFilesIn(settings.EtcDir);
  o.Metrics = settings.Metrics;
  return o;
}

// The settings are captured by value, and each call builds fresh options and connects anew.
ConnFactory SessionFactory(StoreSettings settings) {
  return [settings = std::move(settings)]() -> apperr::Result<std::shared_ptr<Conn>> {
    QEL_TRY_ASSIGN(SessionOptions o, SessionOptionsFrom(settings));
    QEL_TRY_ASSIGN(std::shared_ptr<ZkSession> s, Connect(std::move(o)));
    return std::shared_ptr<Conn>(std::move(s));
  };
}

// One level-watch task: the events of its armed watch, consumed by its own thread.
struct Store::WatchTask {
  // on_change is called by the task's thread with each newly read level.
  std::function<void(std::string)> on_change;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Event> events;
  bool stop = false;
  std::thread thread;

  // The returned watcher runs on the client's thread and only queues the event. The task must
  // outlive every watch armed with it.
  Watcher MakeWatcher() {
    return [this](const Event& ev) {
      std::lock_guard lock(mu);
      events.push_back(ev);
      cv.notify_all();
    };
  }
};

Store::Store(ConnFactory factory) : factory_(std::move(factory)) {}

// Tasks are taken out under mu_ and told to stop before they are joined. The connection is closed
// only after every thread has returned.
Store::~Store() {
  std::vector<std::unique_ptr<WatchTask>> tasks;
  {
    std::lock_guard lock(mu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) {
    {
      std::lock_guard lock(t->mu);
      t->stop = true;
    }
    t->cv.notify_all();
  }
  for (auto& t : tasks) {
    if (t->thread.joinable()) t->thread.join();
  }
  // Watches still armed on the session must not reach the tasks just destroyed.
  std::shared_ptr<Conn> conn;
  {
    std::lock_guard lock(mu_);
    conn.swap(conn_);
  }
  if (conn) conn->Close();
}

// init_mu_ lets one caller at a time rebuild. A caller that waited finds the new connection and
// returns at once. The old connection is closed before a new one is made, so a failure here leaves
// no connection.
apperr::Error Store::InitZK() {
  std::lock_guard init(init_mu_);
  std::shared_ptr<Conn> old;
  {
    std::lock_guard lock(mu_);
    if (conn_ && !conn_->Expired()) return nullptr;
    old.swap(conn_);
  }
  if (old) old->Close();
  QEL_TRY_ASSIGN(auto made, factory_());
  std::shared_ptr<Conn> conn = std::move(made);
  // Parents come before children because Create makes no parents. The log-level node starts as
  // "error".
  static const std::array<std::pair<std::string_view, std::string_view>, 8> kTree = {{
      {"/palmeroy", ""},
      {"/palmeroy/qel", ""},
      {kRootPath, ""},
      {kLogLevelPath, "error"},
      {"/palmeroy/qel/config/recovery", ""},
      {"/palmeroy/qel/config/mediavolume", ""},
      {"/palmeroy/qel/config/mediavolume/mediavolpath", ""},
      {"/palmeroy/qel/config/mediavolume/servername", ""},
  }};
  for (const auto& [path, data] : kTree) {
    if (auto err = Ensure(*conn, std::string(path), data)) {
      conn->Close();
      return err;
    }
  }
  // Published only after every node exists.
  std::lock_guard lock(mu_);
  conn_ = std::move(conn);
  return nullptr;
}

// Reuses a live connection. Otherwise it rebuilds through InitZK and returns ErrClosed if no
// connection remains after that.
apperr::Result<std::shared_ptr<Conn>> Store::Session() {
  {
    std::lock_guard lock(mu_);
    if (conn_ && !conn_->Expired()) return conn_;
  }
  if (auto err = InitZK()) return err;
  std::lock_guard lock(mu_);
  if (!conn_) return ErrClosed;
  return conn_;
}

// Reports only on the current connection and never reconnects.
bool Store::Connected() {
  std::lock_guard lock(mu_);
  return conn_ != nullptr && conn_->Connected();
}

// Sets conn to the session used, rejects names not in Params, and creates the node with its
// default on first use. For example, "LogLevel" maps to kRoot + "/loglevel".
apperr::Result<std::string> Store::paramPath(std::shared_ptr<Conn>& conn, std::string_view name) {
  QEL_TRY_ASSIGN(auto s, Session());
  conn = std::move(s);
  const std::string lowered = Lower(name);
  const std::string* def = ParamDefault(lowered);
  if (def == nullptr) return apperr::Plain("Invalid config parameter");
  std::string path = kRoot + "/" + lowered;
  if (auto err = Ensure(*conn, path, *def)) return err;
  return path;
}

apperr::Result<std::string> Store::GetConfigParam(std::string_view name) {
  std::shared_ptr<Conn> conn;
  QEL_TRY_ASSIGN(auto path, paramPath(conn, name));
  QEL_TRY_ASSIGN(auto r, conn->Get(path));
  return std::move(r.Data);
}

apperr::Error Store::SetConfigParam(std::string_view name, std::string_view value) {
  std::shared_ptr<Conn> conn;
  QEL_TRY_ASSIGN(auto path, paramPath(conn, name));
  // Set uses the version read just before, so a write by someone else in between gives
  // ErrBadVersion instead of being overwritten.
  QEL_TRY_ASSIGN(auto st, conn->Exists(path));
  // The node just ensured may have been deleted before this read.
  if (!st.has_value()) return ErrNoNode;
  auto set = conn->Set(path, value, st->Version);
  return set ? nullptr : set.error();
}

apperr::Result<std::string> Store::GetLogLevelW(std::function<void(std::string)> on_change) {
  QEL_TRY_ASSIGN(auto s, Session());
  auto task = std::make_unique<WatchTask>();
  task->on_change = std::move(on_change);
  // The watch is armed by the same read that returns the current level.
  QEL_TRY_ASSIGN(auto r, s->GetW(std::string(kLogLevelPath), task->MakeWatcher()));
  WatchTask* t = task.get();
  {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(task));
  }
  // Started only after the task is in tasks_, so the destructor can stop and join it.
  t->thread = std::thread([this, t] { runWatch(t); });
  return std::move(r.Data);
}

void Store::runWatch(WatchTask* t) {
  const std::string path(kLogLevelPath);
  for (;;) {
    {
      std::unique_lock lock(t->mu);
      t->cv.wait(lock, [&] { return t->stop || !t->events.empty(); });
      if (t->stop) return;
      // The event itself is not examined: any event, session loss included, leads to one re-read
      // through Session(), which replaces an expired connection.
      t->events.pop_front();
    }
    // Read again with a new watch. The one-shot watch is gone, so a failed read (link down,
    // session being replaced) is retried until it succeeds: giving up would leave the service
    // at a stale level for good.
    auto backoff = std::chrono::milliseconds(500);
    bool logged = false;
    for (;;) {
      apperr::Error err;
      auto s = Session();
      if (s) {
        auto r = (*s)->GetW(path, t->MakeWatcher());
        if (r) {
          t->on_change(std::move(r->Data));
          break;
        }
        err = r.error();
      } else {
        err = s.error();
      }
      // Only the first failure after each event is logged.
      if (!logged) {
        applog::LogFields{"QELCONFIG", "READ", err}.Warnf(
            "Failed to read the log level from zookeeper, retrying: %v", err);
        logged = true;
      }
      std::unique_lock lock(t->mu);
      if (t->cv.wait_for(lock, backoff, [&] { return t->stop; })) return;
      // The wait doubles as backoff and stop check. Waits go 500, 1000, 2000, 4000, 8000, 16000
      // ms, then stay at 30000.
      backoff = std::min(backoff * 2, std::chrono::milliseconds(30000));
    }
  }
}

// Reads the two media volume nodes that InitZK ensures.
apperr::Result<MediaVolume> Store::GetMediaVolume() {
  QEL_TRY_ASSIGN(auto s, Session());
  QEL_TRY_ASSIGN(auto path, s->Get("/palmeroy/qel/config/mediavolume/mediavolpath"));
  QEL_TRY_ASSIGN(auto server, s->Get("/palmeroy/qel/config/mediavolume/servername"));
  return MediaVolume{std::move(path.Data), std::move(server.Data)};
}

apperr::Error Store::zkSanityCheck() {
  QEL_TRY_ASSIGN(auto s, Session());
  // Makes sure the agent-config parent exists before any scanner node under it is used.
  if (auto err = Ensure(*s, kAgentConfig, "")) {
    return apperr::New(ErrCreateFailed, "Error while creating root agent config object", err);
  }
  return nullptr;
}

apperr::Error Store::zkDatascaleInitCheck() {
  QEL_TRY_ASSIGN(auto s, Session());
  // The empty suffix comes first so that the datascale node exists before its children are
  // created.
  for (const char* child : {"", "/dataservers", "/datagateways", "/serverkey"}) {
    const std::string path = kDatascale + child;
    auto st = s->Exists(path);
    if (!st) {
      return apperr::New(ErrCreateFailed, "Error while creating root datascale node", st.error());
    }
    if (st->has_value()) continue;
    apperr::Error err = s->Create(path, "");
    // A node created by someone else in between counts as success.
    if (err && err != ErrNodeExists) {
      return apperr::New(ErrCreateFailed, "Error while creating root agent config object", err);
    }
  }
  return nullptr;
}

apperr::Error Store::zkCreateNode(const std::string& path, std::string_view data) {
  QEL_TRY_ASSIGN(auto s, Session());
  // Fails if the node already exists.
  if (auto err = s->Create(path, data)) {
    return apperr::New(ErrConfigWriteFailed, wire::Sprintf("Error while creating object %s", path),
                       err);
  }
  return nullptr;
}

apperr::Result<FoundNode> Store::GetServerKeyConfig(std::string_view uuid) {
  QEL_TRY(zkDatascaleInitCheck());
  QEL_TRY_ASSIGN(auto s, Session());
  const std::string path = std::string(kServerKeyPath) + "/" + std::string(uuid);
  auto st = s->Exists(path);
  if (!st) {
    return apperr::New(ErrConfigWriteFailed, wire::Sprintf("Error while checking object %s", uuid),
                       st.error());
  }
  // An absent node gives a default FoundNode rather than an error.
  if (!st->has_value()) return FoundNode{};
  QEL_TRY_ASSIGN(auto r, s->Get(path));
  return FoundNode{true, std::move(r.Data), r.Status};
}

apperr::Result<FoundNode> Store::zkGetScanConfig(std::string_view name) {
  QEL_TRY(zkSanityCheck());
  QEL_TRY_ASSIGN(auto s, Session());
  const std::string path = ScanPath(name);
  auto st = s->Exists(path);
  if (!st) {
    return apperr::New(ErrConfigReadFailed, wire::Sprintf("Error while checking object %s", name),
                       st.error());
  }
  if (!st->has_value()) return FoundNode{};
  auto r = s->Get(path);
  if (!r) {
    return apperr::New(ErrConfigReadFailed, wire::Sprintf("Error while reading object %s", name),
                       r.error());
  }
  return FoundNode{true, std::move(r->Data), r->Status};
}

apperr::Error Store::zkSetScanConfig(std::string_view name, const AgtScanInfo& settings) {
  QEL_TRY(zkSanityCheck());
  QEL_TRY_ASSIGN(auto s, Session());
  Conn& conn = *s;
  auto fail = [&](const char* format, apperr::Error cause) {
    return apperr::New(ErrConfigWriteFailed, wire::Sprintf(format, name), std::move(cause));
  };
  // For a non-default name, the settings sit one level below the agent's own node, so that node is
  // created first.
  if (name != kDefaultScanInfoName) {
    const std::string agent = kAgentConfig + "/" + std::string(name);
    auto st = conn.Exists(agent);
    if (!st) return fail("Error while checking object %s", st.error());
    if (!st->has_value()) {
      apperr::Error err = conn.Create(agent, "");
      if (err && err != ErrNodeExists) return fail("Error while writing object %s", err);
    }
  }
  // The encoder cannot fail on this record; "Error while marshaling scan object %s" has no
  // occasion here.
  const std::string data = wire::Marshal(settings);
  const std::string path = ScanPath(name);
  auto st = conn.Exists(path);
  if (!st) return fail("Error while checking object %s", st.error());
  const std::optional<Stat>& stat = *st;
  apperr::Error err;
  // An existing node is updated against the version just read; a missing one is created.
  if (stat.has_value()) {
    auto set = conn.Set(path, data, stat->Version);
    if (!set) err = set.error();
  } else {
    err = zkCreateNode(path, data);
  }
  if (err) return fail("Error while writing object %s", err);
  return nullptr;
}

apperr::Error Store::zkDeleteScanConfig(std::string_view name) {
  QEL_TRY(zkSanityCheck());
  QEL_TRY_ASSIGN(auto s, Session());
  const std::string path = ScanPath(name);
  auto st = s->Exists(path);
  if (!st) {
    return apperr::New(ErrConfigWriteFailed, wire::Sprintf("Error while checking object %s", name),
                       st.error());
  }
  const std::optional<Stat>& stat = *st;
  // A missing node counts as already deleted. An existing one is deleted only at the version just
  // read.
  if (!stat.has_value()) return nullptr;
  if (auto err = s->Delete(path, stat->Version)) {
    return apperr::New(ErrConfigWriteFailed,
                       wire::Sprintf("Error while deleting/updating object %s", name), err);
  }
  return nullptr;
}

apperr::Result<std::optional<AgtScanInfo>> Store::GetDefaultScanInfo() {
  auto r = zkGetScanConfig(kDefaultScanInfoName);
  if (!r) return apperr::New(ErrConfigReadFailed, "Scanner Default setting not found", r.error());
  // An absent node gives an empty optional, not an error.
  if (!r->Found) return std::optional<AgtScanInfo>{};
  AgtScanInfo info;
  // The decoding error itself is not carried: the record names only what could not be read.
  if (UnmarshalAgtScanInfo(r->Data, info) != nullptr) {
    return apperr::New(ErrConfigReadFailed, "Scanner Default setting cannot be unmarshalled");
  }
  return std::optional<AgtScanInfo>(std::move(info));
}

apperr::Result<std::optional<AgtScanInfo>> Store::GetAgtScanInfobyName(std::string_view name) {
  auto r = zkGetScanConfig(name);
  if (!r) return apperr::New(ErrConfigReadFailed, "scan configuration not found", r.error());
  if (!r->Found) return std::optional<AgtScanInfo>{};
  AgtScanInfo info;
  if (UnmarshalAgtScanInfo(r->Data, info) != nullptr) {
    return apperr::New(ErrConfigReadFailed,
                       wire::Sprintf("Error while unmarshaling object %s", name));
  }
  return std::optional<AgtScanInfo>(std::move(info));
}

apperr::Result<std::vector<AgtScanInfo>> Store::GetAllAgtScanSettings() {
  auto children = TListChildren(kAgentConfigPath);
  if (!children) {
    return apperr::New(ErrConfigReadFailed, "error while getting agents list", children.error());
  }
  std::vector<AgtScanInfo> out;
  for (const auto& child : *children) {
    // These names are skipped; each remaining child is read as a scanner setting by name.
    if (child == "agtglobalinfo" || child == "agtdefaultinfo" || child == kDefaultScanInfoName) {
      continue;
    }
    auto one = GetAgtScanInfobyName(child);
    if (!one.ok()) {
      return apperr::New(ErrConfigReadFailed, "error while getting agent default info",
                         one.error());
    }
    // A child with no settings node adds a default-constructed record.
    out.push_back(one->value_or(AgtScanInfo{}));
  }
  return out;
}

apperr::Result<std::vector<std::string>> Store::TListChildren(std::string_view path) {
  QEL_TRY(zkSanityCheck());
  QEL_TRY_ASSIGN(auto s, Session());
  const std::string p(path);
  auto st = s->Exists(p);
  if (!st) {
    return apperr::New(ErrConfigWriteFailed, wire::Sprintf("Error while checking object %s", path),
                       st.error());
  }
  // A missing path gives an empty list rather than an error.
  if (!st->has_value()) return std::vector<std::string>{};
  auto r = s->Children(p);
  if (!r) {
    return apperr::New(ErrConfigWriteFailed,
                       wire::Sprintf("Error while listing childrens %s", path), r.error());
  }
  return std::move(*r);
}

namespace {

// The logger's level source over one store.
class LevelWatch final : public applog::LevelSource {
 public:
  // Holds the store shared, so the store lives as long as the logger keeps this source.
  explicit LevelWatch(std::shared_ptr<Store> store) : store_(std::move(store)) {}
  apperr::Result<std::string> ReadAndWatch(std::function<void(std::string)> on_change) override {
    return store_->GetLogLevelW(std::move(on_change));
  }

 private:
  std::shared_ptr<Store> store_;
};

}  // namespace

std::shared_ptr<applog::LevelSource> NewLevelSource(std::shared_ptr<Store> store) {
  if (!store) std::abort();  // a programming error: the wiring always has its store
  return std::make_shared<LevelWatch>(std::move(store));
}

}  // namespace zkstore
