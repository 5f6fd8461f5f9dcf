// The epoch routes' decisions: store or clear, what a failed store answers, and which route
// publishes.
#include <gmock/gmock.h>

#include "logic_fixture.h"
#include "qeltest/errors.h"

namespace collector_test {
namespace {

using ::testing::IsEmpty;

// Builds a request for volume vol-1; an empty string stands for a side that was not given, and the
// remove test passes a non-empty pair to show that the removal route ignores it.
collector::EpochReq Req(std::string active, std::string inactive) {
  collector::EpochReq req;
  req.Epoch.Active = std::move(active);
  req.Epoch.Inactive = std::move(inactive);
  req.VolID = "vol-1";
  return req;
}

using EpochTest = LogicTest;

// A stored value of nullopt means the volume has no pair left at all. Every case, including a
// clear, must publish exactly one message with key "epoch" whose value is the request body passed
// in, unchanged.
TEST_F(EpochTest, SetStoresOrClearsThePairAndPublishesTheBody) {
  struct Case {
    const char* name;
    collector::EpochReq req;
    std::optional<std::pair<std::string, std::string>> stored;
  };
  const Case cases[] = {
      {"both given", Req("a", "i"), std::pair<std::string, std::string>{"a", "i"}},
      {"only active: inactive stored empty", Req("a", ""),
       std::pair<std::string, std::string>{"a", ""}},
      {"only inactive", Req("", "i"), std::pair<std::string, std::string>{"", "i"}},
      {"both empty: cleared", Req("", ""), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Re-seeded on every pass so each case overwrites or clears the same old pair rather than the
    // previous case's result.
    volumes_->PutEpoch("vol-1", "old-a", "old-i");
    qeltest::RecordingProducer producer;
    // The body names the case, so comparing the sent value proves the route forwards the body it
    // was given rather than re-encoding the request.
    const std::string body = std::string(R"({"volid":"vol-1","case":")") + c.name + "\"}";

    collector::Reply reply = epochs_.AnswerSetEpoch(c.req, body, &producer);

    EXPECT_EQ(reply.Status, 200);
    EXPECT_TRUE(reply.Body.empty());
    EXPECT_EQ(volumes_->Epoch("vol-1"), c.stored);
    ASSERT_EQ(producer.Sent().size(), 1u);
    EXPECT_EQ(producer.Sent()[0].Key, "epoch");
    EXPECT_EQ(producer.Sent()[0].Value, body);
  }
}

// Both the store and the clear failure give the same reply body, with its trailing space; only the
// error message's prefix tells which step failed, and the old pair must survive.
TEST_F(EpochTest, SetWhoseStoreFailsAnswers500AndPublishesNothing) {
  struct Case {
    const char* name;
    collector::EpochReq req;
    const char* failing;
    const char* message;
  };
  const Case cases[] = {
      {"store", Req("a", ""), "UpdateEpochInfo",
       "Error while trying to update epoch into volume Summary Table"},
      {"clear", Req("", ""), "DeleteEpochByVolume",
       "Error while trying to remove epoch from epoch info"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh store per case, because a FailOn would otherwise stay armed into the next case; the
    // Epochs under test is built over it, since the fixture's epochs_ keeps the earlier store.
    volumes_ = std::make_shared<qeltest::MemVolumes>();
    volumes_->PutEpoch("vol-1", "old-a", "old-i");
    volumes_->FailOn(c.failing, Boom());
    collector::Epochs logic(volumes_);

    collector::Reply reply = logic.AnswerSetEpoch(c.req, "{}", &producer_);

    EXPECT_EQ(reply.Status, 500);
    EXPECT_EQ(reply.Body, "Error updating epoch ");
    EXPECT_EQ(qeltest::CodeOf(reply.Err), "ErrDBAccessFailed");
    EXPECT_THAT(qeltest::MessageOf(reply.Err), ::testing::StartsWith(c.message));
    EXPECT_EQ(volumes_->Epoch("vol-1"), (std::pair<std::string, std::string>{"old-a", "old-i"}));
  }
  // Checked after the loop, so it covers both cases: no send is even tried once the store has
  // failed.
  EXPECT_EQ(producer_.Attempts(), 0);
}

// The store runs before the send: a failed send still answers 500, but the new pair is already
// written and stays.
TEST_F(EpochTest, SetWhoseSendFailsKeepsTheChange) {
  producer_.FailWith(Boom());
  collector::Reply reply = epochs_.AnswerSetEpoch(Req("a", "i"), "{}", &producer_);
  EXPECT_EQ(reply.Status, 500);
  EXPECT_EQ(reply.Body, "Error while sending volume summary to aggregator");
  EXPECT_EQ(qeltest::CauseOf(reply.Err), Boom());
  EXPECT_EQ(volumes_->Epoch("vol-1"), (std::pair<std::string, std::string>{"a", "i"}));
}

// Removal ignores the pair in the request and succeeds again on a volume that has nothing left.
// Only the delete failing turns it into a 500, and no remove path ever tries to publish.
TEST_F(EpochTest, RemoveDeletesAndNeverPublishes) {
  volumes_->PutEpoch("vol-1", "a", "i");
  collector::Reply removed = epochs_.AnswerRemoveEpoch(Req("ignored", "ignored"));
  collector::Reply again = epochs_.AnswerRemoveEpoch(Req("", ""));

  EXPECT_EQ(removed.Status, 200);
  EXPECT_EQ(again.Status, 200);  // no pair left: still no failure
  EXPECT_EQ(volumes_->Epoch("vol-1"), std::nullopt);

  volumes_->FailOn("DeleteEpochByVolume", Boom());
  collector::Reply failed = epochs_.AnswerRemoveEpoch(Req("", ""));
  EXPECT_EQ(failed.Status, 500);
  EXPECT_EQ(failed.Body, "Error removing epoch ");
  EXPECT_EQ(producer_.Attempts(), 0);
}

}  // namespace
}  // namespace collector_test
