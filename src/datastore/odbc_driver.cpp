// ODBC connections: SQL Server through FreeTDS in production, and any other
// ODBC driver (MariaDB's in tests), on the ODBC C API. Placeholders are bound
// one by one as ODBC parameters, so no value can change what a statement does.
//
// A statement whose prepare fails on a broken link (SQLSTATE class 08) is
// ErrBadConn: nothing of it ran, and the pool runs it on another connection.
// A failure of the execution itself is returned as it is.
//
// A statement may be a batch whose first results are only row counts, as the
// SQL Server insert "INSERT ...; select SCOPE_IDENTITY()" is: a query steps
// past every result without columns (SQLMoreResults) to the first one with
// columns, and an Exec reads and drops everything the batch returns.
//
// Rows read as: integer columns as int64 (uint64 when unsigned), FLOAT/REAL/
// DOUBLE as double, DATE/DATETIME/TIMESTAMP as a TimePoint (UTC), binary
// columns as their bytes, everything else (texts, NUMERIC/DECIMAL, TIME) as
// its text.
#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <deque>

#include "datastore/pool.h"
#include "internal.h"

namespace datastore {
namespace {

// The process's one ODBC environment (ODBC 3 behaviour), created on first use and kept.
SQLHENV environment() {
  static SQLHENV env = [] {
    SQLHENV e = SQL_NULL_HENV;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &e))) return e;
    SQLSetEnvAttr(e, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    return e;
  }();
  return env;
}

// The diagnostics of a failed call, "SQLSTATE: message" per record joined by "; ", and whether
// one of them is a connection failure: SQLSTATE class 08 (no connection could be made, or the
// link is gone), or, from a MySQL server's driver, which files the client library's failures
// under HY000, a native code of a connection failure (internal::MySQLConnectionFailure).
struct Diagnostics {
  std::string text;
  std::string sqlstate;  // of the first record
  bool link_lost = false;

  apperr::Error Error() const {
    return std::make_shared<const DriverError>(
        link_lost ? DriverError::Kind::kConnection : DriverError::Kind::kRefused, sqlstate, text);
  }
};

Diagnostics diagnostics(SQLSMALLINT type, SQLHANDLE handle, std::string_view what,
                        DatastoreType dialect) {
  Diagnostics d;
  d.text = std::string(what);
  for (SQLSMALLINT i = 1; i <= 8; ++i) {
    SQLCHAR state[6] = {};
    SQLCHAR message[1024] = {};
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    const SQLRETURN rc = SQLGetDiagRec(type, handle, i, state, &native, message,
                                       static_cast<SQLSMALLINT>(sizeof message), &length);
    if (!SQL_SUCCEEDED(rc)) break;
    d.text += i == 1 ? ": " : "; ";
    if (i == 1) d.sqlstate = reinterpret_cast<const char*>(state);
    d.text += reinterpret_cast<const char*>(state);
    d.text += " ";
    d.text += reinterpret_cast<const char*>(message);
    if (state[0] == '0' && state[1] == '8') d.link_lost = true;
    if (dialect == DatastoreMySQL && native > 0 &&
        internal::MySQLConnectionFailure(static_cast<unsigned>(native))) {
      d.link_lost = true;
    }
  }
  return d;
}

TimePoint fromTimestamp(const SQL_TIMESTAMP_STRUCT& ts) {
  using namespace std::chrono;
  const sys_days day{year{ts.year} / month{ts.month} / ts.day};
  return time_point_cast<system_clock::duration>(day + hours{ts.hour} + minutes{ts.minute} +
                                                 seconds{ts.second} + nanoseconds{ts.fraction});
}

SQL_TIMESTAMP_STRUCT toTimestamp(TimePoint t) {
  using namespace std::chrono;
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{floor<seconds>(t - day)};
  SQL_TIMESTAMP_STRUCT ts{};
  ts.year = static_cast<SQLSMALLINT>(static_cast<int>(ymd.year()));
  ts.month = static_cast<SQLUSMALLINT>(static_cast<unsigned>(ymd.month()));
  ts.day = static_cast<SQLUSMALLINT>(static_cast<unsigned>(ymd.day()));
  ts.hour = static_cast<SQLUSMALLINT>(hms.hours().count());
  ts.minute = static_cast<SQLUSMALLINT>(hms.minutes().count());
  ts.second = static_cast<SQLUSMALLINT>(hms.seconds().count());
  return ts;  // whole seconds, as DATETIME columns are written
}

// A statement handle, freed with its bindings when destroyed.
class Statement {
 public:
  Statement() = default;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() {
    if (h_ != SQL_NULL_HSTMT) SQLFreeHandle(SQL_HANDLE_STMT, h_);
  }
  SQLHSTMT& handle() { return h_; }
  SQLHSTMT get() const { return h_; }

  // Binds every value to its placeholder; the values live here until the handle is freed.
  bool Bind(const Args& args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
      const Value& v = args[i];
      const auto n = static_cast<SQLUSMALLINT>(i + 1);
      SQLLEN& ind = inds_.emplace_back(0);
      SQLRETURN rc = SQL_SUCCESS;
      switch (v.index()) {
        case 0:
          ind = SQL_NULL_DATA;
          rc = SQLBindParameter(h_, n, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 1, 0, nullptr, 0,
                                &ind);
          break;
        case 1:
          rc = SQLBindParameter(h_, n, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 0, 0,
                                const_cast<int64_t*>(&std::get<int64_t>(v)), 0, &ind);
          break;
        case 2:
          rc = SQLBindParameter(h_, n, SQL_PARAM_INPUT, SQL_C_UBIGINT, SQL_BIGINT, 0, 0,
                                const_cast<uint64_t*>(&std::get<uint64_t>(v)), 0, &ind);
          break;
        case 3:
          rc = SQLBindParameter(h_, n, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_DOUBLE, 0, 0,
                                const_cast<double*>(&std::get<double>(v)), 0, &ind);
          break;
        case 4: {
          const std::string& s = std::get<std::string>(v);
          ind = static_cast<SQLLEN>(s.size());
          rc = SQLBindParameter(h_, n, SQL_PARAM_INPUT, SQL_C_CHAR,
                                s.size() > 8000 ? SQL_LONGVARCHAR : SQL_VARCHAR,
                                std::max<SQLULEN>(s.size(), 1), 0, const_cast<char*>(s.data()),
                                static_cast<SQLLEN>(s.size()), &ind);
          break;
        }
        default: {
          SQL_TIMESTAMP_STRUCT& ts = times_.emplace_back(toTimestamp(std::get<TimePoint>(v)));
          rc = SQLBindParameter(h_, n, SQL_PARAM_INPUT, SQL_C_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP,
                                19, 0, &ts, sizeof ts, &ind);
          break;
        }
      }
      if (!SQL_SUCCEEDED(rc)) return false;
    }
    return true;
  }

 private:
  SQLHSTMT h_ = SQL_NULL_HSTMT;
  std::deque<SQLLEN> inds_;  // deques: the driver keeps the addresses
  std::deque<SQL_TIMESTAMP_STRUCT> times_;
};

class ODBCConn;

// An open result: the statement (with its bound values) and the description of its columns.
// Used by one thread at a time, like its connection; Next blocks on the server.
class ODBCRows final : public Rows {
 public:
  ODBCRows(ODBCConn* conn, std::unique_ptr<Statement> st) : conn_(conn), st_(std::move(st)) {}
  ~ODBCRows() override;
  // Reads the column descriptions; false (with Err set) on failure.
  bool Describe();
  bool Next() override;
  const Row& Current() const override { return current_; }
  apperr::Error Err() const override { return err_; }

 private:
  enum class Kind { kSigned, kUnsigned, kDouble, kTime, kBytes, kText };
  Value column(SQLUSMALLINT i, Kind kind);
  apperr::Result<std::string> longData(SQLUSMALLINT i, SQLSMALLINT ctype, bool& null);

  ODBCConn* conn_;
  std::unique_ptr<Statement> st_;
  std::vector<Kind> kinds_;
  Row current_;
  apperr::Error err_;
  bool done_ = false;
};

// One ODBC connection. Used by one thread at a time (the pool hands it out exclusively); every
// call blocks until the server answered.
class ODBCConn final : public DriverConn {
 public:
  ODBCConn(DatastoreType dialect, SQLHDBC dbc) : dialect_(dialect), dbc_(dbc) {}
  ~ODBCConn() override {
    SQLDisconnect(dbc_);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
  }

  DatastoreType Dialect() const override { return dialect_; }
  bool Healthy() const override { return healthy_; }

  apperr::Result<ExecResult> Exec(std::string_view query, const Args& args) override {
    QEL_TRY_ASSIGN(auto st, run(query, args));
    ExecResult r;
    SQLLEN count = 0;
    if (SQL_SUCCEEDED(SQLRowCount(st->get(), &count)) && count > 0) r.RowsAffected = count;
    // Read and drop whatever else the statement returns.
    QEL_TRY(drain(*st));
    st.reset();
    if (dialect_ == DatastoreMySQL && isInsert(query)) {
      QEL_TRY_ASSIGN(r.LastInsertId, lastInsertId());
    }
    return r;
  }

  apperr::Result<std::unique_ptr<Rows>> Query(std::string_view query, const Args& args) override {
    QEL_TRY_ASSIGN(auto st, run(query, args));
    // Step past the row counts of statements before the first result with columns.
    for (;;) {
      SQLSMALLINT cols = 0;
      if (!SQL_SUCCEEDED(SQLNumResultCols(st->get(), &cols))) {
        return fail(SQL_HANDLE_STMT, st->get(), "reading the result");
      }
      if (cols > 0) break;
      const SQLRETURN rc = SQLMoreResults(st->get());
      if (rc == SQL_NO_DATA) break;  // no result with columns: no rows
      if (!SQL_SUCCEEDED(rc)) return fail(SQL_HANDLE_STMT, st->get(), "reading the next result");
    }
    auto rows = std::make_unique<ODBCRows>(this, std::move(st));
    if (!rows->Describe()) return rows->Err();
    return std::unique_ptr<Rows>(std::move(rows));
  }

  apperr::Error Ping() override {
    QEL_TRY_ASSIGN(auto rows, Query("SELECT 1", Args{}));
    while (rows->Next()) {
    }
    return rows->Err();
  }

  apperr::Error fail(SQLSMALLINT type, SQLHANDLE handle, std::string_view what) {
    Diagnostics d = diagnostics(type, handle, what, dialect_);
    if (d.link_lost) healthy_ = false;
    return d.Error();
  }

 private:
  // Prepares, binds and executes `query`; its first result waits to be read.
  apperr::Result<std::unique_ptr<Statement>> run(std::string_view query, const Args& args) {
    auto st = std::make_unique<Statement>();
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &st->handle()))) {
      return fail(SQL_HANDLE_DBC, dbc_, "allocating a statement");
    }
    SQLRETURN rc =
        SQLPrepare(st->get(), reinterpret_cast<SQLCHAR*>(const_cast<char*>(query.data())),
                   static_cast<SQLINTEGER>(query.size()));
    if (!SQL_SUCCEEDED(rc)) {
      // A prepare changes no data: when the link broke under it, the statement did not run.
      apperr::Error err = fail(SQL_HANDLE_STMT, st->get(), "preparing the statement");
      return healthy_ ? err : ErrBadConn;
    }
    if (!st->Bind(args)) return fail(SQL_HANDLE_STMT, st->get(), "binding the values");
    rc = SQLExecute(st->get());
    // SQL_NO_DATA: a searched UPDATE or DELETE that matched no row.
    if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) {
      return fail(SQL_HANDLE_STMT, st->get(), "executing the statement");
    }
    return st;
  }

  // Reads past every remaining result of the statement.
  apperr::Error drain(Statement& st) {
    for (;;) {
      const SQLRETURN rc = SQLMoreResults(st.get());
      if (rc == SQL_NO_DATA) return nullptr;
      if (!SQL_SUCCEEDED(rc)) return fail(SQL_HANDLE_STMT, st.get(), "reading the next result");
    }
  }

  // The AUTO_INCREMENT value of the last insert on this connection (MySQL dialect).
  apperr::Result<int64_t> lastInsertId() {
    QEL_TRY_ASSIGN(auto rows, Query("SELECT LAST_INSERT_ID()", Args{}));
    int64_t id = 0;
    if (rows->Next()) QEL_TRY(rows->Current().Scan(id));
    QEL_TRY(rows->Err());
    return id;
  }

  static bool isInsert(std::string_view q) {
    auto pos = q.find_first_not_of(" \t\r\n");
    if (pos == std::string_view::npos || q.size() - pos < 6) return false;
    std::string head(q.substr(pos, 6));
    for (char& c : head) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return head == "INSERT";
  }

  DatastoreType dialect_;
  SQLHDBC dbc_;
  bool healthy_ = true;
};

ODBCRows::~ODBCRows() {
  // Drop the rest of the result so the connection is free for its next statement.
  SQLCloseCursor(st_->get());
}

bool ODBCRows::Describe() {
  SQLSMALLINT cols = 0;
  if (!SQL_SUCCEEDED(SQLNumResultCols(st_->get(), &cols))) {
    err_ = conn_->fail(SQL_HANDLE_STMT, st_->get(), "reading the result");
    return false;
  }
  kinds_.reserve(static_cast<std::size_t>(cols));
  for (SQLUSMALLINT i = 1; i <= static_cast<SQLUSMALLINT>(cols); ++i) {
    SQLSMALLINT type = 0, digits = 0, nullable = 0, name_length = 0;
    SQLULEN size = 0;
    SQLCHAR name[256];
    if (!SQL_SUCCEEDED(SQLDescribeCol(st_->get(), i, name, sizeof name, &name_length, &type, &size,
                                      &digits, &nullable))) {
      err_ = conn_->fail(SQL_HANDLE_STMT, st_->get(), "describing the result");
      return false;
    }
    SQLLEN is_unsigned = SQL_FALSE;
    SQLColAttribute(st_->get(), i, SQL_DESC_UNSIGNED, nullptr, 0, nullptr, &is_unsigned);
    switch (type) {
      case SQL_TINYINT:
      case SQL_SMALLINT:
      case SQL_INTEGER:
      case SQL_BIGINT:
        kinds_.push_back(is_unsigned == SQL_TRUE ? Kind::kUnsigned : Kind::kSigned);
        break;
      case SQL_REAL:
      case SQL_FLOAT:
      case SQL_DOUBLE:
        kinds_.push_back(Kind::kDouble);
        break;
      case SQL_TYPE_DATE:
      case SQL_TYPE_TIMESTAMP:
      case SQL_DATETIME:
        kinds_.push_back(Kind::kTime);
        break;
      case SQL_BINARY:
      case SQL_VARBINARY:
      case SQL_LONGVARBINARY:
        kinds_.push_back(Kind::kBytes);
        break;
      default:
        kinds_.push_back(Kind::kText);
        break;
    }
  }
  if (cols == 0) done_ = true;
  return true;
}

bool ODBCRows::Next() {
  if (done_ || err_) return false;
  const SQLRETURN rc = SQLFetch(st_->get());
  if (rc == SQL_NO_DATA) {
    done_ = true;
    return false;
  }
  if (!SQL_SUCCEEDED(rc)) {
    err_ = conn_->fail(SQL_HANDLE_STMT, st_->get(), "fetching a row");
    return false;
  }
  std::vector<Value> values;
  values.reserve(kinds_.size());
  for (std::size_t i = 0; i < kinds_.size(); ++i) {
    values.push_back(column(static_cast<SQLUSMALLINT>(i + 1), kinds_[i]));
    if (err_) return false;
  }
  current_ = Row(std::move(values));
  return true;
}

Value ODBCRows::column(SQLUSMALLINT i, Kind kind) {
  SQLLEN ind = 0;
  SQLRETURN rc = SQL_SUCCESS;
  switch (kind) {
    case Kind::kSigned: {
      int64_t v = 0;
      rc = SQLGetData(st_->get(), i, SQL_C_SBIGINT, &v, sizeof v, &ind);
      if (SQL_SUCCEEDED(rc) && ind != SQL_NULL_DATA) return v;
      break;
    }
    case Kind::kUnsigned: {
      uint64_t v = 0;
      rc = SQLGetData(st_->get(), i, SQL_C_UBIGINT, &v, sizeof v, &ind);
      if (SQL_SUCCEEDED(rc) && ind != SQL_NULL_DATA) return v;
      break;
    }
    case Kind::kDouble: {
      double v = 0;
      rc = SQLGetData(st_->get(), i, SQL_C_DOUBLE, &v, sizeof v, &ind);
      if (SQL_SUCCEEDED(rc) && ind != SQL_NULL_DATA) return v;
      break;
    }
    case Kind::kTime: {
      SQL_TIMESTAMP_STRUCT v{};
      rc = SQLGetData(st_->get(), i, SQL_C_TYPE_TIMESTAMP, &v, sizeof v, &ind);
      if (SQL_SUCCEEDED(rc) && ind != SQL_NULL_DATA) return fromTimestamp(v);
      break;
    }
    case Kind::kBytes:
    case Kind::kText: {
      bool null = false;
      auto text = longData(i, kind == Kind::kBytes ? SQL_C_BINARY : SQL_C_CHAR, null);
      if (!text.ok()) {
        err_ = text.error();
        return Null{};
      }
      if (null) return Null{};
      return std::move(*text);
    }
  }
  if (!SQL_SUCCEEDED(rc)) err_ = conn_->fail(SQL_HANDLE_STMT, st_->get(), "reading a column");
  return Null{};
}

// A variable-length value, read in pieces: it takes only the memory of its own bytes.
apperr::Result<std::string> ODBCRows::longData(SQLUSMALLINT i, SQLSMALLINT ctype, bool& null) {
  std::string out;
  char buf[4096];
  // A character piece ends with a terminating NUL that is not part of the value.
  const SQLLEN room = static_cast<SQLLEN>(sizeof buf) - (ctype == SQL_C_CHAR ? 1 : 0);
  for (;;) {
    SQLLEN ind = 0;
    const SQLRETURN rc = SQLGetData(st_->get(), i, ctype, buf, sizeof buf, &ind);
    if (rc == SQL_NO_DATA) return out;
    if (!SQL_SUCCEEDED(rc)) return conn_->fail(SQL_HANDLE_STMT, st_->get(), "reading a column");
    if (ind == SQL_NULL_DATA) {
      null = true;
      return out;
    }
    if (ind == SQL_NO_TOTAL || ind > room) {  // more follows
      out.append(buf, static_cast<std::size_t>(room));
      continue;
    }
    out.append(buf, static_cast<std::size_t>(ind));
    return out;
  }
}

class ODBCConnector final : public Connector {
 public:
  ODBCConnector(DatastoreType dialect, std::string connect)
      : dialect_(dialect), connect_(std::move(connect)) {}
  DatastoreType Dialect() const override { return dialect_; }
  apperr::Result<std::unique_ptr<DriverConn>> Open() override {
    SQLHENV env = environment();
    if (env == SQL_NULL_HENV) return apperr::Plain("odbc: cannot allocate the environment");
    SQLHDBC dbc = SQL_NULL_HDBC;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc))) {
      return apperr::Plain(
          diagnostics(SQL_HANDLE_ENV, env, "odbc: allocating a connection", dialect_).text);
    }
    SQLCHAR out[1024];
    SQLSMALLINT out_length = 0;
    const SQLRETURN rc = SQLDriverConnect(dbc, nullptr, reinterpret_cast<SQLCHAR*>(connect_.data()),
                                          static_cast<SQLSMALLINT>(connect_.size()), out,
                                          sizeof out, &out_length, SQL_DRIVER_NOPROMPT);
    if (!SQL_SUCCEEDED(rc)) {
      // The diagnostics name the server and the driver, never the connection string.
      auto err = diagnostics(SQL_HANDLE_DBC, dbc, "odbc: connecting", dialect_).Error();
      SQLFreeHandle(SQL_HANDLE_DBC, dbc);
      return err;
    }
    return std::unique_ptr<DriverConn>(std::make_unique<ODBCConn>(dialect_, dbc));
  }

 private:
  DatastoreType dialect_;
  std::string connect_;
};

// An ODBC attribute value, braced when it holds characters that would end or
// change the attribute.
std::string odbcValue(std::string_view v) {
  if (v.find_first_of(";{}=") == std::string_view::npos &&
      (v.empty() || (v.front() != ' ' && v.back() != ' '))) {
    return std::string(v);
  }
  std::string out = "{";
  for (char c : v) {
    out.push_back(c);
    if (c == '}') out.push_back('}');
  }
  out.push_back('}');
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(' ');
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(' ');
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

apperr::Result<std::shared_ptr<Connector>> NewODBCConnector(DatastoreType dialect,
                                                            std::string odbc_connect) {
  return std::shared_ptr<Connector>(
      std::make_shared<ODBCConnector>(dialect, std::move(odbc_connect)));
}

apperr::Result<std::string> MSSQLToODBC(std::string_view conn_string, std::string_view driver) {
  std::string out = "DRIVER=" + odbcValue(driver);
  bool encrypt = false;
  std::string_view rest = conn_string;
  while (!rest.empty()) {
    auto semi = rest.find(';');
    std::string_view part = rest.substr(0, semi);
    rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
    if (trim(part).empty()) continue;
    auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      return apperr::Plain("invalid SQL Server connection string: \"" + trim(part) +
                           "\" is not a key=value pair");
    }
    const std::string key = lower(trim(part.substr(0, eq)));
    const std::string value = trim(part.substr(eq + 1));
    std::string odbc_key;
    if (key == "server" || key == "data source" || key == "address" || key == "addr") {
      // host, host,port or host:port
      std::string host = value;
      auto sep = host.find_first_of(",:");
      if (sep != std::string::npos) {
        out += ";Port=" + odbcValue(host.substr(sep + 1));
        host.resize(sep);
      }
      out += ";Server=" + odbcValue(host);
      continue;
    }
    if (key == "port")
      odbc_key = "Port";
    else if (key == "user id" || key == "uid" || key == "user")
      odbc_key = "UID";
    else if (key == "password" || key == "pwd")
      odbc_key = "PWD";
    else if (key == "database" || key == "initial catalog")
      odbc_key = "Database";
    else if (key == "app name")
      odbc_key = "APP";
    else if (key == "dial timeout")
      odbc_key = "connect timeout";
    else if (key == "connection timeout") {
      if (value != "0") out += ";Timeout=" + odbcValue(value);
      continue;
    } else if (key == "encrypt") {
      encrypt = lower(value) == "true" || lower(value) == "yes" || value == "1";
      if (encrypt) out += ";Encryption=require";
      continue;
    } else if (key == "certificate") {
      odbc_key = "ca file";
    } else if (key == "trustservercertificate") {
      if (lower(value) != "true") out += ";check certificate hostname=yes";
      continue;
    } else {
      odbc_key = key;  // passed through to the driver unchanged
    }
    out += ";" + odbc_key + "=" + odbcValue(value);
  }
  return out;
}

}  // namespace datastore
