// A datastore connection that records every statement with its bound values
// and answers from a script. It stands for SQL Server in tests, where no
// server can run: the dialect's statement texts and binding orders are
// checked exactly. Part of the test-support library qeltest_datastore.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "datastore/conn.h"

namespace qeltest {

// Safe to share between threads (one lock); never blocks.
class RecordingConn final : public datastore::Conn {
 public:
  struct Call {
    std::string Query;
    datastore::Args Values;
    bool IsQuery = false;  // Query/QueryRow rather than Exec
  };
  // The answer to one call, consumed in call order. With the script empty,
  // Exec answers 0 rows affected and Query an empty result.
  struct Answer {
    // Every member has its own initializer: scripts name only the members they need.
    apperr::Error Err{};  // the call fails with this (no rows)
    std::vector<std::vector<datastore::Value>> Rows{};
    int64_t RowsAffected = 0;
    int64_t LastInsertId = 0;
    apperr::Error RowsErr{};  // Rows.Err() after the rows were read (a failure mid-result)
  };

  explicit RecordingConn(datastore::DatastoreType dialect = datastore::DatastoreMSSQL)
      : dialect_(dialect) {}

  void Script(Answer answer);
  std::vector<Call> Calls() const;
  void ClearCalls();

  datastore::DatastoreType Dialect() const override { return dialect_; }
  apperr::Result<ExecResult> Exec(std::string_view query, const datastore::Args& args) override;
  using datastore::Conn::Exec;
  apperr::Result<std::unique_ptr<datastore::Rows>> Query(std::string_view query,
                                                         const datastore::Args& args) override;
  apperr::Error Ping() override;

 private:
  Answer next(std::string_view query, const datastore::Args& args, bool is_query);

  datastore::DatastoreType dialect_;
  mutable std::mutex mu_;
  std::deque<Answer> script_;
  std::vector<Call> calls_;
};

}  // namespace qeltest
