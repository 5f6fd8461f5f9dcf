/*
 * Tests of the application error types and the Result wrapper with its propagation macros. They
 * pin the text of coded errors with and without causes, the REST body each fills in, the HTTP
 * status table for codes, the pass-through peer service error, and how QEL_TRY and QEL_TRY_ASSIGN
 * return the very same error object.
 */
#include "apperr/error.h"

#include <gtest/gtest.h>

#include "apperr/result.h"

namespace apperr {
namespace {

TEST(ErrorT, TextAndRestBodyWithAndWithoutCause) {
  struct Case {
    Error cause;
    std::string text, detail;
  };
  const Case cases[] = {
      {Plain("timeout"), "ErrDBAccessFailed: Failed to read, timeout", "Failed to read, timeout"},
      {nullptr, "ErrDBAccessFailed: Failed to read", "Failed to read"},
  };
  for (const auto& c : cases) {
    // The text is code, message, then cause after a comma; the REST detail leaves the code out,
    // and the REST message comes from the code's own table entry.
    Error err = New(ErrDBAccessFailed, "Failed to read", c.cause);
    EXPECT_EQ(err->Error(), c.text);
    const auto* e = As<ErrorT>(err);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->String(), c.text);
    RestErrorT rest;
    e->PopulateRestError(rest);
    EXPECT_EQ(rest.Code, "ErrDBAccessFailed");
    EXPECT_EQ(rest.Message, "An unknown error occurred while accessing the database");
    EXPECT_EQ(rest.Detail, c.detail);
    // ErrDBAccessFailed maps to 429.
    EXPECT_EQ(e->Code().GetHTTPError(), 429);
  }
}

TEST(ErrorT, CausesAreConcatenatedWithNothingBetween) {
  ErrorT e(ErrInternalError, "m", {Plain("a"), New(ErrConnFailed, "b")});
  // The first cause follows a comma, and later causes are joined with no separator.
  EXPECT_EQ(e.Error(), "ErrInternalError: m, aErrConnFailed: b");
}

TEST(ErrorT, CodesWithoutEntryOrStatus) {
  RestErrorT rest;
  As<ErrorT>(New(ErrCreateFailed, "x"))->PopulateRestError(rest);
  // A code without a message entry gets the generic message and, without a status, 500;
  // ErrTokenInvalidOrExpired has status 401 but no message entry.
  EXPECT_EQ(rest.Message, "Unknown internal error occurred");
  EXPECT_EQ(ErrCreateFailed.GetHTTPError(), 500);
  As<ErrorT>(New(ErrTokenInvalidOrExpired, "x"))->PopulateRestError(rest);
  EXPECT_EQ(rest.Message, "Unknown internal error occurred");
  EXPECT_EQ(ErrTokenInvalidOrExpired.GetHTTPError(), 401);
  // Codes compare exactly: letter case matters.
  EXPECT_EQ(ErrorCodeT("errdbaccessfailed").GetHTTPError(), 500);
}

TEST(ErrorCodeT, StatusTable) {
  const std::pair<ErrorCodeT, int> cases[] = {
      {ErrInvalidDN, 403},       {ErrInvalidUser, 403},        {ErrAccessDenied, 401},
      {ErrInputError, 400},      {ErrInvalidInput, 400},       {ErrInvalidInputFormat, 400},
      {ErrInvalidRoleType, 400}, {ErrMarshallingFailed, 400},  {ErrUnmarshallingFailed, 400},
      {ErrDBUpdateFailed, 429},  {ErrS3ConnectionFailed, 429}, {ErrObjectCorrupted, 503},
      {ErrUnknownAgent, 500},    {ErrInternalError, 500},
  };
  for (const auto& [code, status] : cases) EXPECT_EQ(code.GetHTTPError(), status) << code.String();
}

TEST(PeerServiceErrorT, PassesThroughStatusAndText) {
  Error err = NewPeerServiceError(404, "no such agent");
  const auto* p = As<PeerServiceErrorT>(err);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->GetHTTPError(), 404);
  EXPECT_EQ(p->Error(), "no such agent");
  EXPECT_EQ(p->PeerError(), "no such agent");
  // A peer service error is a distinct type, not an ErrorT.
  EXPECT_EQ(As<ErrorT>(err), nullptr);
}

TEST(Result, HoldsValueOrError) {
  Result<int> ok = 7;
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 7);
  EXPECT_EQ(ok.error(), nullptr);
  Error sentinel = Plain("no rows");
  Result<int> bad = sentinel;
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), sentinel);  // sentinels compare by identity
  EXPECT_EQ(Text(nullptr), "<nil>");
}

Error Forward(Error e) {
  // Returns e itself when it is non-null and falls through on null.
  QEL_TRY(e);
  return Plain("not reached on failure");
}

Result<int> Twice(Result<int> in, int* assigned) {
  // Declares v from the value or returns the error unchanged; the second form assigns into an
  // existing object.
  QEL_TRY_ASSIGN(int v, std::move(in));
  QEL_TRY_ASSIGN(*assigned, Result<int>(v + 1));
  return v * 2;
}

TEST(Result, TryPropagatesTheSameError) {
  Error sentinel = Plain("no rows");
  EXPECT_EQ(Forward(sentinel), sentinel);
  EXPECT_EQ(Text(Forward(nullptr)), "not reached on failure");

  int assigned = 0;
  EXPECT_EQ(Twice(sentinel, &assigned).error(), sentinel);
  // The first step fails, so the second assignment never runs.
  EXPECT_EQ(assigned, 0);
  // 20 gives v = 20, *assigned = 21 and a result of 40.
  Result<int> r = Twice(20, &assigned);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 40);
  EXPECT_EQ(assigned, 21);
}

}  // namespace
}  // namespace apperr
