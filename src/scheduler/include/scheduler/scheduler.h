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
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "apperr/error.h"
#include "apperr/result.h"
#include "model/schedule.h"
#include "scheduler/call_pool.h"
#include "timing/clock.h"

namespace scheduler {

using TimePoint = std::chrono::system_clock::time_point;
using ScheduleT = model::ScheduleT;
// The text type of ScheduleT::Type ("none", "once", "daily", "weekly", "monthly").
using ScheduleFrequencyT = std::string;
// An agent's resource identifier.
using TierIDT = uint32_t;

// No next start or no next stop (2006-01-02 15:04:05.999999 UTC). Never fired.
inline constexpr TimePoint kUnsetTime = model::kUnsetTime;

// Where "now" comes from, as a function: the system clock in production, a settable one in
// tests. A scheduler built with one waits for its passes on the real clock; one built with a
// timing::Clock reads "now" and waits on that clock alone.
using Clock = std::function<TimePoint()>;
TimePoint SystemNow();
// A timing::Clock whose "now" is `now` and whose waits are on the real clock.
std::shared_ptr<timing::Clock> ClockFromFunction(Clock now);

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

// What the scheduler fires. Calls are made on the scheduler's call threads without its lock held,
// so they may call back into the scheduler; calls for different agents run at the same time, the
// calls for one agent id one after another. Each call blocks for as long as the agent takes.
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
// the occurrence the trigger names (see Trigger).
//
// A pass does not make the trigger calls itself: it hands every agent id with a due entry to a
// bounded set of call threads and returns, so an agent that does not answer holds up only its
// own entries. The calls for one id run one after another on one thread (an entry's start, then
// its stop, then the next entry with that id), and a pass skips an id whose calls from an
// earlier pass have not finished: it never queues a second round behind them. Each call's outcome
// is recorded on the entry it was made for, found again after the call even if the list changed
// meanwhile; an entry deleted during its call keeps nothing of it.
//
// One mutex guards the list; each operation holds it for its own duration only, and no trigger
// call is made with it held. Safe to share between threads.
class Scheduler {
 public:
  static constexpr std::chrono::seconds kPassPeriod{5};
  static constexpr std::chrono::seconds kRetryDelay{300};
  static constexpr unsigned kMaxAttempts = 6;
  // Agent ids whose calls run at once, unless the owner says otherwise.
  static constexpr size_t kDefaultCallThreads = 16;

  explicit Scheduler(Clock now = SystemNow, size_t callThreads = kDefaultCallThreads);
  // "Now" and the waits between passes from `clock`.
  explicit Scheduler(std::shared_ptr<timing::Clock> clock,
                     size_t callThreads = kDefaultCallThreads);
  // Stops, and waits for the calls in flight.
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // The clock the scheduler and its owner's schedule arithmetic read.
  TimePoint Now() const { return clock_->Now(); }

  // Set once before the loop starts.
  void SetTrigger(std::shared_ptr<Trigger> trigger);
  // Calls are made only while `gate` answers true: a pass looks at it first, and each trigger
  // call right before it is made. A call the gate holds back is not made and counts as no
  // attempt; the entry stays due. Set once before the loop starts; without one the gate is open.
  // `gate` is called with the list's lock held, so it must not call into the scheduler.
  void SetGate(std::function<bool()> gate);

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
  // Replaces the whole list by `jobs` (attempt counters as given), under one hold of the lock.
  // A call in flight for a replaced entry keeps nothing of its outcome; the trigger's own moves
  // (by id) reach the new entries.
  void ReplaceJobs(const std::vector<JobSchedule>& jobs);
  // A copy of the list, for inspection.
  std::vector<JobSchedule> Jobs() const;

  // One pass over the list at the clock's now: hands each agent id with a due start or stop, and
  // no calls still in flight, to the call threads, and returns without waiting for the calls.
  // Entries appended meanwhile are looked at by the next pass. After Stop it does nothing.
  void RunPass();
  // Blocks until every call handed out by the passes so far has finished and recorded its
  // outcome. Not from within a trigger call.
  void WaitIdle();

  // The loop: a pass every kPassPeriod (the first one period after the call) until Stop(); then
  // it waits for the calls in flight and returns. Runs on the caller's thread.
  void StartScheduler();
  // Ends the loop and the passes: no trigger call starts after it, the calls in flight finish and
  // record their outcome (the loop, and WaitIdle, wait for them). Does not block, so a trigger
  // call may make it.
  void Stop();
  // Undoes Stop, for an owner that stops the loop and runs it again later: passes and calls may
  // run again, and StartScheduler may be called again once the loop it stopped has returned.
  void Resume();

 private:
  struct Side;  // the start or the stop half of an entry, as a pass handles it
  static const Side& startSide();
  static const Side& stopSide();
  // An entry with the serial number that tells it apart from every other entry ever added.
  // Serials rise with every entry added, so the entries in serial order are the list's order.
  struct Entry {
    JobSchedule job;
    uint64_t serial = 0;
    TimePoint due = kUnsetTime;  // its key in due_ (the earlier of its set times), or unset
  };
  // The calls for one id, on a call thread: each entry of `serials` in turn, start then stop.
  void runCalls(const std::shared_ptr<Trigger>& trigger, TierIDT id,
                const std::vector<uint64_t>& serials, TimePoint now);
  // One half of an entry's step, entered and left with `lock` held. False once Stop() was
  // called: nothing more is fired for this id.
  bool passStep(std::unique_lock<std::mutex>& lock, Trigger& trigger, const Side& side,
                uint64_t serial, TimePoint now);
  // Asks the trigger where an entry whose sixth attempt failed moves to, and moves it.
  bool afterFailures(std::unique_lock<std::mutex>& lock, Trigger& trigger, const Side& side,
                     uint64_t serial, const JobSchedule& job);
  // The first entry with `id`, or the entry `serial`; null when there is none. mu_ must be held.
  Entry* findFirst(TierIDT id);
  Entry* findSerial(uint64_t serial);
  void append(const JobSchedule& job);
  void erase(const Entry& e);
  // Files `e` in due_ under its times as they now stand; called after every change of them.
  void reindex(Entry& e);
  bool stopRequested();
  // Stop not requested and the gate open. mu_ must be held.
  bool mayCall();

  std::shared_ptr<timing::Clock> clock_;
  std::shared_ptr<Trigger> trigger_;
  std::function<bool()> gate_;  // guarded by mu_
  mutable std::mutex mu_;       // guards jobs_, by_id_, due_, every entry, next_serial_ and busy_
  // The list, and two indexes over it, so that each operation and each pass costs what it
  // touches (an id's entries, the due ones), not the number of agents registered.
  std::map<uint64_t, Entry> jobs_;                // by serial: the list's order
  std::set<std::pair<TierIDT, uint64_t>> by_id_;  // (id, serial): an id's entries in order
  std::set<std::pair<TimePoint, uint64_t>> due_;  // (earliest set time, serial)
  uint64_t next_serial_ = 0;
  std::set<TierIDT> busy_;  // ids handed to the call threads whose calls have not finished
  std::mutex stop_mu_;      // guards stopped_
  std::condition_variable stop_cv_;
  bool stopped_ = false;
  CallPool calls_;  // last: destroyed first, while everything its calls use is still there
};

}  // namespace scheduler
