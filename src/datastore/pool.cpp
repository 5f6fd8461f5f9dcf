#include "datastore/pool.h"

#include <utility>

namespace datastore {
namespace {

const apperr::Error kErrPoolClosed = apperr::Plain("sql: database is closed");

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
                       std::chrono::steady_clock::time_point born)
    : pool_(std::move(pool)), conn_(std::move(conn)), born_(born) {}

PooledConn::PooledConn(PooledConn&& other) noexcept
    : pool_(std::move(other.pool_)), conn_(std::move(other.conn_)), born_(other.born_) {}

PooledConn::~PooledConn() {
  if (pool_) pool_->release(std::move(conn_), born_);
}

DatastoreType PooledConn::Dialect() const { return conn_->Dialect(); }

apperr::Result<Conn::ExecResult> PooledConn::Exec(std::string_view query, const Args& args) {
  return conn_->Exec(query, args);
}

apperr::Result<std::unique_ptr<Rows>> PooledConn::Query(std::string_view query, const Args& args) {
  return conn_->Query(query, args);
}

apperr::Error PooledConn::Ping() { return conn_->Ping(); }

// ---- Pool ----

Pool::Pool(std::shared_ptr<Connector> connector, PoolSettings settings)
    : connector_(std::move(connector)), settings_(settings) {}

std::shared_ptr<Pool> Pool::Open(std::shared_ptr<Connector> connector, PoolSettings settings) {
  return std::shared_ptr<Pool>(new Pool(std::move(connector), settings));
}

Pool::~Pool() { Close(); }

DatastoreType Pool::Dialect() const { return connector_->Dialect(); }

apperr::Result<PooledConn> Pool::Acquire() {
  const auto now = [] { return std::chrono::steady_clock::now(); };
  std::unique_lock lock(mu_);
  bool waited = false;
  for (;;) {
    if (closed_) return kErrPoolClosed;
    // Reuse the most recently returned idle connection that is still young.
    while (!idle_.empty()) {
      Idle idle = std::move(idle_.back());
      idle_.pop_back();
      if (now() - idle.born < settings_.MaxLifetime && idle.conn->Healthy()) {
        return PooledConn(shared_from_this(), std::move(idle.conn), idle.born);
      }
      --open_;
      lock.unlock();
      idle.conn.reset();  // closing may block on the network: outside the lock
      lock.lock();
    }
    if (settings_.MaxOpen <= 0 || open_ < settings_.MaxOpen) break;
    if (!waited) {
      waited = true;
      ++wait_count_;
    }
    cv_.wait(lock);
  }
  ++open_;
  if (open_ > max_open_seen_) max_open_seen_ = open_;
  lock.unlock();
  auto born = now();
  auto conn = connector_->Open();
  if (!conn.ok()) {
    lock.lock();
    --open_;
    lock.unlock();
    cv_.notify_one();
    return conn.error();
  }
  return PooledConn(shared_from_this(), std::move(*conn), born);
}

void Pool::release(std::unique_ptr<DriverConn> conn, std::chrono::steady_clock::time_point born) {
  if (!conn) return;
  std::unique_lock lock(mu_);
  const bool keep = !closed_ && conn->Healthy() &&
                    std::chrono::steady_clock::now() - born < settings_.MaxLifetime &&
                    static_cast<int>(idle_.size()) < settings_.MaxIdle;
  if (keep) {
    idle_.push_back(Idle{std::move(conn), born});
    lock.unlock();
  } else {
    --open_;
    lock.unlock();
    conn.reset();
  }
  cv_.notify_one();
}

apperr::Result<Conn::ExecResult> Pool::Exec(std::string_view query, const Args& args) {
  auto conn = Acquire();
  if (!conn.ok()) return conn.error();
  return conn->Exec(query, args);
}

apperr::Result<std::unique_ptr<Rows>> Pool::Query(std::string_view query, const Args& args) {
  auto conn = Acquire();
  if (!conn.ok()) return conn.error();
  auto rows = conn->Query(query, args);
  if (!rows.ok()) return rows.error();
  return std::unique_ptr<Rows>(std::make_unique<PooledRows>(std::move(*rows), std::move(*conn)));
}

apperr::Error Pool::Ping() {
  auto conn = Acquire();
  if (!conn.ok()) return conn.error();
  return conn->Ping();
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
  return s;
}

}  // namespace datastore
