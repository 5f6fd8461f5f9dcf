// Scan schedules and the in-memory scheduler: the arithmetic that turns an agent's schedule into
// its next start and next stop, and the one scheduler of the process that fires due starts and
// stops through a `Trigger`. It knows nothing of agents, databases or scans; the collector's
// trigger object starts and stops the runs and moves the schedule on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "apperr/error.h"
#include "apperr/result.h"
#include "model/schedule.h"

namespace scheduler {

using TimePoint = std::chrono::system_clock::time_point;
using ScheduleT = model::ScheduleT;
// The text type of ScheduleT::Type ("none", "once", "daily", "weekly", "monthly").
using ScheduleFrequencyT = std::string;
// An agent's resource identifier.
using TierIDT = uint32_t;

// No next start or no next stop (2006-01-02 15:04:05.999999 UTC). Never fired.
inline constexpr TimePoint kUnsetTime = model::kUnsetTime;

// Where "now" comes from: the system clock in production, a settable one in tests.
using Clock = std::function<TimePoint()>;
TimePoint SystemNow();

// The next start of `schedule` after `now`, in the process's local time zone: day offsets are
// spans of 24 hours, the final advance (a day, a week, a month later) a calendar step that keeps
// the wall-clock time. `afterStart` (the computation follows a start of this very schedule)
// makes a "once" schedule return kUnsetTime. Type "none", empty or unknown: kUnsetTime.
// ErrInvalidSchedule for a start date or start time that does not parse, or that puts the result
// outside the years a TimePoint holds. A calendar step onto a wall-clock time that a change of
// offset skips reads it with the offset before the change (02:30 becomes 03:30); onto one that
// occurs twice, it is the first occurrence.
apperr::Result<TimePoint> CalcNextTriggerTimeForSchedule(bool afterStart, const ScheduleT& schedule,
                                                         TimePoint now);

// The stop belonging to the start `nextTrigger`: `duration` minutes later (kUnsetTime for an
// empty duration or an unset start). ErrInvalidSchedule for a duration that does not parse.
apperr::Result<TimePoint> CalcNextStopRunTimeForSchedule(TimePoint nextTrigger,
                                                         const std::string& duration);

// The day of the week of `t` in the local time zone, 1 (Sunday) to 7 (Saturday).
int GetWeekdayFromTime(TimePoint t);

// What the scheduler fires. Calls are made on the scheduler's thread without its lock held, so
// they may call back into the scheduler. Each call blocks for as long as the agent takes.
class Trigger {
 public:
  virtual ~Trigger() = default;
  // Stops the running scan of `id`; `nextTriggerTime` is the entry's next start as it stands.
  // On success it is expected to move the entry's stop (ModifyScheduleForStopRun).
  virtual apperr::Error StopMethod(TierIDT id, TimePoint nextTriggerTime) = 0;
  // Starts a scan of `id`. On success it is expected to move the entry's start
  // (ModifyScheduleForTrigger).
  virtual apperr::Error TriggerMethod(TierIDT id) = 0;
  // The sixth attempt of a start (or a stop) failed: the regular occurrence after now that the
  // entry moves to instead, with whatever the owner of the schedule records for it. On error the
  // entry stays where the retries left it and is offered again on each later pass.
  virtual apperr::Result<TimePoint> NextStartAfterFailures(TierIDT id) = 0;
  virtual apperr::Result<TimePoint> NextStopAfterFailures(TierIDT id,
                                                          TimePoint nextTriggerTime) = 0;
};

// One scheduler entry.
struct JobSchedule {
  TimePoint nextTriggerTime = kUnsetTime;
  TimePoint nextStopTime = kUnsetTime;
  TierIDT clTierID = 0;
  unsigned runAttemptCount = 0;
  unsigned stopRunAttemptCount = 0;
};

// The process's scheduler: an ordered list of entries (insertion order; several may carry the
// same id, and every look-up by id acts on the first) checked every 5 seconds. A failed start or
// stop is tried again 300 seconds later, 6 attempts in all; after the sixth the entry moves to
// the occurrence the trigger names (see Trigger). One mutex guards the list; each operation
// holds it for its own duration only, and a pass releases it around each trigger call. Safe to
// share between threads.
class Scheduler {
 public:
  static constexpr std::chrono::seconds kPassPeriod{5};
  static constexpr std::chrono::seconds kRetryDelay{300};
  static constexpr unsigned kMaxAttempts = 6;

  explicit Scheduler(Clock now = SystemNow);

  // The clock the scheduler and its owner's schedule arithmetic read.
  TimePoint Now() const { return now_(); }

  // Set once before the loop starts.
  void SetTrigger(std::shared_ptr<Trigger> trigger);

  // Appends an entry with both counters 0.
  void AddJob(TierIDT id, TimePoint nextTrigger, TimePoint nextStop);
  // Moves the first entry with `id` to these times (as the two Modify operations below do), or
  // appends one when there is none, under one hold of the lock: an agent never gets a second
  // entry from it.
  void SetJob(TierIDT id, TimePoint nextTrigger, TimePoint nextStop);
  // Moves the first entry with `id`; a changed time resets its attempt counter.
  // ErrUnknownClTier "Cloud tier: %d not known".
  apperr::Error ModifyScheduleForTrigger(TierIDT id, TimePoint t);
  apperr::Error ModifyScheduleForStopRun(TierIDT id, TimePoint t);
  // Removes the first entry with `id`. ErrUnknownClTier "Cloud tier: %d not known to scheduler".
  apperr::Error DeleteSchedule(TierIDT id);
  // A copy of the list, for inspection.
  std::vector<JobSchedule> Jobs() const;

  // One pass over the list at the clock's now: fires due starts, then due stops, entry by entry.
  void RunPass();

  // The loop: a pass every kPassPeriod (the first one period after the call) until Stop().
  // Runs on the caller's thread.
  void StartScheduler();
  // Ends StartScheduler: a pass in progress finishes its current trigger call and stops there.
  void Stop();

 private:
  struct Side;  // the start or the stop half of an entry, as a pass handles it
  static const Side& startSide();
  static const Side& stopSide();

  // One half of the pass's step at position `i`, entered and left with `lock` held. False when
  // the pass ends (the list no longer reaches `i`, or Stop() was called during a trigger call).
  bool passStep(std::unique_lock<std::mutex>& lock, Trigger& trigger, const Side& side, size_t i,
                TimePoint now);
  // Asks the trigger where an entry whose sixth attempt failed moves to, and moves it.
  bool afterFailures(std::unique_lock<std::mutex>& lock, Trigger& trigger, const Side& side,
                     size_t i, const JobSchedule& job);
  // The first entry with `id`, or null. mu_ must be held.
  JobSchedule* findFirst(TierIDT id);
  bool stopRequested();

  Clock now_;
  std::shared_ptr<Trigger> trigger_;
  mutable std::mutex mu_;  // guards jobs_ and every entry in it
  std::vector<JobSchedule> jobs_;
  std::mutex stop_mu_;  // guards stopped_
  std::condition_variable stop_cv_;
  bool stopped_ = false;
};

}  // namespace scheduler
