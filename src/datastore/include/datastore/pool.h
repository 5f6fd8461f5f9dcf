// The connection pool and the drivers it opens connections with.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "apperr/result.h"
#include "datastore/conn.h"

namespace datastore {

// The failure a driver connection returns when it found its link dead before any byte of the
// statement left (the server closed the connection while it sat idle, the write of the request
// failed, or a prepare failed on the broken link): the statement certainly did not run, so the
// pool discards the connection and runs the statement on another. Compared by identity. A
// failure after the request was sent is never this error, since the statement may have run.
// A connection failure (IsConnectionFailure) when it reaches the caller: after the pool's
// renewals failed the same way, or inside a transaction, where no statement moves.
extern const apperr::Error ErrBadConn;

// Pool::PingWithin found every connection in use for its whole wait. Compared by identity.
extern const apperr::Error ErrNoFreeConn;

// A physical connection as a driver opened it. Used by one thread at a time
// (the pool guarantees it); blocking.
class DriverConn : public Conn {
 public:
  // True while the connection can be handed out again (no broken link seen).
  virtual bool Healthy() const = 0;
};

// Opens physical connections with one set of settings. Safe to share; Open
// blocks for the network round trips of the login.
class Connector {
 public:
  virtual ~Connector() = default;
  virtual DatastoreType Dialect() const = 0;
  virtual apperr::Result<std::unique_ptr<DriverConn>> Open() = 0;
};

// The TLS settings of MySQL connections: trust anchors, one client
// certificate, and the TLS version bounds ("TLSv1.2", "TLSv1.3"; empty = from
// TLS 1.2 up). The server's certificate is always verified against the trust
// anchors, for the host of the address.
struct TLSProfile {
  std::string CAFile;
  std::string CertFile;
  std::string KeyFile;
  std::string MinVersion;
  std::string MaxVersion;
};

// Where and how MySQL/MariaDB connections are made. A plain value.
struct MySQLOptions {
  std::string Host;
  unsigned Port = 3306;
  std::string User;
  std::string Password;
  std::string Database;           // empty: no database selected
  std::optional<TLSProfile> TLS;  // absent: plain TCP
  // A read or write of the connection that waits longer fails its statement as a lost
  // connection, so a frozen server cannot hold a caller for ever (0: no bound).
  std::chrono::seconds IOTimeout{0};
};

// Fills Host and Port from a MySQL address "host:port" ("[v6 address]:port";
// no port: 3306). Fails for a port that is not a number from 1 to 65535.
apperr::Error SetMySQLAddress(std::string_view address, MySQLOptions& options);

// A MySQL/MariaDB connector over MariaDB Connector/C.
std::shared_ptr<Connector> NewMySQLConnector(MySQLOptions options);

// An ODBC connector (the ODBC C API). `odbc_connect` is a full ODBC
// connection string ("DRIVER=...;..."); `dialect` names the statements the
// server speaks (SQL Server through FreeTDS in production; MySQL through the
// MariaDB ODBC driver in tests).
apperr::Result<std::shared_ptr<Connector>> NewODBCConnector(DatastoreType dialect,
                                                            std::string odbc_connect);

// Converts a SQL Server connection string of the service ("server=h;user
// id=u;password=p[;database=d][;encrypt=true;...][extra]") into the FreeTDS
// ODBC connection string.
apperr::Result<std::string> MSSQLToODBC(std::string_view conn_string,
                                        std::string_view driver = "FreeTDS");

struct PoolSettings {
  int MaxOpen = 150;                      // callers beyond this wait
  int MaxIdle = 10;                       // idle connections kept
  std::chrono::seconds MaxLifetime{300};  // a connection is not reused after this
  // A connection idle for longer is pinged before it is handed out again, and replaced when the
  // ping fails: a database restart leaves every idle connection dead.
  std::chrono::milliseconds PingIdleAfter{1000};
};

// How often a statement that met ErrBadConn is tried again: on another pooled connection, and
// the last time on a newly opened one.
inline constexpr int kBadConnRetries = 2;

class Pool;

// One connection taken from a Pool for several statements in a row; returns
// it to the pool when destroyed. Outside a transaction, a statement that meets
// ErrBadConn runs again on another connection (no statement depends on the
// session of an earlier one). Inside a transaction (Begin to Commit or
// Rollback) every statement stays on the one connection: the work of the
// earlier ones lives only there, so a broken link fails the statement with
// ErrBadConn and no renewal happens; Begin itself, which nothing precedes, may
// still move to another connection. Not safe to share between threads.
class PooledConn final : public Conn {
 public:
  PooledConn(PooledConn&&) noexcept;
  PooledConn& operator=(PooledConn&&) = delete;
  // Rolls back a transaction still open, then returns the connection.
  ~PooledConn() override;

  DatastoreType Dialect() const override;
  apperr::Result<ExecResult> Exec(std::string_view query, const Args& args) override;
  using Conn::Exec;
  apperr::Result<std::unique_ptr<Rows>> Query(std::string_view query, const Args& args) override;
  apperr::Error Ping() override;

  // Starts a transaction with the dialect's statement (TransactionStatementsOf). Calling it
  // while a transaction is open is a programming error.
  apperr::Error Begin();
  // Commits the open transaction; the transaction ends either way. On failure the outcome is
  // unknown when the link broke under the commit, and the connection is closed rather than
  // returned to the pool (the server rolls back whatever it still holds open for it).
  apperr::Error Commit();
  // Rolls back the open transaction (nothing when none is open). On failure (a dead link, most
  // often) the connection is closed rather than returned to the pool.
  apperr::Error Rollback();
  bool InTransaction() const { return in_tx_; }

 private:
  friend class Pool;
  PooledConn(std::shared_ptr<Pool> pool, std::unique_ptr<DriverConn> conn,
             std::chrono::steady_clock::time_point born);
  // Closes the (dead) connection and takes another; a new one when `fresh`. On failure the
  // PooledConn holds no connection until a later statement takes one.
  apperr::Error renew(bool fresh);
  // Runs `op` on the connection; outside a transaction, again on another one after each
  // ErrBadConn.
  template <class Op>
  auto withRetry(Op op) -> decltype(op(std::declval<DriverConn&>()));
  // Ends the transaction with `statement`; closes the connection when it fails.
  apperr::Error endTransaction(std::string_view statement);

  std::shared_ptr<Pool> pool_;
  std::unique_ptr<DriverConn> conn_;
  std::chrono::steady_clock::time_point born_;
  bool in_tx_ = false;
};

// The process-wide connection pool: every statement takes a connection for
// its duration (a query until its Rows are destroyed) and gives it back. At
// most MaxOpen connections exist; further callers wait until one is returned.
// At most MaxIdle are kept idle; a connection older than MaxLifetime is closed
// instead of reused, one idle longer than PingIdleAfter is pinged first, and a
// statement that meets ErrBadConn runs again on another connection, so a
// database restart costs no statement issued after the server is back. Safe to
// share between threads; calls block while waiting for a connection and for
// the server. Create with Pool::Open.
class Pool final : public Conn, public std::enable_shared_from_this<Pool> {
 public:
  static std::shared_ptr<Pool> Open(std::shared_ptr<Connector> connector,
                                    PoolSettings settings = {});
  ~Pool() override;

  DatastoreType Dialect() const override;
  apperr::Result<ExecResult> Exec(std::string_view query, const Args& args) override;
  using Conn::Exec;
  apperr::Result<std::unique_ptr<Rows>> Query(std::string_view query, const Args& args) override;
  apperr::Error Ping() override;
  // Ping for a readiness probe: waits at most `wait` for a connection when MaxOpen are in use
  // (and fails then with ErrNoFreeConn), so a busy pool cannot hold the prober for long. The
  // ping itself, and the opening of a new connection, are bounded by the driver only.
  apperr::Error PingWithin(std::chrono::milliseconds wait);

  // Takes one connection for exclusive use (waits while MaxOpen are in use).
  apperr::Result<PooledConn> Acquire();

  // Closes idle connections and makes later calls fail; connections in use
  // are closed when returned. Waiting callers are woken and fail.
  apperr::Error Close();

  struct Stats {
    int Open = 0;  // connections open (in use + idle)
    int InUse = 0;
    int Idle = 0;
    int64_t WaitCount = 0;  // how many callers had to wait for a connection
    int MaxOpenSeen = 0;    // the highest Open ever reached
    int64_t Opened = 0;     // connections opened so far
    int64_t Discarded = 0;  // connections found dead (failed ping or ErrBadConn) and closed
  };
  Stats GetStats() const;

 private:
  friend class PooledConn;
  Pool(std::shared_ptr<Connector> connector, PoolSettings settings);

  struct Taken {
    std::unique_ptr<DriverConn> conn;
    std::chrono::steady_clock::time_point born;
  };
  // A live connection: an idle one (pinged when it idled long) or, with `fresh` or none idle, a
  // new one. With a deadline, waiting for a free slot ends there with ErrNoFreeConn.
  apperr::Result<Taken> take(bool fresh,
                             std::optional<std::chrono::steady_clock::time_point> deadline = {});
  void release(std::unique_ptr<DriverConn> conn, std::chrono::steady_clock::time_point born);
  // Closes a connection that was open and counted, outside the lock.
  void discard(std::unique_ptr<DriverConn> conn, bool dead);

  struct Idle {
    std::unique_ptr<DriverConn> conn;
    std::chrono::steady_clock::time_point born;
    std::chrono::steady_clock::time_point since;  // returned to the pool at
  };

  std::shared_ptr<Connector> connector_;
  PoolSettings settings_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Idle> idle_;
  int open_ = 0;
  int max_open_seen_ = 0;
  int64_t wait_count_ = 0;
  int64_t opened_ = 0;
  int64_t discarded_ = 0;
  bool closed_ = false;
};

}  // namespace datastore
