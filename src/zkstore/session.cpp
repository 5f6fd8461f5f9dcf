/*
 * Wraps the ZooKeeper C client in a session that reaches its servers through local TLS bridges.
 * Connect starts one bridge per server and points the client at the bridges' local endpoints. It
 * then waits for a connected session and adds digest authentication. The session watcher updates
 * the Impl state under mu, and Expired, Connected and each call's Handle check read that state.
 * op_mu is held shared by every call into the handle and exclusively while Shutdown closes it, so
 * calls in flight finish first and later calls see the session as closed. Node watches stay listed
 * until the handle closes, and any watch that never fired then gets a session-lost event.
 */
#include "zkstore/session.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <signal.h>
#include <zookeeper.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "metrics/metrics.h"
#include "tls_bridge.h"
#include "tlsconf/tlsconf.h"
#include "wire/base64.h"

namespace zkstore {

// Fixed error values that FromRC returns for known result codes, so callers can compare against
// them directly, as Ensure in the store does with ErrNodeExists.
const apperr::Error ErrNoNode = apperr::Plain("zk: node does not exist");
const apperr::Error ErrNodeExists = apperr::Plain("zk: node already exists");
const apperr::Error ErrBadVersion = apperr::Plain("zk: version conflict");
const apperr::Error ErrNoAuth = apperr::Plain("zk: not authenticated");
const apperr::Error ErrNotEmpty = apperr::Plain("zk: node has children");
const apperr::Error ErrConnectionLoss = apperr::Plain("zk: connection lost");
const apperr::Error ErrSessionExpired = apperr::Plain("zk: session has been expired by the server");
const apperr::Error ErrClosed = apperr::Plain("zk: connection closed");

// Registers one reconnect counter and one gauge per state, all under the same name and told apart
// by the "state" label.
SessionMetrics::SessionMetrics(metrics::Registry& registry)
    : reconnects_(registry.AddCounter(
          "qel_zookeeper_reconnects_total",
          "Links to ZooKeeper made again: after a drop within the session, or by a new session "
          "after the first.")) {
  // Index i is the gauge for the State whose value is i, because Note compares the index to the
  // state; this order must follow the enum's.
  static constexpr const char* kNames[kStates] = {"connecting", "connected", "expired", "closed"};
  for (int i = 0; i < kStates; ++i) {
    states_[i] = &registry.AddGauge(
        "qel_zookeeper_session_state",
        "The ZooKeeper session's state: 1 for the current one, 0 for the others.",
        {{"state", kNames[i]}});
  }
  // Shows closed until a session reports a state of its own.
  Note(kClosed);
}

void SessionMetrics::Note(State state) {
  // Sets exactly one gauge to 1. For example, Note(kExpired) sets the expired gauge to 1 and the
  // other three to 0.
  for (int i = 0; i < kStates; ++i) states_[i]->Set(i == state ? 1 : 0);
}

// Connected and read-only count as connected, and expiry and failed authentication as expired.
// Every other value, including the 0 held before any event, shows as connecting.
void SessionMetrics::NoteClientState(int zk_state) {
  if (zk_state == ZOO_CONNECTED_STATE || zk_state == ZOO_READONLY_STATE) {
    Note(kConnected);
  } else if (zk_state == ZOO_EXPIRED_SESSION_STATE || zk_state == ZOO_AUTH_FAILED_STATE) {
    Note(kExpired);
  } else {
    Note(kConnecting);
  }
}

void SessionMetrics::Reconnected() { reconnects_.Inc(); }

// exchange returns the previous flag, so the first session only sets it and each later session in
// this metrics object counts as a reconnect.
void SessionMetrics::SessionMade() {
  if (first_session_made_.exchange(true)) reconnects_.Inc();
}

namespace {

// The series in the process's default registry, for sessions opened without their own; made on
// first use and never destroyed, since client threads may report while the process exits.
const std::shared_ptr<SessionMetrics>& DefaultSessionMetrics() {
  // Heap-allocated and never freed, so no destructor runs at exit.
  static const auto* kept =
      new std::shared_ptr<SessionMetrics>(std::make_shared<SessionMetrics>(metrics::Default()));
  return *kept;
}

using Clock = std::chrono::steady_clock;

// The C client's log goes to one process-wide sink (the client's callback takes no context).
// Never destroyed, since client threads may log while the process exits.
struct LogSink {
  std::mutex mu;
  std::function<void(std::string_view)> fn;
};
LogSink& Sink() {
  static auto* sink = new LogSink;
  return *sink;
}

// Log callback given to zookeeper_init2. Messages are dropped while no sink is set, and the lock
// orders calls against SetClientLogSink replacing the sink.
void ClientLog(const char* message) {
  LogSink& s = Sink();
  std::lock_guard lock(s.mu);
  if (s.fn && message != nullptr) s.fn(message);
}

// ZINVALIDSTATE is reported as an expired session too. Codes not listed get the client's own text
// after "zk: ".
apperr::Error FromRC(int rc) {
  if (rc == ZNONODE) return ErrNoNode;
  if (rc == ZNODEEXISTS) return ErrNodeExists;
  if (rc == ZBADVERSION) return ErrBadVersion;
  if (rc == ZNOAUTH) return ErrNoAuth;
  if (rc == ZNOTEMPTY) return ErrNotEmpty;
  if (rc == ZCONNECTIONLOSS) return ErrConnectionLoss;
  if (rc == ZSESSIONEXPIRED || rc == ZINVALIDSTATE) return ErrSessionExpired;
  if (rc == ZCLOSING) return ErrClosed;
  return apperr::Plain(std::string("zk: ") + zerror(rc));
}

Stat FromC(const ::Stat& s) {
  Stat out;
  out.Czxid = s.czxid;
  out.Mzxid = s.mzxid;
  out.Ctime = s.ctime;
  out.Mtime = s.mtime;
  out.Version = s.version;
  out.Cversion = s.cversion;
  out.Aversion = s.aversion;
  out.EphemeralOwner = s.ephemeralOwner;
  out.DataLength = s.dataLength;
  out.NumChildren = s.numChildren;
  out.Pzxid = s.pzxid;
  return out;
}

}  // namespace

// Builds the id of a digest ACL entry: the user, a colon, and the base64 of SHA-1 over
// "user:password". For user "a" and password "b", "a:b" is hashed to 20 bytes, which encode to 28
// characters, giving "a:" plus those 28.
std::string DigestID(std::string_view user, std::string_view password) {
  std::string cred;
  cred.reserve(user.size() + 1 + password.size());
  cred.append(user).append(":").append(password);
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(cred.data()), cred.size(), md);
  // Wipes the plaintext credential before the string releases its buffer.
  OPENSSL_cleanse(cred.data(), cred.size());
  return std::string(user) + ":" +
         wire::Base64Encode(std::string_view(reinterpret_cast<const char*>(md), sizeof md));
}

TLSFiles TLSFilesIn(std::string_view etc_dir) {
  return TLSFiles{tlsconf::FindClientFiles(etc_dir), tlsconf::readTLSConfig("server", etc_dir)};
}

// Replaces the process-wide sink; an empty function silences the client log.
void SetClientLogSink(std::function<void(std::string_view)> sink) {
  LogSink& s = Sink();
  std::lock_guard lock(s.mu);
  s.fn = std::move(sink);
}

// One watch armed through the C client. The C client calls the watcher for the node event and
// also for every session event while the watch is armed; only the node event, or the end of
// the session, is passed on, once.
struct WatchCtx {
  // fired lets at most one event through, whether it comes from NodeWatcher or from Shutdown.
  // node_event marks a watch spent by a node event, so GetW can drop it.
  Watcher fn;
  std::atomic<bool> fired{false};
  std::atomic<bool> node_event{false};
};

struct ZkSession::Impl {
  SessionOptions opts;
  std::shared_ptr<SessionMetrics> metrics;
  std::vector<std::unique_ptr<detail::TLSBridge>> bridges;
  zhandle_t* zh = nullptr;
  // acl_entry's id points into acl_id's buffer (set in Connect), so acl_id must stay unchanged for
  // as long as acl is passed to the client.
  ACL acl_entry{};
  ACL_vector acl{};
  std::string acl_id;

  // Session state as reported by the watcher.
  mutable std::mutex mu;
  std::condition_variable cv;
  // 0 until the first session event; Attempt resets it to 0 before each new handle.
  int state = 0;
  uint64_t connects = 0;  // links established, counted by the session watcher
  bool expired = false;
  bool closed = false;
  bool connected_once = false;  // the session was connected before (a later connect: a reconnect)
  // Dial results of the current attempt.
  int dial_failures = 0;
  std::string last_dial_error;

  // Held shared by every call into the handle, exclusively while the handle is closed.
  std::shared_mutex op_mu;
  // Watches armed on this session; kept until the handle is closed.
  std::mutex watch_mu;
  std::vector<std::shared_ptr<WatchCtx>> watches;

  // Runs on the client's thread and ignores node events. It records the state, counts each connect
  // and marks expiry or failed authentication. Only connects after the first one in this Impl
  // count as reconnects.
  static void GlobalWatcher(zhandle_t*, int type, int state, const char*, void* ctx) {
    auto* self = static_cast<Impl*>(ctx);
    if (type != ZOO_SESSION_EVENT) return;
    std::lock_guard lock(self->mu);
    self->state = state;
    if (state == ZOO_CONNECTED_STATE) ++self->connects;
    if (state == ZOO_EXPIRED_SESSION_STATE || state == ZOO_AUTH_FAILED_STATE) {
      self->expired = true;
    }
    self->metrics->NoteClientState(state);
    if (state == ZOO_CONNECTED_STATE && self->connected_once) self->metrics->Reconnected();
    if (state == ZOO_CONNECTED_STATE) self->connected_once = true;
    self->cv.notify_all();
  }

  // Maps a client event to an Event. Session events other than expiry or failed authentication are
  // dropped, so a passing disconnect does not use up the watch. Any other event type is treated as
  // the session being lost.
  static void NodeWatcher(zhandle_t*, int type, int state, const char* path, void* ctx) {
    auto* w = static_cast<WatchCtx*>(ctx);
    Event ev;
    ev.Path = path != nullptr ? path : "";
    if (type == ZOO_SESSION_EVENT) {
      if (state != ZOO_EXPIRED_SESSION_STATE && state != ZOO_AUTH_FAILED_STATE) return;
      ev.Type = EventType::kSessionLost;
    } else if (type == ZOO_CREATED_EVENT) {
      ev.Type = EventType::kCreated;
    } else if (type == ZOO_DELETED_EVENT) {
      ev.Type = EventType::kDeleted;
    } else if (type == ZOO_CHANGED_EVENT) {
      ev.Type = EventType::kChanged;
    } else if (type == ZOO_CHILD_EVENT) {
      ev.Type = EventType::kChild;
    } else {
      ev.Type = EventType::kSessionLost;
    }
    // Only the first event to get here is passed on, including when it races Shutdown's
    // session-lost delivery.
    if (w->fired.exchange(true)) return;
    // A session-loss delivery leaves node_event false, so that context stays listed until Shutdown
    // clears the list.
    if (type != ZOO_SESSION_EVENT) w->node_event.store(true);
    if (w->fn) w->fn(ev);
  }

  // Called by the bridges for each dial. A failure is counted and its text kept; either outcome
  // wakes Attempt's wait so it can recheck its condition.
  void OnDial(bool ok, const std::string& err) {
    std::lock_guard lock(mu);
    if (!ok) {
      ++dial_failures;
      last_dial_error = err;
    }
    cv.notify_all();
  }

  // Closes the handle and stops the bridges. Safe to call twice.
  void Shutdown() {
    // Taking the handle out under mu makes a second call find nullptr. That call then skips the
    // close and does not set the closed gauge again.
    zhandle_t* h = nullptr;
    {
      std::lock_guard lock(mu);
      closed = true;
      h = zh;
      zh = nullptr;
      cv.notify_all();
      if (h != nullptr) metrics->Note(SessionMetrics::kClosed);
    }
    if (h != nullptr) {
      // The exclusive lock waits for every call holding op_mu shared to return before the handle
      // is closed.
      std::unique_lock ops(op_mu);
      zookeeper_close(h);
    }
    // The bridges are stopped only after the client handle that used them is closed.
    bridges.clear();
    std::vector<std::shared_ptr<WatchCtx>> left;
    {
      std::lock_guard lock(watch_mu);
      left.swap(watches);
    }
    // Watches still armed end with the session.
    for (auto& w : left) {
      if (!w->fired.exchange(true) && w->fn) w->fn(Event{EventType::kSessionLost, {}});
    }
  }

  // One connection attempt: TLS context, bridges, client handle, wait for the session.
  apperr::Error Attempt() {
    // One TLS context is shared by all bridges of this attempt.
    QEL_TRY_ASSIGN(std::shared_ptr<SSL_CTX> ctx, detail::NewClientContext(opts.TLS));
    std::string hosts;
    for (const auto& server : opts.Servers) {
      // rfind splits at the last colon, so bracketed IPv6 works. For example, "[::1]:2281" gives
      // host "[::1]", which becomes "::1", and port "2281". Entries with no colon, an empty host
      // or an empty port are rejected.
      auto colon = server.rfind(':');
      if (colon == std::string::npos || colon == 0 || colon + 1 == server.size()) {
        return apperr::Plain("zk: invalid server entry \"" + server + "\"");
      }
      std::string host = server.substr(0, colon);
      if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
      }
      QEL_TRY_ASSIGN(auto b, detail::TLSBridge::Start(
                                 host, server.substr(colon + 1), ctx, opts.ConnectTimeout,
                                 [this](bool ok, const std::string& e) { OnDial(ok, e); }));
      // The client is given the bridges' local endpoints, comma-separated, instead of the servers
      // themselves.
      if (!hosts.empty()) hosts += ',';
      hosts += b->LocalEndpoint();
      bridges.push_back(std::move(b));
    }
    {
      // Reset before zookeeper_init2 because the new handle's watcher may report at once. Stale
      // expiry or dial failures from an earlier attempt would end the wait early.
      std::lock_guard lock(mu);
      state = 0;
      expired = false;
      closed = false;
      dial_failures = 0;
      last_dial_error.clear();
    }
    // this is the watcher's context, so the Impl must outlive the handle; Shutdown closes the
    // handle first.
    zhandle_t* h = zookeeper_init2(hosts.c_str(), &GlobalWatcher,
                                   static_cast<int>(opts.SessionTimeout.count()), nullptr, this, 0,
                                   &ClientLog);
    if (h == nullptr) {
      bridges.clear();
      return apperr::Plain(std::string("zk: cannot create client: ") + std::strerror(errno));
    }
    std::unique_lock lock(mu);
    zh = h;
    const auto deadline = Clock::now() + opts.ConnectTimeout;
    const int servers = static_cast<int>(opts.Servers.size());
    // Ends on a connected session, on expiry, on as many dial failures as servers, or at the
    // deadline. With three servers, three failed dials end the wait without running out the time.
    bool ok = cv.wait_until(lock, deadline, [&] {
      return state == ZOO_CONNECTED_STATE || expired || dial_failures >= servers;
    });
    if (ok && state == ZOO_CONNECTED_STATE) return nullptr;
    std::string why;
    // A dial error is reported ahead of expiry, and time-out is reported last.
    if (!last_dial_error.empty()) {
      why = "zk: could not connect to a server: " + last_dial_error;
    } else if (expired) {
      why = "zk: session refused by the server";
    } else {
      why = "zk: could not connect to a server within " +
            std::to_string(opts.ConnectTimeout.count()) + "ms";
    }
    // Released first because Shutdown takes mu itself.
    lock.unlock();
    Shutdown();
    return apperr::Plain(why);
  }

  // Sends the digest credential asynchronously and waits up to ConnectTimeout for the completion.
  apperr::Error AddAuth() {
    struct Done {
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
      int rc = 0;
    };
    auto done = std::make_shared<Done>();
    // The completion may run after a time-out here; it owns a reference of its own.
    auto* ref = new std::shared_ptr<Done>(done);
    std::string cred = opts.DigestUser + ":" + opts.DigestPassword;
    int rc = zoo_add_auth(
        zh, "digest", cred.data(), static_cast<int>(cred.size()),
        [](int rc, const void* data) {
          auto* p = static_cast<std::shared_ptr<Done>*>(const_cast<void*>(data));
          {
            std::lock_guard lock((*p)->mu);
            (*p)->done = true;
            (*p)->rc = rc;
          }
          (*p)->cv.notify_all();
          delete p;
        },
        ref);
    // Wipes the local plaintext credential once the call has returned.
    OPENSSL_cleanse(cred.data(), cred.size());
    if (rc != ZOK) {
      delete ref;
      return FromRC(rc);
    }
    std::unique_lock lock(done->mu);
    // On time-out, done stays alive through the completion's own reference until that completion
    // runs.
    if (!done->cv.wait_for(lock, opts.ConnectTimeout, [&] { return done->done; })) {
      return apperr::Plain("zk: no answer to digest authentication");
    }
    if (done->rc == ZAUTHFAILED) return apperr::Plain("zk: client authentication failed");
    return done->rc == ZOK ? nullptr : FromRC(done->rc);
  }

  zhandle_t* Handle() const {
    std::lock_guard lock(mu);
    return closed ? nullptr : zh;
  }

  // These codes mark the session expired, so Expired() reports true and the store replaces the
  // session.
  void NoteRC(int rc) {
    if (rc == ZSESSIONEXPIRED || rc == ZINVALIDSTATE || rc == ZAUTHFAILED) {
      std::lock_guard lock(mu);
      expired = true;
    }
  }

  // Starts with a 4096-byte buffer and reads again once the node is known to be larger. For a
  // 10000-byte node, the first read reports dataLength 10000, the buffer grows to 10000 and the
  // loop repeats. A watched read re-arms the same context each time, and fired still allows one
  // delivery.
  apperr::Result<NodeData> Read(const std::string& path, const std::shared_ptr<WatchCtx>& watch) {
    std::shared_lock ops(op_mu);
    zhandle_t* h = Handle();
    if (h == nullptr) return ErrClosed;
    std::vector<char> buf(4096);
    for (;;) {
      int len = static_cast<int>(buf.size());
      ::Stat st{};
      int rc = watch ? zoo_wget(h, path.c_str(), &NodeWatcher, watch.get(), buf.data(), &len, &st)
                     : zoo_get(h, path.c_str(), 0, buf.data(), &len, &st);
      if (rc != ZOK) {
        NoteRC(rc);
        return FromRC(rc);
      }
      if (st.dataLength > static_cast<int>(buf.size())) {
        buf.resize(static_cast<size_t>(st.dataLength));
        continue;
      }
      NodeData out;
      // Only a positive length is copied, so a node with no data gives an empty string.
      if (len > 0) out.Data.assign(buf.data(), static_cast<size_t>(len));
      out.Status = FromC(st);
      return out;
    }
  }
};

ZkSession::ZkSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ZkSession::~ZkSession() { impl_->Shutdown(); }

apperr::Result<std::shared_ptr<ZkSession>> Connect(SessionOptions options) {
  // Writes to a link the peer has closed must fail with EPIPE, not end the process.
  static const bool sigpipe_ignored = [] {
    signal(SIGPIPE, SIG_IGN);
    zoo_set_debug_level(ZOO_LOG_LEVEL_WARN);
    return true;
  }();
  (void)sigpipe_ignored;
  if (options.Servers.empty()) return apperr::Plain("zk: no servers");
  if (!options.Sleep) {
    options.Sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  }
  auto impl = std::make_unique<ZkSession::Impl>();
  impl->opts = std::move(options);
  // Uses the options' own metrics if given, else the process default series.
  impl->metrics = impl->opts.Metrics ? impl->opts.Metrics : DefaultSessionMetrics();
  impl->acl_id = DigestID(impl->opts.DigestUser, impl->opts.DigestPassword);
  impl->acl_entry.perms = ZOO_PERM_ALL;  // 31: read, write, create, delete, admin
  impl->acl_entry.id.scheme = const_cast<char*>("digest");
  impl->acl_entry.id.id = impl->acl_id.data();
  impl->acl.count = 1;
  impl->acl.data = &impl->acl_entry;

  apperr::Error err;
  // Attempts below 1 count as 1, and RetryWait is slept only between attempts. With Attempts 3 the
  // order is: attempt, sleep, attempt, sleep, attempt.
  const int attempts = impl->opts.Attempts < 1 ? 1 : impl->opts.Attempts;
  for (int i = 0; i < attempts; ++i) {
    if (i > 0) impl->opts.Sleep(impl->opts.RetryWait);
    err = impl->Attempt();
    if (!err) break;
  }
  if (err) return err;
  // A session that fails authentication is closed rather than returned.
  if (auto e = impl->AddAuth()) {
    impl->Shutdown();
    return e;
  }
  impl->metrics->SessionMade();
  return std::make_shared<ZkSession>(std::move(impl));
}

// A missing node is an empty optional, not an error; no watch is set.
apperr::Result<std::optional<Stat>> ZkSession::Exists(const std::string& path) {
  std::shared_lock ops(impl_->op_mu);
  zhandle_t* h = impl_->Handle();
  if (h == nullptr) return ErrClosed;
  ::Stat st{};
  int rc = zoo_exists(h, path.c_str(), 0, &st);
  if (rc == ZNONODE) return std::optional<Stat>();
  if (rc != ZOK) {
    impl_->NoteRC(rc);
    return FromRC(rc);
  }
  return std::optional<Stat>(FromC(st));
}

apperr::Result<NodeData> ZkSession::Get(const std::string& path) {
  return impl_->Read(path, nullptr);
}

// The watch is listed before the read and stays listed even if the read fails, so Shutdown can
// still end it.
apperr::Result<NodeData> ZkSession::GetW(const std::string& path, Watcher watcher) {
  auto w = std::make_shared<WatchCtx>();
  w->fn = std::move(watcher);
  {
    std::lock_guard lock(impl_->watch_mu);
    // Watches that saw their node event are no longer referenced by the client.
    std::erase_if(impl_->watches, [](const auto& x) { return x->node_event.load(); });
    impl_->watches.push_back(w);
  }
  return impl_->Read(path, w);
}

// The write succeeds only if version matches the node's current version; otherwise the result is
// ErrBadVersion.
apperr::Result<Stat> ZkSession::Set(const std::string& path, std::string_view data,
                                    int32_t version) {
  std::shared_lock ops(impl_->op_mu);
  zhandle_t* h = impl_->Handle();
  if (h == nullptr) return ErrClosed;
  ::Stat st{};
  int rc = zoo_set2(h, path.c_str(), data.data(), static_cast<int>(data.size()), version, &st);
  if (rc != ZOK) {
    impl_->NoteRC(rc);
    return FromRC(rc);
  }
  return FromC(st);
}

apperr::Error ZkSession::Create(const std::string& path, std::string_view data) {
  std::shared_lock ops(impl_->op_mu);
  zhandle_t* h = impl_->Handle();
  if (h == nullptr) return ErrClosed;
  // Gives the client a non-null pointer with length 0 for empty data.
  static const char kEmpty[1] = {0};
  // Persistent node (flags 0) carrying the session's single digest ACL entry.
  int rc = zoo_create(h, path.c_str(), data.empty() ? kEmpty : data.data(),
                      static_cast<int>(data.size()), &impl_->acl, 0, nullptr, 0);
  if (rc != ZOK) {
    impl_->NoteRC(rc);
    return FromRC(rc);
  }
  return nullptr;
}

apperr::Result<std::string> ZkSession::CreateEphemeralSequential(const std::string& prefix,
                                                                 std::string_view data) {
  std::shared_lock ops(impl_->op_mu);
  zhandle_t* h = impl_->Handle();
  if (h == nullptr) return ErrClosed;
  static const char kEmpty[1] = {0};
  // The created path is the prefix plus the server's 10-digit counter.
  std::vector<char> created(prefix.size() + 16);
  int rc = zoo_create(h, prefix.c_str(), data.empty() ? kEmpty : data.data(),
                      static_cast<int>(data.size()), &impl_->acl, ZOO_EPHEMERAL_SEQUENTIAL,
                      created.data(), static_cast<int>(created.size()));
  if (rc != ZOK) {
    impl_->NoteRC(rc);
    return FromRC(rc);
  }
  return std::string(created.data());
}

apperr::Error ZkSession::Delete(const std::string& path, int32_t version) {
  std::shared_lock ops(impl_->op_mu);
  zhandle_t* h = impl_->Handle();
  if (h == nullptr) return ErrClosed;
  int rc = zoo_delete(h, path.c_str(), version);
  if (rc != ZOK) {
    impl_->NoteRC(rc);
    return FromRC(rc);
  }
  return nullptr;
}

apperr::Result<std::vector<std::string>> ZkSession::Children(const std::string& path) {
  std::shared_lock ops(impl_->op_mu);
  zhandle_t* h = impl_->Handle();
  if (h == nullptr) return ErrClosed;
  String_vector names{};
  int rc = zoo_get_children(h, path.c_str(), 0, &names);
  if (rc != ZOK) {
    impl_->NoteRC(rc);
    return FromRC(rc);
  }
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(names.count));
  for (int i = 0; i < names.count; ++i) out.emplace_back(names.data[i]);
  // Frees the client-allocated names once they are copied.
  deallocate_String_vector(&names);
  return out;
}

bool ZkSession::Expired() const {
  std::lock_guard lock(impl_->mu);
  // A closed session counts as expired, so the store's Session() replaces it as well.
  return impl_->expired || impl_->closed;
}

bool ZkSession::Connected() const {
  std::lock_guard lock(impl_->mu);
  return impl_->state == ZOO_CONNECTED_STATE && !impl_->expired && !impl_->closed;
}

// Counts every connected event, including the first.
uint64_t ZkSession::ConnectCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connects;
}

void ZkSession::Close() { impl_->Shutdown(); }

int64_t ZkSession::SessionID() const {
  std::shared_lock ops(impl_->op_mu);
  zhandle_t* h = impl_->Handle();
  // Returns 0 once the session is closed.
  return h != nullptr ? zoo_client_id(h)->client_id : 0;
}

std::string ZkSession::SessionPassword() const {
  std::shared_lock ops(impl_->op_mu);
  zhandle_t* h = impl_->Handle();
  if (h == nullptr) return {};
  const clientid_t* id = zoo_client_id(h);
  // The whole fixed-size password field is copied, zero bytes included.
  return std::string(id->passwd, sizeof id->passwd);
}

void ZkSession::DropLinks() {
  for (auto& b : impl_->bridges) b->DropLinks();
}

// Sums the dial counts of all bridges of the current attempt.
int ZkSession::DialCount() const {
  int n = 0;
  for (const auto& b : impl_->bridges) n += b->DialCount();
  return n;
}

}  // namespace zkstore
