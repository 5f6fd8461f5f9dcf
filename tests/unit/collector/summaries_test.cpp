// The volume summary routes' decisions: the checkpoint and the incremental flag, the file table
// reset, what a failed step answers and publishes, and the order of reply and event.
#include <gmock/gmock.h>

#include "collector/events.h"
#include "logic_fixture.h"
#include "qeltest/errors.h"

namespace collector_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Builds a summary from server agent-1 with scanner run 7 at LastScannedTime 1700000000. The
// incremental flag is taken from the caller.
datastore::VolMetadataJSON Summary(const std::string& volume, bool incremental) {
  datastore::VolMetadataJSON v;
  v.VolumeID = volume;
  v.VolumeName = "name-" + volume;
  v.ServerName = "agent-1";
  v.LastScannedTime = 1700000000;
  v.ScannerRunId = 7;
  v.IsIncr = incremental;
  return v;
}

using SummaryTest = LogicTest;

// No earlier run, status or epoch exists. The checkpoint answers runid 1, lastrunstatus
// "completed" and two empty epochs, and the event is held back until Then runs.
TEST_F(SummaryTest, FirstFullScanAnswersCheckpointThenPublishesAfterTheReply) {
  collector::Reply reply = summaries_.AnswerVolumeSummary(Summary("vol-1", true), &producer_);

  EXPECT_EQ(reply.Status, 200);
  EXPECT_EQ(reply.Body,
            "{\"runid\":1,\"lastrunstatus\":\"completed\",\"epoch_info\":{\"active\":\"\","
            "\"inactive\":\"\"}}\n");
  EXPECT_FALSE(reply.Err);
  // No epoch: the asked-for incremental scan is turned off and the file table emptied before
  // the agent hears back; the event waits for the reply.
  EXPECT_THAT(files_->Resets(), ElementsAre("vol-1"));
  EXPECT_THAT(producer_.Sent(), IsEmpty());

  // Then is the step the caller runs after answering the agent. Running it is what publishes.
  ASSERT_TRUE(reply.Then);
  collector::Reply after = reply.Then();
  EXPECT_EQ(after.Status, 200);
  EXPECT_TRUE(after.Body.empty());
  const auto sent = producer_.Sent();
  ASSERT_EQ(sent.size(), 1u);
  const auto& event = sent[0];
  EXPECT_EQ(event.Topic, "InsightsEvents");
  EXPECT_EQ(event.Key, "volumeSummary");
  // The published summary carries no is_incremental key, which shows the requested flag was
  // dropped.
  EXPECT_THAT(event.Value, Not(HasSubstr("is_incremental")));
  EXPECT_THAT(event.Value, HasSubstr("\"runid\":1"));
}

// With an active epoch, an earlier status row (run 1, "failed") and a stored summary, the
// checkpoint answers runid 2 with lastrunstatus "failed" and the active epoch. The incremental
// flag stays true and no file table is reset.
TEST_F(SummaryTest, EpochKeepsTheIncrementalScanAndTheFileTable) {
  volumes_->PutEpoch("vol-1", "e-active", "");
  // A null error means the status row was added.
  ASSERT_EQ(volumes_->AddVolumeScanSummary(resid_,
                                           [] {
                                             datastore::VolumeScanStatus s;
                                             s.VolumeID = "vol-1";
                                             s.RunID = 1;
                                             s.Status = "failed";
                                             return s;
                                           }()),
            nullptr);
  ASSERT_TRUE(volumes_->AddToVolumeSummary(resid_, Summary("vol-1", false)).ok());

  collector::Reply reply = summaries_.AnswerVolumeSummary(Summary("vol-1", true), &producer_);

  EXPECT_EQ(reply.Body,
            "{\"runid\":2,\"lastrunstatus\":\"failed\",\"epoch_info\":{\"active\":\"e-active\","
            "\"inactive\":\"\"}}\n");
  EXPECT_THAT(files_->Resets(), IsEmpty());
  ASSERT_TRUE(reply.Then);
  reply.Then();
  ASSERT_EQ(producer_.Sent().size(), 1u);
  EXPECT_THAT(producer_.Sent()[0].Value, HasSubstr("\"is_incremental\":true"));
}

// The agent lookup fails before anything is stored. The reply is 500 with no Then, and nothing is
// stored, reset or sent.
TEST_F(SummaryTest, UnknownAgentStoresNothingPublishesNothingAndLogsEachFailureOnce) {
  auto vol = Summary("vol-1", false);
  vol.ServerName = "stranger";

  collector::Reply reply = summaries_.AnswerVolumeSummary(vol, &producer_);

  EXPECT_EQ(reply.Status, 500);
  EXPECT_EQ(reply.Body, "Error Getting Checkpoint ");
  EXPECT_EQ(qeltest::CodeOf(reply.Err), "ErrDBAccessFailed");
  EXPECT_FALSE(reply.Then);
  EXPECT_THAT(volumes_->Summaries(), IsEmpty());
  EXPECT_THAT(files_->Resets(), IsEmpty());
  EXPECT_EQ(producer_.Attempts(), 0);
  // One record where the database step failed, one where the route answers it.
  auto errors = log_.Errors();
  // Prints every captured line when the count is wrong, so the unexpected record shows up in the
  // failure.
  ASSERT_EQ(errors.size(), 2u) << ::testing::PrintToString(log_.Lines());
  EXPECT_THAT(errors[0], HasSubstr("Error while trying to insert Data into status Summary Table"));
  EXPECT_THAT(errors[1], HasSubstr("Error while trying to get Checkpoint: "));
}

// Both steps fail after the summary row was stored. The row stays, and the reply carries the
// injected error as its cause with no Then. The operation name is made to fail on both fakes.
TEST_F(SummaryTest, FailedStepAfterTheStoreKeepsTheRowAndPublishesNothing) {
  struct Case {
    const char* operation;
    const char* message;
  };
  for (const Case& c : {Case{"GetEpoch", "Error while trying to get epoch Data from volume"},
                        Case{"DropAndCreateFileInfoV2ByVolumeId",
                             "Error while trying to drop and create file info by volume id"}}) {
    SCOPED_TRACE(c.operation);
    volumes_ = std::make_shared<qeltest::MemVolumes>();
    files_ = std::make_shared<qeltest::MemFileTables>();
    volumes_->FailOn(c.operation, Boom());
    files_->FailOn(c.operation, Boom());
    // The same volume store serves three constructor arguments here.
    collector::Summaries logic(agents_, volumes_, volumes_, volumes_, files_, resolver_);

    collector::Reply reply = logic.AnswerVolumeSummary(Summary("vol-1", false), &producer_);

    EXPECT_EQ(reply.Status, 500);
    EXPECT_EQ(reply.Body, "Error Getting Checkpoint ");
    EXPECT_THAT(qeltest::MessageOf(reply.Err), HasSubstr(c.message));
    EXPECT_EQ(qeltest::CauseOf(reply.Err), Boom());
    EXPECT_FALSE(reply.Then);
    EXPECT_EQ(volumes_->Summaries().size(), 1u);
  }
  EXPECT_EQ(producer_.Attempts(), 0);
}

// The send runs only inside Then, after the agent already got 200. Its failure becomes the second
// reply: 500, ErrConnFailed wrapping the injected error, after exactly one attempt.
TEST_F(SummaryTest, FailedSendAfterTheCheckpointKeepsTheRowAndAppendsTheFailure) {
  producer_.FailWith(Boom());

  collector::Reply reply = summaries_.AnswerVolumeSummary(Summary("vol-1", false), &producer_);
  ASSERT_EQ(reply.Status, 200);
  ASSERT_TRUE(reply.Then);
  collector::Reply after = reply.Then();

  EXPECT_EQ(after.Status, 500);
  EXPECT_EQ(after.Body, "Error while sending volume summary to aggregator");
  EXPECT_EQ(qeltest::CodeOf(after.Err), "ErrConnFailed");
  EXPECT_EQ(qeltest::CauseOf(after.Err), Boom());
  EXPECT_EQ(volumes_->Summaries().size(), 1u);
  EXPECT_EQ(producer_.Attempts(), 1);
}

// Skip publishes before replying, so there is no Then and the event is already sent. The value
// equals the encoded summary as given, and the status row gets run 1.
TEST_F(SummaryTest, SkipPublishesTheSummaryAsSentBeforeReplying) {
  collector::SkipVolume skip;
  skip.VolumeMetaData = Summary("vol-9", false);
  skip.VolScanStatus.VolumeID = "vol-9";
  skip.VolScanStatus.VolumeName = "name-vol-9";
  skip.VolScanStatus.Status = "skipped";

  collector::Reply reply = summaries_.AnswerSkipVolume(skip, &producer_);

  EXPECT_EQ(reply.Status, 200);
  EXPECT_TRUE(reply.Body.empty());
  EXPECT_FALSE(reply.Then);
  ASSERT_EQ(producer_.Sent().size(), 1u);
  EXPECT_EQ(producer_.Sent()[0].Key, "volumeSummary");
  EXPECT_EQ(producer_.Sent()[0].Value, collector::EncodeEvent(skip.VolumeMetaData));
  ASSERT_EQ(volumes_->StatusRows().size(), 1u);
  EXPECT_EQ(volumes_->StatusRows()[0].Status.RunID, 1u);
}

// A failed status insert keeps the already stored summary, answers 500 with a message naming the
// volume, sends nothing, and leaves one process record.
TEST_F(SummaryTest, SkipWhoseStatusRowFailsKeepsTheSummaryAndPublishesNothing) {
  volumes_->FailOn("AddVolumeScanSummary", Boom());
  collector::SkipVolume skip;
  skip.VolumeMetaData = Summary("vol-9", false);
  skip.VolScanStatus.VolumeName = "name-vol-9";

  collector::Reply reply = summaries_.AnswerSkipVolume(skip, &producer_);

  EXPECT_EQ(reply.Status, 500);
  EXPECT_EQ(reply.Body, "Could not skip volume ");
  EXPECT_EQ(qeltest::CodeOf(reply.Err), "ErrInitDBFailed");
  EXPECT_EQ(qeltest::MessageOf(reply.Err), "Error while trying to skip volume name-vol-9");
  EXPECT_EQ(volumes_->Summaries().size(), 1u);
  EXPECT_EQ(producer_.Attempts(), 0);
  ASSERT_EQ(log_.ProcessLines().size(), 1u);
  EXPECT_THAT(log_.ProcessLines()[0], HasSubstr("Error inserting in volume scan summary"));
}

// Two v1 summaries from one agent open a single run. The second event carries ScannerRunId 1 from
// that run instead of the agent's 7, and RunID 2.
TEST_F(SummaryTest, V1SummariesOfOneScanShareTheScannerRunAndPublishWhatWasFound) {
  collector::Reply first = summaries_.AnswerVolumeSummaryV1(Summary("vol-1", false), &producer_);
  collector::Reply second = summaries_.AnswerVolumeSummaryV1(Summary("vol-2", false), &producer_);

  EXPECT_EQ(first.Status, 200);
  EXPECT_EQ(second.Status, 200);
  EXPECT_FALSE(first.Then);
  EXPECT_EQ(volumes_->RunsOpened(), 1);
  ASSERT_EQ(producer_.Sent().size(), 2u);
  auto expected = Summary("vol-2", false);
  expected.ScannerRunId = 1;  // the run opened for the first summary, not the agent's 7
  expected.RunID = 2;
  EXPECT_EQ(producer_.Sent()[1].Value, collector::EncodeEvent(expected));
}

// Every v1 failure answers 400 with no Then. Only the failed send leaves its summary stored.
// FailWith(nullptr) clears a send failure set by an earlier case.
TEST_F(SummaryTest, V1FailuresAnswer400AndPublishNothing) {
  struct Case {
    const char* name;
    const char* agent;
    const char* failing;  // the volume operation made to fail, if any
    bool send_fails;
    std::string text;
    size_t stored;
  };
  const std::string kStoreText = "Error while inserting volumesummary and getting scannerrunid";
  const std::string kSendText = "Error while sending volume summary to aggregator";
  const Case cases[] = {
      {"unknown to the policy service too", "stranger", "", false, kStoreText, 0},
      {"run lookup fails", "agent-1", "GetCurrentScanID", false, kStoreText, 0},
      {"insert fails", "agent-1", "UpdateVolSummaryV1", false, kStoreText, 0},
      {"send fails", "agent-1", "", true, kSendText, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    volumes_ = std::make_shared<qeltest::MemVolumes>();
    if (*c.failing) volumes_->FailOn(c.failing, Boom());
    producer_.FailWith(c.send_fails ? Boom() : nullptr);
    collector::Summaries logic(agents_, volumes_, volumes_, volumes_, files_, resolver_);
    auto vol = Summary("vol-1", false);
    vol.ServerName = c.agent;

    collector::Reply reply = logic.AnswerVolumeSummaryV1(vol, &producer_);

    EXPECT_EQ(reply.Status, 400);
    EXPECT_EQ(reply.Body, c.text);
    EXPECT_TRUE(reply.Err);
    EXPECT_FALSE(reply.Then);
    EXPECT_EQ(volumes_->Summaries().size(), c.stored);
  }
  // A failed send is not recorded in Sent, so the list stays empty after all four cases.
  EXPECT_THAT(producer_.Sent(), IsEmpty());
}

// Unlike v2, the unknown-agent value comes back as the reply's error itself, with no wrapping.
TEST_F(SummaryTest, V1UnknownAgentIsReturnedUnwrapped) {
  auto vol = Summary("vol-1", false);
  vol.ServerName = "stranger";
  collector::Reply reply = summaries_.AnswerVolumeSummaryV1(vol, &producer_);
  EXPECT_EQ(reply.Err, collector::UnknownAgent);
}

}  // namespace
}  // namespace collector_test
