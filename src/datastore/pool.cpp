#include "datastore/pool.h"

#include <cstdlib>
#include <utility>

namespace datastore {

const apperr::Error ErrBadConn = std::make_shared<const DriverError>(
    DriverError::Kind::kConnection, std::string(), "driver: bad connection");

const apperr::Error ErrNoFreeConn = apperr::Plain("sql: every connection is in use");

namespace {

const apperr::Error kErrPoolClosed = apperr::Plain("sql: database is closed");

using Clock = std::chrono::steady_clock;

// Rows of a pooled query: the driver's rows plus the connection they run on,
// which goes back to the pool when the rows are destroyed.
class PooledRows final : public Rows {
 public:
  PooledRows(std::unique_ptr<Rows> inner, PooledConn conn)
      : inner_(std::move(inner)), conn_(std::move(conn)) {}
  ~PooledRows() override { inner_.reset(); }  // release the result before the connection
  bool Next() override { return inner_->Next(); }
  const Row& Current() const override { return inner_->Current(); }
  apperr::Error Err() const override { return inner_->Err(); }

 private:
  std::unique_ptr<Rows> inner_;
  PooledConn conn_;
};

}  // namespace

// ---- PooledConn ----

PooledConn::PooledConn(std::shared_ptr<Pool> pool, std::unique_ptr<DriverConn> conn,
                       Clock::time_point born)
    : pool_(std::move(pool)), conn_(std::move(conn)), born_(born) {}

PooledConn::PooledConn(PooledConn&& other) noexcept
    : pool_(std::move(other.pool_)),
      conn_(std::move(other.conn_)),
      born_(other.born_),
      in_tx_(std::exchange(other.in_tx_, false)) {}

PooledConn::~PooledConn() {
  if (!pool_) return;
  // A connection must not go back to the pool with a transaction open on it.
  if (in_tx_) (void)Rollback();
  pool_->release(std::move(conn_), born_);
}

apperr::Error PooledConn::renew(bool fresh) {
  pool_->discard(std::move(conn_), true);
  QEL_TRY_ASSIGN(Pool::Taken taken, pool_->take(fresh));
  conn_ = std::move(taken.conn);
  born_ = taken.born;
  return nullptr;
}

template <class Op>
auto PooledConn::withRetry(Op op) -> decltype(op(std::declval<DriverConn&>())) {
  if (in_tx_) {
    // The transaction's work is on this connection alone: a statement never moves.
    if (!conn_) return ErrBadConn;
    return op(*conn_);
  }
  // A failed renewal left no connection: take one now.
  if (!conn_) QEL_TRY(renew(false));
  auto result = op(*conn_);
  for (int retry = 1; retry <= kBadConnRetries && result.error() == ErrBadConn; ++retry) {
    // Nothing of the statement reached the server: run it on another connection, a newly
    // opened one the last time (after a restart every idle connection may be dead).
    QEL_TRY(renew(retry == kBadConnRetries));
    result = op(*conn_);
  }
  return result;
}

apperr::Error PooledConn::Begin() {
  if (in_tx_) std::abort();  // transactions do not nest
  QEL_TRY(Exec(TransactionStatementsOf(Dialect()).Begin).error());
  in_tx_ = true;
  return nullptr;
}

apperr::Error PooledConn::Commit() {
  return endTransaction(TransactionStatementsOf(Dialect()).Commit);
}

apperr::Error PooledConn::Rollback() {
  return endTransaction(TransactionStatementsOf(Dialect()).Rollback);
}

apperr::Error PooledConn::endTransaction(std::string_view statement) {
  if (!in_tx_) return nullptr;
  auto ended = Exec(statement);
  in_tx_ = false;
  if (ended.ok()) return nullptr;
  // The transaction's state on the server is unknown: closing the connection ends whatever is
  // left of it.
  pool_->discard(std::move(conn_), true);
  return ended.error();
}

DatastoreType PooledConn::Dialect() const { return pool_->Dialect(); }

apperr::Result<Conn::ExecResult> PooledConn::Exec(std::string_view query, const Args& args) {
  return withRetry([&](DriverConn& c) { return c.Exec(query, args); });
}

apperr::Result<std::unique_ptr<Rows>> PooledConn::Query(std::string_view query, const Args& args) {
  return withRetry([&](DriverConn& c) { return c.Query(query, args); });
}

apperr::Error PooledConn::Ping() {
  auto pinged = withRetry([](DriverConn& c) -> apperr::Result<bool> {
    if (apperr::Error err = c.Ping()) return err;
    return true;
  });
  return pinged.error();
}

// ---- Pool ----

Pool::Pool(std::shared_ptr<Connector> connector, PoolSettings settings)
    : connector_(std::move(connector)), settings_(settings) {}

std::shared_ptr<Pool> Pool::Open(std::shared_ptr<Connector> connector, PoolSettings settings) {
  return std::shared_ptr<Pool>(new Pool(std::move(connector), settings));
}

Pool::~Pool() { Close(); }

DatastoreType Pool::Dialect() const { return connector_->Dialect(); }

apperr::Result<Pool::Taken> Pool::take(bool fresh, std::optional<Clock::time_point> deadline) {
  std::unique_lock lock(mu_);
  bool waited = false;
  for (;;) {
    if (closed_) return kErrPoolClosed;
    // Reuse the most recently returned idle connection that is still young; one that sat idle
    // long is pinged first (outside the lock: it waits for the server).
    while (!fresh && !idle_.empty()) {
      Idle idle = std::move(idle_.back());
      idle_.pop_back();
      const auto now = Clock::now();
      if (now - idle.born >= settings_.MaxLifetime || !idle.conn->Healthy()) {
        lock.unlock();
        discard(std::move(idle.conn), false);
        lock.lock();
        continue;
      }
      if (now - idle.since < settings_.PingIdleAfter) return Taken{std::move(idle.conn), idle.born};
      lock.unlock();
      if (!idle.conn->Ping()) return Taken{std::move(idle.conn), idle.born};
      discard(std::move(idle.conn), true);
      lock.lock();
    }
    if (closed_) return kErrPoolClosed;
    if (settings_.MaxOpen <= 0 || open_ < settings_.MaxOpen) break;
    if (fresh && !idle_.empty()) {
      // At the limit with idle connections: the oldest gives way to the new one (waiting for a
      // slot would wait for ever if every other connection sat idle).
      Idle oldest = std::move(idle_.front());
      idle_.pop_front();
      lock.unlock();
      discard(std::move(oldest.conn), false);
      lock.lock();
      continue;
    }
    if (!waited) {
      waited = true;
      ++wait_count_;
    }
    if (!deadline) {
      cv_.wait(lock);
    } else if (cv_.wait_until(lock, *deadline) == std::cv_status::timeout) {
      if (closed_) return kErrPoolClosed;
      if (open_ >= settings_.MaxOpen && idle_.empty()) return ErrNoFreeConn;
    }
  }
  ++open_;
  ++opened_;
  if (open_ > max_open_seen_) max_open_seen_ = open_;
  lock.unlock();
  const auto born = Clock::now();
  auto conn = connector_->Open();
  if (!conn.ok()) {
    lock.lock();
    --open_;
    lock.unlock();
    cv_.notify_one();
    return conn.error();
  }
  return Taken{std::move(*conn), born};
}

apperr::Result<PooledConn> Pool::Acquire() {
  QEL_TRY_ASSIGN(Taken taken, take(false));
  return PooledConn(shared_from_this(), std::move(taken.conn), taken.born);
}

void Pool::discard(std::unique_ptr<DriverConn> conn, bool dead) {
  if (!conn) return;
  conn.reset();  // closing may block on the network: outside the lock
  {
    std::lock_guard lock(mu_);
    --open_;
    if (dead) ++discarded_;
  }
  cv_.notify_one();
}

void Pool::release(std::unique_ptr<DriverConn> conn, Clock::time_point born) {
  if (!conn) return;
  std::unique_lock lock(mu_);
  const auto now = Clock::now();
  const bool healthy = conn->Healthy();
  const bool keep = !closed_ && healthy && now - born < settings_.MaxLifetime &&
                    static_cast<int>(idle_.size()) < settings_.MaxIdle;
  if (keep) {
    idle_.push_back(Idle{std::move(conn), born, now});
    lock.unlock();
    cv_.notify_one();
    return;
  }
  lock.unlock();
  discard(std::move(conn), !healthy);
}

apperr::Result<Conn::ExecResult> Pool::Exec(std::string_view query, const Args& args) {
  QEL_TRY_ASSIGN(PooledConn conn, Acquire());
  return conn.Exec(query, args);
}

apperr::Result<std::unique_ptr<Rows>> Pool::Query(std::string_view query, const Args& args) {
  QEL_TRY_ASSIGN(PooledConn conn, Acquire());
  QEL_TRY_ASSIGN(std::unique_ptr<Rows> rows, conn.Query(query, args));
  return std::unique_ptr<Rows>(std::make_unique<PooledRows>(std::move(rows), std::move(conn)));
}

apperr::Error Pool::Ping() {
  QEL_TRY_ASSIGN(PooledConn conn, Acquire());
  return conn.Ping();
}

apperr::Error Pool::PingWithin(std::chrono::milliseconds wait) {
  // The pool outlives the ping even when its owner lets it go meanwhile (shutdown).
  std::shared_ptr<Pool> self = shared_from_this();
  QEL_TRY_ASSIGN(Taken taken, take(false, Clock::now() + wait));
  PooledConn conn(std::move(self), std::move(taken.conn), taken.born);
  return conn.Ping();
}

apperr::Error Pool::Close() {
  std::deque<Idle> idle;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    open_ -= static_cast<int>(idle_.size());
    idle.swap(idle_);
  }
  cv_.notify_all();
  idle.clear();
  return nullptr;
}

Pool::Stats Pool::GetStats() const {
  std::lock_guard lock(mu_);
  Stats s;
  s.Open = open_;
  s.Idle = static_cast<int>(idle_.size());
  s.InUse = open_ - s.Idle;
  s.WaitCount = wait_count_;
  s.MaxOpenSeen = max_open_seen_;
  s.Opened = opened_;
  s.Discarded = discarded_;
  return s;
}

}  // namespace datastore
