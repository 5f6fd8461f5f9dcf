// The health and readiness probes the profiling server publishes for orchestrators and load
// balancers:
//
//   /healthz  200 "ok\n" (text/plain) whenever the process serves HTTP at all, from the start of
//             start-up to the end of shutdown: the process is alive.
//   /readyz   200 {"status":"ready"} once start-up has finished and every dependency answers;
//             otherwise 503 {"status":"unavailable","down":[...]} naming what is missing:
//             "startup" while start-up has not finished, "shutdown" once it has begun, then each
//             failing check by its name ("database", "zookeeper", "kafka") in the order the checks
//             were added. Content-Type application/json; one line ending in a line feed.
//
// A probe never waits longer than the slowest check's time-out, however long a dependency takes
// to answer, and probes from several scrapers at once do not pile up: each check runs at most
// once at a time (a probe arriving during a run waits for that run's result), and a result is
// reused for a second before the check runs again.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "apperr/error.h"
#include "restkit/reply.h"

namespace datastore {
class SqlDb;
}  // namespace datastore
namespace msgqueue {
class Producer;
}  // namespace msgqueue
namespace zkstore {
class Store;
}  // namespace zkstore

namespace service {

// The readiness state of the process: whether start-up has finished and the checks of its
// dependencies. Safe to share between threads; Probe blocks up to the longest check time-out.
// Each check runs on a thread of its own, so one that never returns holds only that thread (and
// counts as failed); it keeps what its function captured alive until it returns.
class Readiness {
 public:
  struct Options {
    // How long a check's result is reused before the check runs again.
    std::chrono::milliseconds reuse_for{1000};
  };

  // What a probe found.
  struct Report {
    bool ready = false;
    std::vector<std::string> down;  // empty when ready
  };

  Readiness();
  explicit Readiness(Options options);
  ~Readiness();
  Readiness(const Readiness&) = delete;
  Readiness& operator=(const Readiness&) = delete;

  // Adds a check: `check` returns null while its dependency answers. A run that has not returned
  // after `timeout` counts as failed for the probes waiting on it. Checks may be added while
  // probes run (start-up steps add them as they build their objects).
  void AddCheck(std::string name, std::function<apperr::Error()> check,
                std::chrono::milliseconds timeout);

  // Start-up has finished: "startup" is no longer reported down.
  void MarkStarted();

  // Shutdown has begun: from now on probes report "shutdown" and run no check, so nothing
  // touches the objects the shutdown steps close. Waits for the runs in progress, each at most
  // until its time-out. Safe to call more than once.
  void Stop();

  // Runs the checks whose last result is too old (all at once) and reports.
  Report Probe();

 private:
  struct Check;

  Options options_;
  std::mutex mu_;
  bool started_ = false;
  bool stopped_ = false;
  std::vector<std::shared_ptr<Check>> checks_;
};

// The checks of the collector's dependencies, each added under its name:
//   "zookeeper"  the store's session is connected now (its state; no I/O)
//   "database"   a ping on a pooled connection, at most 2 s with the wait for a connection
//   "kafka"      the producer's metadata request reaches a broker, at most 2 s
void AddZooKeeperCheck(Readiness& readiness, std::shared_ptr<zkstore::Store> store);
void AddDatabaseCheck(Readiness& readiness, std::shared_ptr<datastore::SqlDb> db);
// The journal's check ("journal"): fails while no journal is open (`unavailable` says why) or
// a file cannot be made in its directory `dir`.
void AddJournalCheck(Readiness& readiness, std::string dir, apperr::Error unavailable);
void AddKafkaCheck(Readiness& readiness, std::shared_ptr<msgqueue::Producer> producer);

// Serves /healthz.
void ServeHealthz(restkit::ResponseWriter& w, restkit::Request& r);

// Serves /readyz from `readiness`.
restkit::Handler ReadyzHandler(std::shared_ptr<Readiness> readiness);

// The /readyz body for `report`, with its line feed.
std::string ReadyzBody(const Readiness::Report& report);

}  // namespace service
