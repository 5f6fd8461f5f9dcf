/*
 * Registers every collector metric in one registry at construction and offers a method for each
 * countable event. Several series share a name and differ by label: four scheduler series by
 * action and result, four job-manager series by outcome, and for each event key a sent counter, a
 * failed counter and a latency histogram. DefaultCounts gives one process-wide instance bound to
 * `metrics::Default()`.
 */
#include "collector/counts.h"

#include <string>

#include "collector/events.h"
#include "metrics/metrics.h"

namespace collector {
namespace {

// The order here is the index into `events_`; a key outside this list goes to the first slot past
// it.
constexpr std::array<std::string_view, 5> kEventKeys = {
    kFileInfoEvent, kVolumeSummaryEvent, kStatusEvent, kEpochEvent, kStatusUpdateEvent};
constexpr std::string_view kFiredHelp = "Scan starts and stops the scheduler fired, by result.";
constexpr std::string_view kSettledHelp =
    "Running runs the job manager asked their agent about, by outcome.";

}  // namespace

// Each AddCounter call with a name and labels adds one series, so each of the four
// "qel_scheduler_fired_total" calls gives its own counter.
Counts::Counts(metrics::Registry& r)
    : batches_accepted_(r.AddCounter("qel_file_batches_accepted_total",
                                     "File batches the worker pool took to store.")),
      batches_refused_(
          r.AddCounter("qel_file_batches_refused_total",
                       "File batches refused because the service is stopping (answered 503).")),
      batches_stored_(r.AddCounter("qel_file_batches_stored_total",
                                   "File batches stored in their volume's table.")),
      batches_failed_(
          r.AddCounter("qel_file_batches_failed_total", "File batches given up after a failure.")),
      batches_retried_(
          r.AddCounter("qel_file_batch_retries_total",
                       "Tries of a file batch again after the database could not be reached.")),
      events_{},
      starts_ok_(r.AddCounter("qel_scheduler_fired_total", kFiredHelp,
                              {{"action", "start"}, {"result", "ok"}})),
      starts_failed_(r.AddCounter("qel_scheduler_fired_total", kFiredHelp,
                                  {{"action", "start"}, {"result", "failed"}})),
      stops_ok_(r.AddCounter("qel_scheduler_fired_total", kFiredHelp,
                             {{"action", "stop"}, {"result", "ok"}})),
      stops_failed_(r.AddCounter("qel_scheduler_fired_total", kFiredHelp,
                                 {{"action", "stop"}, {"result", "failed"}})),
      job_passes_(r.AddCounter("qel_job_manager_passes_total",
                               "Passes of the job manager over running runs.")),
      job_outcomes_{
          &r.AddCounter("qel_job_manager_runs_total", kSettledHelp, {{"outcome", "unreachable"}}),
          &r.AddCounter("qel_job_manager_runs_total", kSettledHelp, {{"outcome", "failed"}}),
          &r.AddCounter("qel_job_manager_runs_total", kSettledHelp, {{"outcome", "running"}}),
          &r.AddCounter("qel_job_manager_runs_total", kSettledHelp, {{"outcome", "finished"}}),
      } {
  // One series set per event key, so each reads zero until used.
  for (size_t i = 0; i < events_.size(); ++i) {
    // Slots past the known keys take the label "other".
    const std::string key(i < kEventKeys.size() ? kEventKeys[i] : "other");
    events_[i] = EventSeries{
        &r.AddCounter("qel_events_sent_total", "Events acknowledged by the broker, by key.",
                      {{"key", key}}),
        &r.AddCounter("qel_events_failed_total", "Event sends that failed, by key.",
                      {{"key", key}}),
        &r.AddHistogram("qel_event_send_duration_seconds",
                        "Time of one event send until its acknowledgement or failure, by key.",
                        metrics::LatencyBuckets(), {{"key", key}})};
  }
}

void Counts::BatchAccepted() { batches_accepted_.Inc(); }
void Counts::BatchRefused() { batches_refused_.Inc(); }
void Counts::BatchStored() { batches_stored_.Inc(); }
void Counts::BatchFailed() { batches_failed_.Inc(); }
void Counts::BatchRetried() { batches_retried_.Inc(); }

// Latency is recorded for a failed send as well as a sent one.
void Counts::EventSend(std::string_view key, bool sent,
                       std::chrono::steady_clock::time_point start) {
  size_t i = 0;
  while (i < kEventKeys.size() && kEventKeys[i] != key) ++i;
  const EventSeries& s = events_[i];
  s.latency->ObserveSince(start);
  (sent ? s.sent : s.failed)->Inc();
}

void Counts::ScheduledStart(bool failed) { (failed ? starts_failed_ : starts_ok_).Inc(); }
void Counts::ScheduledStop(bool failed) { (failed ? stops_failed_ : stops_ok_).Inc(); }

void Counts::JobPass() { job_passes_.Inc(); }
// The cast relies on JobOutcome values starting at 0 and following the order of `job_outcomes_`.
void Counts::JobSettled(JobOutcome outcome) { job_outcomes_[static_cast<size_t>(outcome)]->Inc(); }

// The function-local static is built once, even with concurrent first calls, and registers its
// series in `metrics::Default()` only then.
const std::shared_ptr<Counts>& DefaultCounts() {
  // Never destroyed: workers may count while the process exits.
  static const auto* kept =
      new std::shared_ptr<Counts>(std::make_shared<Counts>(metrics::Default()));
  return *kept;
}

}  // namespace collector
