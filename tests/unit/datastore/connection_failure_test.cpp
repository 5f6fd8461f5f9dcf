// IsConnectionFailure decides by the kind the driver gave the failure, through every level of
// causes, never by the text: the drivers' own classification is checked against the real server
// in the integration tier.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "datastore/conn.h"
#include "datastore/pool.h"

namespace {

using datastore::DriverError;

apperr::Error Driver(DriverError::Kind kind, std::string sqlstate, std::string text) {
  return std::make_shared<const DriverError>(kind, std::move(sqlstate), std::move(text));
}

TEST(IsConnectionFailure, FollowsTheDriversKindThroughTheCauses) {
  const apperr::Error lost = Driver(DriverError::Kind::kConnection, "HY000",
                                    "Error 2013 (HY000): Lost connection to server during query");
  const apperr::Error refused =
      Driver(DriverError::Kind::kRefused, "23000",
             "Error 1062 (23000): Duplicate entry 'f-1' for key 'PRIMARY'");
  const apperr::Error odbc_link =
      Driver(DriverError::Kind::kConnection, "08S01",
             "executing the statement: 08S01 Communication link failure");
  struct Case {
    const char* name;
    apperr::Error err;
    bool want;
  };
  const Case cases[] = {
      {"no error", nullptr, false},
      {"link lost", lost, true},
      {"ODBC link failure", odbc_link, true},
      {"bad connection after the pool's renewals", datastore::ErrBadConn, true},
      {"refused statement", refused, false},
      // Only the driver's kind counts: a text that looks like a lost link is not one.
      {"plain text naming a client error code",
       apperr::Plain("Error 2013 (HY000): Lost connection to server during query"), false},
      {"wrapped twice",
       apperr::New(apperr::ErrDBAccessFailed, "outer",
                   apperr::New(apperr::ErrDBAccessFailed, "inner", lost)),
       true},
      {"wrapped refusal", apperr::New(apperr::ErrDBAccessFailed, "outer", refused), false},
      {"second of several causes",
       std::make_shared<const apperr::ErrorT>(apperr::ErrDBAccessFailed, "both",
                                              std::vector<apperr::Error>{refused, lost}),
       true},
      {"coded error without causes", apperr::New(apperr::ErrDBAccessFailed, "no cause"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(datastore::IsConnectionFailure(c.err), c.want) << c.name;
  }
  // The text is the driver's, unchanged.
  EXPECT_EQ(apperr::Text(lost), "Error 2013 (HY000): Lost connection to server during query");
  EXPECT_EQ(apperr::Text(datastore::ErrBadConn), "driver: bad connection");
}

}  // namespace
