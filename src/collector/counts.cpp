#include "collector/counts.h"

#include <array>

#include "collector/events.h"
#include "metrics/metrics.h"

namespace collector::counts {
namespace {

metrics::Registry& R() { return metrics::Default(); }

metrics::Counter& batches_accepted = R().AddCounter("qel_file_batches_accepted_total",
                                                    "File batches the worker pool took to store.");
metrics::Counter& batches_refused =
    R().AddCounter("qel_file_batches_refused_total",
                   "File batches refused because the service is stopping (answered 503).");
metrics::Counter& batches_stored =
    R().AddCounter("qel_file_batches_stored_total", "File batches stored in their volume's table.");
metrics::Counter& batches_failed =
    R().AddCounter("qel_file_batches_failed_total", "File batches given up after a failure.");
metrics::Counter& batches_retried =
    R().AddCounter("qel_file_batch_retries_total",
                   "Tries of a file batch again after the database could not be reached.");

// The series of one event key, made at start-up for every key so each reads zero until used.
struct EventSeries {
  explicit EventSeries(std::string_view key)
      : sent(R().AddCounter("qel_events_sent_total", "Events acknowledged by the broker, by key.",
                            {{"key", std::string(key)}})),
        failed(R().AddCounter("qel_events_failed_total", "Event sends that failed, by key.",
                              {{"key", std::string(key)}})),
        latency(R().AddHistogram("qel_event_send_duration_seconds",
                                 "Time of one event send until its acknowledgement or failure, "
                                 "by key.",
                                 metrics::LatencyBuckets(), {{"key", std::string(key)}})) {}
  metrics::Counter& sent;
  metrics::Counter& failed;
  metrics::Histogram& latency;
};

constexpr std::array<std::string_view, 5> kEventKeys = {
    kFileInfoEvent, kVolumeSummaryEvent, kStatusEvent, kEpochEvent, kStatusUpdateEvent};
std::array<EventSeries, 6> event_series = {EventSeries(kEventKeys[0]), EventSeries(kEventKeys[1]),
                                           EventSeries(kEventKeys[2]), EventSeries(kEventKeys[3]),
                                           EventSeries(kEventKeys[4]), EventSeries("other")};

constexpr std::string_view kFiredHelp = "Scan starts and stops the scheduler fired, by result.";
metrics::Counter& starts_ok = R().AddCounter("qel_scheduler_fired_total", kFiredHelp,
                                             {{"action", "start"}, {"result", "ok"}});
metrics::Counter& starts_failed = R().AddCounter("qel_scheduler_fired_total", kFiredHelp,
                                                 {{"action", "start"}, {"result", "failed"}});
metrics::Counter& stops_ok =
    R().AddCounter("qel_scheduler_fired_total", kFiredHelp, {{"action", "stop"}, {"result", "ok"}});
metrics::Counter& stops_failed = R().AddCounter("qel_scheduler_fired_total", kFiredHelp,
                                                {{"action", "stop"}, {"result", "failed"}});

metrics::Counter& job_passes =
    R().AddCounter("qel_job_manager_passes_total", "Passes of the job manager over running runs.");
constexpr std::string_view kSettledHelp =
    "Running runs the job manager asked their agent about, by outcome.";
std::array<metrics::Counter*, 4> job_outcomes = {
    &R().AddCounter("qel_job_manager_runs_total", kSettledHelp, {{"outcome", "unreachable"}}),
    &R().AddCounter("qel_job_manager_runs_total", kSettledHelp, {{"outcome", "failed"}}),
    &R().AddCounter("qel_job_manager_runs_total", kSettledHelp, {{"outcome", "running"}}),
    &R().AddCounter("qel_job_manager_runs_total", kSettledHelp, {{"outcome", "finished"}}),
};

}  // namespace

void BatchAccepted() { batches_accepted.Inc(); }
void BatchRefused() { batches_refused.Inc(); }
void BatchStored() { batches_stored.Inc(); }
void BatchFailed() { batches_failed.Inc(); }
void BatchRetried() { batches_retried.Inc(); }

void EventSend(std::string_view key, bool sent, std::chrono::steady_clock::time_point start) {
  size_t i = 0;
  while (i < kEventKeys.size() && kEventKeys[i] != key) ++i;
  EventSeries& s = event_series[i];
  s.latency.ObserveSince(start);
  (sent ? s.sent : s.failed).Inc();
}

void ScheduledStart(bool failed) { (failed ? starts_failed : starts_ok).Inc(); }
void ScheduledStop(bool failed) { (failed ? stops_failed : stops_ok).Inc(); }

void JobPass() { job_passes.Inc(); }
void JobSettled(JobOutcome outcome) { job_outcomes[static_cast<size_t>(outcome)]->Inc(); }

}  // namespace collector::counts
