// MySQL/MariaDB connections over MariaDB Connector/C.
//
// A statement with arguments runs as a server-side prepared statement: the
// text goes to the server with its "?" placeholders, and the values travel
// apart from it in the binary protocol, so no value can ever change what the
// statement does. Each connection keeps its most recently used prepared
// statements by text (the upsert sends the same multi-row texts batch after
// batch). A statement without arguments goes as plain text in one round trip.
//
// A prepared statement holds at most 65,535 placeholders; the server refuses
// a longer one, and callers split their batches below that.
//
// Rows read the same way on both paths: integers as int64/uint64 (by the
// column's sign), FLOAT and DOUBLE as double, DATE/TIME/DATETIME/TIMESTAMP as
// the text the server writes for them ("2006-01-02 15:04:05[.ffffff]", as many
// fraction digits as the column declares), everything else (texts, blobs,
// DECIMAL, BIT, ...) as its bytes.
#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <list>
#include <map>
#include <mutex>
#include <unordered_map>

#include "datastore/pool.h"
#include "internal.h"

namespace datastore {
namespace {

// Prepared statements kept per connection, and the placeholders they may hold
// together (the client library keeps a bind slot per placeholder).
constexpr std::size_t kStmtCacheEntries = 64;
constexpr std::size_t kStmtCachePlaceholders = 1u << 18;

// First buffer size of a variable-length result column; a longer value is read
// with a second call and the buffer grows to it.
constexpr unsigned long kFirstColumnBuffer = 256;

void initLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

}  // namespace

bool internal::MySQLConnectionFailure(unsigned code) {
  switch (code) {
    case CR_CONNECTION_ERROR:
    case CR_CONN_HOST_ERROR:
    case CR_UNKNOWN_HOST:
    case CR_SERVER_GONE_ERROR:
    case CR_SERVER_HANDSHAKE_ERR:
    case CR_SERVER_LOST:
    case CR_SERVER_LOST_EXTENDED:
    case CR_ERR_NET_READ:
    case CR_ERR_NET_WRITE:
    case ER_CON_COUNT_ERROR:
    case ER_TOO_MANY_USER_CONNECTIONS:
    case ER_SERVER_SHUTDOWN:
    case ER_CONNECTION_KILLED:
      return true;
    default:
      return false;
  }
}

namespace {

// Whether the connection cannot carry another statement after a failure with this code.
bool linkLost(unsigned code) {
  return internal::MySQLConnectionFailure(code) || code == CR_COMMANDS_OUT_OF_SYNC;
}

// The service's text of a server error: "Error 1146 (42S02): Table ... doesn't exist". While
// `connecting`, an account over its own connection limit (ER_USER_LIMIT_REACHED, which later
// statements get for their hourly limits) is a connection the server would not take now.
apperr::Error errorText(unsigned code, const char* sqlstate, const char* message,
                        bool connecting = false) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "Error %u (%s): ", code, sqlstate);
  const bool connection =
      internal::MySQLConnectionFailure(code) || (connecting && code == ER_USER_LIMIT_REACHED);
  return std::make_shared<const DriverError>(
      connection ? DriverError::Kind::kConnection : DriverError::Kind::kRefused, sqlstate,
      buf + std::string(message));
}

apperr::Error mysqlError(MYSQL* m, bool connecting = false) {
  return errorText(mysql_errno(m), mysql_sqlstate(m), mysql_error(m), connecting);
}

// A bound time as DATETIME fields in UTC, to the microsecond (the server's
// finest precision; finer parts are dropped).
apperr::Error toMySQLTime(TimePoint t, MYSQL_TIME& out) {
  using namespace std::chrono;
  const auto secs = floor<seconds>(t);
  const auto micros = duration_cast<microseconds>(t - secs).count();
  const std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  if (!gmtime_r(&tt, &tm) || tm.tm_year + 1900 < 0 || tm.tm_year + 1900 > 9999) {
    return apperr::Plain("mysql: time value out of range for DATETIME");
  }
  out = MYSQL_TIME{};
  out.year = static_cast<unsigned>(tm.tm_year + 1900);
  out.month = static_cast<unsigned>(tm.tm_mon + 1);
  out.day = static_cast<unsigned>(tm.tm_mday);
  out.hour = static_cast<unsigned>(tm.tm_hour);
  out.minute = static_cast<unsigned>(tm.tm_min);
  out.second = static_cast<unsigned>(tm.tm_sec);
  out.second_part = static_cast<unsigned long>(micros);
  out.time_type = MYSQL_TIMESTAMP_DATETIME;
  return nullptr;
}

// The text the server sends for a temporal value of a column of `type` with
// `decimals` fraction digits.
std::string temporalText(const MYSQL_TIME& t, enum_field_types type, unsigned decimals) {
  char buf[64];
  int n = 0;
  switch (type) {
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
      n = std::snprintf(buf, sizeof buf, "%04u-%02u-%02u", t.year, t.month, t.day);
      decimals = 0;
      break;
    case MYSQL_TYPE_TIME:  // hours count the days too
      n = std::snprintf(buf, sizeof buf, "%s%02u:%02u:%02u", t.neg ? "-" : "", t.hour, t.minute,
                        t.second);
      break;
    default:
      n = std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", t.year, t.month, t.day,
                        t.hour, t.minute, t.second);
      break;
  }
  if (decimals > 0 && decimals <= 6) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%06lu", t.second_part % 1000000);
    n += std::snprintf(buf + n, sizeof buf - n, "%.*s", static_cast<int>(decimals) + 1, frac);
  }
  return std::string(buf, static_cast<std::size_t>(n));
}

class MySQLConn;

// A streamed text result (mysql_use_result): rows arrive as they are read.
// Used by one thread at a time, like its connection; Next blocks on the server.
class MySQLRows final : public Rows {
 public:
  MySQLRows(MySQLConn* conn, MYSQL* m, MYSQL_RES* res);
  ~MySQLRows() override;
  bool Next() override;
  const Row& Current() const override { return current_; }
  apperr::Error Err() const override { return err_; }

 private:
  MySQLConn* conn_;
  MYSQL* m_;
  MYSQL_RES* res_;
  unsigned ncols_ = 0;
  MYSQL_FIELD* fields_ = nullptr;
  Row current_;
  apperr::Error err_;
};

// A streamed result of a prepared statement: each row is fetched into the
// column buffers bound here and converted to values. While it exists its
// connection runs nothing else. Used by one thread at a time, like its
// connection; Next blocks on the server.
class MySQLStmtRows final : public Rows {
 public:
  MySQLStmtRows(MySQLConn* conn, MYSQL_STMT* stmt) : conn_(conn), stmt_(stmt) {}
  ~MySQLStmtRows() override;
  // Binds the result columns; false (with Err set) when the library refuses.
  bool Bind();
  bool Next() override;
  const Row& Current() const override { return current_; }
  apperr::Error Err() const override { return err_; }

 private:
  enum class Kind { kSigned, kUnsigned, kDouble, kFloat, kTime, kBytes };
  struct Column {
    Kind kind = Kind::kBytes;
    enum_field_types type = MYSQL_TYPE_NULL;
    unsigned decimals = 0;
    int64_t integer = 0;
    double real = 0;
    float single = 0;
    MYSQL_TIME time{};
    std::vector<char> bytes;
    unsigned long length = 0;
    my_bool is_null = 0;
    my_bool error = 0;
  };

  void bindColumn(std::size_t i);
  Value value(std::size_t i, bool& rebind);

  MySQLConn* conn_;
  MYSQL_STMT* stmt_;
  std::vector<Column> cols_;
  std::vector<MYSQL_BIND> binds_;
  Row current_;
  apperr::Error err_;
  bool done_ = false;
};

// A server-side prepared statement of one connection, with the text it was
// prepared from; closing it (destruction) tells the server without waiting.
struct Prepared {
  Prepared(MYSQL_STMT* s, std::string t) : stmt(s), text(std::move(t)) {
    params = mysql_stmt_param_count(stmt);
  }
  Prepared(const Prepared&) = delete;
  Prepared& operator=(const Prepared&) = delete;
  ~Prepared() { mysql_stmt_close(stmt); }

  MYSQL_STMT* stmt;
  std::string text;
  unsigned long params = 0;
};

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// One MariaDB/MySQL connection with its cache of prepared statements. Used by
// one thread at a time (the pool hands it out exclusively); every call blocks
// until the server answered.
class MySQLConn final : public DriverConn {
 public:
  explicit MySQLConn(MYSQL* m) : m_(m) {}
  ~MySQLConn() override {
    index_.clear();
    lru_.clear();  // closes the statements while the link is still open
    mysql_close(m_);
  }

  DatastoreType Dialect() const override { return DatastoreMySQL; }
  bool Healthy() const override { return healthy_; }

  apperr::Result<ExecResult> Exec(std::string_view query, const Args& args) override {
    if (reading_) return outOfSync();
    QEL_TRY(checkLink());
    if (args.empty()) return execText(query);
    QEL_TRY_ASSIGN(Prepared * p, run(query, args));
    MYSQL_STMT* s = p->stmt;
    if (mysql_stmt_field_count(s) > 0) {
      // A statement that returns rows anyway: read and drop them.
      const bool failed = mysql_stmt_store_result(s) != 0;
      auto err = failed ? stmtFail(s) : nullptr;
      mysql_stmt_free_result(s);
      if (err) return err;
    }
    ExecResult r;
    r.RowsAffected = static_cast<int64_t>(mysql_stmt_affected_rows(s));
    r.LastInsertId = static_cast<int64_t>(mysql_stmt_insert_id(s));
    return r;
  }

  apperr::Result<std::unique_ptr<Rows>> Query(std::string_view query, const Args& args) override {
    if (reading_) return outOfSync();
    QEL_TRY(checkLink());
    if (args.empty()) return queryText(query);
    QEL_TRY_ASSIGN(Prepared * p, run(query, args));
    MYSQL_STMT* s = p->stmt;
    if (mysql_stmt_field_count(s) == 0) {
      return std::unique_ptr<Rows>(std::make_unique<MySQLRows>(this, m_, nullptr));
    }
    auto rows = std::make_unique<MySQLStmtRows>(this, s);
    reading_ = true;  // until the rows are destroyed
    if (!rows->Bind()) {
      auto err = rows->Err();
      return err;
    }
    return std::unique_ptr<Rows>(std::move(rows));
  }

  apperr::Error Ping() override {
    if (reading_) return outOfSync();
    QEL_TRY(checkLink());
    if (mysql_ping(m_) != 0) return fail();
    return nullptr;
  }

  apperr::Error fail() {
    if (linkLost(mysql_errno(m_))) healthy_ = false;
    return mysqlError(m_);
  }
  apperr::Error stmtFail(MYSQL_STMT* s) {
    if (linkLost(mysql_stmt_errno(s))) healthy_ = false;
    return errorText(mysql_stmt_errno(s), mysql_stmt_sqlstate(s), mysql_stmt_error(s));
  }
  void markBroken() { healthy_ = false; }
  void doneReading() { reading_ = false; }

 private:
  // Another statement while a result is still being read: the link cannot
  // carry it. The connection is not handed out again.
  apperr::Error outOfSync() {
    healthy_ = false;
    return errorText(CR_COMMANDS_OUT_OF_SYNC, "HY000",
                     "Commands out of sync; you can't run this command now");
  }

  // Whether the link is still open, checked before a request goes out. A server that closed
  // the connection while it sat idle (a restart, its idle time-out) has left an end of stream,
  // or an error packet nobody asked for, on the socket; a live idle link has nothing to read.
  // One non-blocking peek at the socket, no round trip. Nothing has been sent yet, so a dead
  // link is ErrBadConn.
  apperr::Error checkLink() {
    const my_socket fd = mysql_get_socket(m_);
    if (fd != MARIADB_INVALID_SOCKET) {
      char byte = 0;
      const ssize_t n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return nullptr;
    }
    healthy_ = false;
    return ErrBadConn;
  }

  // The failure of a request, ErrBadConn when the client library could not send it: it reports
  // CR_SERVER_GONE_ERROR for a write that failed (a request cut short is never run) and
  // CR_SERVER_LOST for a link lost while waiting for the answer, when the statement may have
  // run.
  apperr::Error sendFail(unsigned code, const apperr::Error& err) {
    return code == CR_SERVER_GONE_ERROR ? ErrBadConn : err;
  }

  apperr::Result<ExecResult> execText(std::string_view query) {
    if (mysql_real_query(m_, query.data(), query.size()) != 0) {
      return sendFail(mysql_errno(m_), fail());
    }
    // A statement that returns rows anyway: read and drop them.
    if (MYSQL_RES* res = mysql_store_result(m_)) mysql_free_result(res);
    if (mysql_errno(m_) != 0) return fail();
    ExecResult r;
    r.RowsAffected = static_cast<int64_t>(mysql_affected_rows(m_));
    r.LastInsertId = static_cast<int64_t>(mysql_insert_id(m_));
    return r;
  }

  apperr::Result<std::unique_ptr<Rows>> queryText(std::string_view query) {
    if (mysql_real_query(m_, query.data(), query.size()) != 0) {
      return sendFail(mysql_errno(m_), fail());
    }
    MYSQL_RES* res = mysql_use_result(m_);
    if (!res && mysql_errno(m_) != 0) return fail();
    if (res) reading_ = true;  // until the rows are destroyed
    return std::unique_ptr<Rows>(std::make_unique<MySQLRows>(this, m_, res));
  }

  // Prepares (or takes from the cache), binds and executes; the statement is
  // then executed and its result, if any, waits to be read.
  apperr::Result<Prepared*> run(std::string_view query, const Args& args) {
    for (int attempt = 0;; ++attempt) {
      QEL_TRY_ASSIGN(Prepared* const cached, prepared(query));
      Prepared& st = *cached;
      if (st.params != args.size()) {
        return apperr::Plain("sql: expected " + std::to_string(st.params) + " arguments, got " +
                             std::to_string(args.size()));
      }
      QEL_TRY(bindParams(st, args));
      if (mysql_stmt_execute(st.stmt) == 0) return &st;
      // The table changed shape since the statement was prepared: prepare it again, once.
      const unsigned code = mysql_stmt_errno(st.stmt);
      if (code == CR_NEW_STMT_METADATA && attempt == 0) {
        forget(st);
        continue;
      }
      return sendFail(code, stmtFail(st.stmt));
    }
  }

  // The prepared statement for `query`, most recently used first.
  apperr::Result<Prepared*> prepared(std::string_view query) {
    if (auto it = index_.find(query); it != index_.end()) {
      lru_.splice(lru_.begin(), lru_, it->second);
      return &lru_.front();
    }
    for (int attempt = 0;; ++attempt) {
      MYSQL_STMT* s = mysql_stmt_init(m_);
      if (!s) return fail();
      if (mysql_stmt_prepare(s, query.data(), query.size()) == 0) {
        makeRoom(mysql_stmt_param_count(s));
        lru_.emplace_front(s, std::string(query));
        index_.emplace(lru_.front().text, lru_.begin());
        cached_params_ += lru_.front().params;
        return &lru_.front();
      }
      const unsigned code = mysql_stmt_errno(s);
      auto err = stmtFail(s);
      mysql_stmt_close(s);
      // A prepare changes no data: whatever became of it, the statement itself did not run.
      if (linkLost(code)) return ErrBadConn;
      // The server's limit on prepared statements is shared by all its clients: give ours
      // back and try once more.
      if (code == ER_MAX_PREPARED_STMT_COUNT_REACHED && attempt == 0 && !lru_.empty()) {
        index_.clear();
        lru_.clear();
        cached_params_ = 0;
        continue;
      }
      return err;
    }
  }

  void makeRoom(unsigned long params) {
    while (!lru_.empty() &&
           (lru_.size() >= kStmtCacheEntries || cached_params_ + params > kStmtCachePlaceholders)) {
      forget(lru_.back());
    }
  }

  void forget(Prepared& st) {
    auto it = index_.find(std::string_view(st.text));
    auto node = it->second;
    index_.erase(it);
    cached_params_ -= node->params;
    lru_.erase(node);
  }

  apperr::Error bindParams(Prepared& st, const Args& args) {
    if (args.empty()) return nullptr;
    binds_.assign(args.size(), MYSQL_BIND{});
    std::size_t n_times = 0;
    for (const auto& a : args) n_times += std::holds_alternative<TimePoint>(a) ? 1 : 0;
    times_.resize(n_times);
    std::size_t t = 0;
    for (std::size_t i = 0; i < args.size(); ++i) {
      MYSQL_BIND& b = binds_[i];
      const Value& v = args[i];
      switch (v.index()) {
        case 0:
          b.buffer_type = MYSQL_TYPE_NULL;
          break;
        case 1:
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = const_cast<int64_t*>(&std::get<int64_t>(v));
          break;
        case 2:
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = const_cast<uint64_t*>(&std::get<uint64_t>(v));
          b.is_unsigned = 1;
          break;
        case 3:
          b.buffer_type = MYSQL_TYPE_DOUBLE;
          b.buffer = const_cast<double*>(&std::get<double>(v));
          break;
        case 4: {
          // A character string in the connection's character set, compared and converted as
          // a quoted literal would be (a BLOB parameter would be binary).
          const std::string& s = std::get<std::string>(v);
          b.buffer_type = MYSQL_TYPE_STRING;
          b.buffer = const_cast<char*>(s.data());
          b.buffer_length = s.size();
          break;
        }
        default: {
          QEL_TRY(toMySQLTime(std::get<TimePoint>(v), times_[t]));
          b.buffer_type = MYSQL_TYPE_DATETIME;
          b.buffer = &times_[t++];
          break;
        }
      }
    }
    if (mysql_stmt_bind_param(st.stmt, binds_.data()) != 0) return stmtFail(st.stmt);
    return nullptr;
  }

  MYSQL* m_;
  bool healthy_ = true;
  bool reading_ = false;  // a result is open on the link

  // Prepared statements, most recently used first, and their index by text (the keys view the
  // entries' own texts).
  std::list<Prepared> lru_;
  std::unordered_map<std::string_view, std::list<Prepared>::iterator, TextHash, std::equal_to<>>
      index_;
  std::size_t cached_params_ = 0;

  // Parameter bindings of the statement being executed (reused to spare allocations).
  std::vector<MYSQL_BIND> binds_;
  std::vector<MYSQL_TIME> times_;
};

// ---- text results ----

MySQLRows::MySQLRows(MySQLConn* conn, MYSQL* m, MYSQL_RES* res) : conn_(conn), m_(m), res_(res) {
  if (res_) {
    ncols_ = mysql_num_fields(res_);
    fields_ = mysql_fetch_fields(res_);
  }
}

MySQLRows::~MySQLRows() {
  if (!res_) return;
  mysql_free_result(res_);  // reads and drops what the server still sends
  if (mysql_errno(m_) != 0 && linkLost(mysql_errno(m_))) conn_->markBroken();
  conn_->doneReading();
}

bool MySQLRows::Next() {
  if (!res_ || err_) return false;
  MYSQL_ROW row = mysql_fetch_row(res_);
  if (!row) {
    if (mysql_errno(m_) != 0) err_ = conn_->fail();
    return false;
  }
  unsigned long* lengths = mysql_fetch_lengths(res_);
  std::vector<Value> values;
  values.reserve(ncols_);
  for (unsigned i = 0; i < ncols_; ++i) {
    if (!row[i]) {
      values.emplace_back(Null{});
      continue;
    }
    std::string_view text(row[i], lengths[i]);
    const MYSQL_FIELD& f = fields_[i];
    switch (f.type) {
      case MYSQL_TYPE_TINY:
      case MYSQL_TYPE_SHORT:
      case MYSQL_TYPE_LONG:
      case MYSQL_TYPE_INT24:
      case MYSQL_TYPE_LONGLONG:
      case MYSQL_TYPE_YEAR: {
        if (f.flags & UNSIGNED_FLAG) {
          uint64_t u = 0;
          std::from_chars(text.data(), text.data() + text.size(), u);
          values.emplace_back(u);
        } else {
          int64_t s = 0;
          std::from_chars(text.data(), text.data() + text.size(), s);
          values.emplace_back(s);
        }
        break;
      }
      case MYSQL_TYPE_FLOAT:
      case MYSQL_TYPE_DOUBLE:
        values.emplace_back(std::strtod(std::string(text).c_str(), nullptr));
        break;
      default:
        values.emplace_back(std::string(text));
        break;
    }
  }
  current_ = Row(std::move(values));
  return true;
}

// ---- prepared-statement results ----

MySQLStmtRows::~MySQLStmtRows() {
  // Drops what the server still sends; the statement stays prepared for its next use.
  mysql_stmt_free_result(stmt_);
  if (linkLost(mysql_stmt_errno(stmt_))) conn_->markBroken();
  conn_->doneReading();
}

bool MySQLStmtRows::Bind() {
  MYSQL_RES* meta = mysql_stmt_result_metadata(stmt_);
  if (!meta) {
    err_ = conn_->stmtFail(stmt_);
    return false;
  }
  const unsigned n = mysql_num_fields(meta);
  const MYSQL_FIELD* fields = mysql_fetch_fields(meta);
  cols_.resize(n);  // never resized again: the bindings point into the columns
  binds_.assign(n, MYSQL_BIND{});
  for (unsigned i = 0; i < n; ++i) {
    const MYSQL_FIELD& f = fields[i];
    Column& c = cols_[i];
    c.type = f.type;
    c.decimals = f.decimals;
    switch (f.type) {
      case MYSQL_TYPE_TINY:
      case MYSQL_TYPE_SHORT:
      case MYSQL_TYPE_LONG:
      case MYSQL_TYPE_INT24:
      case MYSQL_TYPE_LONGLONG:
      case MYSQL_TYPE_YEAR:
        c.kind = (f.flags & UNSIGNED_FLAG) ? Kind::kUnsigned : Kind::kSigned;
        break;
      case MYSQL_TYPE_DOUBLE:
        c.kind = Kind::kDouble;
        break;
      case MYSQL_TYPE_FLOAT:
        c.kind = Kind::kFloat;
        break;
      case MYSQL_TYPE_DATE:
      case MYSQL_TYPE_NEWDATE:
      case MYSQL_TYPE_TIME:
      case MYSQL_TYPE_DATETIME:
      case MYSQL_TYPE_TIMESTAMP:
        c.kind = Kind::kTime;
        break;
      default:
        c.kind = Kind::kBytes;
        c.bytes.resize(
            std::min<unsigned long>(std::max<unsigned long>(f.length, 1), kFirstColumnBuffer));
        break;
    }
    bindColumn(i);
  }
  mysql_free_result(meta);
  if (mysql_stmt_bind_result(stmt_, binds_.data()) != 0) {
    err_ = conn_->stmtFail(stmt_);
    return false;
  }
  return true;
}

void MySQLStmtRows::bindColumn(std::size_t i) {
  Column& c = cols_[i];
  MYSQL_BIND& b = binds_[i];
  b = MYSQL_BIND{};
  b.is_null = &c.is_null;
  b.length = &c.length;
  b.error = &c.error;
  switch (c.kind) {
    case Kind::kSigned:
    case Kind::kUnsigned:
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &c.integer;
      b.is_unsigned = c.kind == Kind::kUnsigned;
      break;
    case Kind::kDouble:
      b.buffer_type = MYSQL_TYPE_DOUBLE;
      b.buffer = &c.real;
      break;
    case Kind::kFloat:
      b.buffer_type = MYSQL_TYPE_FLOAT;
      b.buffer = &c.single;
      break;
    case Kind::kTime:
      b.buffer_type = MYSQL_TYPE_DATETIME;
      b.buffer = &c.time;
      b.buffer_length = sizeof(MYSQL_TIME);
      break;
    case Kind::kBytes:
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = c.bytes.data();
      b.buffer_length = c.bytes.size();
      break;
  }
}

bool MySQLStmtRows::Next() {
  if (done_ || err_) return false;
  const int rc = mysql_stmt_fetch(stmt_);
  if (rc == MYSQL_NO_DATA) {
    done_ = true;
    return false;
  }
  if (rc != 0 && rc != MYSQL_DATA_TRUNCATED) {  // truncated: a long value, read below
    err_ = conn_->stmtFail(stmt_);
    return false;
  }
  bool rebind = false;
  std::vector<Value> values;
  values.reserve(cols_.size());
  for (std::size_t i = 0; i < cols_.size(); ++i) {
    values.push_back(value(i, rebind));
    if (err_) return false;
  }
  if (rebind && mysql_stmt_bind_result(stmt_, binds_.data()) != 0) {
    err_ = conn_->stmtFail(stmt_);
    return false;
  }
  current_ = Row(std::move(values));
  return true;
}

Value MySQLStmtRows::value(std::size_t i, bool& rebind) {
  Column& c = cols_[i];
  if (c.is_null) return Null{};
  switch (c.kind) {
    case Kind::kSigned:
      return c.integer;
    case Kind::kUnsigned:
      return static_cast<uint64_t>(c.integer);
    case Kind::kDouble:
      return c.real;
    case Kind::kFloat: {
      // The shortest text that reads back as the stored float, as a double: 0.1, not
      // 0.10000000149011612.
      char buf[32];
      auto r = std::to_chars(buf, buf + sizeof buf, c.single);
      double d = 0;
      std::from_chars(buf, r.ptr, d);
      return d;
    }
    case Kind::kTime:
      return temporalText(c.time, c.type, c.decimals);
    case Kind::kBytes:
      break;
  }
  if (c.length <= c.bytes.size()) return std::string(c.bytes.data(), c.length);
  // Longer than the buffer: grow it (for this and later rows) and read the whole value.
  c.bytes.resize(c.length);
  MYSQL_BIND b{};
  unsigned long length = 0;
  b.buffer_type = MYSQL_TYPE_STRING;
  b.buffer = c.bytes.data();
  b.buffer_length = c.bytes.size();
  b.length = &length;
  if (mysql_stmt_fetch_column(stmt_, &b, static_cast<unsigned>(i), 0) != 0) {
    err_ = conn_->stmtFail(stmt_);
    return Null{};
  }
  bindColumn(i);
  rebind = true;
  return std::string(c.bytes.data(), std::min<std::size_t>(length, c.bytes.size()));
}

// ---- connecting ----

// "TLSv1.2,TLSv1.3" for the bounds (names "TLS10".."TLS13" or "TLSv1.x").
std::string tlsVersionList(const TLSProfile& p) {
  static const char* kNames[] = {"TLSv1.0", "TLSv1.1", "TLSv1.2", "TLSv1.3"};
  auto index = [](const std::string& v, int dflt) {
    if (v == "TLS10" || v == "TLSv1.0") return 0;
    if (v == "TLS11" || v == "TLSv1.1") return 1;
    if (v == "TLS12" || v == "TLSv1.2") return 2;
    if (v == "TLS13" || v == "TLSv1.3") return 3;
    return dflt;
  };
  int lo = index(p.MinVersion, 2), hi = index(p.MaxVersion, 3);
  std::string out;
  for (int i = lo; i <= hi; ++i) {
    if (!out.empty()) out.push_back(',');
    out += kNames[i];
  }
  return out;
}

class MySQLConnector final : public Connector {
 public:
  explicit MySQLConnector(MySQLOptions options) : options_(std::move(options)) {}
  DatastoreType Dialect() const override { return DatastoreMySQL; }

  apperr::Result<std::unique_ptr<DriverConn>> Open() override {
    initLibrary();
    MYSQL* m = mysql_init(nullptr);
    if (!m) return apperr::Plain("mysql: out of memory");
    mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    unsigned timeout = 30;
    if (options_.IOTimeout.count() > 0) {
      const auto io = static_cast<unsigned>(options_.IOTimeout.count());
      mysql_optionsv(m, MYSQL_OPT_READ_TIMEOUT, &io);
      mysql_optionsv(m, MYSQL_OPT_WRITE_TIMEOUT, &io);
      // The connect time-out also bounds the wait for the server's greeting: a server that
      // accepts but does not answer would otherwise hold a new connection longer than any of
      // its statements may wait.
      timeout = std::min(timeout, io);
    }
    mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    if (const auto& tls = options_.TLS) {
      my_bool on = 1;
      mysql_optionsv(m, MYSQL_OPT_SSL_CA, tls->CAFile.c_str());
      if (!tls->CertFile.empty()) mysql_optionsv(m, MYSQL_OPT_SSL_CERT, tls->CertFile.c_str());
      if (!tls->KeyFile.empty()) mysql_optionsv(m, MYSQL_OPT_SSL_KEY, tls->KeyFile.c_str());
      mysql_optionsv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &on);
      mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, &on);
      const std::string versions = tlsVersionList(*tls);
      if (!versions.empty()) mysql_optionsv(m, MARIADB_OPT_TLS_VERSION, versions.c_str());
    }
    const MySQLOptions& o = options_;
    if (!mysql_real_connect(m, o.Host.c_str(), o.User.c_str(), o.Password.c_str(),
                            o.Database.empty() ? nullptr : o.Database.c_str(), o.Port, nullptr,
                            0)) {
      auto err = mysqlError(m, true);
      mysql_close(m);
      return err;
    }
    return std::unique_ptr<DriverConn>(std::make_unique<MySQLConn>(m));
  }

 private:
  MySQLOptions options_;
};

}  // namespace

apperr::Error SetMySQLAddress(std::string_view address, MySQLOptions& options) {
  std::string_view host = address;
  unsigned port = 3306;
  if (const auto colon = address.rfind(':');
      colon != std::string_view::npos && address.find(']', colon) == std::string_view::npos) {
    host = address.substr(0, colon);
    const std::string_view p = address.substr(colon + 1);
    auto r = std::from_chars(p.data(), p.data() + p.size(), port);
    if (r.ec != std::errc() || r.ptr != p.data() + p.size() || port == 0 || port > 65535) {
      return apperr::Plain("invalid port in address " + std::string(address));
    }
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  options.Host = std::string(host);
  options.Port = port;
  return nullptr;
}

std::shared_ptr<Connector> NewMySQLConnector(MySQLOptions options) {
  return std::make_shared<MySQLConnector>(std::move(options));
}

}  // namespace datastore
