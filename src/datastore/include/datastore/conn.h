// The SQL access layer every datastore statement runs on: values bound to
// placeholders, rows read back, and the `Conn` interface that executes
// statements. Implementations: the process-wide `Pool` (pool.h) over MariaDB
// Connector/C or ODBC, and a single pooled connection (`PooledConn`); tests
// add a recording double that stands for SQL Server.
//
// Statements use "?" placeholders in both dialects; values are bound in
// order. Multi-row statements are built as one text with many placeholders
// and one flat value list (never one statement per row).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "apperr/error.h"
#include "apperr/result.h"

namespace datastore {

// The SQL dialect, decided once from the database address.
enum DatastoreType : int {
  DatastoreMySQL = 0,  // driver "mysql"
  DatastoreMSSQL = 1,  // driver "mssql"
};

// "mysql" or "mssql".
std::string_view DriverName(DatastoreType t);

// A point in time as bound to or read from a DATETIME column.
using TimePoint = std::chrono::system_clock::time_point;

// SQL NULL.
using Null = std::monostate;

// One bound parameter or one column value. Text and binary columns both
// arrive as std::string (byte strings); MySQL delivers DATETIME as text,
// ODBC as a TimePoint.
using Value = std::variant<Null, int64_t, uint64_t, double, std::string, TimePoint>;

// The values of a statement's placeholders, in order.
using Args = std::vector<Value>;

// Converts one C++ value to a bound value: bool as 0/1, signed integers as
// int64, unsigned as uint64, texts as std::string, time points as TimePoint,
// std::nullopt/nullptr/Null as NULL, std::optional<T> as T or NULL.
template <class T>
Value ToValue(const T& v) {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, Value>) {
    return v;
  } else if constexpr (std::is_same_v<D, bool>) {
    return Value(int64_t{v ? 1 : 0});
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    return Value(static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<D>) {
    return Value(static_cast<uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<D>) {
    return Value(static_cast<double>(v));
  } else if constexpr (std::is_same_v<D, std::nullopt_t> || std::is_same_v<D, std::nullptr_t> ||
                       std::is_same_v<D, Null>) {
    return Value(Null{});
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    return Value(std::string(std::string_view(v)));
  } else if constexpr (std::is_convertible_v<const D&, TimePoint>) {
    return Value(TimePoint(v));
  } else {
    // std::optional<U>
    if (!v.has_value()) return Value(Null{});
    return ToValue(*v);
  }
}

// MakeArgs(a, b, c) == Args{ToValue(a), ToValue(b), ToValue(c)}.
template <class... A>
Args MakeArgs(const A&... a) {
  Args out;
  out.reserve(sizeof...(A));
  (out.push_back(ToValue(a)), ...);
  return out;
}

// The distinct *no rows* outcome of a single-row read (`QueryRow`), compared
// by identity: `err == datastore::ErrNoRows`. Text "sql: no rows in result set".
extern const apperr::Error ErrNoRows;

// A failure a database driver reported: its text as the service shows it (MySQL: "Error 1062
// (23000): Duplicate entry ..."; ODBC: what was being done, then "SQLSTATE message" per
// diagnostic record), the SQLSTATE, and whether the connection failed rather than the statement
// being refused. Immutable; safe to share between threads.
class DriverError final : public apperr::Err {
 public:
  enum class Kind {
    kRefused,     // the server answered and refused the statement (or the login)
    kConnection,  // the server could not be reached or the link broke (see IsConnectionFailure)
  };
  DriverError(Kind kind, std::string sqlstate, std::string text)
      : kind_(kind), sqlstate_(std::move(sqlstate)), text_(std::move(text)) {}

  std::string Error() const override { return text_; }
  Kind GetKind() const { return kind_; }
  // Five characters ("40001" for a deadlock victim, class "08" for a link failure over ODBC);
  // empty when the failure did not come from the server.
  const std::string& SQLState() const { return sqlstate_; }

 private:
  Kind kind_;
  std::string sqlstate_;
  std::string text_;
};

// Whether `err` (or any error it wraps, through the causes of `apperr::ErrorT`) is a connection
// failure: the database could not be reached (connection refused, unknown host, too many
// connections, server shutting down), or the link broke under a statement (lost, killed, or
// found dead when no other connection would do). Work that failed this way may succeed when
// tried again once the server is back. A statement the server refused (duplicate key, syntax,
// data too long, ...) is not one, and neither is a pool that was closed (the service stopping).
bool IsConnectionFailure(const apperr::Error& err);

// The statements that start, commit and roll back a transaction in `dialect`.
struct TransactionStatements {
  std::string_view Begin;
  std::string_view Commit;
  std::string_view Rollback;
};
const TransactionStatements& TransactionStatementsOf(DatastoreType dialect);

// Converters from one column value to a C++ field: numbers convert between widths when they fit,
// texts holding a number convert to numbers, numbers convert to text, NULL converts only to Value,
// std::optional (nullopt) or a type with its own `apperr::Error Scan(const Value&)` member (such as
// NullTime). A failure is a plain error naming the conversion.
apperr::Error ConvertValue(const Value& v, int64_t& out);
apperr::Error ConvertValue(const Value& v, int32_t& out);
apperr::Error ConvertValue(const Value& v, uint64_t& out);
apperr::Error ConvertValue(const Value& v, uint32_t& out);
apperr::Error ConvertValue(const Value& v, bool& out);
apperr::Error ConvertValue(const Value& v, double& out);
apperr::Error ConvertValue(const Value& v, std::string& out);
apperr::Error ConvertValue(const Value& v, TimePoint& out);
apperr::Error ConvertValue(const Value& v, Value& out);
template <class T>
apperr::Error ConvertValue(const Value& v, std::optional<T>& out) {
  if (std::holds_alternative<Null>(v)) {
    out.reset();
    return nullptr;
  }
  T tmp{};
  if (auto err = ConvertValue(v, tmp)) return err;
  out = std::move(tmp);
  return nullptr;
}
template <class T>
requires requires(T& t, const Value& v) {
  { t.Scan(v) } -> std::convertible_to<apperr::Error>;
}
apperr::Error ConvertValue(const Value& v, T& out) { return out.Scan(v); }

// One row of a result: its column values in select order. A plain value,
// safe to copy and to share once built.
class Row {
 public:
  Row() = default;
  explicit Row(std::vector<Value> values) : values_(std::move(values)) {}

  std::size_t Size() const { return values_.size(); }
  const Value& operator[](std::size_t i) const { return values_[i]; }
  const std::vector<Value>& Values() const { return values_; }
  std::vector<Value>& Values() { return values_; }

  // Reads the columns, in order, into the given fields: the count must match the row's width; a
  // conversion failure reports the column index.
  template <class... T>
  apperr::Error Scan(T&... out) const {
    if (sizeof...(T) != values_.size()) return countMismatch(sizeof...(T));
    std::size_t i = 0;
    apperr::Error err;
    ((err ? void() : void(err = wrapColumn(i, ConvertValue(values_[i], out))), ++i), ...);
    return err;
  }

 private:
  apperr::Error countMismatch(std::size_t want) const;
  static apperr::Error wrapColumn(std::size_t index, const apperr::Error& err);

  std::vector<Value> values_;
};

// A result being read, one row at a time. Not safe to share between threads.
// While it exists it holds its connection (and, for a pooled query, that
// connection's slot in the pool); destroying it releases both, so keep at most
// one open per caller where the pool may be exhausted.
class Rows {
 public:
  virtual ~Rows() = default;
  // Moves to the next row; false at the end or on failure (see Err). Blocks
  // while the server sends the row.
  virtual bool Next() = 0;
  // The current row; valid after Next returned true, until the next call.
  virtual const Row& Current() const = 0;
  // The failure that ended the result early, or null.
  virtual apperr::Error Err() const = 0;
};

// Runs statements. Implementations document whether they are safe to share
// between threads (the Pool is; a single connection is not). Every call blocks
// until the server answered.
class Conn {
 public:
  struct ExecResult {
    int64_t RowsAffected = 0;
    int64_t LastInsertId = 0;  // the AUTO_INCREMENT value of the insert (MySQL); 0 otherwise
  };

  virtual ~Conn() = default;

  virtual DatastoreType Dialect() const = 0;

  // Executes a statement that returns no rows.
  virtual apperr::Result<ExecResult> Exec(std::string_view query, const Args& args) = 0;
  apperr::Result<ExecResult> Exec(std::string_view query) { return Exec(query, Args{}); }

  // Runs a statement that returns rows; the caller reads them with Next.
  virtual apperr::Result<std::unique_ptr<Rows>> Query(std::string_view query, const Args& args) = 0;

  // Runs a statement and returns its first row, `ErrNoRows` when it has none
  // (the other rows are read and discarded).
  apperr::Result<Row> QueryRow(std::string_view query, const Args& args);
  apperr::Result<Row> QueryRow(std::string_view query) { return QueryRow(query, Args{}); }

  // Checks the server answers.
  virtual apperr::Error Ping() = 0;
};

}  // namespace datastore
