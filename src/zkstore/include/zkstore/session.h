// The real ZooKeeper session: Apache's C client behind an in-process TLS bridge.
//
// Debian's C client speaks plain TCP only, so for every server entry of the server list a
// loopback listener on 127.0.0.1 is opened; each connection the client makes to it is dialled
// through to the real server with TLS (trusted CA file, client certificate and key, the server's
// certificate verified for the entry's host name, protocol versions bounded) and pumped both
// ways. The client is given the list of loopback endpoints, so its own reconnection, watches
// and session handling work unchanged over TLS.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "apperr/result.h"
#include "tlsconf/tlsconf.h"
#include "zkstore/conn.h"

namespace metrics {
class Counter;
class Gauge;
class Registry;
}  // namespace metrics

namespace zkstore {

// The sessions' series in one metrics registry: the state of the session as one gauge per state
// (the current one at 1, the others at 0; "closed" until the first connection), and the links
// made again, within a session after a drop or by a new session after the first one. Made once
// by the service's wiring and shared by every session it opens; safe to share between threads,
// never blocks.
class SessionMetrics {
 public:
  enum State { kConnecting, kConnected, kExpired, kClosed, kStates };

  // Adds the series to `registry`, which must outlive this.
  explicit SessionMetrics(metrics::Registry& registry);

  void Note(State state);
  // A session event's state, as the C client reports it.
  void NoteClientState(int zk_state);
  void Reconnected();
  // A session was opened: from the second one on, it counts as a link made again.
  void SessionMade();

 private:
  metrics::Gauge* states_[kStates];
  metrics::Counter& reconnects_;
  std::atomic<bool> first_session_made_{false};
};

// Where the client TLS material comes from and which protocol versions are allowed.
struct TLSFiles {
  tlsconf::ClientFiles Files;
  tlsconf::TLSConfig Versions;
};

// The client TLS settings for ZooKeeper: each file looked for under "certs/" in the working
// directory, then under "<etc_dir>/certs"; the first that exists is used, the relative path when
// neither does. Versions from the TLS settings file of `etc_dir` with role "server".
TLSFiles TLSFilesIn(std::string_view etc_dir);

struct SessionOptions {
  // Server entries, each "host:port" (the host is also the name the certificate must carry).
  std::vector<std::string> Servers;
  std::string DigestUser;
  std::string DigestPassword;
  TLSFiles TLS;
  std::chrono::milliseconds SessionTimeout{1000};
  // Connection attempts, and the wait between two of them.
  int Attempts = 3;
  std::chrono::milliseconds RetryWait{3000};
  // How long one attempt waits for the session to be established; also bounds one TLS dial.
  std::chrono::milliseconds ConnectTimeout{5000};
  // The wait between attempts (injectable for tests); default: sleep on the calling thread.
  std::function<void(std::chrono::milliseconds)> Sleep;
  // Where the session's state and reconnects are counted; none: the process's default registry.
  std::shared_ptr<SessionMetrics> Metrics;
};

// The digest identity of a credential: the user name, a colon, and the Base64 text of the SHA-1
// digest of "user:password".
std::string DigestID(std::string_view user, std::string_view password);

class ZkSession;

// Opens a session: up to `Attempts` connection attempts `RetryWait` apart, then digest
// authentication. Blocks for at most about Attempts * (ConnectTimeout + RetryWait).
apperr::Result<std::shared_ptr<ZkSession>> Connect(SessionOptions options);

// A session over the C client and the TLS bridge. Safe to share between threads; operations
// block until the server answers or the link is lost. Closed by Close() or by destruction.
class ZkSession final : public Conn {
 public:
  ~ZkSession() override;

  apperr::Result<std::optional<Stat>> Exists(const std::string& path) override;
  apperr::Result<NodeData> Get(const std::string& path) override;
  apperr::Result<NodeData> GetW(const std::string& path, Watcher watcher) override;
  apperr::Result<Stat> Set(const std::string& path, std::string_view data,
                           int32_t version) override;
  apperr::Error Create(const std::string& path, std::string_view data) override;
  apperr::Result<std::string> CreateEphemeralSequential(const std::string& prefix,
                                                        std::string_view data) override;
  apperr::Error Delete(const std::string& path, int32_t version) override;
  apperr::Result<std::vector<std::string>> Children(const std::string& path) override;
  bool Expired() const override;
  bool Connected() const override;
  uint64_t ConnectCount() const override;
  void Close() override;

  // The server's session identifier and password (for tests that take the session over from
  // another client to make it expire).
  int64_t SessionID() const;
  std::string SessionPassword() const;
  // Cuts every TLS link of the bridge (as a network failure would); the client reconnects
  // through the bridge within the session.
  void DropLinks();
  // Number of TLS links dialled so far.
  int DialCount() const;

  struct Impl;
  explicit ZkSession(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// Receives the C client's own log lines (by default they are dropped). Process-wide; the sink
// is called on the client's threads and must not block or call into ZooKeeper.
void SetClientLogSink(std::function<void(std::string_view)> sink);

}  // namespace zkstore
