// The collector's own series in a metrics registry, and the handles its logic counts with: file
// batches, events, scheduled starts and stops, job manager passes. The service's wiring makes one
// `Counts` over the registry it serves and hands it down; a test makes its own over a registry of
// its own. Counting is safe from any thread and takes no lock.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>

namespace metrics {
class Counter;
class Histogram;
class Registry;
}  // namespace metrics

namespace collector {

// The outcome of one run the job manager looked at.
enum class JobOutcome { kUnreachable, kFailed, kRunning, kFinished };

class Counts {
 public:
  // Adds every series to `registry` (each reads zero until used); `registry` must outlive this.
  explicit Counts(metrics::Registry& registry);
  Counts(const Counts&) = delete;
  Counts& operator=(const Counts&) = delete;

  // A batch of file records: taken by the worker pool, or refused (the pool is stopping); then
  // stored in its volume's table, given up after a failure, or tried again after a database
  // outage.
  void BatchAccepted();
  void BatchRefused();
  void BatchStored();
  void BatchFailed();
  void BatchRetried();

  // One event send by key (one of the five keys, else "other"): whether the broker acknowledged
  // it, and how long the send took.
  void EventSend(std::string_view key, bool sent, std::chrono::steady_clock::time_point start);

  // A start or a stop the scheduler fired through the trigger, and whether it failed.
  void ScheduledStart(bool failed);
  void ScheduledStop(bool failed);

  // One pass of the job manager over the running runs, and the outcome of one run it looked at.
  void JobPass();
  void JobSettled(JobOutcome outcome);

 private:
  struct EventSeries {
    metrics::Counter* sent;
    metrics::Counter* failed;
    metrics::Histogram* latency;
  };

  metrics::Counter& batches_accepted_;
  metrics::Counter& batches_refused_;
  metrics::Counter& batches_stored_;
  metrics::Counter& batches_failed_;
  metrics::Counter& batches_retried_;
  std::array<EventSeries, 6> events_;  // the five keys, then "other"
  metrics::Counter& starts_ok_;
  metrics::Counter& starts_failed_;
  metrics::Counter& stops_ok_;
  metrics::Counter& stops_failed_;
  metrics::Counter& job_passes_;
  std::array<metrics::Counter*, 4> job_outcomes_;
};

// The counts in the process's default registry, made on first use; for logic built without its
// own.
const std::shared_ptr<Counts>& DefaultCounts();

// The file batch counts of ingestion, in the default registry.
namespace counts {
inline void BatchAccepted() { DefaultCounts()->BatchAccepted(); }
inline void BatchRefused() { DefaultCounts()->BatchRefused(); }
inline void BatchStored() { DefaultCounts()->BatchStored(); }
inline void BatchFailed() { DefaultCounts()->BatchFailed(); }
inline void BatchRetried() { DefaultCounts()->BatchRetried(); }
}  // namespace counts

}  // namespace collector
