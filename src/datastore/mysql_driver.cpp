// MySQL/MariaDB connections over MariaDB Connector/C.
//
// Statements travel as text: each "?" outside quotes is replaced by the
// bound value written as an SQL literal (strings escaped by the server's
// own escaping routine for the connection's character set), the way the
// Go-style drivers interpolate parameters. One round trip per statement,
// whatever the number of placeholders, and no 65,535-placeholder limit of
// server-side prepared statements.
#include <errmsg.h>
#include <mysql.h>

#include <charconv>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>

#include "datastore/pool.h"

namespace datastore {
namespace {

std::mutex g_tls_mu;
std::map<std::string, TLSProfile>& tlsProfiles() {
  static std::map<std::string, TLSProfile> profiles;
  return profiles;
}

void initLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// The error text of the Go MySQL driver: "Error 1146 (42S02): Table ... doesn't exist".
apperr::Error mysqlError(MYSQL* m) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "Error %u (%s): ", mysql_errno(m), mysql_sqlstate(m));
  return apperr::Plain(buf + std::string(mysql_error(m)));
}

bool linkLost(unsigned code) {
  return code == CR_SERVER_GONE_ERROR || code == CR_SERVER_LOST ||
         code == CR_COMMANDS_OUT_OF_SYNC || code == CR_CONNECTION_ERROR;
}

void appendTime(std::string& out, TimePoint t) {
  using namespace std::chrono;
  const auto secs = time_point_cast<seconds>(t);
  auto micros = duration_cast<microseconds>(t - secs).count();
  std::time_t tt = system_clock::to_time_t(secs);
  if (micros < 0) {  // times before 1970 with a fraction
    micros += 1000000;
    --tt;
  }
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[48];
  int n = std::snprintf(buf, sizeof buf, "'%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (micros != 0) n += std::snprintf(buf + n, sizeof buf - n, ".%06lld", (long long)micros);
  out.append(buf, n);
  out.push_back('\'');
}

class MySQLConn;

// A streamed result (mysql_use_result): rows arrive as they are read.
class MySQLRows final : public Rows {
 public:
  MySQLRows(MySQLConn* conn, MYSQL* m, MYSQL_RES* res) : conn_(conn), m_(m), res_(res) {
    if (res_) {
      ncols_ = mysql_num_fields(res_);
      fields_ = mysql_fetch_fields(res_);
    }
  }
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

class MySQLConn final : public DriverConn {
 public:
  explicit MySQLConn(MYSQL* m) : m_(m) {}
  ~MySQLConn() override { mysql_close(m_); }

  DatastoreType Dialect() const override { return DatastoreMySQL; }
  bool Healthy() const override { return healthy_; }

  apperr::Result<ExecResult> Exec(std::string_view query, const Args& args) override {
    auto sql = interpolate(query, args);
    if (!sql.ok()) return sql.error();
    if (mysql_real_query(m_, sql->data(), sql->size()) != 0) return fail();
    // A statement that returns rows anyway: read and drop them.
    if (MYSQL_RES* res = mysql_store_result(m_)) mysql_free_result(res);
    if (mysql_errno(m_) != 0) return fail();
    ExecResult r;
    r.RowsAffected = static_cast<int64_t>(mysql_affected_rows(m_));
    r.LastInsertId = static_cast<int64_t>(mysql_insert_id(m_));
    return r;
  }

  apperr::Result<std::unique_ptr<Rows>> Query(std::string_view query, const Args& args) override {
    auto sql = interpolate(query, args);
    if (!sql.ok()) return sql.error();
    if (mysql_real_query(m_, sql->data(), sql->size()) != 0) return fail();
    MYSQL_RES* res = mysql_use_result(m_);
    if (!res && mysql_errno(m_) != 0) return fail();
    return std::unique_ptr<Rows>(std::make_unique<MySQLRows>(this, m_, res));
  }

  apperr::Error Ping() override {
    if (mysql_ping(m_) != 0) return fail();
    return nullptr;
  }

  apperr::Error fail() {
    if (linkLost(mysql_errno(m_))) healthy_ = false;
    return mysqlError(m_);
  }
  void markBroken() { healthy_ = false; }

 private:
  apperr::Result<std::string> interpolate(std::string_view query, const Args& args) {
    std::size_t want = 0;
    std::string out;
    std::size_t extra = 0;
    for (const auto& a : args) {
      if (auto* s = std::get_if<std::string>(&a))
        extra += 2 * s->size() + 3;
      else
        extra += 28;
    }
    out.reserve(query.size() + extra);
    char quote = 0;
    for (std::size_t i = 0; i < query.size(); ++i) {
      const char c = query[i];
      if (quote) {
        out.push_back(c);
        if (c == '\\' && i + 1 < query.size()) {
          out.push_back(query[++i]);
        } else if (c == quote) {
          quote = 0;
        }
        continue;
      }
      if (c == '\'' || c == '"' || c == '`') {
        quote = c;
        out.push_back(c);
        continue;
      }
      if (c != '?') {
        out.push_back(c);
        continue;
      }
      if (want >= args.size()) {
        ++want;
        continue;
      }
      appendLiteral(out, args[want++]);
    }
    if (want != args.size()) {
      return apperr::Plain("sql: expected " + std::to_string(want) + " arguments, got " +
                           std::to_string(args.size()));
    }
    return out;
  }

  void appendLiteral(std::string& out, const Value& v) {
    char buf[32];
    switch (v.index()) {
      case 0:
        out.append("NULL");
        break;
      case 1: {
        auto r = std::to_chars(buf, buf + sizeof buf, std::get<int64_t>(v));
        out.append(buf, r.ptr);
        break;
      }
      case 2: {
        auto r = std::to_chars(buf, buf + sizeof buf, std::get<uint64_t>(v));
        out.append(buf, r.ptr);
        break;
      }
      case 3: {
        int n = std::snprintf(buf, sizeof buf, "%.17g", std::get<double>(v));
        out.append(buf, n);
        break;
      }
      case 4: {
        const std::string& s = std::get<std::string>(v);
        const std::size_t start = out.size();
        out.resize(start + 2 * s.size() + 2);
        out[start] = '\'';
        unsigned long n = mysql_real_escape_string(m_, out.data() + start + 1, s.data(), s.size());
        out.resize(start + 1 + n);
        out.push_back('\'');
        break;
      }
      default:
        appendTime(out, std::get<TimePoint>(v));
        break;
    }
  }

  MYSQL* m_;
  bool healthy_ = true;
};

MySQLRows::~MySQLRows() {
  if (res_) mysql_free_result(res_);  // reads and drops what the server still sends
  if (mysql_errno(m_) != 0 && linkLost(mysql_errno(m_))) conn_->markBroken();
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

struct MySQLDSN {
  std::string user, password, host, database, tls;
  unsigned port = 3306;
};

apperr::Result<MySQLDSN> parseDSN(std::string_view dsn) {
  const auto bad = [&] {
    return apperr::Plain("invalid DSN: missing the slash separating the database name");
  };
  MySQLDSN d;
  const auto at = dsn.rfind("@tcp(");
  std::string_view rest = dsn;
  if (at != std::string_view::npos) {
    std::string_view creds = dsn.substr(0, at);
    auto colon = creds.find(':');
    d.user = std::string(creds.substr(0, colon));
    if (colon != std::string_view::npos) d.password = std::string(creds.substr(colon + 1));
    rest = dsn.substr(at + 5);
  } else if (dsn.substr(0, 4) == "tcp(") {
    rest = dsn.substr(4);
  } else {
    return bad();
  }
  auto close = rest.find(')');
  if (close == std::string_view::npos)
    return apperr::Plain("invalid DSN: network address not terminated (missing closing brace)");
  std::string_view addr = rest.substr(0, close);
  rest = rest.substr(close + 1);
  if (rest.empty() || rest[0] != '/') return bad();
  rest = rest.substr(1);
  auto q = rest.find('?');
  d.database = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) {
    std::string_view params = rest.substr(q + 1);
    while (!params.empty()) {
      auto amp = params.find('&');
      std::string_view kv = params.substr(0, amp);
      auto eq = kv.find('=');
      if (eq != std::string_view::npos && kv.substr(0, eq) == "tls")
        d.tls = std::string(kv.substr(eq + 1));
      if (amp == std::string_view::npos) break;
      params = params.substr(amp + 1);
    }
  }
  auto pc = addr.rfind(':');
  if (pc == std::string_view::npos) {
    d.host = std::string(addr);
  } else {
    d.host = std::string(addr.substr(0, pc));
    auto p = addr.substr(pc + 1);
    unsigned port = 0;
    auto r = std::from_chars(p.data(), p.data() + p.size(), port);
    if (r.ec != std::errc() || r.ptr != p.data() + p.size() || port == 0 || port > 65535) {
      return apperr::Plain("invalid DSN: invalid port in address " + std::string(addr));
    }
    d.port = port;
  }
  if (!d.host.empty() && d.host.front() == '[' && d.host.back() == ']') {
    d.host = d.host.substr(1, d.host.size() - 2);
  }
  return d;
}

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
  MySQLConnector(MySQLDSN dsn, std::optional<TLSProfile> tls)
      : dsn_(std::move(dsn)), tls_(std::move(tls)) {}
  DatastoreType Dialect() const override { return DatastoreMySQL; }

  apperr::Result<std::unique_ptr<DriverConn>> Open() override {
    initLibrary();
    MYSQL* m = mysql_init(nullptr);
    if (!m) return apperr::Plain("mysql: out of memory");
    mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    unsigned timeout = 30;
    mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    if (tls_) {
      my_bool on = 1;
      mysql_optionsv(m, MYSQL_OPT_SSL_CA, tls_->CAFile.c_str());
      if (!tls_->CertFile.empty()) mysql_optionsv(m, MYSQL_OPT_SSL_CERT, tls_->CertFile.c_str());
      if (!tls_->KeyFile.empty()) mysql_optionsv(m, MYSQL_OPT_SSL_KEY, tls_->KeyFile.c_str());
      mysql_optionsv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &on);
      mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, &on);
      const std::string versions = tlsVersionList(*tls_);
      if (!versions.empty()) mysql_optionsv(m, MARIADB_OPT_TLS_VERSION, versions.c_str());
    }
    if (!mysql_real_connect(m, dsn_.host.c_str(), dsn_.user.c_str(), dsn_.password.c_str(),
                            dsn_.database.empty() ? nullptr : dsn_.database.c_str(), dsn_.port,
                            nullptr, 0)) {
      auto err = mysqlError(m);
      mysql_close(m);
      return err;
    }
    return std::unique_ptr<DriverConn>(std::make_unique<MySQLConn>(m));
  }

 private:
  MySQLDSN dsn_;
  std::optional<TLSProfile> tls_;
};

}  // namespace

void RegisterTLSConfig(const std::string& name, TLSProfile profile) {
  std::lock_guard lock(g_tls_mu);
  tlsProfiles()[name] = std::move(profile);
}

apperr::Result<std::shared_ptr<Connector>> NewMySQLConnector(std::string_view dsn) {
  auto parsed = parseDSN(dsn);
  if (!parsed.ok()) return parsed.error();
  std::optional<TLSProfile> tls;
  if (!parsed->tls.empty() && parsed->tls != "false") {
    std::lock_guard lock(g_tls_mu);
    auto it = tlsProfiles().find(parsed->tls);
    if (it == tlsProfiles().end()) {
      return apperr::Plain("invalid value / unknown config name: " + parsed->tls);
    }
    tls = it->second;
  }
  return std::shared_ptr<Connector>(
      std::make_shared<MySQLConnector>(std::move(*parsed), std::move(tls)));
}

}  // namespace datastore
