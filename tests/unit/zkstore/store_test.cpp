// Store logic over the in-memory tree: failure wrapping, the forgotten failed InitZK, and the
// level watch across a replaced session. The real server is covered by the integration tier.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "qeltest/mem_zk.h"
#include "zkstore/zkstore.h"

namespace zkstore {
namespace {

using namespace std::chrono_literals;
using qeltest::MemConn;
using qeltest::MemTree;
using qeltest::NewMemStore;
using ::testing::ElementsAre;

// Polls up to 200 times, 10 ms apart (about two seconds), then evaluates once more so that a
// success right at the end still counts.
bool WaitFor(const std::function<bool()>& pred) {
  for (int i = 0; i < 200 && !pred(); ++i) std::this_thread::sleep_for(10ms);
  return pred();
}

// The factory fails only on its first call. The store must not keep that failure, so the next read
// connects again. That second session then serves every later read, which is why calls stays at 2.
// An empty tree reports "error" as the level.
TEST(StoreTest, FailedInitZKIsForgottenAndRetried) {
  auto tree = std::make_shared<MemTree>();
  int calls = 0;
  Store store([&]() -> apperr::Result<std::shared_ptr<Conn>> {
    if (++calls == 1) return apperr::Plain("zk: could not connect to a server");
    return std::shared_ptr<Conn>(std::make_shared<MemConn>(tree));
  });
  EXPECT_EQ(apperr::Text(store.GetConfigParam("loglevel").error()),
            "zk: could not connect to a server");
  auto level = store.GetConfigParam("loglevel");
  ASSERT_TRUE(level.ok());
  EXPECT_EQ(*level, "error");
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(store.GetConfigParam("dbsecure").ok());
  EXPECT_EQ(calls, 2);  // the live session is reused
}

// Each read path puts its own code and message in front of the client's error. The nested reads
// (GetAgtScanInfobyName, GetAllAgtScanSettings) add their prefix on top of zkGetScanConfig's.
// Because the prefixes stack, a change to one message shows up in several expected texts.
TEST(StoreTest, ClientFailuresAreWrappedWithTheObjectName) {
  auto store = NewMemStore(std::make_shared<MemTree>());
  ASSERT_EQ(store->InitZK(), nullptr);
  auto conn = std::dynamic_pointer_cast<MemConn>(*store->Session());
  conn->FailWith(apperr::Plain("zk: boom"));
  EXPECT_EQ(apperr::Text(store->zkGetScanConfig("a1").error()),
            "ErrCreateFailed: Error while creating root agent config object, zk: boom");
  EXPECT_EQ(apperr::Text(store->GetAgtScanInfobyName("a1").error()),
            "ErrConfigReadFailed: scan configuration not found, ErrCreateFailed: Error while "
            "creating root agent config object, zk: boom");
  EXPECT_EQ(apperr::Text(store->GetAllAgtScanSettings().error()),
            "ErrConfigReadFailed: error while getting agents list, ErrCreateFailed: Error while "
            "creating root agent config object, zk: boom");
  EXPECT_EQ(apperr::Text(store->GetServerKeyConfig("u").error()),
            "ErrCreateFailed: Error while creating root datascale node, zk: boom");
  // Clearing the injected failure lets writes go through again on the same connection.
  conn->FailWith(nullptr);
  ASSERT_EQ(store->zkSetScanConfig("a1", AgtScanInfo{}), nullptr);
  // A concurrent writer changed the node between the version read and the write.
  ASSERT_TRUE(conn->Set("/palmeroy/qel/config/agentconfig/a1/scnrconfig", "{}", -1).ok());
  ASSERT_EQ(store->zkSetScanConfig("a1", AgtScanInfo{}), nullptr);  // reads the version anew
  EXPECT_EQ(store->SetConfigParam("loglevel", "info"), nullptr);
}

// A body that cannot be decoded yields an error naming the agent, without the decoder's own text.
// Empty data is also refused. An absent default node is an ok result holding an empty optional.
TEST(StoreTest, UndecodableSettingsNameTheObjectWithoutACauseAndAbsentOnesAreNone) {
  auto store = NewMemStore(std::make_shared<MemTree>());
  ASSERT_EQ(store->zkSetScanConfig("a1", AgtScanInfo{}), nullptr);
  auto conn = *store->Session();
  ASSERT_TRUE(conn->Set("/palmeroy/qel/config/agentconfig/a1/scnrconfig", "{not json", -1).ok());
  auto agent = store->GetAgtScanInfobyName("a1");
  EXPECT_EQ(apperr::Text(agent.error()), "ErrConfigReadFailed: Error while unmarshaling object a1");
  ASSERT_TRUE(conn->Set("/palmeroy/qel/config/agentconfig/a1/scnrconfig", "", -1).ok());
  EXPECT_FALSE(store->GetAgtScanInfobyName("a1").ok());  // empty data is no settings either
  // The default node is absent: none, which is no failure.
  auto def = store->GetDefaultScanInfo();
  ASSERT_TRUE(def.ok());
  EXPECT_FALSE(def->has_value());
  // Writing under this name makes sure the node read by GetDefaultScanInfo exists before its data
  // is overwritten with a broken object.
  ASSERT_EQ(store->zkSetScanConfig("scnrdefaultinfo", AgtScanInfo{}), nullptr);
  ASSERT_TRUE(conn->Set("/palmeroy/qel/config/agentconfig/scnrdefaultinfo", "{", -1).ok());
  EXPECT_EQ(apperr::Text(store->GetDefaultScanInfo().error()),
            "ErrConfigReadFailed: Scanner Default setting cannot be unmarshalled");
}

// Both stores share one tree, so the writer's changes reach the watching store as they would from
// another client. Deliveries come on another thread, so seen is guarded by mu.
TEST(StoreTest, LevelWatchDeliversInOrderAndSurvivesAReplacedSession) {
  auto tree = std::make_shared<MemTree>();
  auto store = NewMemStore(tree);
  auto writer = NewMemStore(tree);
  std::mutex mu;
  std::vector<std::string> seen;
  auto first = store->GetLogLevelW([&](std::string v) {
    std::lock_guard lock(mu);
    seen.push_back(std::move(v));
  });
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, "error");
  auto count = [&] {
    std::lock_guard lock(mu);
    return seen.size();
  };
  ASSERT_EQ(writer->SetConfigParam("loglevel", "info"), nullptr);
  // Waiting for each delivery before the next write keeps the expected order deterministic, and no
  // two values can merge into one delivery.
  ASSERT_TRUE(WaitFor([&] { return count() == 1; }));
  ASSERT_EQ(writer->SetConfigParam("loglevel", "debug"), nullptr);
  ASSERT_TRUE(WaitFor([&] { return count() == 2; }));

  auto old = std::dynamic_pointer_cast<MemConn>(*store->Session());
  // Expiring the connection forces the store onto a new session. The watch's re-read there
  // delivers the still-current "debug", which is why "debug" appears twice below.
  old->Expire();
  // The task reads again on a new session (delivering the current text) and re-arms there.
  ASSERT_TRUE(WaitFor([&] { return count() == 3; }));
  EXPECT_NE(*store->Session(), old);
  ASSERT_EQ(writer->SetConfigParam("loglevel", "warn"), nullptr);
  ASSERT_TRUE(WaitFor([&] { return count() == 4; }));
  std::lock_guard lock(mu);
  EXPECT_THAT(seen, ElementsAre("info", "debug", "debug", "warn"));
}

}  // namespace
}  // namespace zkstore
