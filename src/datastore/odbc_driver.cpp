// ODBC connections through SOCI's ODBC backend: SQL Server through FreeTDS in
// production, and any other ODBC driver (MariaDB's in tests). Placeholders
// are bound one by one as ODBC parameters. SOCI throws; every exception is
// caught here and turned into an error value.
#include <soci/odbc/soci-odbc.h>
#include <soci/soci.h>

#include <ctime>
#include <deque>

#include "datastore/pool.h"

namespace datastore {
namespace {

apperr::Error sociError(const std::exception& e) { return apperr::Plain(e.what()); }

// Connection-level failures (SQLSTATE class 08) mean the link is gone.
bool linkLost(const std::exception& e) {
  if (auto* oe = dynamic_cast<const soci::odbc_soci_error*>(&e)) {
    const char* state = reinterpret_cast<const char*>(oe->odbc_error_code());
    return state && state[0] == '0' && state[1] == '8';
  }
  return false;
}

std::tm toTm(TimePoint t) {
  std::time_t tt =
      std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(t));
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return tm;
}

TimePoint fromTm(std::tm tm) { return std::chrono::system_clock::from_time_t(timegm(&tm)); }

// The bound values of one statement, kept alive while it runs.
struct Bindings {
  std::deque<long long> ints;
  std::deque<unsigned long long> uints;
  std::deque<double> doubles;
  std::deque<std::string> strings;
  std::deque<std::tm> times;
  std::deque<soci::indicator> inds;

  void bind(soci::details::prepare_temp_type& p, const Args& args) {
    for (const Value& v : args) {
      switch (v.index()) {
        case 0:
          strings.emplace_back();
          inds.push_back(soci::i_null);
          p, soci::use(strings.back(), inds.back());
          break;
        case 1:
          ints.push_back(std::get<int64_t>(v));
          p, soci::use(ints.back());
          break;
        case 2:
          uints.push_back(std::get<uint64_t>(v));
          p, soci::use(uints.back());
          break;
        case 3:
          doubles.push_back(std::get<double>(v));
          p, soci::use(doubles.back());
          break;
        case 4:
          strings.push_back(std::get<std::string>(v));
          p, soci::use(strings.back());
          break;
        default:
          times.push_back(toTm(std::get<TimePoint>(v)));
          p, soci::use(times.back());
          break;
      }
    }
  }
};

std::vector<Value> rowValues(const soci::row& r) {
  std::vector<Value> out;
  out.reserve(r.size());
  for (std::size_t i = 0; i < r.size(); ++i) {
    if (r.get_indicator(i) == soci::i_null) {
      out.emplace_back(Null{});
      continue;
    }
    switch (r.get_properties(i).get_data_type()) {
      case soci::dt_string:
      case soci::dt_xml:
      case soci::dt_blob:
        out.emplace_back(r.get<std::string>(i));
        break;
      case soci::dt_date:
        out.emplace_back(fromTm(r.get<std::tm>(i)));
        break;
      case soci::dt_double:
        out.emplace_back(r.get<double>(i));
        break;
      case soci::dt_integer:
        out.emplace_back(int64_t{r.get<int>(i)});
        break;
      case soci::dt_long_long:
        out.emplace_back(int64_t{r.get<long long>(i)});
        break;
      case soci::dt_unsigned_long_long:
        out.emplace_back(uint64_t{r.get<unsigned long long>(i)});
        break;
    }
  }
  return out;
}

class ODBCConn;

class ODBCRows final : public Rows {
 public:
  ODBCRows(ODBCConn* conn, std::unique_ptr<Bindings> b, std::unique_ptr<soci::row> row,
           std::unique_ptr<soci::statement> st, bool has_first)
      : conn_(conn),
        bindings_(std::move(b)),
        row_(std::move(row)),
        st_(std::move(st)),
        pending_first_(has_first) {}
  bool Next() override;
  const Row& Current() const override { return current_; }
  apperr::Error Err() const override { return err_; }

 private:
  ODBCConn* conn_;
  std::unique_ptr<Bindings> bindings_;
  std::unique_ptr<soci::row> row_;
  std::unique_ptr<soci::statement> st_;
  bool pending_first_;
  bool done_ = false;
  Row current_;
  apperr::Error err_;
};

class ODBCConn final : public DriverConn {
 public:
  ODBCConn(DatastoreType dialect, std::unique_ptr<soci::session> s)
      : dialect_(dialect), s_(std::move(s)) {}

  DatastoreType Dialect() const override { return dialect_; }
  bool Healthy() const override { return healthy_; }

  apperr::Result<ExecResult> Exec(std::string_view query, const Args& args) override {
    try {
      Bindings b;
      auto p = (s_->prepare << std::string(query));
      b.bind(p, args);
      soci::statement st = p;
      st.execute(true);
      ExecResult r;
      r.RowsAffected = st.get_affected_rows();
      if (dialect_ == DatastoreMySQL && isInsert(query)) {
        long long id = 0;
        *s_ << "SELECT LAST_INSERT_ID()", soci::into(id);
        r.LastInsertId = id;
      }
      return r;
    } catch (const std::exception& e) {
      return fail(e);
    }
  }

  apperr::Result<std::unique_ptr<Rows>> Query(std::string_view query, const Args& args) override {
    try {
      auto b = std::make_unique<Bindings>();
      auto row = std::make_unique<soci::row>();
      auto p = (s_->prepare << std::string(query), soci::into(*row));
      b->bind(p, args);
      auto st = std::make_unique<soci::statement>(p);
      const bool has_first = st->execute(true);
      return std::unique_ptr<Rows>(
          std::make_unique<ODBCRows>(this, std::move(b), std::move(row), std::move(st), has_first));
    } catch (const std::exception& e) {
      return fail(e);
    }
  }

  apperr::Error Ping() override {
    try {
      int one = 0;
      *s_ << "SELECT 1", soci::into(one);
      return nullptr;
    } catch (const std::exception& e) {
      return fail(e);
    }
  }

  apperr::Error fail(const std::exception& e) {
    if (linkLost(e)) healthy_ = false;
    return sociError(e);
  }

 private:
  static bool isInsert(std::string_view q) {
    auto pos = q.find_first_not_of(" \t\r\n");
    if (pos == std::string_view::npos || q.size() - pos < 6) return false;
    std::string head(q.substr(pos, 6));
    for (char& c : head) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return head == "INSERT";
  }

  DatastoreType dialect_;
  std::unique_ptr<soci::session> s_;
  bool healthy_ = true;
};

bool ODBCRows::Next() {
  if (done_ || err_) return false;
  try {
    if (pending_first_) {
      pending_first_ = false;
    } else if (!st_->fetch()) {
      done_ = true;
      return false;
    }
    if (!st_->got_data()) {
      done_ = true;
      return false;
    }
    current_ = Row(rowValues(*row_));
    return true;
  } catch (const std::exception& e) {
    err_ = conn_->fail(e);
    return false;
  }
}

class ODBCConnector final : public Connector {
 public:
  ODBCConnector(DatastoreType dialect, std::string connect)
      : dialect_(dialect), connect_(std::move(connect)) {}
  DatastoreType Dialect() const override { return dialect_; }
  apperr::Result<std::unique_ptr<DriverConn>> Open() override {
    try {
      auto s = std::make_unique<soci::session>(soci::odbc, connect_);
      return std::unique_ptr<DriverConn>(std::make_unique<ODBCConn>(dialect_, std::move(s)));
    } catch (const std::exception& e) {
      return sociError(e);
    }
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
