// The readiness probe's database ping against the datastore's shutdown: a ping may still be
// running (past the probe's own time-out) when shutdown closes the pool, and must finish on the
// pool it started with instead of on one that shutdown has freed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "datastore/datastore.h"

namespace {

using namespace datastore;
using namespace std::chrono_literals;

class Creds : public CredentialSource {
 public:
  apperr::Result<DBCreds> GetDBCreds() override { return DBCreds{"dbhost:3306", "u", "p"}; }
  apperr::Result<DBSecureInfo> GetDBSecureInfo() override { return DBSecureInfo{"no", "", "", ""}; }
  apperr::Result<std::string> GetDBConnParam() override { return std::string(); }
};

// Connections that answer every statement. Once `Hold` is called, the next Open waits in the
// middle of the login until `Release`.
class HeldConnector : public Connector {
 public:
  std::atomic<int> alive{0};

  void Hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  // Waits until an Open is held.
  bool WaitHeld() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return held_; });
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      hold_ = false;
    }
    cv_.notify_all();
  }

  DatastoreType Dialect() const override { return DatastoreMySQL; }
  apperr::Result<std::unique_ptr<DriverConn>> Open() override {
    {
      std::unique_lock lock(mu_);
      if (hold_) {
        held_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return !hold_; });
      }
    }
    struct C : DriverConn {
      std::atomic<int>* alive;
      explicit C(std::atomic<int>* a) : alive(a) { ++*alive; }
      ~C() override { --*alive; }
      DatastoreType Dialect() const override { return DatastoreMySQL; }
      bool Healthy() const override { return true; }
      apperr::Result<ExecResult> Exec(std::string_view, const Args&) override {
        return ExecResult{0, 0};
      }
      apperr::Result<std::unique_ptr<Rows>> Query(std::string_view, const Args&) override {
        return apperr::Plain("no rows here");
      }
      apperr::Error Ping() override { return nullptr; }
    };
    return std::unique_ptr<DriverConn>(std::make_unique<C>(&alive));
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  bool held_ = false;
};

TEST(DatastoreShutdown, APingInFlightFinishesOnItsPoolAndClosesItsConnection) {
  auto connector = std::make_shared<HeldConnector>();
  auto db = std::make_shared<SqlDb>();
  db->SetCredentialSource(std::make_shared<Creds>());
  db->SetConnectorFactory([connector](const ConnectionSettings&) {
    return apperr::Result<std::shared_ptr<Connector>>(connector);
  });
  // No idle connection is kept, so the ping opens one (and is held there).
  db->SetPoolSettings(PoolSettings{150, 0, std::chrono::seconds(300)});
  ASSERT_EQ(db->Init(), nullptr);
  ASSERT_EQ(connector->alive.load(), 0);

  connector->Hold();
  std::thread ping([db] { (void)db->Ping(2s); });
  ASSERT_TRUE(connector->WaitHeld());
  db->ShutDown();  // the probe gave up on the ping; shutdown goes on
  connector->Release();
  ping.join();

  // The connection opened for the ping went back to its closed pool, which closed it.
  EXPECT_EQ(connector->alive.load(), 0);
  EXPECT_EQ(db->ConnPool(), nullptr);
}

}  // namespace
