#include "service/collector.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "agentclient/agentclient.h"
#include "applog/log.h"
#include "collector/collector.h"
#include "collector/counts.h"
#include "collector/events.h"
#include "collector/migrations.h"
#include "collector/policy.h"
#include "collectorapi/collectorapi.h"
#include "datastore/datastore.h"
#include "datastore/pool.h"
#include "journal/journal.h"
#include "keys/keys.h"
#include "metrics/metrics.h"
#include "msgqueue/producer.h"
#include "scheduler/scheduler.h"
#include "service/health.h"
#include "service/pprof.h"
#include "service/takeover.h"
#include "workpool/workpool.h"
#include "zkstore/election.h"
#include "zkstore/zkstore.h"

namespace service {
namespace {

// The datastore's credentials, read from ZooKeeper (or the settings) by the keys module.
class KeysCredentialSource final : public datastore::CredentialSource {
 public:
  KeysCredentialSource(std::shared_ptr<zkstore::Store> store,
                       std::shared_ptr<const keys::KeyMaterial> keys, keys::KeySettings settings)
      : store_(std::move(store)), keys_(std::move(keys)), settings_(std::move(settings)) {}

  apperr::Result<DBCreds> GetDBCreds() override {
    QEL_TRY_ASSIGN(keys::DBCreds c, keys::GetDBCreds(*store_, *keys_, settings_));
    return DBCreds{std::move(c.URI), std::move(c.User), std::move(c.Password)};
  }
  apperr::Result<DBSecureInfo> GetDBSecureInfo() override {
    QEL_TRY_ASSIGN(keys::DBSecureInfo s, keys::GetDBSecureInfo(*store_));
    return DBSecureInfo{std::move(s.Secure), std::move(s.CA), std::move(s.Cert), std::move(s.Key)};
  }
  apperr::Result<std::string> GetDBConnParam() override { return keys::GetDBConnParam(*store_); }

 private:
  std::shared_ptr<zkstore::Store> store_;
  std::shared_ptr<const keys::KeyMaterial> keys_;
  keys::KeySettings settings_;
};

// A thread running one of the collector's background loops (the scheduler, the job manager)
// until Stop, which asks the loop to end and waits for it: the loop returns once the agent calls
// it has in flight have finished and recorded their outcome. Stopping twice, or destroying an
// unstopped loop, is safe.
class LoopThread {
 public:
  LoopThread(std::function<void()> run, std::function<void()> stop)
      : stop_(std::move(stop)), thread_(std::move(run)) {}
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;
  ~LoopThread() { Stop(); }

  void Stop() {
    if (!thread_.joinable()) return;
    stop_();
    thread_.join();
  }

 private:
  std::function<void()> stop_;
  std::thread thread_;
};

// The leader's upkeep of the record of applied batches: at the start of its lead and then every
// hour, the entries older than the datastore's keep time go (a journaled batch is replayed long
// before that, and only a replay asks the record). Stop ends the wait at once.
class AppliedBatchesPruner {
 public:
  explicit AppliedBatchesPruner(std::shared_ptr<datastore::SqlDb> db) : db_(std::move(db)) {}

  void Run() {
    std::unique_lock lock(mu_);
    while (!stopped_) {
      lock.unlock();
      if (auto pruned = db_->PruneAppliedBatches(); !pruned.ok()) {
        applog::LogFields{"COLLECTOR", "EXECUTE", pruned.error()}.Warnf(
            "Error pruning the record of applied batches: %v", pruned.error());
      } else if (*pruned > 0) {
        applog::LogFields{"COLLECTOR", "EXECUTE"}.Infof(
            "Pruned %d entries from the record of applied batches", *pruned);
      }
      lock.lock();
      cv_.wait_for(lock, std::chrono::hours(1), [this] { return stopped_; });
    }
  }
  void Stop() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::shared_ptr<datastore::SqlDb> db_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

// The figures read when /metrics is scraped, from the objects the steps build. Each is added
// first with no object (the series read zero) and again, replacing its callback, by the step
// that builds the object. The callbacks hold their object for the rest of the process.
void ObserveConnections(const std::shared_ptr<datastore::Pool>& pool) {
  auto stats = [pool] { return pool ? pool->GetStats() : datastore::Pool::Stats{}; };
  metrics::Registry& r = metrics::Default();
  r.AddGaugeFunc("qel_db_connections_open", "Database connections open (in use and idle).", {},
                 [stats] { return stats().Open; });
  r.AddGaugeFunc("qel_db_connections_idle", "Database connections open and idle.", {},
                 [stats] { return stats().Idle; });
  r.AddGaugeFunc("qel_db_connections_in_use", "Database connections taken by a caller.", {},
                 [stats] { return stats().InUse; });
  r.AddCounterFunc("qel_db_connection_waits_total",
                   "Times a caller had to wait for a database connection.", {},
                   [stats] { return static_cast<double>(stats().WaitCount); });
}

void ObserveWorkers(const std::shared_ptr<workpool::WorkerPool>& pool) {
  metrics::Registry& r = metrics::Default();
  r.AddGaugeFunc("qel_workpool_queue_depth", "File batches accepted that no worker has taken yet.",
                 {}, [pool] { return pool ? static_cast<double>(pool->QueueDepth()) : 0.0; });
  r.AddGaugeFunc("qel_workpool_busy_workers", "Workers storing a file batch.", {},
                 [pool] { return pool ? pool->BusyWorkers() : 0; });
  r.AddGaugeFunc("qel_workpool_workers", "Workers of the pool.", {},
                 [pool] { return pool ? pool->NumWorkers() : 0; });
}

void ObserveJournal(const std::shared_ptr<collector::Intake>& intake) {
  std::shared_ptr<journal::Journal> j = intake ? intake->Journal() : nullptr;
  auto stats = [j] { return j ? j->GetStats() : journal::Stats{}; };
  auto figures = [intake] { return intake ? intake->GetFigures() : collector::Intake::Figures{}; };
  metrics::Registry& r = metrics::Default();
  r.AddGaugeFunc("qel_journal_bytes", "Bytes of the journal's files on disk.", {},
                 [stats] { return static_cast<double>(stats().Bytes); });
  r.AddGaugeFunc("qel_journal_entries", "File batches in the journal not yet released.", {},
                 [stats] { return static_cast<double>(stats().Entries); });
  r.AddGaugeFunc("qel_journal_oldest_entry_age_seconds",
                 "Age of the oldest file batch not yet released (0 when none).", {}, [stats] {
                   const int64_t oldest = stats().OldestAppendedMillis;
                   if (oldest == 0) return 0.0;
                   const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count();
                   return std::max<double>(0.0, static_cast<double>(now - oldest) / 1000.0);
                 });
  r.AddCounterFunc("qel_journal_fsync_seconds_total", "Time spent making journal writes durable.",
                   {}, [stats] { return stats().SyncSeconds; });
  r.AddCounterFunc("qel_journal_fsyncs_total", "Syncs that made journal writes durable.", {},
                   [stats] { return static_cast<double>(stats().Syncs); });
  r.AddCounterFunc("qel_journal_replayed_batches_total",
                   "File batches stored and published from the journal at start-up.", {},
                   [figures] { return static_cast<double>(figures().Replayed); });
  r.AddGaugeFunc("qel_intake_memory_bytes", "Decoded file batches waiting in memory (bytes).", {},
                 [figures] { return static_cast<double>(figures().MemoryBytes); });
  r.AddGaugeFunc("qel_intake_on_disk_batches",
                 "File batches waiting in the journal only, beyond the memory bound.", {},
                 [figures] { return static_cast<double>(figures().OnDiskOnly); });
}

void ObserveScheduler(const std::shared_ptr<scheduler::Scheduler>& s) {
  metrics::Default().AddGaugeFunc("qel_scheduler_entries", "Entries in the scan scheduler's list.",
                                  {},
                                  [s] { return s ? static_cast<double>(s->Jobs().size()) : 0.0; });
}

// The process objects the steps build and hand on to later steps and to shutdown.
struct Wiring {
  Settings settings;
  keys::KeySettings key_settings;
  std::shared_ptr<zkstore::Store> store;
  keys::RSAKey verify_key;  // kept for the process lifetime; nothing reads it later
  std::shared_ptr<const keys::KeyMaterial> keys;
  std::shared_ptr<datastore::SqlDb> db;
  std::shared_ptr<collector::PolicyClient> policy;
  // The registry /metrics writes, which every counting part below is handed.
  metrics::Registry* registry = nullptr;
  std::shared_ptr<collector::Counts> counts;
  // The producer every event goes through, its sends counted.
  std::shared_ptr<msgqueue::Producer> producer;
  // The journal of accepted file batches (null when it could not be opened: `journal_error`),
  // its instance id and the entries the last process left.
  std::shared_ptr<journal::Journal> journal;
  std::string journal_instance;
  apperr::Error journal_error;
  std::vector<journal::EntryInfo> journal_pending;
  std::shared_ptr<agentclient::AgentClient> agent_client;
  std::shared_ptr<scheduler::Scheduler> scheduler;
  std::shared_ptr<collector::Collector> logic;
  // The REST API (its worker pool, HTTP server and listener).
  std::shared_ptr<collectorapi::API> api;
  // The election among the instances sharing the database: only the leader runs the scheduler's
  // passes and the job manager. The two loops are started and stopped on the election's thread
  // (and, after the election stopped, by shutdown).
  std::unique_ptr<zkstore::LeaderElection> election;
  std::unique_ptr<TakeOver> take_over;
  std::unique_ptr<LoopThread> scheduler_loop;
  std::unique_ptr<LoopThread> job_manager_loop;
  std::unique_ptr<LoopThread> pruner_loop;
  std::shared_ptr<Readiness> readiness;
};

// This instance leads and the scheduler has been loaded from the agent table (TakeOver): the
// scheduler's loop, the job manager's and the pruning of applied batches start.
void StartLeading(Wiring& w) {
  std::shared_ptr<scheduler::Scheduler> s = w.scheduler;
  s->Resume();
  w.scheduler_loop = std::make_unique<LoopThread>([s] { s->StartScheduler(); }, [s] { s->Stop(); });
  std::shared_ptr<collector::JobManager> jobs = w.logic->Jobs;
  jobs->Resume();
  w.job_manager_loop =
      std::make_unique<LoopThread>([jobs] { jobs->Run(); }, [jobs] { jobs->Stop(); });
  auto pruner = std::make_shared<AppliedBatchesPruner>(w.db);
  w.pruner_loop =
      std::make_unique<LoopThread>([pruner] { pruner->Run(); }, [pruner] { pruner->Stop(); });
}

// This instance no longer leads (or is stopping): the loops end; agent calls in flight finish.
// The gate has already held back every call not yet started.
void StopLeading(Wiring& w) {
  if (w.scheduler_loop) w.scheduler_loop->Stop();
  if (w.job_manager_loop) w.job_manager_loop->Stop();
  if (w.pruner_loop) w.pruner_loop->Stop();
  w.scheduler_loop.reset();
  w.job_manager_loop.reset();
  w.pruner_loop.reset();
}

// A schedule changed on this instance: when another instance leads, it is told through the
// version node and reloads its scheduler from the agent table.
void ScheduleChanged(Wiring& w) {
  if (w.election && w.election->IsLeader()) return;
  auto s = w.store->Session();
  apperr::Error err =
      s ? zkstore::BumpNode(**s, std::string(zkstore::kScheduleVersionPath)) : s.error();
  if (err) {
    applog::LogFields{"COLLECTOR", "EXECUTE", err}.Errorf(
        "Error telling the leading collector of a schedule change: %v", err);
  }
}

// Who this candidate is, for whoever reads the election's nodes: host, REST port and process.
std::string CandidateID(const Settings& settings) {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  return std::string(host) + ":" + std::to_string(settings.rest_port) + ":" +
         std::to_string(getpid());
}

}  // namespace

void AddCollectorSteps(Startup& startup, const Settings& settings) {
  auto state = std::make_shared<Wiring>();
  state->settings = settings;
  // Every series is made here, at start-up, so a scrape shows each (at zero) before it is used.
  state->registry = &metrics::Default();
  state->counts = std::make_shared<collector::Counts>(*state->registry);
  state->key_settings = keys::KeySettings{.EtcDir = settings.etc_dir,
                                          .UUID = settings.uuid,
                                          .DBURI = settings.db_uri,
                                          .DBUser = settings.db_user,
                                          .DBPass = settings.db_pass};
  // The process's one ZooKeeper store, never destroyed: its session stays open until the
  // process ends (no close at exit, no waiting for its tasks in static destructors).
  state->store = std::shared_ptr<zkstore::Store>(
      new zkstore::Store(zkstore::SessionFactory(zkstore::StoreSettings{
          .URI = settings.zk_uri,
          .DigestUser = settings.zk_digest_user,
          .DigestPassword = settings.zk_digest_password,
          .EtcDir = settings.etc_dir,
          .Metrics = std::make_shared<zkstore::SessionMetrics>(*state->registry)})),
      [](zkstore::Store*) {});
  applog::SetLevelSource(zkstore::NewLevelSource(state->store));

  // The probes, served from the start of start-up; each dependency's check joins readiness once
  // the step that builds its object has run, and the last step marks start-up finished.
  state->readiness = std::make_shared<Readiness>();
  startup.DebugRoute("/healthz", ServeHealthz);
  startup.DebugRoute("/readyz", ReadyzHandler(state->readiness));
  AddZooKeeperCheck(*state->readiness, state->store);

  if (!settings.problems.empty()) {
    startup.AddStep({.name = "settings",
                     .run =
                         [state] {
                           applog::LogFields log{"COLLECTOR", "INIT"};
                           for (const std::string& p : state->settings.problems) log.Warnf("%s", p);
                           return apperr::Error{};
                         },
                     .fatal_format = ""});
  }

  // The profiling server's /metrics, first: what later steps build shows as it comes up.
  startup.AddStep({.name = "metrics",
                   .run =
                       [&startup] {
                         metrics::AddProcessMetrics(metrics::Default());
                         ObserveConnections(nullptr);
                         ObserveWorkers(nullptr);
                         ObserveScheduler(nullptr);
                         ObserveJournal(nullptr);
                         startup.DebugRoute("/metrics", MetricsHandler());
                         return apperr::Error{};
                       },
                   .fatal_format = ""});

  // Before the entry proper: the agents' client, HTTPS with the service's certificates unless
  // plain HTTP is switched on. Its failure is the plain fatal record "Failed to initialize HTTPs
  // client." (exit status 1, or 255 should that record return at level panic).
  startup.AddPreEntryStep(
      {.name = "agent client",
       .run =
           [state] {
             state->agent_client = agentclient::MustInitClient(
                 {.NoHTTPS = state->settings.no_https, .EtcDir = state->settings.etc_dir});
             return apperr::Error{};
           },
       // MustInitClient writes its own fatal record.
       .fatal_format = ""});

  startup.AddStep({.name = "verify key",
                   .run =
                       [state] {
                         auto key = keys::ReadPublicFromKeyFiles(
                             keys::DefaultKeyDir(state->settings.etc_dir));
                         QEL_TRY(key);
                         state->verify_key = std::move(*key);
                         return apperr::Error{};
                       },
                   .fatal_format = "Failed to initialize the verify keys"});

  startup.AddStep({.name = "QEL key",
                   .run =
                       [state] {
                         auto made = keys::InitQELKeys(*state->store, state->key_settings);
                         QEL_TRY(made);
                         state->keys = std::move(*made);
                         return apperr::Error{};
                       },
                   .module = "POLICY",
                   .fatal_format = "Failed to initialize the QEL key"});

  startup.AddStep({.name = "datastore",
                   .run =
                       [state, &startup] {
                         auto db = std::make_shared<datastore::SqlDb>(*state->registry);
                         db->SetEtcDir(state->settings.etc_dir);
                         db->SetIOTimeout(state->settings.DBTimeout());
                         db->SetCredentialSource(std::make_shared<KeysCredentialSource>(
                             state->store, state->keys, state->key_settings));
                         QEL_TRY(db->Init());
                         ObserveConnections(db->ConnPool());
                         startup.OnShutdown("datastore", [db] { db->ShutDown(); });
                         // Before the datastore closes: no probe may ping it then.
                         startup.OnShutdown("readiness checks",
                                            [r = state->readiness] { r->Stop(); });
                         AddDatabaseCheck(*state->readiness, db);
                         state->db = std::move(db);
                         return apperr::Error{};
                       },
                   .fatal_format = "Error initializing DB, exiting, err: %v\n"});

  startup.AddStep({.name = "policy client",
                   .run =
                       [state] {
                         state->policy = collector::NewPolicyClient(
                             collector::PolicySettings{.BaseURL = state->settings.policy_url});
                         return apperr::Error{};
                       },
                   .fatal_format = "Error creating the policy service client: %v"});

  startup.AddStep(
      {.name = "Kafka producer",
       .run =
           [state] {
             msgqueue::ProducerDeps deps;
             deps.Config = msgqueue::StoreParams(state->store);
             deps.Fallback = {state->settings.kafka_uri, state->settings.kafka_secure_mode};
             deps.EtcDir = state->settings.etc_dir;
             QEL_TRY_ASSIGN(std::shared_ptr<msgqueue::Producer> made, msgqueue::NewProducer(deps));
             state->producer = collector::CountedProducer(std::move(made), state->counts);
             AddKafkaCheck(*state->readiness, state->producer);
             return apperr::Error{};
           },
       .module = "COLLECTOR-REST",
       .fatal_format = "Error while getting kafka producer, exiting, err: %v",
       .record_carries_error = false});

  // The journal of accepted file batches. A journal that cannot be opened does not stop the
  // service: file batches are refused with 503 (and readiness says why) while every other route
  // serves.
  startup.AddStep({.name = "journal",
                   .run =
                       [state] {
                         applog::LogFields log{"COLLECTOR", "INIT"};
                         journal::Options o;
                         o.Dir = state->settings.journal_dir;
                         o.MaxBytes = static_cast<uint64_t>(state->settings.journal_max_bytes);
                         auto opened = journal::Journal::Open(o, &state->journal_pending);
                         apperr::Error err = opened.ok() ? nullptr : opened.error();
                         if (opened.ok()) {
                           auto id = collector::JournalInstance(o.Dir);
                           if (id.ok()) {
                             state->journal = std::move(*opened);
                             state->journal_instance = *id;
                           } else {
                             err = id.error();
                           }
                         }
                         if (err) {
                           state->journal_pending.clear();
                           state->journal_error = err;
                           log.Err = err;
                           log.Errorf(
                               "Cannot open the journal in %s: file batches are refused (503) "
                               "until the service is restarted with a usable one: %v",
                               o.Dir, err);
                         } else {
                           log.Infof("Journal %s in %s: %d file batches to replay",
                                     state->journal_instance, o.Dir, state->journal_pending.size());
                         }
                         AddJournalCheck(*state->readiness, o.Dir, state->journal_error);
                         return apperr::Error{};
                       },
                   .fatal_format = ""});

  startup.AddStep({.name = "collector logic",
                   .run =
                       [state] {
                         const auto calls = static_cast<size_t>(state->settings.agent_calls);
                         state->scheduler =
                             std::make_shared<scheduler::Scheduler>(scheduler::SystemNow, calls);
                         ObserveScheduler(state->scheduler);
                         collector::CollectorDeps deps;
                         deps.agents = state->db;
                         deps.volumes = state->db;
                         deps.files = state->db;
                         deps.policy = state->policy;
                         deps.config = state->store;
                         deps.scheduler = state->scheduler;
                         deps.agent_client = state->agent_client;
                         deps.producer = state->producer;
                         deps.agent_call_threads = calls;
                         deps.journal = state->journal;
                         deps.journal_instance = state->journal_instance;
                         deps.journal_unavailable = state->journal_error;
                         deps.intake.MemoryBytes =
                             static_cast<uint64_t>(state->settings.intake_memory_bytes);
                         deps.counts = state->counts;

                         Wiring* w = state.get();  // lives as long as the process
                         zkstore::ElectionOptions election;
                         election.ID = CandidateID(state->settings);
                         election.WatchPath = std::string(zkstore::kScheduleVersionPath);
                         state->take_over = std::make_unique<TakeOver>(
                             TakeOver::Hooks{[w] { return w->logic->Runs->ReloadScheduler(); },
                                             [w] { StartLeading(*w); }, [w] { StopLeading(*w); }});
                         election.OnElected = [w] { w->take_over->Begin(); };
                         election.OnLost = [w] { w->take_over->End(); };
                         election.OnWatchedChange = [w] {
                           if (apperr::Error err = w->logic->Runs->ReloadScheduler()) {
                             applog::LogFields{"COLLECTOR", "EXECUTE", err}.Errorf(
                                 "Error reloading the scheduler after a schedule change: %v", err);
                           }
                         };
                         state->election = std::make_unique<zkstore::LeaderElection>(
                             [store = state->store] { return store->Session(); }, election);
                         // The fence: checked before each agent call the scheduler or the job
                         // manager starts.
                         auto leads = [w] { return w->election->IsLeader(); };
                         state->scheduler->SetGate(leads);
                         deps.job_gate = leads;
                         deps.schedule_changed = [w] { ScheduleChanged(*w); };
                         state->logic = collector::NewCollector(deps);
                         return apperr::Error{};
                       },
                   .fatal_format = ""});

  startup.AddStep({.name = "missing FDNs",
                   .run = [state] { return state->logic->Register->CheckMissingFDN(); },
                   .fatal_format = "Error while checking missing fdn err :%v",
                   .continue_when_fatal_returns = true});

  // The legacy layouts, converted before anything else uses the database.
  startup.AddStep(
      {.name = "sp1 to sp2",
       .run =
           [state] {
             collector::Migrations m(
                 collector::MigrationDepsOf(state->db, state->db, state->db, *state->logic));
             return m.MigrateSP1toSP2(state->producer.get());
           },
       .fatal_format = "Error while migrating collector DB from sp1 to sp2, exiting, err: %v\n"});

  startup.AddStep(
      {.name = "sp2 update 1",
       .run =
           [state] {
             collector::Migrations m(
                 collector::MigrationDepsOf(state->db, state->db, state->db, *state->logic));
             return m.UpdateSP2();
           },
       .fatal_format =
           "Error while updating collector DB from sp2 to sp2 update 1, exiting, err: %v\n"});

  startup.AddStep(
      {.name = "scheduler",
       .run =
           [state] {
             // Loaded here, so that a stored schedule that does not compute still stops the
             // start-up; the loop itself runs only while this instance leads.
             QEL_TRY(state->logic->Runs->SchedulerInit());
             return apperr::Error{};
           },
       .fatal_format = "Error initializing scheduler in collector, exiting, err: %v\n"});

  // What the last process took and did not finish, stored and published before any new batch
  // can be taken, so each volume's batches stay in order.
  startup.AddStep({.name = "journal replay",
                   .run =
                       [state] {
                         ObserveJournal(state->logic->Intake);
                         state->logic->Intake->Replay(state->journal_pending,
                                                      state->producer.get());
                         state->journal_pending.clear();
                         return apperr::Error{};
                       },
                   .fatal_format = ""});

  startup.AddStep({.name = "REST layer",
                   .run =
                       [state, &startup] {
                         collectorapi::ServeOptions options;
                         options.Key = [keys = state->keys] { return keys->QELKey(); };
                         options.Pool.num_workers = state->settings.collector_threads;
                         const Settings& set = state->settings;
                         options.Address = set.RestAddress();
                         options.Server = set.ServerLimits();
                         options.Logic = state->logic;
                         options.Limits.MaxBatchRecords =
                             static_cast<size_t>(set.max_batch_records);
                         options.Metrics = state->registry;
                         QEL_TRY_ASSIGN(state->api, collectorapi::Init(state->producer, options));
                         ObserveWorkers(state->api->Brokers());
                         // Stops the worker pool, then the REST server, then the producer.
                         startup.OnShutdown("REST layer", [api = state->api] { api->Shutdown(); });
                         return apperr::Error{};
                       },
                   .fatal_format = "Error initializing REST server, exiting, err: %v\n"});

  // The job manager, last, with the scheduler's loop: both run while this instance leads, from
  // the election started here. Its stop is registered after the REST layer's, so shutdown ends
  // them before the worker pool stops and the datastore closes (neither may start a run or call
  // an agent while those go away), and resigns so that another instance leads at once.
  startup.AddStep({.name = "job manager",
                   .run =
                       [state, &startup] {
                         state->election->Start();
                         startup.OnShutdown("scan orchestration", [state] {
                           state->election->Stop();
                           state->take_over->End();
                         });
                         return apperr::Error{};
                       },
                   .fatal_format = ""});

  // Start-up is complete: readiness now depends on the checks alone. Its shutdown step, the
  // first to run, turns the readiness probe down before anything stops.
  startup.AddStep({.name = "ready",
                   .run =
                       [state, &startup] {
                         state->readiness->MarkStarted();
                         startup.OnShutdown("readiness", [r = state->readiness] { r->Stop(); });
                         return apperr::Error{};
                       },
                   .fatal_format = ""});
}

}  // namespace service
