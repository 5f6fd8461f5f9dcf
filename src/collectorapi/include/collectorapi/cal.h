// The collector's broker record `CAL`: the worker pool "collector Brokers" that runs file
// metadata batches in the background, beside the aggregator producer the batches are published
// with. It sits above both: the pool knows nothing of the producer.
#pragma once

#include <memory>

#include "workpool/workpool.h"

namespace msgqueue {
class Producer;
}  // namespace msgqueue

namespace collectorapi {

// Copies share the same pool and producer. The pointers are set once while the service starts
// and read by the handlers afterwards; the pool and the producer are safe to share between
// threads.
struct CAL {
  std::shared_ptr<workpool::WorkerPool> CollectorBrokers;
  std::shared_ptr<msgqueue::Producer> AggProd;

  // Stops the pool in order (blocks until its accepted tasks have run), then logs
  // "collector Brokers Pool stopped".
  void Stop() const;
};

// Builds and starts the collector's pool "collector Brokers" with `options` (the worker count
// comes from COLLECTOR_THREADS through the service's settings).
CAL NewCAL(const workpool::WorkerPool::Options& options);

}  // namespace collectorapi
