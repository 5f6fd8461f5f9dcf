// The detailed-data routes' decision: a batch is queued and answered at once, or refused by a
// stopping pool with an answer that makes the agent keep it.
#include <gmock/gmock.h>

#include "collector/ingest.h"
#include "logic_fixture.h"
#include "workpool/workpool.h"

namespace collector_test {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

datastore::FilesBulkDataJSON Batch() {
  datastore::FilesBulkDataJSON batch;
  batch.VolID = "vol-1";
  batch.Files.emplace_back().FileID = "f-1";
  return batch;
}

class AcceptBatchTest : public LogicTest {
 protected:
  std::shared_ptr<collector::Ingestion> ingest_ =
      std::make_shared<collector::Ingestion>(collector::Ingestion::Deps{
          .volumes = volumes_, .files = files_, .new_id = collector::NewRandomUUID, .retry = {}});
  std::shared_ptr<qeltest::RecordingProducer> producer_ptr_ =
      std::make_shared<qeltest::RecordingProducer>();
};

// The pool is not started, so the batch stays queued and nothing runs it.
TEST_F(AcceptBatchTest, QueuedBatchIsAnsweredAtOnce) {
  workpool::WorkerPool pool(1);

  collector::Reply reply =
      collector::AcceptFileBatch(collector::kAPIVersion2, Batch(), ingest_, producer_ptr_, pool);

  EXPECT_EQ(reply.Status, 200);
  EXPECT_TRUE(reply.Body.empty());
  EXPECT_TRUE(reply.Headers.empty());
  EXPECT_FALSE(reply.Err);
  EXPECT_EQ(pool.QueueDepth(), 1);
  EXPECT_EQ(producer_ptr_->Attempts(), 0);
}

TEST_F(AcceptBatchTest, StoppingPoolRefusesWith503AndRetryAfter) {
  workpool::WorkerPool pool(1);
  pool.Do("test");
  pool.Stop();

  collector::Reply reply =
      collector::AcceptFileBatch(collector::kAPIVersion1, Batch(), ingest_, producer_ptr_, pool);

  EXPECT_EQ(reply.Status, 503);
  EXPECT_EQ(reply.Body, "Collector is shutting down, batch not accepted; send it again later");
  EXPECT_THAT(reply.Headers, ElementsAre(Pair("Retry-After", "30")));
  // No error for the adapter: the reply is the whole answer.
  EXPECT_FALSE(reply.Err);
  EXPECT_EQ(producer_ptr_->Attempts(), 0);
}

}  // namespace
}  // namespace collector_test
