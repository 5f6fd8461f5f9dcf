// The service entry's lifecycle: start-up as one ordered sequence of steps in which every
// failure is fatal, the always-on profiling server, the wait for SIGINT or SIGTERM, and the
// shutdown steps run last registered first.
//
//   int main() {
//     service::PrepareProcess();           // first: before any thread exists
//     service::Startup startup;
//     startup.AddStep({.name = "datastore", .run = [&] { ...; return err; },
//                      .fatal_format = "Error initializing DB, exiting, err: %v\n"});
//     return startup.Run();
//   }
//
// Run does, in order: log "Starting QEL Collector Service..." (the first log call, which reads
// the log level), register the final "stopped successfully" record, start the profiling server
// on ":6060", run the added steps in order, tell the service manager "READY=1", wait for the
// first SIGINT or SIGTERM, tell it "STOPPING=1", log "Shutting down QEL Collector Service." and
// run the shutdown steps last registered first.
// A step that fails is logged at fatal level, which ends the process with status 1 at once
// (no shutdown step runs). Only when the log level is panic does the fatal call return: the
// entry then runs its shutdown steps and returns 0, unless the step is marked to continue.
//
// A Startup is used by the entry thread only; Run blocks until shutdown is complete.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "apperr/error.h"
#include "restkit/reply.h"
#include "restkit/server.h"

namespace service {

class DebugServer;

// Blocks SIGINT and SIGTERM in the calling thread and in every thread it creates afterwards,
// so that only the entry's wait receives them, and ignores SIGPIPE (a peer that went away is a
// write error, not the end of the process). Call first thing in main, before any thread.
void PrepareProcess();

// Sends one state change ("READY=1", "STOPPING=1") to the service manager through the datagram
// socket named by NOTIFY_SOCKET; does nothing when that variable is unset. A failed send is
// logged as an error and otherwise ignored (the manager then treats the start-up as timed out).
void NotifyServiceManager(std::string_view state);

// Waits for the first SIGINT or SIGTERM (blocked by PrepareProcess) and returns its number.
// Later signals stay blocked and change nothing.
int WaitForTermination();

// One start-up step and what its failure logs.
struct Step {
  std::string name;                    // names the step for readers of the wiring
  std::function<apperr::Error()> run;  // null error: success
  std::string_view module = "COLLECTOR";
  std::string_view operation = "INIT";
  // The fatal record's format; the step's error is its argument when it has a verb.
  std::string fatal_format;
  bool record_carries_error = true;  // whether the record names the error too
  // Carry on with the next step when the fatal call returns (level panic).
  bool continue_when_fatal_returns = false;
};

class Startup {
 public:
  struct Options {
    // The profiling server's address (Settings::DebugAddress, from QEL_DEBUG_PORT).
    std::string debug_address = ":6060";
    // Its connection cap and time-outs (Settings::ServerLimits); bodies are bounded further.
    restkit::ServerOptions debug_limits;
    // Waits for the termination request; returns the signal number.
    std::function<int()> wait_for_termination = WaitForTermination;
    // Tells the service manager of a state change: "READY=1" once every step ran, "STOPPING=1"
    // when shutdown begins (also after a failed step when the fatal call returned).
    std::function<void(std::string_view)> notify = NotifyServiceManager;
  };

  Startup();
  explicit Startup(Options options);
  ~Startup();
  Startup(const Startup&) = delete;
  Startup& operator=(const Startup&) = delete;

  // A step of the process's initialisation before the entry proper (the agent client). Its
  // failure is fatal too; when the fatal call returns (level panic), Run returns 255.
  void AddPreEntryStep(Step step);
  // The next start-up step, run after the profiling server is up.
  void AddStep(Step step);
  // Registers a shutdown step; steps run last registered first. May be called by steps.
  void OnShutdown(std::string name, std::function<void()> fn);

  // Runs the whole lifecycle and returns the exit status (0 after an orderly shutdown, 255
  // after a pre-entry failure at level panic); a fatal failure ends the process with 1.
  int Run();

  // Adds a route to the profiling server (see DebugServer::Route); steps use it to publish
  // probes of what they built. Served whether or not the server could bind its port.
  void DebugRoute(std::string path, restkit::Handler handler);

  // The bound port of the profiling server, 0 when it is not listening.
  int DebugPort() const;

 private:
  bool runStep(const Step& step);
  void runShutdown();

  Options options_;
  std::vector<Step> pre_entry_;
  std::vector<Step> steps_;
  std::vector<std::pair<std::string, std::function<void()>>> shutdown_;
  std::unique_ptr<DebugServer> debug_;
  std::thread debug_thread_;
};

}  // namespace service
