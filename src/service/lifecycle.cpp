#include "service/lifecycle.h"

#include <pthread.h>
#include <signal.h>
#include <systemd/sd-daemon.h>

#include <cstring>
#include <string>
#include <utility>

#include "applog/log.h"
#include "service/pprof.h"
#include "wire/format.h"

namespace service {
namespace {

sigset_t TerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Whether a format has a conversion for the step's error (anything but "%%").
bool HasVerb(std::string_view format) {
  for (size_t i = 0; i + 1 < format.size(); ++i) {
    if (format[i] != '%') continue;
    if (format[i + 1] == '%') {
      ++i;
      continue;
    }
    return true;
  }
  return false;
}

}  // namespace

void NotifyServiceManager(std::string_view state) {
  // sd_notify sends nothing and returns 0 when NOTIFY_SOCKET is unset (not started by the
  // service manager, or by a unit that is not Type=notify).
  const int rc = sd_notify(0, std::string(state).c_str());
  if (rc < 0) {
    applog::LogFields{"COLLECTOR", "INIT"}.Errorf("Unable to notify the service manager of %s: %s",
                                                  state, std::strerror(-rc));
  }
}

void PrepareProcess() {
  sigset_t set = TerminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

int WaitForTermination() {
  sigset_t set = TerminationSignals();
  // Blocked here as well, in case PrepareProcess was not called (the signal would otherwise
  // end the process before it can be waited for).
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  return sig;
}

Startup::Startup() : Startup(Options{}) {}

Startup::Startup(Options options)
    : options_(std::move(options)), debug_(std::make_unique<DebugServer>(options_.debug_limits)) {}

Startup::~Startup() {
  if (debug_thread_.joinable()) {
    debug_->Shutdown();
    debug_thread_.join();
  }
}

void Startup::AddPreEntryStep(Step step) { pre_entry_.push_back(std::move(step)); }

void Startup::AddStep(Step step) { steps_.push_back(std::move(step)); }

void Startup::OnShutdown(std::string name, std::function<void()> fn) {
  shutdown_.emplace_back(std::move(name), std::move(fn));
}

void Startup::DebugRoute(std::string path, restkit::Handler handler) {
  debug_->Route(std::move(path), std::move(handler));
}

int Startup::DebugPort() const { return debug_->Port(); }

bool Startup::runStep(const Step& step) {
  apperr::Error err = step.run ? step.run() : nullptr;
  if (err == nullptr) return true;
  applog::LogFields fields{step.module, step.operation, step.record_carries_error ? err : nullptr};
  if (HasVerb(step.fatal_format)) {
    fields.Fatalf(step.fatal_format, err);
  } else {
    fields.Fatalf(step.fatal_format);
  }
  return false;  // only reached at level panic
}

void Startup::runShutdown() {
  while (!shutdown_.empty()) {
    auto step = std::move(shutdown_.back());
    shutdown_.pop_back();
    step.second();
  }
}

int Startup::Run() {
  for (const Step& step : pre_entry_) {
    if (!runStep(step)) return 255;
  }

  // 1. The first log call: initialises the logger, which reads the log level.
  applog::Info("Starting QEL Collector Service...");
  // 2. The last record of an orderly shutdown.
  OnShutdown("final record", [] { applog::Info("QEL Collector Service stopped successfully..."); });
  // 3. SIGINT and SIGTERM are blocked since PrepareProcess and waited for below.
  // 4. The profiling server, for the whole life of the process; a port in use is logged and
  //    the service goes on without it.
  if (apperr::Error err = debug_->Listen(options_.debug_address); err != nullptr) {
    applog::Error(err);
  } else {
    debug_thread_ = std::thread([this] {
      apperr::Error served = debug_->Serve();
      applog::Error(served);
    });
    OnShutdown("debug server", [this] {
      // The server's graceful shutdown has no deadline and cannot fail; a failure would be
      // logged as "Unable to shutdown Debug HTTP server on PORT 6060: %s".
      debug_->Shutdown();
      debug_thread_.join();
    });
  }

  // 5 onwards: the steps wired in by the entry.
  for (const Step& step : steps_) {
    if (runStep(step)) continue;
    if (step.continue_when_fatal_returns) continue;
    options_.notify("STOPPING=1");
    runShutdown();
    return 0;
  }

  // Every step ran: the REST server answers and the background loops run. Only now may a
  // service manager that waits for readiness start the units ordered after this one.
  options_.notify("READY=1");
  options_.wait_for_termination();
  // Before the first shutdown step: the drain may take minutes, and the manager must know the
  // process is stopping rather than hung.
  options_.notify("STOPPING=1");
  applog::Info("Shutting down QEL Collector Service.");
  runShutdown();
  return 0;
}

}  // namespace service
