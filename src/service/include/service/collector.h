// The collector's start-up steps in their fixed order, each with the fatal record its failure
// writes, and the shutdown steps they register. Used by the entry only.
#pragma once

#include "service/lifecycle.h"

namespace service {

// Makes the ZooKeeper "loglevel" node the logger's level source, so the first log call
// connects to ZooKeeper and reads the level. Call before Startup::Run.
void InstallLogLevelSource();

// Adds the steps after the profiling server: the verify key, the QEL key, the datastore, the
// Kafka producer and the REST layer with the worker pool.
void AddCollectorSteps(Startup& startup);

}  // namespace service
