// The scan status routes' decisions: what is stored, what a failed step answers, which body goes
// out as the "status" event and with which status a failed send is answered.
#include <gmock/gmock.h>

#include "collector/events.h"
#include "logic_fixture.h"
#include "qeltest/errors.h"

namespace collector_test {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Builds a fully filled status report from the given agent for volume vol-1. Tests change single
// fields to steer a case. RunID 99 and ScannerRunID 98 differ from the values the v1 routes look
// up, so a forwarded 1 or 31 shows a replacement.
datastore::VolumeScanStatus Report(const std::string& agent) {
  datastore::VolumeScanStatus s;
  s.AgentName = agent;
  s.VolumeID = "vol-1";
  s.VolumeName = "name-vol-1";
  s.LastScannedTime = 1700000000;
  s.RunID = 99;
  s.ScannerRunID = 98;
  s.EndTime = 1700000500;
  s.Status = "completed";
  s.Description = "done";
  return s;
}

using StatusTest = LogicTest;

// The v2 routes forward the request's bytes, unknown keys and all.
TEST_F(StatusTest, V2ReportIsStoredAndForwardedVerbatim) {
  // The body carries an "extra" key that the struct has no field for, so an exact match on the
  // sent value shows the request bytes went out rather than a re-encoding of the report.
  const std::string body = R"({"agentName":"agent-1","volumeID":"vol-1","extra":1})";
  collector::Reply reply = status_.AnswerStatusSummary(Report("agent-1"), body, &producer_);

  EXPECT_EQ(reply.Status, 200);
  EXPECT_FALSE(reply.Err);
  ASSERT_EQ(volumes_->StatusRows().size(), 1u);
  // The stored status row is keyed by the fixture's resolved id, resid_.
  EXPECT_EQ(volumes_->StatusRows()[0].ResID, resid_);
  ASSERT_EQ(producer_.Sent().size(), 1u);
  EXPECT_EQ(producer_.Sent()[0].Key, "status");
  EXPECT_EQ(producer_.Sent()[0].Value, body);
}

// The update targets a row that was never added. It answers 200 and stores no row, but the event
// is still sent.
TEST_F(StatusTest, V2UpdateOfAMissingRowSucceedsAndIsForwarded) {
  collector::Reply reply = status_.AnswerUpdateStatusSummary(Report("agent-1"), "{}", &producer_);
  EXPECT_EQ(reply.Status, 200);
  EXPECT_THAT(volumes_->StatusRows(), IsEmpty());
  EXPECT_EQ(producer_.Sent().size(), 1u);
}

// Three routes into the same database failure. The "stranger" case injects nothing, and its empty
// failing name skips FailOn. Here the agent lookup itself fails.
TEST_F(StatusTest, V2StoreFailureAnswers500AndPublishesNothing) {
  struct Case {
    const char* name;
    bool update;
    const char* agent;
    const char* failing;
    std::string message;
    const char* process_line;
  };
  const std::string body = R"({"volumeID":"vol-1"})";
  const Case cases[] = {
      {"report from an unknown agent", false, "stranger", "", "Error updating run in db. " + body,
       "Error updating run in database"},
      {"report insert fails", false, "agent-1", "AddVolumeScanSummary",
       "Error updating run in db. " + body, "Error updating run in database"},
      {"update fails", true, "agent-1", "UpdateVolumeScanSummary",
       "Error while trying to update database .Status summary JSON " + body,
       "Error while trying to update database"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture for each case, so ProcessLines holds only this case's records.
    qeltest::LogCapture log;
    volumes_ = std::make_shared<qeltest::MemVolumes>();
    if (*c.failing) volumes_->FailOn(c.failing, Boom());
    // Built after volumes_ is replaced, so the routes use this case's store and its injected
    // failure.
    collector::ScanStatus logic(agents_, runs_, volumes_, resolver_);

    collector::Reply reply =
        c.update ? logic.AnswerUpdateStatusSummary(Report(c.agent), body, &producer_)
                 : logic.AnswerStatusSummary(Report(c.agent), body, &producer_);

    EXPECT_EQ(reply.Status, 500);
    EXPECT_EQ(reply.Body, "Database error ");
    // The outer error is ErrInitDBFailed with the case's message. Its cause keeps the database
    // step's code, ErrDBAccessFailed.
    EXPECT_EQ(qeltest::CodeOf(reply.Err), "ErrInitDBFailed");
    EXPECT_EQ(qeltest::MessageOf(reply.Err), c.message);
    EXPECT_EQ(qeltest::CodeOf(qeltest::CauseOf(reply.Err)), "ErrDBAccessFailed");
    EXPECT_THAT(volumes_->StatusRows(), IsEmpty());
    // Exactly one process record, ending with the case's text and a newline.
    EXPECT_THAT(log.ProcessLines(), ElementsAre(EndsWith(std::string(c.process_line) + "\n")));
  }
  // Counted over all three cases: no failed store ever reached the producer.
  EXPECT_EQ(producer_.Attempts(), 0);
}

// The volume status report answers a failed send with 400, the update with 500; both keep what
// was stored.
TEST_F(StatusTest, V2FailedSendKeepsTheRow) {
  // Every send fails. The report and the update share this producer.
  producer_.FailWith(Boom());
  collector::Reply report = status_.AnswerStatusSummary(Report("agent-1"), "{}", &producer_);
  collector::Reply update = status_.AnswerUpdateStatusSummary(Report("agent-1"), "{}", &producer_);

  // The two routes answer the same failed send differently: 400 for the report, 500 for the
  // update.
  EXPECT_EQ(report.Status, 400);
  EXPECT_EQ(update.Status, 500);
  for (const auto& reply : {report, update}) {
    EXPECT_EQ(reply.Body, "Error while sending volume summary to aggregator");
    EXPECT_EQ(qeltest::CodeOf(reply.Err), "ErrConnFailed");
  }
  // One row in total: the report stored it, the update changed it without adding one, and neither
  // failed send removed it.
  EXPECT_EQ(volumes_->StatusRows().size(), 1u);
}

// Seeds a volume summary for vol-1 at LastScannedTime 1700000000 with ScannerRunId 31. The v1
// routes find a run by that time.
class V1StatusTest : public LogicTest {
 protected:
  V1StatusTest() {
    datastore::VolMetadataJSON v;
    v.VolumeID = "vol-1";
    v.LastScannedTime = 1700000000;
    v.ScannerRunId = 31;
    EXPECT_TRUE(volumes_->AddToVolumeSummary(resid_, v).ok());  // run 1
  }
};

// The report asks for "{}" but the route sends the struct it built. RunID becomes 1 and
// ScannerRunID becomes 31 from the seeded summary in place of 99 and 98. The stored row and the
// run history carry the same values.
TEST_F(V1StatusTest, ReportFindsTheRunStoresAndForwardsWhatWasFound) {
  collector::Reply reply = status_.AnswerStatusSummaryV1(Report("agent-1"), "{}", &producer_);

  EXPECT_EQ(reply.Status, 200);
  auto expected = Report("agent-1");
  expected.RunID = 1;
  expected.ScannerRunID = 31;
  ASSERT_EQ(producer_.Sent().size(), 1u);
  EXPECT_EQ(producer_.Sent()[0].Value, collector::EncodeEvent(expected));
  ASSERT_EQ(volumes_->StatusRows().size(), 1u);
  EXPECT_EQ(collector::EncodeEvent(volumes_->StatusRows()[0].Status),
            collector::EncodeEvent(expected));
  ASSERT_EQ(runs_->Updates().size(), 1u);
  EXPECT_EQ(runs_->Updates()[0].ScannerRunID, 31u);
  EXPECT_EQ(runs_->Updates()[0].Status, "completed");
}

// Five failures, all answering 500 with nothing sent. A LastScannedTime of 42 matches no summary.
// The report cases use the bare prefix and the update cases append the body. After a report, the
// row stays stored when the history update fails; an update leaves no row because none existed.
TEST_F(V1StatusTest, FailuresAnswer500AndPublishNothing) {
  struct Case {
    const char* name;
    bool update;
    const char* agent;
    int64_t last_scanned;
    bool history_fails;
    std::string message;
    size_t status_rows;
  };
  const std::string body = R"({"volumeID":"vol-1"})";
  const std::string kPrefix = "Error while trying to update database .Status summary JSON ";
  const Case cases[] = {
      {"agent unknown to the policy service too", false, "stranger", 1700000000, false, kPrefix, 0},
      {"no summary for the last scanned time", false, "agent-1", 42, false, kPrefix, 0},
      {"run history update fails after the report", false, "agent-1", 1700000000, true, kPrefix, 1},
      {"update finds no summary", true, "agent-1", 42, false, kPrefix + body, 0},
      {"run history update fails after the update", true, "agent-1", 1700000000, true,
       kPrefix + body, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both fakes are rebuilt for each case, so a failure injected earlier does not carry over.
    runs_ = std::make_shared<qeltest::MemRunHistory>();
    if (c.history_fails) runs_->FailOn("UpdateScannerRunHistory", Boom());
    volumes_ = std::make_shared<qeltest::MemVolumes>();
    datastore::VolMetadataJSON v;
    v.VolumeID = "vol-1";
    v.LastScannedTime = 1700000000;
    // This seed has no ScannerRunId, unlike the fixture's.
    ASSERT_TRUE(volumes_->AddToVolumeSummary(resid_, v).ok());
    collector::ScanStatus logic(agents_, runs_, volumes_, resolver_);
    auto report = Report(c.agent);
    report.LastScannedTime = c.last_scanned;

    collector::Reply reply = c.update ? logic.AnswerUpdateStatusSummaryV1(report, body, &producer_)
                                      : logic.AnswerStatusSummaryV1(report, body, &producer_);

    EXPECT_EQ(reply.Status, 500);
    EXPECT_EQ(reply.Body, "Database error ");
    EXPECT_EQ(qeltest::CodeOf(reply.Err), "ErrInitDBFailed");
    EXPECT_EQ(qeltest::MessageOf(reply.Err), c.message);
    EXPECT_EQ(volumes_->StatusRows().size(), c.status_rows);
  }
  EXPECT_EQ(producer_.Attempts(), 0);
}

// In v1 the unknown-agent value is the error's direct cause, not a coded wrapper.
TEST_F(V1StatusTest, UnknownAgentIsTheCauseUnwrapped) {
  collector::Reply reply = status_.AnswerStatusSummaryV1(Report("stranger"), "{}", &producer_);
  EXPECT_EQ(qeltest::CauseOf(reply.Err), collector::UnknownAgent);
}

// Unlike the v2 update, the v1 update answers a failed send with 400. There are two run-history
// updates, one per call, because both were made before the send failed.
TEST_F(V1StatusTest, FailedSendAnswers400AndKeepsTheStoredWork) {
  producer_.FailWith(Boom());
  collector::Reply report = status_.AnswerStatusSummaryV1(Report("agent-1"), "{}", &producer_);
  collector::Reply update =
      status_.AnswerUpdateStatusSummaryV1(Report("agent-1"), "{}", &producer_);
  for (const auto& reply : {report, update}) {
    EXPECT_EQ(reply.Status, 400);
    EXPECT_EQ(reply.Body, "Error while sending volume summary to aggregator");
  }
  EXPECT_EQ(volumes_->StatusRows().size(), 1u);
  EXPECT_EQ(runs_->Updates().size(), 2u);
}

}  // namespace
}  // namespace collector_test
