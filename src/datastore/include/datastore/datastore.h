// The datastore: the service's one SQL database ("QELInsights" on MySQL or
// SQL Server), its start-up (`Init`), schema, and every statement the
// service runs. All operations run on one shared connection pool, without
// transactions except the upsert, which applies each batch in one. Logic above depends on the
// narrow interfaces (agent_store.h, volume_store.h, file_table_store.h, maintenance_store.h); only
// the service's wiring needs `SqlDb` itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "apperr/error.h"
#include "apperr/result.h"
#include "datastore/agent_store.h"
#include "datastore/conn.h"
#include "datastore/file_table_store.h"
#include "datastore/maintenance_store.h"
#include "datastore/pool.h"
#include "datastore/records.h"
#include "datastore/schema.h"
#include "datastore/volume_store.h"

namespace metrics {
class Counter;
class Registry;
}  // namespace metrics

namespace datastore {

// The credentials and connection settings of the database. The service
// entry backs this with the keys module (GetDBCreds, GetDBSecureInfo,
// GetDBConnParam); tests supply their own. Implementations must be safe to
// call from the thread running Init; they may block.
class CredentialSource {
 public:
  struct DBCreds {
    std::string URI;  // host:port for MySQL, the driver's key=value form for SQL Server
    std::string User;
    std::string Password;
  };
  struct DBSecureInfo {
    std::string Secure;  // TLS only when exactly "yes"
    std::string CAFile;
    std::string CertFile;
    std::string KeyFile;
  };
  virtual ~CredentialSource() = default;
  virtual apperr::Result<DBCreds> GetDBCreds() = 0;
  virtual apperr::Result<DBSecureInfo> GetDBSecureInfo() = 0;
  // Extra connection parameters appended to SQL Server connection strings
  // (";key=value..." or empty).
  virtual apperr::Result<std::string> GetDBConnParam() = 0;
};

// The dialect and credentials (`getDBInfo`).
struct DBInfo {
  DatastoreType Type = DatastoreMySQL;
  std::string URI;
  std::string User;
  std::string Password;
};
apperr::Result<DBInfo> getDBInfo(CredentialSource& creds);

// What a pool is opened with. SQL Server: the service's connection string
// ("server=...;user id=...;password=..." and more keys), which the ODBC
// driver is given in its own form. MySQL: the connection options, the TLS
// profile set when the secure flag is (its files from the secure
// configuration; Init adds the TLS version bounds).
struct ConnectionSettings {
  DatastoreType Type = DatastoreMySQL;
  std::string MSSQL;
  MySQLOptions MySQL;
};

// The server-level settings (no database selected); `secure` counts only when
// exactly "yes". Both builders first read the extra connection parameters
// (appended to the SQL Server string, unused for MySQL) and fail when that
// fails.
apperr::Result<ConnectionSettings> getConnectionSettings(CredentialSource& creds, DatastoreType t,
                                                         std::string_view uri,
                                                         std::string_view user,
                                                         std::string_view password,
                                                         std::string_view secure);
// The settings of database `db_name`.
apperr::Result<ConnectionSettings> getDBConnectionSettings(
    CredentialSource& creds, DatastoreType t, std::string_view uri, std::string_view user,
    std::string_view password, std::string_view db_name, std::string_view secure);

// How long the record of applied batches keeps a batch's row: a journal entry is replayed within
// days, so a week leaves room to spare.
inline constexpr std::chrono::hours kAppliedBatchesKeep{24 * 7};

// The service's datastore (`sqlDb`): the one pool, its start-up and shutdown,
// and every operation of the narrow interfaces the logic above depends on.
// The service builds one, configures it (credential source, database name,
// pool settings), calls Init, and hands it down; after Init every operation is
// safe to call from any thread and blocks on the database. Init and ShutDown
// must not run concurrently with operations.
class SqlDb final : public AgentStore,
                    public VolumeStore,
                    public FileTableStore,
                    public MaintenanceStore {
 public:
  // `registry` receives the datastore's own counts (records upserted); it must outlive the
  // datastore. Without one, the process's default registry.
  explicit SqlDb(metrics::Registry& registry);
  SqlDb();
  SqlDb(const SqlDb&) = delete;
  SqlDb& operator=(const SqlDb&) = delete;
  ~SqlDb() override;

  // ---- configuration (before Init) ----
  void SetCredentialSource(std::shared_ptr<CredentialSource> creds) { creds_ = std::move(creds); }
  // The database the service uses; "QELInsights" unless a test picks its own.
  // Fails with ErrInvalidInput for a name other than letters, digits and "_".
  apperr::Error SetDatabaseName(std::string name);
  const std::string& DatabaseName() const { return db_name_; }
  void SetPoolSettings(PoolSettings settings) { pool_settings_ = settings; }
  // Bounds each read and write of a MySQL connection (MySQLOptions::IOTimeout); 0: none.
  void SetIOTimeout(std::chrono::seconds timeout) { io_timeout_ = timeout; }
  // The settings directory (QEL_ETC_DIR): its "tls.config" bounds the TLS versions of MySQL
  // connections, and a relative certificate path of the secure configuration not found under
  // the working directory is looked up under it. "/etc/opt/kerrow/qel" unless set.
  void SetEtcDir(std::string dir) { etc_dir_ = std::move(dir); }
  // ODBC driver name used for SQL Server connections ("FreeTDS").
  void SetODBCDriver(std::string driver) { odbc_driver_ = std::move(driver); }
  // The wall clock that stamps the record of applied batches and that their pruning measures age
  // on; the system clock unless set.
  void SetClock(std::function<TimePoint()> now) { now_ = std::move(now); }
  // Uses `conn` (already open) instead of Init: for tests of the statements.
  void UseConn(std::shared_ptr<Conn> conn);
  // Makes the connectors Init opens pools with (default: MariaDB Connector/C
  // for MySQL, FreeTDS over ODBC for SQL Server). For tests.
  using ConnectorFactory =
      std::function<apperr::Result<std::shared_ptr<Connector>>(const ConnectionSettings& settings)>;
  void SetConnectorFactory(ConnectorFactory factory) { connector_factory_ = std::move(factory); }

  // ---- lifecycle ----
  apperr::Error Init();
  void ShutDown();

  DatastoreType DbType() const { return db_type_; }
  // The shared connection (null before Init).
  const std::shared_ptr<Conn>& Db() const { return db_; }
  // The connection pool Init opened (null before Init, and with UseConn), for its figures.
  std::shared_ptr<Pool> ConnPool() const { return pool_; }

  // Whether the database answers, for the readiness probe: a ping on one of the pool's
  // connections, waiting at most `wait` for one when all are in use. Fails before Init.
  apperr::Error Ping(std::chrono::milliseconds wait);

  // The scanner run of the agent's newest volume status row; nullopt when it has none. The first
  // step of GetLastScannedVolumes.
  apperr::Result<std::optional<uint32_t>> GetLastScannerRunIdByResId(TierIDT resid);

  // Runs an insert and returns the identifier the database generated.
  apperr::Result<int64_t> InsertWrapperQuery(std::string_view query, const Args& args);

  // ---- AgentStore ----
  apperr::Error AddAgent(ServerMetadataJSON& agent) override;
  apperr::Result<TierIDT> GetAgentIdByName(const std::string& name) override;
  apperr::Result<ServerMetadataJSON> GetAgentByResId(TierIDT resid) override;
  apperr::Result<TierIDT> GetResIdByHost(const std::string& host) override;
  apperr::Result<TierIDT> GetResIdByPhysicalHost(const std::string& host) override;
  apperr::Result<std::vector<ServerMetadataJSON>> GetAllResAndSchedule() override;
  apperr::Error UpdateAgentScheduleById(TierIDT resid, TimePoint next_run, TimePoint next_stop,
                                        const ScheduleT& schedule) override;
  apperr::Result<std::string> GetHostFromName(const std::string& name) override;
  apperr::Result<std::vector<TierIDT>> GetUnconfiguredResID(
      const std::vector<std::string>& hosts) override;
  apperr::Result<std::vector<std::string>> GetAgentFdnIsEmpty() override;
  apperr::Error UpdateAgentFDN(const std::string& fdn, const std::string& name) override;
  apperr::Error DeleteAllHostsIfEmpty() override;
  apperr::Result<uint32_t> AddToRunHistory(TierIDT resid, const std::string& run_source) override;
  apperr::Result<std::optional<uint32_t>> AddToRunHistoryUnlessRunning(
      TierIDT resid, const std::string& run_source) override;
  apperr::Error UpdateScannerRunHistoryWithRunType(uint32_t scanner_run_id,
                                                   bool incremental) override;
  apperr::Error UpdateScannerRunHistory(const ScannerRun& run) override;
  apperr::Error UpdateScannerRunHistoryWithParams(const RunUpdateParams& params) override;
  apperr::Result<ScannerRunStatusResp> GetScannerStatusByRunID(uint32_t scanner_run_id) override;
  apperr::Result<uint32_t> GetScanStatusOnAgent(TierIDT resid, const std::string& status) override;
  apperr::Result<std::vector<ScannerRunStatusResp>> GetScanStatusForAllAgents() override;
  apperr::Result<std::vector<ScannerJobStatusReq>> GetScannerRunDetailsWithStatus(
      const std::string& status) override;

  // ---- VolumeStore ----
  apperr::Result<uint32_t> AddToVolumeSummary(TierIDT resid, const VolMetadataJSON& vol) override;
  apperr::Result<uint32_t> UpdateVolSummaryV1(TierIDT resid, const VolMetadataJSON& vol) override;
  apperr::Result<std::pair<uint32_t, std::string>> UpdateVolSummaryAndGetLastScanStatus(
      TierIDT resid, const VolMetadataJSON& vol) override;
  apperr::Result<std::pair<std::string, std::string>> GetEpoch(
      const std::string& volume_id) override;
  apperr::Error UpdateEpochInfo(const std::string& active, const std::string& inactive,
                                const std::string& volume_id) override;
  apperr::Error DeleteEpochByVolume(const std::string& volume_id) override;
  apperr::Error AddVolumeScanSummary(TierIDT resid, const VolumeScanStatus& status) override;
  apperr::Error UpdateVolumeScanSummary(const VolumeScanStatus& status) override;
  apperr::Error UpdateVolumeScanSummaryWithParams(const std::vector<std::string>& statuses,
                                                  const RunUpdateParams& params) override;
  apperr::Result<std::optional<std::map<std::string, VolumeScanInfoRequestT>>>
  GetLastScannedVolumes(TierIDT resid) override;
  apperr::Result<std::pair<uint32_t, uint32_t>> GetRunIDsFromLastScanTime(
      const std::string& volume_id, int64_t last_scanned_time) override;
  apperr::Result<std::pair<uint32_t, uint32_t>> GetRunIDsFromVolID(
      const std::string& volume_id) override;
  apperr::Result<uint32_t> GetCurrentScanID(TierIDT resid, int64_t last_scanned_time) override;
  apperr::Result<std::vector<std::string>> GetAllVolumes() override;

  // ---- MaintenanceStore ----
  apperr::Result<std::vector<VolMetadataJSON>> GetVolSummaryV1() override;
  apperr::Result<std::vector<VolumeScanStatus>> GetVolScanSummaryV1() override;
  apperr::Result<LegacyFilePage> GetFileInfoV1(const std::string& table,
                                               const LegacyFileCursor& after) override;
  apperr::Result<std::vector<FileInfoJSON>> GetFileInfoV2(const std::string& volume_id,
                                                          int64_t page_no) override;
  apperr::Result<bool> TableExists(const std::string& table) override;
  apperr::Error DropTable(const std::string& table) override;
  apperr::Error TruncateTable(const std::string& table) override;
  apperr::Error RenameV1Table(const std::string& old_name, const std::string& new_name) override;
  apperr::Error CreateMigrationProgressTable() override;
  apperr::Result<std::vector<MigrationStep>> GetMigrationProgress(
      const std::string& upgrade) override;
  apperr::Error SetMigrationProgress(const std::string& upgrade,
                                     const MigrationStep& step) override;
  apperr::Error ClearMigrationProgress(const std::string& upgrade) override;
  apperr::Result<std::optional<LegacyFileCursor>> GetFileCursor(const std::string& upgrade,
                                                                const std::string& volume) override;
  apperr::Error RecordStored(const std::string& upgrade, const StoredRecord& record) override;
  apperr::Result<bool> FileStored(const std::string& volume_id,
                                  const std::string& file_id) override;
  apperr::Result<std::vector<PendingEvent>> GetPendingEvents(const std::string& upgrade) override;
  apperr::Error DeletePendingEvent(const std::string& upgrade, int64_t seq) override;
  apperr::Error InsertFileInfoPage(const std::vector<FileInfoJSON>& files,
                                   const std::string& upgrade, const MigrationStep& step) override;

  // ---- FileTableStore (upsert.cpp) ----
  apperr::Error CreateFileInfoTableByVolumeId(const std::string& table) override;
  apperr::Error DropFileInfoByVolumeId(const std::string& table) override;
  apperr::Error DropAndCreateFileInfoV2ByVolumeId(const std::string& volume_id) override;
  apperr::Result<std::vector<FileJSON>> UpsertFileInfo(bool IsInc, uint32_t RunID,
                                                       const std::string& VolID, int64_t ChunkNo,
                                                       const std::vector<FileJSON>& files) override;
  apperr::Result<std::vector<FileJSON>> UpsertFileInfoOnce(
      const BatchKey& key, bool IsInc, uint32_t RunID, const std::string& VolID, int64_t ChunkNo,
      const std::vector<FileJSON>& files) override;
  apperr::Error InsertFileInfoByVolume(const std::vector<FileInfoJSON>& files) override;

  // Deletes the rows of the record of applied batches (UpsertFileInfoOnce) older than `max_age`, in
  // chunks of bounded size; returns how many. The service runs it now and then, a few times a day
  // at most: a row only needs to outlive the replay of its batch.
  apperr::Result<int64_t> PruneAppliedBatches(std::chrono::seconds max_age = kAppliedBatchesKeep);

 private:
  // UpsertFileInfo, and with a `key` UpsertFileInfoOnce.
  apperr::Result<std::vector<FileJSON>> upsertBatch(const BatchKey* key, bool IsInc,
                                                    const std::string& VolID,
                                                    const std::vector<FileJSON>& files);

  std::shared_ptr<CredentialSource> creds_;
  std::string db_name_{kDatabaseName};
  PoolSettings pool_settings_;
  std::chrono::seconds io_timeout_{0};
  std::string odbc_driver_ = "FreeTDS";
  std::string etc_dir_ = "/etc/opt/kerrow/qel";
  DatastoreType db_type_ = DatastoreMySQL;
  // Replaced by Init and ShutDown under handles_mu_, which Ping (the readiness probe, which may
  // run during shutdown) reads them under.
  std::mutex handles_mu_;
  std::shared_ptr<Conn> db_;
  std::shared_ptr<Pool> pool_;          // db_ when Init opened it
  metrics::Counter* records_upserted_;  // in the registry given at construction
  ConnectorFactory connector_factory_;
  std::function<TimePoint()> now_ = [] { return std::chrono::system_clock::now(); };

  apperr::Result<std::shared_ptr<Connector>> connector(const ConnectionSettings& settings);
};

}  // namespace datastore
