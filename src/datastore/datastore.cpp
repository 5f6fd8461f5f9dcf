// Start-up, shutdown, connection strings, the insert wrapper and the small
// records of the datastore.
#include "datastore/datastore.h"

#include <cstdio>

#include "applog/log.h"
#include "metrics/metrics.h"
#include "tlsconf/tlsconf.h"
#include "wire/format.h"
#include "wire/json.h"
#include "wire/time_text.h"

namespace datastore {

// Callers compare against this object itself, so it must stay the only instance returned for that
// outcome.
const apperr::Error ErrAgentAlreadyRegistered = apperr::Plain("Agent Already Registered");

// ---- connection strings ----

apperr::Result<DBInfo> getDBInfo(CredentialSource& creds) {
  QEL_TRY_ASSIGN(const CredentialSource::DBCreds c, creds.GetDBCreds());
  DBInfo info;
  // The dialect comes from the URI alone; the other fields are copied as the credential source
  // gave them.
  info.Type = DialectOfURI(c.URI);
  info.URI = c.URI;
  info.User = c.User;
  info.Password = c.Password;
  return info;
}

namespace {

apperr::Result<std::string> connParam(CredentialSource& creds) {
  auto param = creds.GetDBConnParam();
  if (!param.ok()) {
    // The failure is logged here and returned unchanged, so callers do not log it again.
    applog::LogFields{"MGMT", "INIT", param.error()}.Errorf(
        "Error while getting database conn param: %s", param.error());
    return param.error();
  }
  return *param;
}

// The SQL Server secure keys: encryption on, the server's certificate
// verified against the CA file of the secure configuration.
std::string mssqlSecureKeys(CredentialSource& creds) {
  // When the secure info cannot be read or names no CA file, encryption and certificate
  // verification are still requested; only the certificate key is left out, and the lookup error
  // is dropped.
  auto secure = creds.GetDBSecureInfo();
  std::string keys = ";encrypt=true;trustservercertificate=false";
  if (secure.ok() && !secure->CAFile.empty()) keys += ";certificate=" + secure->CAFile;
  return keys;
}

}  // namespace

apperr::Result<ConnectionSettings> getConnectionSettings(CredentialSource& creds, DatastoreType t,
                                                         std::string_view uri,
                                                         std::string_view user,
                                                         std::string_view password,
                                                         std::string_view secure) {
  // These are server-level settings with an empty database name, used to create the database
  // before it can be connected to.
  return getDBConnectionSettings(creds, t, uri, user, password, "", secure);
}

apperr::Result<ConnectionSettings> getDBConnectionSettings(
    CredentialSource& creds, DatastoreType t, std::string_view uri, std::string_view user,
    std::string_view password, std::string_view db_name, std::string_view secure) {
  // The parameter is fetched for both dialects but appended only to the SQL Server string, so a
  // failure here also fails a MySQL connection.
  QEL_TRY_ASSIGN(const std::string param, connParam(creds));
  // Only the exact text "yes" turns TLS on.
  const bool tls = secure == "yes";
  ConnectionSettings out;
  out.Type = t;
  if (t == DatastoreMSSQL) {
    // Only with a database name are the timeout keys added. For URI h, user u, password p and
    // database d, the result is "h;user id=u;password=p;database=d;connection timeout=0;dial
    // timeout=30". The secure keys follow, then the extra parameter.
    out.MSSQL = db_name.empty() ? wire::Sprintf("%s;user id=%s;password=%s", uri, user, password)
                                : wire::Sprintf(
                                      "%s;user id=%s;password=%s;database=%s;connection "
                                      "timeout=0;dial timeout=30",
                                      uri, user, password, db_name);
    if (tls) out.MSSQL += mssqlSecureKeys(creds);
    out.MSSQL += param;
    return out;
  }
  // The MySQL URI is split into the address fields of the options; a malformed URI ends the call
  // here.
  QEL_TRY(SetMySQLAddress(uri, out.MySQL));
  out.MySQL.User = std::string(user);
  out.MySQL.Password = std::string(password);
  out.MySQL.Database = std::string(db_name);
  if (tls) {
    QEL_TRY_ASSIGN(const CredentialSource::DBSecureInfo files, creds.GetDBSecureInfo());
    // The raw paths from the secure configuration go in here with empty version bounds; Init
    // replaces both through applyTLS.
    out.MySQL.TLS = TLSProfile{files.CAFile, files.CertFile, files.KeyFile, "", ""};
  }
  return out;
}

// ---- SqlDb ----

SqlDb::SqlDb(metrics::Registry& registry)
    : records_upserted_(
          &registry.AddCounter("qel_file_records_upserted_total",
                               "File records of the batches committed to their volume's table.")) {}

// Counters go to the process-wide default registry.
SqlDb::SqlDb() : SqlDb(metrics::Default()) {}

SqlDb::~SqlDb() = default;

apperr::Error SqlDb::SetDatabaseName(std::string name) {
  // An invalid name is refused and the previous one is kept.
  QEL_TRY(CheckDatabaseName(name));
  db_name_ = std::move(name);
  return nullptr;
}

void SqlDb::UseConn(std::shared_ptr<Conn> conn) {
  // The dialect is taken from the connection. Clearing pool_ makes Ping fall back to conn->Ping
  // and makes ShutDown only drop the reference, not close anything.
  db_type_ = conn->Dialect();
  std::lock_guard lock(handles_mu_);
  db_ = std::move(conn);
  pool_.reset();
}

apperr::Result<std::shared_ptr<Connector>> SqlDb::connector(const ConnectionSettings& settings) {
  // An injected factory takes precedence over both drivers.
  if (connector_factory_) return connector_factory_(settings);
  if (settings.Type == DatastoreMSSQL) {
    // The SQL Server string is rewritten into an ODBC connection string for the configured driver.
    QEL_TRY_ASSIGN(std::string odbc, MSSQLToODBC(settings.MSSQL, odbc_driver_));
    return NewODBCConnector(DatastoreMSSQL, std::move(odbc));
  }
  MySQLOptions options = settings.MySQL;
  // The connector receives a copy of the MySQL options with the datastore's I/O timeout added.
  options.IOTimeout = io_timeout_;
  return NewMySQLConnector(std::move(options));
}

namespace {

// A certificate path of the secure configuration: a relative one is looked up under the working
// directory, then under the settings directory; an absolute one is used as it is.
std::string certPath(const std::string& path, std::string_view etc_dir) {
  // An empty or absolute path is returned unchanged.
  if (path.empty() || path.front() == '/') return path;
  return tlsconf::FindCertFile(path, etc_dir);
}

// Checks that the files hold a usable CA bundle and client pair before any connection is tried.
// The client context is built only for the check: Connector/C makes its own from the files. A
// bundle without certificates is refused before the pair is looked at.
apperr::Error checkClientTLS(const tlsconf::ClientFiles& files,
                             const tlsconf::TLSConfig& versions) {
  using Part = tlsconf::ClientTLSError::Part;
  auto ctx = tlsconf::NewClientContext(files, versions);
  // The context is built only to find the first failure; a successful context is thrown away.
  const apperr::Error failure = ctx.ok() ? nullptr : ctx.error();
  // The cause's own text and identity are what the datastore's caller sees.
  const auto* tls_err = apperr::As<tlsconf::ClientTLSError>(failure);
  // A ClientTLSError is unwrapped to its cause so that the cause is what gets logged and returned.
  apperr::Error err = tls_err != nullptr ? tls_err->cause() : failure;
  // A CA failure is reported first, before the CA file is counted or the client pair is looked at.
  if (failure && tlsconf::ClientTLSPart(failure) == Part::kCA) {
    applog::LogFields{"ENCRYPT", "CRYPT", err}.Errorf("Unable to read Database CA cert - err:%v",
                                                      err);
    return err;
  }
  auto ca = tlsconf::ReadFile(files.CAFile);
  // A CA file that reads but holds zero certificates is refused here even when the context was
  // built.
  if (!ca.ok() || tlsconf::CountCertificates(*ca) == 0) {
    applog::LogFields{"ENCRYPT", "CRYPT"}.Error("Failed to Append certs from pem");
    return apperr::Plain("Failed to Append certs from pem");
  }
  // Any failure left at this point came after the CA part, i.e. the client certificate and key.
  if (failure) {
    applog::LogFields{"ENCRYPT", "CRYPT", err}.Errorf(
        "Unable to Load DB client cert and client key - err:%v", err);
    return err;
  }
  return nullptr;
}

}  // namespace

// The steps run in a fixed order: credentials, secure info, server settings, the TLS check,
// creating the database through a short-lived server pool, then the database pool and its ping.
// Only after the ping are the handles published and the tables and view created. A failure before
// publishing leaves the handles untouched; a failure while creating tables leaves them set.
apperr::Error SqlDb::Init() {
  applog::LogFields{"COLLECTOR", "DATABASE"}.Debug("Initializing Collector DB instances.");
  // Without a credential source nothing can be resolved.
  if (!creds_) {
    return apperr::New(apperr::ErrDBAccessFailed,
                       "Error while getting datastore config, exiting, err: no credential source",
                       nullptr);
  }
  auto info = getDBInfo(*creds_);
  if (!info.ok()) {
    return apperr::New(
        apperr::ErrDBAccessFailed,
        wire::Sprintf("Error while getting datastore config, exiting, err: %v", info.error()),
        info.error());
  }
  auto secure = creds_->GetDBSecureInfo();
  if (!secure.ok()) {
    applog::LogFields{"AUTH", "INIT", secure.error()}.Errorf(
        "Error while getting database secure config: %s", secure.error());
    return secure.error();
  }
  // The dialect is fixed here, before any settings are built, because every query builder below
  // takes it.
  db_type_ = info->Type;
  auto server_settings = getConnectionSettings(*creds_, db_type_, info->URI, info->User,
                                               info->Password, secure->Secure);
  if (!server_settings.ok()) {
    applog::LogFields{"COLLECTOR", "INIT", server_settings.error()}.Errorf(
        "Error while getting database connection string : %s", server_settings.error());
    return server_settings.error();
  }

  // MySQL over TLS: the files must hold a usable CA and client pair before any connection is
  // tried; the "server" profile of the TLS settings file of the settings directory bounds the
  // versions.
  std::optional<tlsconf::TLSConfig> mysql_tls;
  tlsconf::ClientFiles mysql_files;
  // Only MySQL takes this path when Secure is "yes"; SQL Server carries its TLS in the
  // connection-string keys.
  if (db_type_ == DatastoreMySQL && secure->Secure == "yes") {
    mysql_files = {certPath(secure->CAFile, etc_dir_), certPath(secure->CertFile, etc_dir_),
                   certPath(secure->KeyFile, etc_dir_)};
    mysql_tls = tlsconf::readTLSConfig("server", etc_dir_);
    QEL_TRY(checkClientTLS(mysql_files, *mysql_tls));
  }
  // applyTLS replaces the raw paths written by getDBConnectionSettings with the resolved ones and
  // sets the version bounds. It does nothing unless both the MySQL TLS check ran and the settings
  // carry a TLS profile.
  const auto applyTLS = [&](ConnectionSettings& settings) {
    if (!mysql_tls || !settings.MySQL.TLS) return;
    TLSProfile& profile = *settings.MySQL.TLS;
    profile.CAFile = mysql_files.CAFile;
    profile.CertFile = mysql_files.CertFile;
    profile.KeyFile = mysql_files.KeyFile;
    profile.MinVersion = std::string(tlsconf::VersionName(mysql_tls->MinVersion));
    profile.MaxVersion = std::string(tlsconf::VersionName(mysql_tls->MaxVersion));
  };
  applyTLS(*server_settings);

  {
    auto server_connector = connector(*server_settings);
    if (!server_connector.ok()) {
      return apperr::New(
          apperr::ErrDBAccessFailed,
          wire::Sprintf("Failed to open a database connection. %v", server_connector.error()),
          server_connector.error());
    }
    // The server-level pool lives only for the database creation.
    auto server_pool =
        Pool::Open(*server_connector, PoolSettings{1, 1, pool_settings_.MaxLifetime});
    applog::LogFields{"COLLECTOR", "DATABASE"}.Debug("Valid DB info provided.");
    auto created = server_pool->Exec(getCreateDBQuery(db_type_, db_name_));
    // The pool is closed before the result is checked, so it is released on failure as well.
    server_pool->Close();
    if (!created.ok()) {
      return apperr::New(
          apperr::ErrInitDBFailed,
          wire::Sprintf("Unable to create Database %s, %v\n", db_name_, created.error()));
    }
  }

  auto db_settings = getDBConnectionSettings(*creds_, db_type_, info->URI, info->User,
                                             info->Password, db_name_, secure->Secure);
  if (!db_settings.ok()) {
    applog::LogFields{"COLLECTOR", "INIT", db_settings.error()}.Errorf(
        "Error while getting database connection string : %s", db_settings.error());
    return db_settings.error();
  }
  applyTLS(*db_settings);
  auto db_connector = connector(*db_settings);
  if (!db_connector.ok()) {
    return apperr::New(apperr::ErrInitDBFailed, wire::Sprintf("Error opening database [%s]. %v\n",
                                                              db_name_, db_connector.error()));
  }
  auto pool = Pool::Open(*db_connector, pool_settings_);
  // The pool is pinged before it is published; on failure it is closed and the handles keep their
  // previous values.
  if (auto err = pool->Ping()) {
    pool->Close();
    return apperr::New(apperr::ErrInitDBFailed,
                       wire::Sprintf("Error opening database [%s]. %v\n", db_name_, err));
  }
  {
    // Both handles are set under the lock and point to the same Pool, so a concurrent Ping sees
    // either the old pair or the new one.
    std::lock_guard lock(handles_mu_);
    pool_ = pool;
    db_ = pool;
  }
  applog::LogFields{"COLLECTOR", "DATABASE"}.Infof("Connected to database [%s].", db_name_);

  // The message is a format whose %v receives the statement's error.
  auto create = [&](const std::string& stmt, std::string_view message) -> apperr::Error {
    auto r = db_->Exec(stmt);
    if (r.ok()) return nullptr;
    return apperr::New(apperr::ErrDBAccessFailed, wire::Sprintf(message, r.error()), r.error());
  };
  if (auto err = create(CreateScannerAgentsQuery(db_type_),
                        "Error while creating volume summary table. %v\n")) {
    return err;
  }
  if (auto err =
          create(CreateRunHistoryQuery(db_type_), "Error while creating run history table. %v\n")) {
    return err;
  }
  // The first attempt's error is discarded. On failure, SQL Server drops the view from an earlier
  // start and the create is retried; MySQL simply retries the same statement. Only the second
  // failure is reported.
  if (!db_->Exec(CreateRunLatestViewQuery(db_type_)).ok()) {
    // SQL Server has no CREATE OR REPLACE: the view of an earlier start is
    // dropped and built again.
    if (db_type_ == DatastoreMSSQL) (void)db_->Exec(DropRunLatestViewQuery());
    if (auto err = create(CreateRunLatestViewQuery(db_type_),
                          "Error while creating run history view. %v\n")) {
      return err;
    }
  }
  if (auto err = create(CreateVolumeInfoQuery(db_type_),
                        "Error while creating volume summary table. %v\n")) {
    return err;
  }
  if (auto err =
          create(CreateEpochInfoQuery(db_type_), "Error while creating epoch info table. %v\n")) {
    return err;
  }
  if (auto err = create(CreateVolumeScanSummaryQuery(db_type_),
                        "Error while creating scanner status table. %v\n")) {
    return err;
  }
  // The record that lets a batch with an identity be applied at most once (UpsertFileInfoOnce).
  if (auto err = create(CreateAppliedBatchesQuery(db_type_),
                        "Error while creating applied batches table. %v\n")) {
    return err;
  }
  applog::LogFields{"COLLECTOR", "DATABASE"}.Infof(
      "Database [%s] and associated components are initialized properly.", db_name_);
  return nullptr;
}

// The wait applies only to the pool; a bare connection pings without it.
apperr::Error SqlDb::Ping(std::chrono::milliseconds wait) {
  // The readiness probe may still ping when shutdown closes the datastore: the ping holds its
  // own references, so it ends on the pool it began with (closed by then, not freed).
  std::shared_ptr<Pool> pool;
  std::shared_ptr<Conn> db;
  {
    std::lock_guard lock(handles_mu_);
    pool = pool_;
    db = db_;
  }
  // Pinging through the copied references lets the call finish even if ShutDown clears the handles
  // meanwhile.
  if (pool) return pool->PingWithin(wait);
  if (db) return db->Ping();
  return apperr::Plain("the datastore is not initialized");
}

void SqlDb::ShutDown() {
  std::shared_ptr<Pool> pool;
  {
    std::lock_guard lock(handles_mu_);
    // A datastore that was never initialized, or was already shut down, returns here, so a second
    // call does nothing.
    if (!db_) return;
    pool = pool_;
  }
  apperr::Error err;
  // Close runs outside the lock so a concurrent Ping is not blocked. After UseConn there is no
  // pool, so nothing is closed and success is logged.
  if (pool) err = pool->Close();
  if (err) {
    applog::LogFields{"COLLECTOR", "STOP", err}.Errorf(
        "Error while trying to close DB connection. Err: %v", err);
  } else {
    applog::LogFields{"COLLECTOR", "STOP"}.Info("Collector DB connections closed.");
  }
  // The handles are cleared only after the close, so Ping in the meantime reaches a closed pool
  // rather than none.
  std::lock_guard lock(handles_mu_);
  pool_.reset();
  db_.reset();
}

apperr::Result<int64_t> SqlDb::InsertWrapperQuery(std::string_view query, const Args& args) {
  // SQL Server returns no last insert id, so the inserted identity is selected in the same batch
  // and read back as one int64 column. A NULL identity fails the scan as unsupported.
  if (db_type_ == DatastoreMSSQL) {
    std::string q(query);
    q += "; select SCOPE_IDENTITY()";
    auto row = db_->QueryRow(q, args);
    int64_t id = 0;
    // Scan requires the row to have exactly one column, the SCOPE_IDENTITY value.
    apperr::Error err = row.ok() ? row->Scan(id) : row.error();
    if (err) {
      applog::LogFields{"POLICY", "INIT", err}.Error(
          "Error while inserting data in mssql and getting the last insert id");
      return err;
    }
    return id;
  }
  auto r = db_->Exec(query, args);
  if (!r.ok()) {
    applog::LogFields{"POLICY", "INIT", r.error()}.Error("Error while inserting data");
    return r.error();
  }
  // This is the AUTO_INCREMENT value of the insert, and 0 when the table has none.
  return r->LastInsertId;
}

// ---- records ----

void FormatValue(wire::Printer& p, const ServerMetadataJSON& a, wire::Verb verb) {
  // The fields are written as "{v1 v2 ...}", separated by spaces. When the printer's plus flag is
  // set, each value is preceded by "Name:". The two times are written through TimeText.
  bool first = true;
  auto field = [&](std::string_view name, const auto& value) {
    if (!first) p.Write(" ");
    first = false;
    if (p.Plus()) {
      p.Write(name);
      p.Write(":");
    }
    p.Print(value, verb);
  };
  p.Write("{");
  field("ID", a.ID);
  field("Name", a.Name);
  field("Port", a.Port);
  field("Host", a.Host);
  field("FDN", a.FDN);
  field("IsCluster", a.IsCluster);
  field("IsServer", a.IsServer);
  field("Schedule", a.Schedule);
  field("NextRunTime", wire::TimeText(a.NextRunTime));
  field("NextStopTime", wire::TimeText(a.NextStopTime));
  field("IsIncremental", a.IsIncremental);
  p.Write("}");
}

apperr::Error NullTime::Scan(const Value& v) {
  // Valid is cleared first, so every failure leaves it false even though Time may keep an older
  // value.
  Valid = false;
  if (auto* t = std::get_if<TimePoint>(&v)) {
    Time = *t;
    Valid = true;
    return nullptr;
  }
  if (auto* s = std::get_if<std::string>(&v)) {
    // year-month-day hour:minute:second[.fraction], UTC.
    const std::string& text = *s;
    auto bad = [&] {
      return apperr::Plain("parsing time \"" + text +
                           "\" as \"2006-01-02 15:04:05.999999999\": cannot parse");
    };
    // The length guard makes positions 0 to 18 exist before digits reads them.
    if (text.size() < 19) return bad();
    auto digits = [&](std::size_t pos, std::size_t n, int& out) {
      out = 0;
      for (std::size_t i = pos; i < pos + n; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        out = out * 10 + (text[i] - '0');
      }
      return true;
    };
    int y, mo, d, h, mi, sec;
    if (!digits(0, 4, y) || text[4] != '-' || !digits(5, 2, mo) || text[7] != '-' ||
        !digits(8, 2, d) || text[10] != ' ' || !digits(11, 2, h) || text[13] != ':' ||
        !digits(14, 2, mi) || text[16] != ':' || !digits(17, 2, sec)) {
      return bad();
    }
    // The day's upper bound is left to ymd.ok(): day 30 of month 2 passes this line but fails that
    // check.
    if (mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || sec > 59) return bad();
    using namespace std::chrono;
    const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)},
                             day{static_cast<unsigned>(d)}};
    if (!ymd.ok()) return bad();
    nanoseconds frac{0};
    if (text.size() > 19) {
      // A '.' must be followed by one to nine digits: length 20 is a bare dot, and 29 is 20 plus
      // nine digits.
      if (text[19] != '.' || text.size() == 20 || text.size() > 29) return bad();
      int64_t n = 0;
      std::size_t count = 0;
      for (std::size_t i = 20; i < text.size(); ++i, ++count) {
        if (text[i] < '0' || text[i] > '9') return bad();
        n = n * 10 + (text[i] - '0');
      }
      // The fraction is scaled up to nine digits: ".5" gives n=5 and count=1, then eight
      // multiplications by 10 give 500000000 ns.
      for (; count < 9; ++count) n *= 10;
      frac = nanoseconds{n};
    }
    // time_point_cast truncates the nanoseconds down to the clock's own precision.
    Time = time_point_cast<system_clock::duration>(sys_days{ymd} + hours{h} + minutes{mi} +
                                                   seconds{sec} + frac);
    Valid = true;
    return nullptr;
  }
  // NULL and the numeric alternatives end here.
  return apperr::Plain("Unsupported datatime format from DB");
}

}  // namespace datastore
