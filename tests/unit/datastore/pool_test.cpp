#include "datastore/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using namespace datastore;

// Connections that count how many exist and answer every statement.
class CountingConnector : public Connector {
 public:
  std::atomic<int> opened{0}, alive{0}, max_alive{0};
  DatastoreType Dialect() const override { return DatastoreMySQL; }
  apperr::Result<std::unique_ptr<DriverConn>> Open() override {
    struct C : DriverConn {
      CountingConnector* owner;
      explicit C(CountingConnector* o) : owner(o) {
        int now = ++owner->alive;
        int seen = owner->max_alive.load();
        while (now > seen && !owner->max_alive.compare_exchange_weak(seen, now)) {
        }
      }
      ~C() override { --owner->alive; }
      DatastoreType Dialect() const override { return DatastoreMySQL; }
      bool Healthy() const override { return true; }
      apperr::Result<ExecResult> Exec(std::string_view, const Args&) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return ExecResult{1, 0};
      }
      apperr::Result<std::unique_ptr<Rows>> Query(std::string_view, const Args&) override {
        return apperr::Plain("no rows here");
      }
      apperr::Error Ping() override { return nullptr; }
    };
    ++opened;
    return std::unique_ptr<DriverConn>(std::make_unique<C>(this));
  }
};

TEST(Pool, BoundsOpenAndIdleConnections) {
  auto connector = std::make_shared<CountingConnector>();
  auto pool = Pool::Open(connector, PoolSettings{5, 2, std::chrono::seconds(300)});
  std::vector<std::thread> threads;
  for (int t = 0; t < 40; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) ASSERT_TRUE(pool->Exec("UPDATE t SET x=1").ok());
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(connector->max_alive.load(), 5);
  auto stats = pool->GetStats();
  EXPECT_EQ(stats.InUse, 0);
  EXPECT_EQ(stats.Idle, 2);
  EXPECT_EQ(connector->alive.load(), 2);  // beyond MaxIdle, returned connections are closed
  EXPECT_GT(stats.WaitCount, 0);
  pool->Close();
  EXPECT_EQ(connector->alive.load(), 0);
  EXPECT_FALSE(pool->Exec("SELECT 1").ok());
}

TEST(Pool, OldConnectionsAreNotReused) {
  auto connector = std::make_shared<CountingConnector>();
  auto pool = Pool::Open(connector, PoolSettings{5, 2, std::chrono::seconds(0)});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool->Exec("x").ok());
  EXPECT_EQ(connector->opened.load(), 3);
  auto fresh = Pool::Open(connector, PoolSettings{});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(fresh->Exec("x").ok());
  EXPECT_EQ(connector->opened.load(), 4);  // one connection, reused
}

}  // namespace
