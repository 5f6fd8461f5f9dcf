// Agents (scanner_agents) and the run history (runhistory, run_latest).
#include <chrono>

#include "applog/log.h"
#include "datastore/datastore.h"
#include "internal.h"
#include "wire/format.h"
#include "wire/json.h"

namespace datastore {

using internal::dbError;

namespace {

// Whether `err` is the server refusing a row because of a key it would duplicate (SQLSTATE class
// 23, integrity constraint violation), on its own or as the cause of a wrapping error.
bool isDuplicateKey(const apperr::Error& err) {
  // The SQLSTATE test matches any code of class 23, such as "23000" or "23505", not only one code,
  // so any integrity constraint refusal counts as a duplicate here.
  if (const auto* d = apperr::As<DriverError>(err)) return d->SQLState().starts_with("23");
  if (const auto* e = apperr::As<apperr::ErrorT>(err)) {
    // A wrapping error is searched through each of its causes, recursively, so a driver error
    // buried several wraps deep is still found.
    for (const apperr::Error& cause : e->OrigErrs()) {
      if (isDuplicateKey(cause)) return true;
    }
  }
  return false;
}

}  // namespace

// Three outcomes: no row for the FDN inserts one and reads back its resid into agent.ID; a row
// with the same host sets agent.ID and returns ErrAgentAlreadyRegistered; a row with another host
// sets agent.ID and moves the row to the new host.
apperr::Error SqlDb::AddAgent(ServerMetadataJSON& agent) {
  // Two registrations of one agent may both find no row and both insert; the one refused for the
  // duplicate key looks the row up again and ends as the registration of a known agent would.
  for (int attempt = 0;; ++attempt) {
    std::string host;
    uint32_t id = 0;
    auto found =
        db_->QueryRow("SELECT host, resid FROM scanner_agents WHERE fdn=?", MakeArgs(agent.FDN));
    // A failed QueryRow and a failed Scan end up in the one err, so ErrNoRows from either path
    // picks the insert branch below.
    apperr::Error err = found.ok() ? found->Scan(host, id) : found.error();
    if (err && err != ErrNoRows) return dbError("Getting ID from agentschedule table failed", err);
    if (err == ErrNoRows) {
      const std::string schedule = wire::Marshal(agent.Schedule);
      applog::LogFields{"COLLECTOR", "CREATE"}.Infof(
          "No Rows  exist for agent %s and hence adding new row  ", agent.FDN);
      auto inserted = db_->Exec(
          "INSERT INTO  scanner_agents (name, host, port, isserver, iscluster, fdn, "
          "isincremental, schedule, nextrun, nextstoprun) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
          MakeArgs(agent.Name, agent.Host, agent.Port, agent.IsServer, agent.IsCluster, agent.FDN,
                   agent.IsIncremental, schedule, agent.NextRunTime, agent.NextStopTime));
      if (!inserted.ok()) {
        // Only the first attempt retries. With two racing registrations, the loser's insert fails
        // with class 23, attempt 0 continues, the row is found and the known-agent branch runs; a
        // second duplicate refusal on attempt 1 is returned as an error.
        if (attempt == 0 && isDuplicateKey(inserted.error())) continue;
        return dbError("Insert into agentschedule table failed", inserted.error());
      }
      // The resid is read back by FDN, not from the insert result. If this read finds no row, the
      // method still returns success with agent.ID left as it was.
      auto row = db_->QueryRow("SELECT resid FROM scanner_agents WHERE fdn=?", MakeArgs(agent.FDN));
      err = row.ok() ? row->Scan(agent.ID) : row.error();
      if (err && err != ErrNoRows) {
        return dbError("Getting ID from agentschedule table failed", err);
      }
      applog::LogFields{"COLLECTOR", "GET"}.Info("Inserted agent successfully.");
      return nullptr;
    }
    agent.ID = id;
    // Same FDN and same host is reported as an error value, but agent.ID has already been filled
    // from the row.
    if (host == agent.Host) {
      applog::LogFields{"COLLECTOR", "CREATE"}.Debug("Agent Already Registered ", agent.FDN);
      return ErrAgentAlreadyRegistered;
    }
    // The row is matched by its resid, so only the host column changes; name, port and schedule
    // keep their stored values.
    auto updated =
        db_->Exec("UPDATE scanner_agents SET host=? WHERE resid=?", MakeArgs(agent.Host, id));
    if (!updated.ok()) return dbError("Update of agentschedule table failed", updated.error());
    return nullptr;
  }
}

apperr::Result<TierIDT> SqlDb::GetAgentIdByName(const std::string& name) {
  auto row = db_->QueryRow("SELECT resid FROM scanner_agents WHERE name=?", MakeArgs(name));
  TierIDT id = 0;
  apperr::Error err = row.ok() ? row->Scan(id) : row.error();
  // ErrNoRows is returned as is, not wrapped by dbError as other errors are, so a caller can
  // compare it against ErrNoRows.
  if (err == ErrNoRows) return err;
  if (err) return dbError("Getting ID from agents table failed", err);
  return id;
}

namespace {

// A time column that may be NULL: its instant, or the zero instant.
TimePoint timeOrZero(const Value& v) {
  NullTime t;
  // A value that NullTime fails to scan also reads as the zero instant rather than an error.
  if (t.Scan(v)) return TimePoint{};
  return t.Time;
}

}  // namespace

apperr::Result<ServerMetadataJSON> SqlDb::GetAgentByResId(TierIDT resid) {
  ServerMetadataJSON agent;
  std::string schedule;
  NullTime next_run, next_stop;
  auto row = db_->QueryRow(
      "SELECT resid, name, host, isserver, port, schedule, nextrun, nextstoprun FROM "
      "scanner_agents WHERE resid=?",
      MakeArgs(resid));
  apperr::Error err = row.ok() ? row->Scan(agent.ID, agent.Name, agent.Host, agent.IsServer,
                                           agent.Port, schedule, next_run, next_stop)
                               : row.error();
  // Unlike GetAgentIdByName, a missing resid is wrapped by dbError along with every other failure.
  if (err) {
    return dbError(
        wire::Sprintf("Getting from agentschedule table failed for agent with resID : %d", resid),
        err);
  }
  // The schedule column holds the JSON that UpdateAgentScheduleById and AddAgent write with
  // wire::Marshal; text that does not parse fails the whole read.
  if (auto uerr = model::UnmarshalScheduleT(schedule, agent.Schedule)) {
    return dbError("Error unmarshalling schedule for agent :" + agent.Name, uerr);
  }
  // A NULL next run or next stop column, where Valid is false, becomes the zero instant.
  agent.NextRunTime = next_run.Valid ? next_run.Time : TimePoint{};
  agent.NextStopTime = next_stop.Valid ? next_stop.Time : TimePoint{};
  return agent;
}

apperr::Result<TierIDT> SqlDb::GetResIdByHost(const std::string& host) {
  auto row = db_->QueryRow("SELECT resid FROM scanner_agents WHERE host=?", MakeArgs(host));
  TierIDT id = 0;
  apperr::Error err = row.ok() ? row->Scan(id) : row.error();
  // ErrNoRows is wrapped like any other error here, so a host with no agent row is reported as a
  // failure.
  if (err) {
    return dbError(wire::Sprintf("Getting resid failed for agent with host name : %s", host), err);
  }
  return id;
}

apperr::Result<TierIDT> SqlDb::GetResIdByPhysicalHost(const std::string& host) {
  // Only rows flagged isserver=1 match, so an agent row with the same host but isserver 0 is not
  // returned.
  auto row =
      db_->QueryRow("SELECT resid FROM scanner_agents WHERE host=? and isserver=1", MakeArgs(host));
  TierIDT id = 0;
  apperr::Error err = row.ok() ? row->Scan(id) : row.error();
  if (err) {
    return dbError(
        wire::Sprintf("Getting resid failed for agent with physical host name : %s", host), err);
  }
  return id;
}

apperr::Result<std::vector<ServerMetadataJSON>> SqlDb::GetAllResAndSchedule() {
  auto rows = db_->Query(
      "SELECT resid, name, host, schedule, nextrun, nextstoprun FROM scanner_agents", Args{});
  if (!rows.ok()) return dbError("Getting agents from agent table failed", rows.error());
  std::vector<ServerMetadataJSON> agents;
  // Rows are read one by one. Any row whose scan or schedule JSON fails aborts the whole list, and
  // nothing gathered so far is returned.
  Rows& r = **rows;
  while (r.Next()) {
    ServerMetadataJSON agent;
    std::string schedule;
    // The times are read into plain Values and converted by timeOrZero, so a NULL column does not
    // fail the scan.
    Value next_run, next_stop;
    if (auto err =
            r.Current().Scan(agent.ID, agent.Name, agent.Host, schedule, next_run, next_stop)) {
      return dbError("Scaning agents from agentschedule table failed", err);
    }
    if (auto err = model::UnmarshalScheduleT(schedule, agent.Schedule)) {
      return dbError("Error unmarshalling schedule for agent :" + agent.Name, err);
    }
    // A NULL time (never written by the service) reads as the zero instant.
    agent.NextRunTime = timeOrZero(next_run);
    agent.NextStopTime = timeOrZero(next_stop);
    agents.push_back(std::move(agent));
  }
  // Next returning false may mean either the end of the rows or a failure; Err tells the two
  // apart.
  if (auto err = r.Err()) return dbError("Scaning agents from agentschedule table failed", err);
  applog::LogFields{"COLLECTOR", "GET"}.Infof("Getting agents was successful.%v", agents);
  return agents;
}

apperr::Error SqlDb::UpdateAgentScheduleById(TierIDT resid, TimePoint next_run, TimePoint next_stop,
                                             const ScheduleT& schedule) {
  // The schedule is stored as JSON text, the same form GetAgentByResId and GetAllResAndSchedule
  // parse back.
  const std::string json = wire::Marshal(schedule);
  // A resid that matches no row is not reported; the affected row count is not checked.
  auto r =
      db_->Exec("UPDATE scanner_agents SET schedule=? , nextrun=? , nextstoprun=? WHERE resid=?",
                MakeArgs(json, next_run, next_stop, resid));
  if (!r.ok()) return dbError("Insert into agentschedule table failed", r.error());
  applog::LogFields{"COLLECTOR", "GET"}.Info("Updated agent successfully.");
  return nullptr;
}

apperr::Result<std::string> SqlDb::GetHostFromName(const std::string& name) {
  auto rows = db_->Query("SELECT host from scanner_agents where name = ?", MakeArgs(name));
  if (!rows.ok()) {
    applog::LogFields{"POLICY", "INIT", rows.error()}.Errorf(
        "Error while querying for hostname: %v ", rows.error());
    return rows.error();
  }
  std::string host;
  Rows& r = **rows;
  // If several agents share the name, the host of the last row read wins. With no row, the empty
  // host is returned with no error.
  while (r.Next()) {
    if (auto err = r.Current().Scan(host)) {
      applog::LogFields{"POLICY", "INIT", err}.Errorf("Error while getting hostname: %v ", err);
      return err;
    }
  }
  if (auto err = r.Err()) {
    applog::LogFields{"POLICY", "INIT", err}.Errorf("Error while getting hostname: %v ", err);
    return err;
  }
  return host;
}

apperr::Result<std::vector<TierIDT>> SqlDb::GetUnconfiguredResID(
    const std::vector<std::string>& hosts) {
  std::string query;
  Args args;
  // With no hosts the filter is dropped and every agent is returned. With {"a","b","c"} the text
  // becomes "... host NOT IN (?, ?, ?)" and the args are a, b, c in that order.
  if (hosts.empty()) {
    query = "SELECT resid from scanner_agents";
  } else {
    query = "SELECT resid from scanner_agents where host NOT IN (";
    for (std::size_t i = 0; i < hosts.size(); ++i) {
      query += i + 1 < hosts.size() ? "?, " : "?)";
      args.emplace_back(hosts[i]);
    }
  }
  applog::LogFields{"POLICY", "INIT"}.Debugf("Sql query for unconf scnagent %v ", query);
  auto rows = db_->Query(query, args);
  if (!rows.ok()) {
    applog::LogFields{"POLICY", "INIT", rows.error()}.Errorf(
        "Error in querying for unconf agent %v ", rows.error());
    return rows.error();
  }
  std::vector<TierIDT> ids;
  Rows& r = **rows;
  // One logger for both failure points, the per-row scan and the final iteration error, so both
  // log the same message and return the error unwrapped.
  auto rowFailure = [&](apperr::Error err) -> apperr::Error {
    applog::LogFields{"POLICY", "INIT", err}.Errorf("Error in scanning for unconf agent %v ", err);
    return err;
  };
  while (r.Next()) {
    TierIDT id = 0;
    if (auto err = r.Current().Scan(id)) return rowFailure(err);
    ids.push_back(id);
  }
  if (auto err = r.Err()) return rowFailure(err);
  return ids;
}

apperr::Result<std::vector<std::string>> SqlDb::GetAgentFdnIsEmpty() {
  // One message is shared by the query, per-row scan and iteration failures, each wrapped by
  // dbError.
  static constexpr std::string_view kMsg = "Error while getting agents which have empty fdn";
  auto rows = db_->Query("SELECT name from scanner_agents where fdn = ?", MakeArgs(""));
  if (!rows.ok()) return dbError(std::string(kMsg), rows.error());
  std::vector<std::string> names;
  Rows& r = **rows;
  while (r.Next()) {
    std::string name;
    if (auto err = r.Current().Scan(name)) return dbError(std::string(kMsg), err);
    names.push_back(std::move(name));
  }
  if (auto err = r.Err()) return dbError(std::string(kMsg), err);
  return names;
}

apperr::Error SqlDb::UpdateAgentFDN(const std::string& fdn, const std::string& name) {
  // Matching is by name, so every agent row with that name gets the FDN. Zero matched rows is not
  // an error.
  auto r = db_->Exec("UPDATE scanner_agents SET fdn=? WHERE name=? ", MakeArgs(fdn, name));
  if (!r.ok()) {
    auto err = apperr::New(apperr::ErrDBAccessFailed, "Error while updating fdn value", r.error());
    applog::LogFields{"COLLECTOR", "CREATE", err}.Errorf("%v for agent %s with fdn %s ", err, name,
                                                         fdn);
    return err;
  }
  return nullptr;
}

apperr::Error SqlDb::DeleteAllHostsIfEmpty() {
  // The name is matched exactly and all matching agent rows go in one statement; a failure is
  // wrapped as ErrDBAccessFailed and logged before it is returned.
  auto r = db_->Exec("DELETE FROM scanner_agents WHERE name = ?", MakeArgs(""));
  if (!r.ok()) {
    auto err = apperr::New(apperr::ErrDBAccessFailed,
                           "Error while deleting empty hosts from scanner_agents table", r.error());
    applog::LogFields{"COLLECTOR", "CREATE", err}.Errorf(
        "Error while deleting empty hosts from scanner_agents table, err: %v", err);
    return err;
  }
  return nullptr;
}

namespace {

// Five placeholders: resid, starttime, endtime, lastupdatedtime and runsource. Status is fixed to
// 'running' and stopsource to 'none' in the text itself.
constexpr std::string_view kInsertRun =
    "INSERT INTO runhistory(resid, starttime, endtime, lastupdatedtime, status, runsource, "
    "stopsource)  VALUES (?, ?, ?, ?, 'running', ?, 'none')";

// Because the WHERE tests a run_latest column, an agent with no run_latest row never matches
// despite the outer join. The text is the same as the query in GetScanStatusOnAgent.
constexpr std::string_view kRunningRunQuery =
    "SELECT run_latest.scannerrunid FROM scanner_agents LEFT OUTER JOIN run_latest ON "
    "scanner_agents.resid = run_latest.resid WHERE scanner_agents.resid=? AND "
    "run_latest.status=?";

// Reads the agent row with a lock held until the transaction ends: a second start of the same
// agent waits here until the first one's run row is committed (or rolled back), and then sees it.
std::string_view lockAgentStatement(DatastoreType dialect) {
  // Any dialect other than SQL Server gets the FOR UPDATE form.
  return dialect == DatastoreMSSQL
             ? "SELECT resid FROM scanner_agents WITH (UPDLOCK, HOLDLOCK) WHERE resid=?"
             : "SELECT resid FROM scanner_agents WHERE resid=? FOR UPDATE";
}

// Inserts a run row of `resid` on `conn` and returns its scanner run identifier (the identity of
// the same statement batch on SQL Server, the driver's last insert identifier on MySQL).
apperr::Result<uint32_t> insertRun(Conn& conn, TierIDT resid, const std::string& run_source) {
  // Seconds since the epoch; the same value is bound to starttime, endtime and lastupdatedtime, so
  // a fresh run has all three equal.
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const Args args = MakeArgs(resid, now, now, now, run_source);
  apperr::Error err;
  int64_t id = 0;
  if (conn.Dialect() == DatastoreMSSQL) {
    // The identity is selected in the same batch as the insert, so it refers to the row this
    // statement added and not to another session's.
    auto row = conn.QueryRow(std::string(kInsertRun) + "; select SCOPE_IDENTITY()", args);
    err = row.ok() ? row->Scan(id) : row.error();
  } else {
    auto r = conn.Exec(kInsertRun, args);
    if (r.ok()) {
      id = r->LastInsertId;
    } else {
      err = r.error();
    }
  }
  if (err) {
    applog::LogFields{"POLICY", "CREATE", err}.Error(
        "Error adding Run id in run history, Name: \"" + std::to_string(resid) + " " +
        apperr::Text(err) + "\"");
    return err;
  }
  applog::LogFields{"POLICY", "CREATE"}.Debug("Successfully added new run id to , name: \"" +
                                              std::to_string(resid) + "\"");
  return static_cast<uint32_t>(id);
}

}  // namespace

// A plain insert on db_ with no transaction, lock or running-run check, so unlike
// AddToRunHistoryUnlessRunning it can add a run while another is still 'running' for the agent.
apperr::Result<uint32_t> SqlDb::AddToRunHistory(TierIDT resid, const std::string& run_source) {
  return insertRun(*db_, resid, run_source);
}

apperr::Result<std::optional<uint32_t>> SqlDb::AddToRunHistoryUnlessRunning(
    TierIDT resid, const std::string& run_source) {
  // One connection for the whole transaction: a pooled one when there is a pool, else the
  // connection given to UseConn.
  std::shared_ptr<Pool> pool = pool_ ? pool_ : std::dynamic_pointer_cast<Pool>(db_);
  std::optional<PooledConn> held;
  if (pool) {
    auto acquired = pool->Acquire();
    if (!acquired.ok()) return acquired.error();
    held.emplace(std::move(acquired).value());
  }
  // Every statement below must go through this one conn; issued on db_ through a pool, they could
  // land on other connections outside the transaction and the lock.
  Conn& conn = held ? static_cast<Conn&>(*held) : *db_;
  const TransactionStatements& tx = TransactionStatementsOf(conn.Dialect());
  // Ends the transaction the same way it was begun: through the pooled connection, or by executing
  // the dialect's statement text.
  auto end = [&](bool commit) -> apperr::Error {
    if (held) return commit ? held->Commit() : held->Rollback();
    return conn.Exec(commit ? tx.Commit : tx.Rollback).error();
  };
  if (apperr::Error err = held ? held->Begin() : conn.Exec(tx.Begin).error()) {
    applog::LogFields{"POLICY", "CREATE", err}.Errorf(
        "Error starting the transaction that opens a run for resid %d: %v", resid, err);
    return err;
  }
  // Lock first, then check, then insert: a second start waits on the lock, then sees the first
  // start's committed 'running' row and gets an empty optional instead of a second run.
  auto opened = [&]() -> apperr::Result<std::optional<uint32_t>> {
    // An unknown resid makes this lock read fail, so the error is returned and no run is inserted.
    auto locked = conn.QueryRow(lockAgentStatement(conn.Dialect()), MakeArgs(resid));
    if (!locked.ok()) {
      applog::LogFields{"POLICY", "CREATE", locked.error()}.Errorf(
          "Error locking agent %d to open a run: %v", resid, locked.error());
      return locked.error();
    }
    auto running = conn.QueryRow(kRunningRunQuery, MakeArgs(resid, "running"));
    // Any row means a run with status 'running' exists, and the empty optional reports that no run
    // was opened.
    if (running.ok()) return std::optional<uint32_t>();
    if (running.error() != ErrNoRows) {
      applog::LogFields{"POLICY", "READ", running.error()}.Errorf(
          "Error occurred querying DB for run information for agent ID: %d %v", resid,
          running.error());
      return running.error();
    }
    QEL_TRY_ASSIGN(auto id, insertRun(conn, resid, run_source));
    return std::optional<uint32_t>(id);
  }();
  // Commit only when a run id was produced. An existing running run or any error rolls back,
  // releasing the lock.
  const bool inserted = opened.ok() && opened->has_value();
  // A rollback error is dropped and the first result is returned as it was; only a commit failure
  // replaces the result, because the new run did not persist.
  if (apperr::Error err = end(inserted)) {
    if (inserted) {
      applog::LogFields{"POLICY", "CREATE", err}.Errorf(
          "Error committing the new run of resid %d: %v", resid, err);
      return err;
    }
  }
  return opened;
}

apperr::Error SqlDb::UpdateScannerRunHistoryWithRunType(uint32_t scanner_run_id, bool incremental) {
  // Only the incrementalscan column changes. A run id matching no row is not reported, since the
  // affected row count is not checked.
  auto r = db_->Exec("UPDATE runhistory SET incrementalscan=? WHERE scannerrunid=?",
                     MakeArgs(incremental, scanner_run_id));
  if (!r.ok()) {
    applog::LogFields{"COLLECTOR", "MODIFY", r.error()}.Errorf(
        "Insert into run history table failed. %v", r.error());
    return apperr::New(apperr::ErrDBAccessFailed,
                       wire::Sprintf("Insert into run history table failed. %v", r.error()),
                       r.error());
  }
  applog::LogFields{"COLLECTOR", "MODIFY"}.Infof(
      "Run History Update was successful for scannerunid %u. %v", scanner_run_id, incremental);
  return nullptr;
}

apperr::Error SqlDb::UpdateScannerRunHistory(const ScannerRun& run) {
  // Overwrites endtime, status and description together and leaves lastupdatedtime alone.
  // UpdateScannerRunHistoryWithParams sets only a chosen subset.
  auto r = db_->Exec("UPDATE runhistory SET endtime=?,status=?,description=? WHERE scannerrunid=?",
                     MakeArgs(run.EndTime, run.Status, run.Description, run.ScannerRunID));
  if (!r.ok()) {
    applog::LogFields{"COLLECTOR", "MODIFY", r.error()}.Errorf(
        "Insert into run history table failed. %v", r.error());
    return apperr::New(apperr::ErrDBAccessFailed,
                       wire::Sprintf("Insert into run history table failed. %v", r.error()),
                       r.error());
  }
  applog::LogFields{"COLLECTOR", "MODIFY"}.Infof("Run History Update was successful %v", run);
  return nullptr;
}

// Builds the SET list from the flags in a fixed order. With SetStatus and SetEndTime the text is
// "UPDATE runhistory SET  status=?, endtime=? WHERE scannerrunid = ? " with args Status, EndTime,
// ScannerRunID.
apperr::Error SqlDb::UpdateScannerRunHistoryWithParams(const RunUpdateParams& p) {
  std::string query = "UPDATE runhistory SET ";
  Args args;
  bool any = false;
  if (p.SetStatus) {
    query += " status=?";
    args.emplace_back(p.Status);
    any = true;
  }
  if (p.SetLastUpdatedTime) {
    query += any ? ", lastupdatedtime=?" : " lastupdatedtime=?";
    args.emplace_back(p.LastUpdatedTime);
    any = true;
  }
  if (p.SetDescription) {
    query += any ? ", description=?" : " description=?";
    args.emplace_back(p.Description);
    any = true;
  }
  if (p.SetEndTime) {
    query += any ? ", endtime=?" : " endtime=?";
    args.emplace_back(p.EndTime);
    any = true;
  }
  // With no flag set, no statement is run and success is returned.
  if (!any) return nullptr;
  query += " WHERE scannerrunid = ? ";
  // The run id is bound last, matching the placeholder after WHERE.
  args.emplace_back(uint64_t{p.ScannerRunID});
  auto r = db_->Exec(query, args);
  if (!r.ok()) {
    applog::LogFields{"COLLECTOR", "CREATE", r.error()}.Errorf(
        "Run History Update for id %d failed with error %v", p.ScannerRunID, r.error());
    return r.error();
  }
  applog::LogFields{"COLLECTOR", "CREATE"}.Infof("Run History Update for id %d was successful",
                                                 p.ScannerRunID);
  return nullptr;
}

apperr::Result<ScannerRunStatusResp> SqlDb::GetScannerStatusByRunID(uint32_t scanner_run_id) {
  ScannerRunStatusResp resp;
  std::optional<std::string> description;
  auto row = db_->QueryRow(
      "SELECT scanner_agents.host, runhistory.starttime, runhistory.endtime, runhistory.status, "
      "runhistory.description FROM runhistory INNER JOIN scanner_agents ON scanner_agents.resid "
      "= runhistory.resid WHERE scannerrunid=?",
      MakeArgs(scanner_run_id));
  apperr::Error err =
      row.ok() ? row->Scan(resp.AgentName, resp.StartTime, resp.EndTime, resp.Status, description)
               : row.error();
  // An unknown run id yields a default response rather than an error, so callers cannot tell it
  // from a found run by the error alone.
  if (err == ErrNoRows) return ScannerRunStatusResp{};
  if (err) return dbError("failed to get status from scanner run history", err);
  // description is nullable in runhistory; NULL reads as an empty string.
  resp.Description = description.value_or("");
  applog::LogFields{"COLLECTOR", "CREATE"}.Debugf("Returned scanner status %v.", resp);
  return resp;
}

apperr::Result<uint32_t> SqlDb::GetScanStatusOnAgent(TierIDT resid, const std::string& status) {
  auto row = db_->QueryRow(
      "SELECT run_latest.scannerrunid FROM scanner_agents LEFT OUTER JOIN run_latest ON "
      "scanner_agents.resid = run_latest.resid WHERE scanner_agents.resid=? AND "
      "run_latest.status=?",
      MakeArgs(resid, status));
  uint32_t id = 0;
  apperr::Error err = row.ok() ? row->Scan(id) : row.error();
  // Zero means no run of this agent has the given status; it is returned as a value, not an error.
  if (err == ErrNoRows) {
    applog::LogFields{"COLLECTOR", "JOBRUN"}.Debugf("No running jobs found for agent ID: %d",
                                                    resid);
    return uint32_t{0};
  }
  if (err) {
    applog::LogFields{"POLICY", "READ"}.Debugf(
        "Error occurred querying DB for run information for agent ID: %d %v", resid, err);
    // The driver error is only logged at debug level; the caller gets a generic ErrDBAccessFailed
    // without it.
    return apperr::New(apperr::ErrDBAccessFailed, "Error occurred during query DB");
  }
  return id;
}

apperr::Result<std::vector<ScannerRunStatusResp>> SqlDb::GetScanStatusForAllAgents() {
  // The outer join keeps agents that have no run_latest row; their run columns come back NULL and
  // are read below as 0 or the empty string.
  auto rows = db_->Query(
      "SELECT scanner_agents.host, run_latest.starttime, run_latest.endtime, run_latest.status, "
      "run_latest.description FROM scanner_agents LEFT OUTER JOIN run_latest ON "
      "scanner_agents.resid = run_latest.resid ",
      Args{});
  if (!rows.ok()) {
    return dbError("Getting agents scan runs from run history table failed", rows.error());
  }
  std::vector<ScannerRunStatusResp> out;
  Rows& r = **rows;
  while (r.Next()) {
    std::optional<std::string> host, status, description;
    std::optional<int64_t> start, end;
    if (auto err = r.Current().Scan(host, start, end, status, description)) {
      return dbError("Getting agents scan runs from run history table failed", err);
    }
    out.push_back(ScannerRunStatusResp{host.value_or(""), start.value_or(0), end.value_or(0),
                                       status.value_or(""), description.value_or("")});
  }
  if (auto err = r.Err()) {
    return dbError("Getting agents scan runs from run history table failed", err);
  }
  applog::LogFields{"COLLECTOR", "GET"}.Debugf("Getting scan status was successful. %v", out);
  return out;
}

apperr::Result<std::vector<ScannerJobStatusReq>> SqlDb::GetScannerRunDetailsWithStatus(
    const std::string& status) {
  // Reads runhistory itself, not run_latest, so every run with the status is listed, older ones
  // included.
  auto rows = db_->Query(
      "SELECT scanner_agents.name, scanner_agents.host, runhistory.scannerrunid, runhistory.resid "
      ",runhistory.starttime, runhistory.status, runhistory.lastupdatedtime FROM runhistory INNER "
      "JOIN scanner_agents ON scanner_agents.resid = runhistory.resid WHERE status= ?",
      MakeArgs(status));
  if (!rows.ok()) {
    return dbError(wire::Sprintf("Getting run deatils for  status = %s failed ", status),
                   rows.error());
  }
  std::vector<ScannerJobStatusReq> out;
  Rows& r = **rows;
  while (r.Next()) {
    ScannerJobStatusReq job;
    if (auto err = r.Current().Scan(job.AgentName, job.AgentHost, job.RunID, job.ResID,
                                    job.StartTime, job.Status, job.LastUpdatedTime)) {
      applog::LogFields{"COLLECTOR", "CREATE", err}.Errorf(
          "Scanning run deatils for  status = %s failed ", status);
      // A row that fails to scan is logged and skipped, and the remaining rows are still read.
      continue;
    }
    out.push_back(std::move(job));
  }
  // An iteration error is only logged; the rows gathered so far are still returned with success.
  if (auto err = r.Err()) {
    applog::LogFields{"COLLECTOR", "CREATE", err}.Errorf(
        "Scanning run deatils for  status = %s failed ", status);
  }
  return out;
}

}  // namespace datastore
