// qelctl: the operator's command line for a running collector. Scan runs and scanner settings go
// through the REST API (so the service applies them as it does for the suite's UI), the log level
// through ZooKeeper with the suite's digest credential, agents and run history straight from the
// datastore (no route lists them). Tokens are signed with the QEL key of the stack.
//
// Output is a table, or with --json one JSON value and a line feed. Exit status 0 on success, 1
// when the collector or a server refused or failed, 2 for a usage error.
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "applog/log.h"
#include "datastore/records.h"
#include "model/agt_scan_info.h"
#include "model/schedule.h"
#include "stack.h"
#include "table.h"
#include "wire/json.h"

namespace qelctl {
namespace {

// The roles Token accepts; a role must equal one entry exactly.
constexpr std::string_view kRoles[] = {"server", "readadmin", "executeadmin", "rootadmin"};

// One run of the run history as `qelctl runs` shows it.
struct RunRow {
  int64_t ScannerRunID = 0;
  std::string Host;
  int64_t StartTime = 0;
  int64_t EndTime = 0;
  std::string Status;
  std::string Description;
  std::string RunSource;
  std::string StopSource;
  // Set from the incrementalscan column, which is true when nonzero; a NULL counts as a full run.
  bool Incremental = false;
  // wire::F binds each member to a pair of names for the wire library's JSON encoding, which
  // wire::Marshal uses when runs prints with --json.
  static constexpr auto kFields = std::make_tuple(
      wire::F("scannerrunid", "ScannerRunID", &RunRow::ScannerRunID),
      wire::F("host", "Host", &RunRow::Host), wire::F("starttime", "StartTime", &RunRow::StartTime),
      wire::F("endtime", "EndTime", &RunRow::EndTime), wire::F("status", "Status", &RunRow::Status),
      wire::F("description", "Description", &RunRow::Description),
      wire::F("runsource", "RunSource", &RunRow::RunSource),
      wire::F("stopsource", "StopSource", &RunRow::StopSource),
      wire::F("incremental", "Incremental", &RunRow::Incremental));
};

// The --json output of scan: HOST and the action from the command line plus the HTTP status, which
// is always 200 when printed.
struct ScanReply {
  std::string Host;
  std::string Action;
  int64_t Status = 0;
  static constexpr auto kFields = std::make_tuple(wire::F("host", "Host", &ScanReply::Host),
                                                  wire::F("action", "Action", &ScanReply::Action),
                                                  wire::F("status", "Status", &ScanReply::Status));
};

// The --json output of both loglevel get and loglevel set.
struct LogLevelReply {
  std::string LogLevel;
  static constexpr auto kFields =
      std::make_tuple(wire::F("loglevel", "LogLevel", &LogLevelReply::LogLevel));
};

// The --json output of token, pairing the role with the signed token.
struct TokenReply {
  std::string Role;
  std::string Token;
  static constexpr auto kFields = std::make_tuple(wire::F("role", "Role", &TokenReply::Role),
                                                  wire::F("token", "Token", &TokenReply::Token));
};

// Scanner settings as shown: read as plain texts, since the store also hands out the empty
// settings of agents that have none (whose schedule type the service's own record refuses).
struct ShownSchedule {
  // An empty Type makes ScheduleText render the whole schedule as "-".
  std::string Type;
  std::string StartDate;
  std::string StartTime;
  std::string Duration;
  static constexpr auto kFields =
      std::make_tuple(wire::F("type", "Type", &ShownSchedule::Type),
                      wire::F("startdate", "StartDate", &ShownSchedule::StartDate),
                      wire::F("starttime", "StartTime", &ShownSchedule::StartTime),
                      wire::F("duration", "Duration", &ShownSchedule::Duration));
};

// Decodes the settings replies for the table path only; IncrementalScan stays text and is shown as
// "-" when empty.
struct ShownSettings {
  int64_t Version = 0;
  // Filled for an agent's own settings; PrintSettingsTable shows it as HOST only when with_host is
  // set.
  std::string Fdn;
  std::string IncrementalScan;
  ShownSchedule Schedule;
  static constexpr auto kFields =
      std::make_tuple(wire::F("version", "Version", &ShownSettings::Version),
                      wire::F("fdn", "Fdn", &ShownSettings::Fdn),
                      wire::F("is_incremental", "IncrementalScan", &ShownSettings::IncrementalScan),
                      wire::F("schedule", "Schedule", &ShownSettings::Schedule));
};

// Request body of scnrstart and scnrstop, naming the agent by its stored host.
struct HostReq {
  std::string HostName;
  static constexpr auto kFields =
      std::make_tuple(wire::F("hostname", "HostName", &HostReq::HostName));
};

// Request body of getagtscncfg and delagtscncfg, carrying the HOST argument, and also the --json
// output of settings delete.
struct FdnReq {
  std::string Fdn;
  static constexpr auto kFields = std::make_tuple(wire::F("fdn", "Fdn", &FdnReq::Fdn));
};

// Printed to standard output with exit 0 for --help without a command, and to standard error with
// exit 2 when no command is given.
constexpr char kUsage[] =
    "usage: qelctl [OPTIONS] COMMAND [ARGS] [--json]\n"
    "\n"
    "The operator's command line for a running collector.\n"
    "\n"
    "Commands (each has --help):\n"
    "  agents                      the registered agents (from the datastore)\n"
    "  runs [--limit N]            the latest scan runs, newest first (from the datastore)\n"
    "  status                      each agent's latest run (REST getallagentscantatus)\n"
    "  scan start|stop HOST        start or stop a scan run on the agent at HOST (REST)\n"
    "  settings get [HOST]         the default scanner settings, or HOST's own (REST)\n"
    "  settings list               every agent's own scanner settings (REST)\n"
    "  settings set [HOST] JSON|-  store the default settings, or HOST's own (REST)\n"
    "  settings delete HOST        delete HOST's own settings (REST)\n"
    "  loglevel get|set LEVEL      the service's log level (ZooKeeper)\n"
    "  token ROLE [--ttl SECONDS]  print a token: server, readadmin, executeadmin, rootadmin\n"
    "\n"
    "Options:\n"
    "  --json            one JSON value instead of a table\n"
    "  --local DIR       a local stack's directory (default QEL_LOCAL_DIR, else ./.run when\n"
    "                    it holds collector.env, written by scripts/run-local.sh)\n"
    "  --env-file FILE   the service's settings file (default /etc/default/qel-collector)\n"
    "  --url URL         the REST API (default QEL_COLLECTOR_URL, else\n"
    "                    http://127.0.0.1:QEL_REST_PORT)\n"
    "  --key FILE        the raw QEL key that signs tokens (default QEL_KEY_FILE, else the\n"
    "                    local stack's qel.key, else the key unwrapped as the service does)\n"
    "  -v, --verbose     the service modules' own log records on standard error\n"
    "\n"
    "Settings are read as the service reads them (ZK_URI, ZK_DIGEST_USER, ZK_DIGEST_PASSWORD,\n"
    "QEL_ETC_DIR, DB_URI, ...): from the environment, else from the local stack or the\n"
    "settings file.\n";

// Pairs a command name with the text printed for "qelctl COMMAND --help".
struct CommandHelp {
  std::string_view name;
  std::string_view text;
};

// main prints each entry whose name equals the command; a command with no entry here would print
// nothing and still exit 0.
constexpr CommandHelp kCommandHelp[] = {
    {"agents",
     "usage: qelctl agents [--json]\n"
     "The agents of the agent table: resource id, name, host, port, FDN, schedule, next start\n"
     "and next stop (local time; \"-\" for none).\n"},
    {"runs",
     "usage: qelctl runs [--limit N] [--json]\n"
     "The latest N scan runs of the run history (default 20), newest first: run id, agent host,\n"
     "start and end (local time), status, how it was started and stopped, description.\n"},
    {"status",
     "usage: qelctl status [--json]\n"
     "Each agent's latest run as the collector reports it (route getallagentscantatus).\n"},
    {"scan",
     "usage: qelctl scan start|stop HOST [--json]\n"
     "Starts a scan run on the agent stored with host HOST now, or stops its running run\n"
     "(routes scnrstart and scnrstop, with an executeadmin token).\n"},
    {"settings",
     "usage: qelctl settings get [HOST] | list | set [HOST] JSON|- | delete HOST [--json]\n"
     "The scanner settings kept in ZooKeeper, through the collector's routes: without HOST the\n"
     "default settings, with HOST the agent's own (named by its stored host). `set` takes the\n"
     "settings as JSON, for example\n"
     "  "
     "{\"version\":1,\"is_incremental\":\"no\",\"schedule\":{\"type\":\"daily\",\"startdate\":\"\","
     "\n"
     "   \"starttime\":\"7200\",\"duration\":\"3600\"}}\n"
     "or \"-\" to read them from standard input; with HOST its \"fdn\" is set to HOST.\n"},
    {"loglevel",
     "usage: qelctl loglevel get | set LEVEL [--json]\n"
     "The service's log level, the ZooKeeper node loglevel, which every running instance\n"
     "follows within moments. LEVEL: panic, fatal, error, warning (warn), info, debug, trace.\n"},
    {"token",
     "usage: qelctl token ROLE [--ttl SECONDS] [--json]\n"
     "Prints a service token for ROLE (server, readadmin, executeadmin, rootadmin) signed with\n"
     "the stack's QEL key, valid for SECONDS (default 3600; 0: no expiry), for curl:\n"
     "  curl -X POST -H \"Authorization: Bearer $(qelctl token readadmin)\" \\\n"
     "    http://127.0.0.1:8080/api/v1/collector/getallagentscantatus\n"},
};

// Usage errors exit 2. The %.*s form prints the string_view by its length, since its data need not
// end in a NUL.
int Usage(std::string_view why) {
  std::fprintf(stderr, "qelctl: %.*s (qelctl --help for usage)\n", static_cast<int>(why.size()),
               why.data());
  return 2;
}

// Failures of the collector, a server or the datastore exit 1.
int Fail(std::string_view why) {
  std::fprintf(stderr, "qelctl: %.*s\n", static_cast<int>(why.size()), why.data());
  return 1;
}

// Local time of Unix seconds; "-" for 0.
std::string LocalTime(int64_t secs) {
  // Non-positive seconds render as "-", covering 0 for an unset time as well as negative values.
  if (secs <= 0) return "-";
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  // localtime_r fills tm for the process's local time zone; the 32-byte buffer holds the
  // 19-character "YYYY-MM-DD HH:MM:SS" result.
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

std::string LocalTime(std::chrono::system_clock::time_point tp) {
  // Both model::kUnsetTime and the epoch render as "-"; any other time is cut to whole seconds and
  // formatted by the overload above.
  if (tp == model::kUnsetTime || tp == std::chrono::system_clock::time_point{}) return "-";
  return LocalTime(std::chrono::duration_cast<std::chrono::seconds>(tp.time_since_epoch()).count());
}

// Works for any schedule with string members Type, StartDate, StartTime and Duration. Type "daily"
// with an empty date, start 7200 and duration 3600 gives "daily at 7200s for 3600s".
template <class Schedule>
std::string ScheduleText(const Schedule& s) {
  if (s.Type.empty()) return "-";
  std::string t = s.Type;
  if (!s.StartDate.empty()) t += " day " + s.StartDate;
  if (!s.StartTime.empty()) t += " at " + s.StartTime + "s";
  if (!s.Duration.empty()) t += " for " + s.Duration + "s";
  return t;
}

// A refused or failed REST call, as the operator sees it: the status and the reply's text.
int RestFailure(const std::string& route, const RestReply& r) {
  // Status 0 means no HTTP reply arrived, so the transport error text is shown in place of a
  // status.
  if (r.status == 0) return Fail(r.error);
  // Trailing newlines are stripped so the message stays on one line, such as
  // "/api/v1/collector/scnrstop answered 403" followed by ": " and the body when there is one.
  std::string body = r.body;
  while (!body.empty() && body.back() == '\n') body.pop_back();
  return Fail(route + " answered " + std::to_string(r.status) + (body.empty() ? "" : ": ") + body);
}

// Prints a JSON reply body as one value and a line feed ("null" for an empty body).
void PrintJSONBody(std::string body) {
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
  // A body that is empty once trailing CR and LF are trimmed prints "null", so --json output is
  // always one JSON value.
  std::printf("%s\n", body.empty() ? "null" : body.c_str());
}

// with_host adds a leading HOST column filled from Fdn; a lone set of default settings is shown
// without it.
void PrintSettingsTable(const std::vector<ShownSettings>& list, bool with_host) {
  Table t(with_host ? std::vector<std::string>{"HOST", "VERSION", "INCREMENTAL", "SCHEDULE"}
                    : std::vector<std::string>{"VERSION", "INCREMENTAL", "SCHEDULE"});
  for (const auto& s : list) {
    std::vector<std::string> row;
    if (with_host) row.push_back(s.Fdn);
    row.push_back(std::to_string(s.Version));
    row.push_back(s.IncrementalScan.empty() ? "-" : s.IncrementalScan);
    row.push_back(ScheduleText(s.Schedule));
    t.Add(std::move(row));
  }
  t.Print(stdout);
}

// words holds the command and its plain arguments in order, with words[0] the command; limit and
// ttl keep 20 and 3600 unless --limit or --ttl parse.
struct Args {
  std::vector<std::string> words;
  bool json = false;
  bool help = false;
  long limit = 20;
  long ttl = 3600;
};

// Reads the agent table straight from the datastore. --json prints the records as marshalled; the
// table shows the next start and stop through LocalTime.
int Agents(Stack& stack, const Args& a) {
  if (a.words.size() != 1) return Usage("agents takes no argument");
  auto db = stack.Database();
  if (!db.ok()) return Fail("the datastore: " + apperr::Text(db.error()));
  auto agents = (*db)->GetAllResAndSchedule();
  if (!agents.ok()) return Fail(apperr::Text(agents.error()));
  if (a.json) {
    std::printf("%s\n", wire::Marshal(*agents).c_str());
    return 0;
  }
  Table t({"RESID", "NAME", "HOST", "PORT", "FDN", "SCHEDULE", "NEXT START", "NEXT STOP"});
  for (const auto& ag : *agents) {
    t.Add({std::to_string(ag.ID), ag.Name, ag.Host, ag.Port, ag.FDN, ScheduleText(ag.Schedule),
           LocalTime(ag.NextRunTime), LocalTime(ag.NextStopTime)});
  }
  t.Print(stdout);
  return 0;
}

int Runs(Stack& stack, const Args& a) {
  if (a.words.size() != 1) return Usage("runs takes no argument but --limit N");
  auto db = stack.Database();
  if (!db.ok()) return Fail("the datastore: " + apperr::Text(db.error()));
  // The row limit is a bound parameter whose place depends on the database: MSSQL takes SELECT TOP
  // (?) at the front, the others LIMIT ? at the end.
  const bool mssql = (*db)->DbType() == datastore::DatastoreMSSQL;
  const std::string columns =
      "r.scannerrunid, a.host, r.starttime, r.endtime, r.status, r.description, r.runsource, "
      "r.stopsource, r.incrementalscan FROM runhistory r JOIN scanner_agents a ON a.resid = "
      "r.resid ORDER BY r.scannerrunid DESC";
  // With --limit 5 on a store other than MSSQL this is "SELECT r.scannerrunid, ... ORDER BY
  // r.scannerrunid DESC LIMIT ?" with 5 bound, so the highest run ids come first.
  const std::string q = mssql ? "SELECT TOP (?) " + columns : "SELECT " + columns + " LIMIT ?";
  auto rows = (*db)->Db()->Query(q, datastore::Args{int64_t{a.limit}});
  if (!rows.ok()) return Fail("reading the run history: " + apperr::Text(rows.error()));
  std::vector<RunRow> runs;
  while ((*rows)->Next()) {
    RunRow r;
    // description and incrementalscan are scanned into optionals so a NULL column becomes "" and
    // false rather than a scan error.
    std::optional<std::string> description;
    std::optional<int64_t> incremental;
    // The order of Scan's arguments must match the column order in columns.
    if (auto err = (*rows)->Current().Scan(r.ScannerRunID, r.Host, r.StartTime, r.EndTime, r.Status,
                                           description, r.RunSource, r.StopSource, incremental)) {
      return Fail("reading the run history: " + apperr::Text(err));
    }
    r.Description = description.value_or("");
    r.Incremental = incremental.value_or(0) != 0;
    runs.push_back(std::move(r));
  }
  // Checked after the loop so an error that ended the rows early is reported instead of printing a
  // partial list.
  if (auto err = (*rows)->Err()) return Fail("reading the run history: " + apperr::Text(err));
  if (a.json) {
    std::printf("%s\n", wire::Marshal(runs).c_str());
    return 0;
  }
  Table t(
      {"RUN", "HOST", "START", "END", "STATUS", "TYPE", "STARTED BY", "STOPPED BY", "DESCRIPTION"});
  for (const auto& r : runs) {
    t.Add({std::to_string(r.ScannerRunID), r.Host, LocalTime(r.StartTime), LocalTime(r.EndTime),
           r.Status, r.Incremental ? "incremental" : "full",
           r.RunSource.empty() ? "-" : r.RunSource, r.StopSource.empty() ? "-" : r.StopSource,
           r.Description});
  }
  t.Print(stdout);
  return 0;
}

int Status(Stack& stack, const Args& a) {
  if (a.words.size() != 1) return Usage("status takes no argument");
  const std::string route = "/api/v1/collector/getallagentscantatus";
  // The route needs a readadmin token and takes an empty body.
  RestReply r = stack.Post(route, "readadmin", "");
  if (r.status != 200) return RestFailure(route, r);
  if (a.json) {
    // --json passes the collector's body through with only trailing line ends trimmed; only the
    // table path decodes it.
    PrintJSONBody(r.body);
    return 0;
  }
  std::vector<datastore::ScannerRunStatusResp> list;
  if (auto err = wire::Unmarshal(r.body, list)) {
    return Fail("the reply does not decode: " + apperr::Text(err));
  }
  Table t({"AGENT", "STATUS", "START", "END", "DESCRIPTION"});
  for (const auto& s : list) {
    t.Add({s.AgentName, s.Status.empty() ? "-" : s.Status, LocalTime(s.StartTime),
           LocalTime(s.EndTime), s.Description});
  }
  t.Print(stdout);
  return 0;
}

int Scan(Stack& stack, const Args& a) {
  // Exactly three words are accepted: "scan", start or stop, and HOST.
  if (a.words.size() != 3 || (a.words[1] != "start" && a.words[1] != "stop")) {
    return Usage("scan start|stop HOST");
  }
  const bool start = a.words[1] == "start";
  const std::string route = start ? "/api/v1/collector/scnrstart" : "/api/v1/collector/scnrstop";
  // The agent call behind the route may take up to the agent client's own time-out.
  RestReply r = stack.Post(route, "executeadmin", wire::Marshal(HostReq{a.words[2]}), 330);
  if (r.status != 200) return RestFailure(route, r);
  if (a.json) {
    std::printf("%s\n", wire::Marshal(ScanReply{a.words[2], a.words[1], r.status}).c_str());
  } else {
    std::printf("%s the scan run on %s\n", start ? "started" : "stopped", a.words[2].c_str());
  }
  return 0;
}

int Settings(Stack& stack, const Args& a) {
  const auto& w = a.words;
  if (w.size() < 2) return Usage("settings get|list|set|delete");
  const std::string& verb = w[1];
  // get takes at most one host: two words ask for the default settings, three for the agent named
  // by w[2].
  if (verb == "get" && w.size() <= 3) {
    const bool agent = w.size() == 3;
    const std::string route =
        agent ? "/api/v1/collector/getagtscncfg" : "/api/v1/collector/getdefscncfg";
    // The default route gets an empty body, the agent route an FdnReq naming HOST.
    RestReply r = stack.Post(route, "readadmin", agent ? wire::Marshal(FdnReq{w[2]}) : "");
    if (r.status != 200) return RestFailure(route, r);
    if (a.json) {
      PrintJSONBody(r.body);
      return 0;
    }
    ShownSettings s;
    if (auto err = wire::Unmarshal(r.body, s)) {
      return Fail("the reply does not decode: " + apperr::Text(err));
    }
    // A table of one row, with the HOST column only for an agent's own settings.
    PrintSettingsTable({s}, agent);
    return 0;
  }
  if (verb == "list" && w.size() == 2) {
    const std::string route = "/api/v1/collector/getallscncfg";
    RestReply r = stack.Post(route, "readadmin", "");
    if (r.status != 200) return RestFailure(route, r);
    if (a.json) {
      PrintJSONBody(r.body);
      return 0;
    }
    std::vector<ShownSettings> list;
    if (auto err = wire::Unmarshal(r.body, list)) {
      return Fail("the reply does not decode: " + apperr::Text(err));
    }
    PrintSettingsTable(list, true);
    return 0;
  }
  // set takes three words (the default settings) or four (HOST's own), with the JSON or "-" always
  // last.
  if (verb == "set" && (w.size() == 3 || w.size() == 4)) {
    const bool agent = w.size() == 4;
    std::string text = w.back();
    if (text == "-") {
      // "-" reads all of standard input, up to end of file, as the JSON text.
      text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    }
    model::AgtScanInfo s;
    // Decoding into the service's settings record checks the JSON before any request is sent; a
    // failure is a usage error and exits 2.
    if (auto err = wire::Unmarshal(text, s)) {
      return Usage("the settings are not valid JSON: " + apperr::Text(err));
    }
    // With HOST, fdn is overwritten with HOST whatever the JSON held.
    if (agent) s.Fdn = w[2];
    const std::string route =
        agent ? "/api/v1/collector/setagtscncfg" : "/api/v1/collector/setdefscncfg";
    RestReply r = stack.Post(route, "rootadmin", wire::Marshal(s));
    if (r.status != 200) return RestFailure(route, r);
    if (a.json) {
      // --json echoes the settings as sent, marshalled again from the decoded record, not the
      // collector's reply.
      std::printf("%s\n", wire::Marshal(s).c_str());
    } else {
      // The temporary built from w[2] + "'s" lives until the end of the full expression, so its
      // c_str() stays valid for printf.
      std::printf("stored the %s scanner settings\n", agent ? (w[2] + "'s").c_str() : "default");
    }
    return 0;
  }
  if (verb == "delete" && w.size() == 3) {
    const std::string route = "/api/v1/collector/delagtscncfg";
    RestReply r = stack.Post(route, "rootadmin", wire::Marshal(FdnReq{w[2]}));
    if (r.status != 200) return RestFailure(route, r);
    if (a.json) {
      std::printf("%s\n", wire::Marshal(FdnReq{w[2]}).c_str());
    } else {
      std::printf("deleted %s's scanner settings\n", w[2].c_str());
    }
    return 0;
  }
  // Every other verb or word count ends here, for example "settings list extra".
  return Usage("settings get [HOST] | list | set [HOST] JSON|- | delete HOST");
}

int LogLevel(Stack& stack, const Args& a) {
  const auto& w = a.words;
  std::string level;
  if (w.size() == 2 && w[1] == "get") {
    // get reads the loglevel node through the stack's ZooKeeper settings and prints it as stored,
    // without checking it.
    auto got = stack.Config().GetConfigParam("loglevel");
    if (!got.ok()) return Fail("ZooKeeper: " + apperr::Text(got.error()));
    level = *got;
  } else if (w.size() == 3 && w[1] == "set") {
    // A name the service does not know would put every instance at level error: refuse it here.
    auto parsed = applog::ParseLevel(w[2]);
    if (!parsed.ok()) {
      return Usage("unknown level \"" + w[2] +
                   "\" (panic, fatal, error, warning, info, debug, trace)");
    }
    // The level is stored under the name LevelName gives the parsed value, so a spelling
    // ParseLevel accepts, such as warn, is written in that form.
    level = std::string(applog::LevelName(*parsed));
    if (auto err = stack.Config().SetConfigParam("loglevel", level)) {
      return Fail("ZooKeeper: " + apperr::Text(err));
    }
  } else {
    return Usage("loglevel get | set LEVEL");
  }
  if (a.json) {
    std::printf("%s\n", wire::Marshal(LogLevelReply{level}).c_str());
  } else {
    std::printf("%s\n", level.c_str());
  }
  return 0;
}

int Token(Stack& stack, const Args& a) {
  if (a.words.size() != 2) return Usage("token ROLE");
  const std::string& role = a.words[1];
  bool known = false;
  for (std::string_view r : kRoles) known = known || r == role;
  if (!known) {
    return Usage("unknown role \"" + role + "\" (server, readadmin, executeadmin, rootadmin)");
  }
  if (a.ttl < 0) return Usage("--ttl takes a number of seconds");
  // A ttl of 0 is passed on unchanged; the help text gives 0 as no expiry.
  auto token = stack.Token(role, a.ttl);
  if (!token.ok()) return Fail(apperr::Text(token.error()));
  if (a.json) {
    std::printf("%s\n", wire::Marshal(TokenReply{role, *token}).c_str());
  } else {
    std::printf("%s\n", token->c_str());
  }
  return 0;
}

// The service modules log through the service's logger: keep standard output for the command's
// own output and show their records only when asked.
class FixedLevel final : public applog::LevelSource {
 public:
  explicit FixedLevel(std::string level) : level_(std::move(level)) {}
  // Returns the fixed level and ignores the watch callback, so the level never changes during the
  // run.
  apperr::Result<std::string> ReadAndWatch(std::function<void(std::string)>) override {
    return level_;
  }

 private:
  std::string level_;
};

// Accepts 1 to 9 decimal digits only, so no sign or spaces. 999999999 fits even a 32-bit long, so
// std::stol cannot overflow. "0" passes here and --limit refuses it afterwards.
bool ParseNumber(const std::string& text, long& out) {
  if (text.empty() || text.size() > 9) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  out = std::stol(text);
  return true;
}

}  // namespace
}  // namespace qelctl

int main(int argc, char** argv) {
  using namespace qelctl;
  StackOptions options;
  Args a;
  bool verbose = false;
  // Options and words may come in any order, and every option is collected before dispatch, so
  // "qelctl runs --json --limit 5" and "qelctl --limit 5 runs --json" are the same.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](std::string& out) -> bool {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    if (arg == "--json") {
      a.json = true;
    } else if (arg == "-h" || arg == "--help") {
      a.help = true;
    } else if (arg == "-v" || arg == "--verbose") {
      verbose = true;
    } else if (arg == "--local") {
      if (!value(options.local_dir)) return Usage("--local needs a directory");
    } else if (arg == "--env-file") {
      if (!value(options.env_file)) return Usage("--env-file needs a file");
    } else if (arg == "--url") {
      if (!value(options.url)) return Usage("--url needs a URL");
    } else if (arg == "--key") {
      if (!value(options.key_file)) return Usage("--key needs a file");
    } else if (arg == "--limit") {
      std::string n;
      if (!value(n) || !ParseNumber(n, a.limit) || a.limit < 1) {
        return Usage("--limit needs a positive number");
      }
    } else if (arg == "--ttl") {
      std::string n;
      if (!value(n) || !ParseNumber(n, a.ttl)) return Usage("--ttl needs a number of seconds");
    } else if (arg.size() > 1 && arg[0] == '-' && arg != "-") {
      return Usage("unknown option " + arg);
    } else {
      a.words.push_back(arg);
    }
  }
  // With no command, --help prints the general usage with exit 0; anything else prints it to
  // standard error with exit 2.
  if (a.words.empty()) {
    if (a.help) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::string& command = a.words[0];
  // Picks the handler for the command; an unknown command is refused before any stack is loaded.
  int (*run)(Stack&, const Args&) = nullptr;
  if (command == "agents") run = Agents;
  if (command == "runs") run = Runs;
  if (command == "status") run = Status;
  if (command == "scan") run = Scan;
  if (command == "settings") run = Settings;
  if (command == "loglevel") run = LogLevel;
  if (command == "token") run = Token;
  if (run == nullptr) return Usage("unknown command " + command);
  // Command help is printed before the stack loads, so it needs no settings, datastore or
  // collector.
  if (a.help) {
    for (const auto& h : kCommandHelp) {
      if (h.name == command) std::fwrite(h.text.data(), 1, h.text.size(), stdout);
    }
    return 0;
  }

  // The modules' log records go to standard error, leaving standard output for the command's own
  // output.
  applog::SetOutput(
      [](std::string_view line) { std::fwrite(line.data(), 1, line.size(), stderr); });
  // The level stays at fatal unless -v asks for debug, which keeps the modules quiet in normal
  // use.
  applog::SetLevelSource(std::make_shared<FixedLevel>(verbose ? "debug" : "fatal"));

  // The stack is built from the options only after parsing and help are done; if it cannot load,
  // the run exits 1 before the handler runs.
  auto stack = Stack::Load(options);
  if (!stack.ok()) return Fail(apperr::Text(stack.error()));
  const int rc = run(*stack, a);
  std::fflush(stdout);
  return rc;
}
