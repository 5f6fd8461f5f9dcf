/*
 * Builds a CAL whose worker pool is created and started at once, and stops that pool when asked.
 * The producer field is left unset here for the API to fill.
 */
#include "collectorapi/cal.h"

#include "applog/log.h"

namespace collectorapi {

void CAL::Stop() const {
  if (CollectorBrokers) CollectorBrokers->Stop();
  applog::LogFields{"MCAL", "STOP"}.Debug("collector Brokers Pool stopped");
}

CAL NewCAL(const workpool::WorkerPool::Options& options) {
  CAL cal;
  cal.CollectorBrokers = std::make_shared<workpool::WorkerPool>(options);
  cal.CollectorBrokers->Do("collector Brokers");
  applog::LogFields{"MCAL", "INIT"}.Debugf("collector Pool Inited with workers=%v\n",
                                           options.num_workers);
  return cal;
}

}  // namespace collectorapi
