/*
 * Stands in for a database connection: Exec and Query each record the call (query text, arguments,
 * whether it was a query) and take the next queued Answer in FIFO order. Script queues answers and
 * Calls or ClearCalls inspect the log, all under one mutex. Query wraps an answer's rows in
 * ScriptedRows; Ping always succeeds.
 */
#include "qeltest/recording_conn.h"

namespace qeltest {

using datastore::Args;
using datastore::Row;
using datastore::Rows;
using datastore::Value;
namespace {

// Rows answered from a script entry.
class ScriptedRows final : public Rows {
 public:
  ScriptedRows(std::vector<std::vector<Value>> rows, apperr::Error end_err)
      : rows_(std::move(rows)), end_err_(std::move(end_err)) {}
  // Each row is moved out once; Err stays empty until the rows run out and only then reports the
  // answer's RowsErr.
  bool Next() override {
    if (next_ >= rows_.size()) {
      err_ = end_err_;
      return false;
    }
    current_ = Row(std::move(rows_[next_++]));
    return true;
  }
  const Row& Current() const override { return current_; }
  apperr::Error Err() const override { return err_; }

 private:
  std::vector<std::vector<Value>> rows_;
  std::size_t next_ = 0;
  Row current_;
  apperr::Error end_err_;
  apperr::Error err_;
};

}  // namespace

void RecordingConn::Script(Answer answer) {
  std::lock_guard lock(mu_);
  script_.push_back(std::move(answer));
}

std::vector<RecordingConn::Call> RecordingConn::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

void RecordingConn::ClearCalls() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

// Logging and popping share one lock, so the nth call gets the nth scripted answer even across
// threads; with none left, a default Answer.
RecordingConn::Answer RecordingConn::next(std::string_view query, const Args& args, bool is_query) {
  std::lock_guard lock(mu_);
  calls_.push_back(Call{std::string(query), args, is_query});
  if (script_.empty()) return Answer{};
  Answer a = std::move(script_.front());
  script_.pop_front();
  return a;
}

apperr::Result<datastore::Conn::ExecResult> RecordingConn::Exec(std::string_view query,
                                                                const Args& args) {
  Answer a = next(query, args, false);
  if (a.Err) return a.Err;
  return ExecResult{a.RowsAffected, a.LastInsertId};
}

apperr::Result<std::unique_ptr<Rows>> RecordingConn::Query(std::string_view query,
                                                           const Args& args) {
  Answer a = next(query, args, true);
  if (a.Err) return a.Err;
  return std::unique_ptr<Rows>(std::make_unique<ScriptedRows>(std::move(a.Rows), a.RowsErr));
}

apperr::Error RecordingConn::Ping() { return nullptr; }

}  // namespace qeltest
