#include "service/health.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include "applog/log.h"
#include "datastore/datastore.h"
#include "msgqueue/producer.h"
#include "wire/json.h"
#include "zkstore/zkstore.h"

namespace service {
namespace {

using Clock = std::chrono::steady_clock;

// The checks' bounds: the ZooKeeper session's state (no I/O), the database ping with its wait
// for a pooled connection, and the producer's metadata request.
constexpr std::chrono::milliseconds kZooKeeperCheck{1000};
constexpr std::chrono::milliseconds kDatabaseCheck{2000};
constexpr std::chrono::milliseconds kKafkaCheck{2000};
// Below the check's bound, so the request's own failure is what the probe reports.
constexpr std::chrono::milliseconds kKafkaRequest{1500};

}  // namespace

// One check and its runs. Shared by the Readiness and by the thread of a run in progress.
struct Readiness::Check {
  std::string name;
  std::function<apperr::Error()> fn;
  std::chrono::milliseconds timeout{};

  std::mutex mu;
  std::condition_variable cv;
  bool running = false;
  Clock::time_point started;  // of the run in progress
  bool has_result = false;
  Clock::time_point finished;  // of the last completed run
  apperr::Error last;          // its result
  bool logged_down = false;    // the last transition logged was to down

  // The deadline of the run in progress. Holds mu.
  Clock::time_point Deadline() const { return started + timeout; }

  // Records a run's result and logs when the dependency changed state. Holds mu.
  void Finish(apperr::Error err) {
    running = false;
    has_result = true;
    finished = Clock::now();
    last = std::move(err);
    if (last != nullptr && !logged_down) {
      applog::LogFields{"COLLECTOR", "READINESS", last}.Warnf("Readiness: %s is down: %v", name,
                                                              last);
      logged_down = true;
    } else if (last == nullptr && logged_down) {
      applog::LogFields{"COLLECTOR", "READINESS"}.Infof("Readiness: %s is up again", name);
      logged_down = false;
    }
    cv.notify_all();
  }
};

Readiness::Readiness() : Readiness(Options{}) {}

Readiness::Readiness(Options options) : options_(options) {}

Readiness::~Readiness() = default;

void Readiness::AddCheck(std::string name, std::function<apperr::Error()> check,
                         std::chrono::milliseconds timeout) {
  auto c = std::make_shared<Check>();
  c->name = std::move(name);
  c->fn = std::move(check);
  c->timeout = timeout;
  std::lock_guard lock(mu_);
  checks_.push_back(std::move(c));
}

void Readiness::MarkStarted() {
  std::lock_guard lock(mu_);
  started_ = true;
}

void Readiness::Stop() {
  std::vector<std::shared_ptr<Check>> checks;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    checks = checks_;
  }
  for (const auto& c : checks) {
    std::unique_lock lock(c->mu);
    if (c->running) c->cv.wait_until(lock, c->Deadline(), [&] { return !c->running; });
  }
}

Readiness::Report Readiness::Probe() {
  std::vector<std::shared_ptr<Check>> checks;
  Report report;
  {
    std::lock_guard lock(mu_);
    if (stopped_) {
      report.down.emplace_back("shutdown");
      return report;
    }
    if (!started_) report.down.emplace_back("startup");
    checks = checks_;
  }

  // Start every check whose result is too old, so that they run side by side.
  const Clock::time_point now = Clock::now();
  for (const auto& c : checks) {
    std::unique_lock lock(c->mu);
    if (c->running) continue;  // another probe's run: wait for it below
    if (c->has_result && now - c->finished < options_.reuse_for) continue;
    c->running = true;
    c->started = now;
    try {
      std::thread([c] {
        apperr::Error err = c->fn();
        std::lock_guard done(c->mu);
        c->Finish(std::move(err));
      }).detach();
    } catch (const std::system_error& e) {
      c->Finish(apperr::Plain(std::string("cannot start the check: ") + e.what()));
    }
  }

  for (const auto& c : checks) {
    std::unique_lock lock(c->mu);
    if (c->running) c->cv.wait_until(lock, c->Deadline(), [&] { return !c->running; });
    // Still running past its deadline: no answer in time is an answer.
    if (c->running || c->last != nullptr) report.down.push_back(c->name);
  }
  report.ready = report.down.empty();
  return report;
}

void AddZooKeeperCheck(Readiness& readiness, std::shared_ptr<zkstore::Store> store) {
  readiness.AddCheck(
      "zookeeper",
      [store = std::move(store)]() -> apperr::Error {
        if (store->Connected()) return nullptr;
        return apperr::Plain("zk: the session is not connected");
      },
      kZooKeeperCheck);
}

void AddDatabaseCheck(Readiness& readiness, std::shared_ptr<datastore::SqlDb> db) {
  readiness.AddCheck(
      "database", [db = std::move(db)] { return db->Ping(kDatabaseCheck); }, kDatabaseCheck);
}

void AddKafkaCheck(Readiness& readiness, std::shared_ptr<msgqueue::Producer> producer) {
  readiness.AddCheck(
      "kafka", [producer = std::move(producer)] { return producer->ReachBroker(kKafkaRequest); },
      kKafkaCheck);
}

void AddJournalCheck(Readiness& readiness, std::string dir, apperr::Error unavailable) {
  readiness.AddCheck(
      "journal",
      [dir = std::move(dir), unavailable = std::move(unavailable)]() -> apperr::Error {
        if (unavailable) return unavailable;
        // A new file, as the journal makes one for each segment: a full or read-only file
        // system, or a directory that was taken away, fails here.
        const std::string probe = dir + "/.probe";
        const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) {
          return apperr::Plain("cannot write the journal directory " + dir + ": " +
                               std::strerror(errno));
        }
        const bool wrote = ::write(fd, "x", 1) == 1;
        const int saved = errno;
        ::close(fd);
        ::unlink(probe.c_str());
        if (!wrote) {
          return apperr::Plain("cannot write the journal directory " + dir + ": " +
                               std::strerror(saved));
        }
        return nullptr;
      },
      std::chrono::seconds(2));
}

void ServeHealthz(restkit::ResponseWriter& w, restkit::Request&) {
  w.GetHeader().Set("Content-Type", "text/plain; charset=utf-8");
  w.GetHeader().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  w.Write("ok\n");
}

std::string ReadyzBody(const Readiness::Report& report) {
  if (report.ready) return "{\"status\":\"ready\"}\n";
  return "{\"status\":\"unavailable\",\"down\":" + wire::Marshal(report.down) + "}\n";
}

restkit::Handler ReadyzHandler(std::shared_ptr<Readiness> readiness) {
  return [readiness = std::move(readiness)](restkit::ResponseWriter& w, restkit::Request&) {
    const Readiness::Report report = readiness->Probe();
    w.GetHeader().Set("Content-Type", "application/json");
    w.GetHeader().Set("Cache-Control", "no-store");
    w.WriteHeader(report.ready ? 200 : 503);
    w.Write(ReadyzBody(report));
  };
}

}  // namespace service
