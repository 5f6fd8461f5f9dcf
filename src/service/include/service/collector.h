// The collector's wiring: the process objects built from the settings (the ZooKeeper store, the
// key material, the datastore, the producer, the REST layer with the worker pool) and the
// start-up steps in their fixed order, each with the fatal record its failure writes, and the
// shutdown steps they register. Used by the entry only.
#pragma once

#include "service/lifecycle.h"
#include "service/settings.h"

namespace service {

// Builds the process's ZooKeeper store from `settings` and makes its "loglevel" node the
// logger's level source (so the first log call of Run connects and reads the level), then adds
// the steps after the profiling server: the settings that did not parse (warnings), the verify
// key, the QEL key, the datastore, the Kafka producer and the REST layer with the worker pool.
// Publishes /healthz and /readyz on the profiling server (service/health.h): readiness checks
// ZooKeeper from the start, the database and Kafka once their steps built them, and reports
// start-up unfinished until the last step has run. Call before Startup::Run.
void AddCollectorSteps(Startup& startup, const Settings& settings);

}  // namespace service
