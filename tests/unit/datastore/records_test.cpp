/*
 * Tests the datastore's record-level helpers: connection settings for MySQL and SQL Server,
 * conversion of SQL Server strings to a FreeTDS ODBC string, scanning of times and values from
 * rows, the JSON and log forms of records, and name checks. The Creds fake gives the settings
 * builders fixed credentials, a secure configuration that can be set, and an extra parameter or
 * its error. Each test builds its own objects, so no state passes between tests.
 */
#include <gtest/gtest.h>

#include "datastore/datastore.h"
#include "wire/json.h"

namespace {

using namespace datastore;

// Fake credential source: the host, user and password are always "h:3306", "u" and "p", while the
// secure information, the extra parameter and its error can be set per test.
class Creds : public CredentialSource {
 public:
  std::string param;
  apperr::Error param_err;
  DBSecureInfo secure;
  apperr::Result<DBCreds> GetDBCreds() override { return DBCreds{"h:3306", "u", "p"}; }
  apperr::Result<DBSecureInfo> GetDBSecureInfo() override { return secure; }
  apperr::Result<std::string> GetDBConnParam() override {
    // The error is checked first, so setting param_err hides param; the end of the first test
    // relies on this.
    if (param_err) return param_err;
    return param;
  }
};

// The MySQL options in one line, for comparing.
std::string Describe(const MySQLOptions& o) {
  // The TLS part is added only when TLS is set, so a plain case ends at the bracketed database, as
  // in "dbhost 3307 u p [QELInsights]".
  std::string s = o.Host + " " + std::to_string(o.Port) + " " + o.User + " " + o.Password + " [" +
                  o.Database + "]";
  if (o.TLS) s += " tls " + o.TLS->CAFile + " " + o.TLS->CertFile + " " + o.TLS->KeyFile;
  return s;
}

// Only the secure flag "yes" turns TLS on in these cases; "Yes", "true" and "" leave it off. A
// MySQL URI without a port gets 3306, and a bracketed IPv6 host loses its brackets.
TEST(ConnectionSettings, DialectSecureFlagAndExtraParameters) {
  Creds c;
  c.param = ";app name=collector";
  c.secure = {"", "/ca.pem", "/cert.pem", "/key.pem"};
  struct Case {
    DatastoreType t;
    const char* uri;
    const char* secure;
    const char* server;  // SQL Server: the string; MySQL: the options described
    const char* db;
  };
  for (const auto& k : {
           // The server form has no database; the database form adds it and, for SQL Server, the
           // two time-outs. The leading ';' of c.param appends "app name=collector" last. SQL
           // Server's secure form uses only the CA file, not the certificate or key.
           Case{DatastoreMySQL, "dbhost:3307", "", "dbhost 3307 u p []",
                "dbhost 3307 u p [QELInsights]"},
           Case{DatastoreMySQL, "dbhost:3306", "yes",
                "dbhost 3306 u p [] tls /ca.pem /cert.pem /key.pem",
                "dbhost 3306 u p [QELInsights] tls /ca.pem /cert.pem /key.pem"},
           Case{DatastoreMySQL, "[::1]:3306", "Yes", "::1 3306 u p []",
                "::1 3306 u p [QELInsights]"},
           Case{DatastoreMySQL, "dbhost", "true", "dbhost 3306 u p []",
                "dbhost 3306 u p [QELInsights]"},
           Case{DatastoreMSSQL, "server=dbhost", "",
                "server=dbhost;user id=u;password=p;app "
                "name=collector",
                "server=dbhost;user id=u;password=p;database=QELInsights;connection "
                "timeout=0;dial timeout=30;app name=collector"},
           Case{DatastoreMSSQL, "server=dbhost", "yes",
                "server=dbhost;user id=u;password=p;encrypt=true;trustservercertificate=false;"
                "certificate=/ca.pem;app name=collector",
                "server=dbhost;user id=u;password=p;database=QELInsights;connection "
                "timeout=0;dial timeout=30;encrypt=true;trustservercertificate=false;certificate=/"
                "ca.pem;app name=collector"},
       }) {
    auto server = getConnectionSettings(c, k.t, k.uri, "u", "p", k.secure);
    auto db = getDBConnectionSettings(c, k.t, k.uri, "u", "p", "QELInsights", k.secure);
    ASSERT_TRUE(server.ok() && db.ok()) << k.uri;
    EXPECT_EQ(server->Type, k.t);
    if (k.t == DatastoreMSSQL) {
      EXPECT_EQ(server->MSSQL, k.server) << k.secure;
      EXPECT_EQ(db->MSSQL, k.db) << k.secure;
    } else {
      EXPECT_EQ(Describe(server->MySQL), k.server) << k.secure;
      EXPECT_EQ(Describe(db->MySQL), k.db) << k.secure;
      EXPECT_EQ(db->MSSQL, "");  // the extra parameters are SQL Server's only
    }
  }
  // A port above 65535 is refused.
  EXPECT_FALSE(getConnectionSettings(c, DatastoreMySQL, "h:99999", "u", "p", "").ok());
  c.param_err = apperr::Plain("zk down");
  // The extra parameter is fetched even for MySQL, and its error comes back unchanged.
  EXPECT_EQ(getConnectionSettings(c, DatastoreMySQL, "h:1", "u", "p", "").error(), c.param_err);
  // A "key=value" URI is read as SQL Server and a host:port URI as MySQL.
  EXPECT_EQ(DialectOfURI("dbhost:3306"), DatastoreMySQL);
  EXPECT_EQ(DialectOfURI("server=dbhost"), DatastoreMSSQL);
  EXPECT_EQ(DriverName(DatastoreMSSQL), "mssql");
  EXPECT_EQ(getDBInfo(c)->Type, DatastoreMySQL);
}

// "server=db,1433" splits into Port and Server, with Port first. "dial timeout" becomes "connect
// timeout" and "connection timeout" is dropped. encrypt=true maps to Encryption=require,
// trustservercertificate=false to a hostname check, certificate to "ca file", and app name to APP.
TEST(ConnectionStrings, SQLServerToFreeTDS) {
  EXPECT_EQ(*MSSQLToODBC("server=db,1433;user id=u;password=p;database=QELInsights;connection "
                         "timeout=0;dial timeout=30;encrypt=true;trustservercertificate=false;"
                         "certificate=/ca.pem;app name=c"),
            "DRIVER=FreeTDS;Port=1433;Server=db;UID=u;PWD=p;Database=QELInsights;connect "
            "timeout=30;Encryption=require;check certificate hostname=yes;ca file=/ca.pem;APP=c");
  // A value that would end the attribute is braced, so it cannot add keys.
  EXPECT_EQ(*MSSQLToODBC("server=db;user id=u;password=a}b{c"),
            "DRIVER=FreeTDS;Server=db;UID=u;PWD={a}}b{c}");
  // A segment without '=' fails the whole conversion.
  EXPECT_FALSE(MSSQLToODBC("server=db;garbage").ok());
}

// Text may carry a fraction of up to six digits, and TimePoint values are taken as they are.
TEST(NullTime, ScanCases) {
  using namespace std::chrono;
  NullTime t;
  ASSERT_EQ(t.Scan(Value(std::string("2024-03-05 14:07:09.123456"))), nullptr);
  EXPECT_TRUE(t.Valid);
  EXPECT_EQ(t.Time, sys_days{2024y / 3 / 5} + 14h + 7min + 9s + 123456us);
  ASSERT_EQ(t.Scan(Value(std::string("2024-03-05 14:07:09"))), nullptr);
  EXPECT_EQ(t.Time, sys_days{2024y / 3 / 5} + 14h + 7min + 9s);
  const TimePoint tp = sys_days{2001y / 1 / 1};
  ASSERT_EQ(t.Scan(Value(tp)), nullptr);
  EXPECT_EQ(t.Time, tp);
  // NULL is an error here, not an unset result, and every failure clears Valid, even after an
  // earlier success on the same object.
  for (const Value& bad : {Value(Null{}), Value(int64_t{5})}) {
    auto err = t.Scan(bad);
    EXPECT_EQ(apperr::Text(err), "Unsupported datatime format from DB");
    EXPECT_FALSE(t.Valid);
  }
  // A bad month, a 'T' separator, free text, an impossible day and a dot with no digits after it
  // all fail.
  for (const char* bad : {"2024-13-05 14:07:09", "2024-03-05T14:07:09", "yesterday",
                          "2024-02-30 00:00:00", "2024-03-05 14:07:09."}) {
    EXPECT_NE(t.Scan(Value(std::string(bad))), nullptr) << bad;
    EXPECT_FALSE(t.Valid) << bad;
  }
}

TEST(Blob, JSONKeysAndEscapes) {
  Blob b;
  b.DeviceID = 1;
  b.Mode = 0755;
  b.UserName = "a<b";
  b.Type = "file";
  EXPECT_EQ(wire::Marshal(b),
            "{\"dev\":1,\"inode\":0,\"num_link\":0,\"filemode\":493,\"uid\":\"\",\"user_name\":"
            "\"a\\u003cb\",\"gid\":0,\"rdev\":0,\"blksize\":0,\"blocks\":0,\"fileType\":\"file\","
            "\"accessTime\":0,\"modifiedTime\":0,\"ctime\":0}");
}

// An integer must fit the target type: -1 and 2^40 fail for uint32_t. Numeric strings are parsed,
// a bool takes only 0 or 1, and NULL into an optional resets it.
TEST(Values, ConversionsFollowScanRules) {
  uint32_t u = 0;
  EXPECT_EQ(ConvertValue(Value(int64_t{7}), u), nullptr);
  EXPECT_EQ(u, 7u);
  EXPECT_NE(ConvertValue(Value(int64_t{-1}), u), nullptr);
  EXPECT_NE(ConvertValue(Value(uint64_t{1} << 40), u), nullptr);
  EXPECT_EQ(ConvertValue(Value(std::string("42")), u), nullptr);
  EXPECT_EQ(u, 42u);
  std::string s;
  EXPECT_EQ(apperr::Text(ConvertValue(Value(Null{}), s)),
            "converting NULL to string is unsupported");
  std::optional<std::string> os = "x";
  EXPECT_EQ(ConvertValue(Value(Null{}), os), nullptr);
  EXPECT_FALSE(os.has_value());
  bool b = false;
  EXPECT_EQ(ConvertValue(Value(int64_t{1}), b), nullptr);
  EXPECT_TRUE(b);
  EXPECT_NE(ConvertValue(Value(int64_t{2}), b), nullptr);
  // Row::Scan prefixes a column's error with its zero-based index.
  Row r({Value(int64_t{1}), Value(Null{})});
  int64_t a = 0;
  EXPECT_EQ(apperr::Text(r.Scan(a, s)),
            "sql: Scan error on column index 1: converting NULL to string is unsupported");
  EXPECT_NE(r.Scan(a), nullptr);  // count mismatch
}

// The agents list is logged whole, each agent as its field values.
TEST(ServerMetadataJSON, LogForm) {
  using namespace std::chrono;
  // %v prints the fields in order, separated by spaces; the unset false between FDN and IsServer
  // is a field this test leaves alone. Times drop trailing zeros (".25"), and a default record
  // shows empty gaps and the epoch.
  ServerMetadataJSON a;
  a.ID = 3;
  a.Name = "agent";
  a.Port = "8443";
  a.Host = "h";
  a.FDN = "f";
  a.IsServer = true;
  a.Schedule = ScheduleT{"daily", "", "60", "5"};
  a.NextRunTime = sys_days{2024y / 5 / 6} + 12h + 53min + 20s + 250ms;
  a.NextStopTime = sys_days{2024y / 5 / 6} + 13h;
  const std::vector<ServerMetadataJSON> agents{a, ServerMetadataJSON{}};
  EXPECT_EQ(wire::Sprintf("Getting agents was successful.%v", agents),
            "Getting agents was successful.[{3 agent 8443 h f false true {daily  60 5} "
            "2024-05-06 12:53:20.25 +0000 UTC 2024-05-06 13:00:00 +0000 UTC false} {0     false "
            "false {   } 1970-01-01 00:00:00 +0000 UTC 1970-01-01 00:00:00 +0000 UTC false}]");
  // %+v puts each field's name before its value.
  EXPECT_EQ(wire::Sprintf("%+v", a).substr(0, 28), "{ID:3 Name:agent Port:8443 H");
}

TEST(Names, Checks) {
  // A hyphen is accepted in a volume ID but refused in a table name.
  EXPECT_EQ(CheckVolumeID("3f2a-77_X"), nullptr);
  EXPECT_NE(CheckVolumeID("a b"), nullptr);
  EXPECT_NE(CheckVolumeID("a'b"), nullptr);
  EXPECT_EQ(CheckTableName("v2_vol_3f2a77"), nullptr);
  EXPECT_NE(CheckTableName("v2-vol"), nullptr);
  EXPECT_NE(CheckTableName(""), nullptr);
  SqlDb db;
  // A name containing a space is refused, and the name stays "QELInsights".
  EXPECT_NE(db.SetDatabaseName("QEL Insights"), nullptr);
  EXPECT_EQ(db.DatabaseName(), "QELInsights");
  db.ShutDown();  // before Init: nothing happens
}

}  // namespace
