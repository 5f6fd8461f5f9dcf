// The in-memory scheduler: the entry list, its operations, and the pass that fires due starts and
// stops through the trigger.
#include "scheduler/scheduler.h"

#include <string>
#include <utility>

namespace scheduler {

// What a pass does with one half of an entry: its due time, its attempt counter, the trigger
// call that fires it and the one that moves it after the sixth failed attempt.
struct Scheduler::Side {
  TimePoint JobSchedule::*time;
  unsigned JobSchedule::*count;
  apperr::Error (*fire)(Trigger&, const JobSchedule&);
  apperr::Result<TimePoint> (*afterFailures)(Trigger&, const JobSchedule&);
};

namespace {

// Compared, not subtracted: the difference of two far-apart times would overflow.
bool Due(TimePoint t, TimePoint now) { return t != kUnsetTime && now >= t; }

apperr::Error Unknown(TierIDT id, std::string_view tail) {
  return apperr::New(apperr::ErrUnknownClTier,
                     "Cloud tier: " + std::to_string(id) + std::string(tail));
}

// The ticks of the loop: one period apart; a pass that overran a tick is followed by the next
// one at once, as a ticker that keeps one pending tick does.
using LoopClock = std::chrono::steady_clock;
LoopClock::time_point NextTick(LoopClock::time_point tick, LoopClock::time_point now) {
  tick += Scheduler::kPassPeriod;
  return tick < now ? now : tick;
}

}  // namespace

Scheduler::Scheduler(Clock now) : now_(std::move(now)) {}

void Scheduler::SetTrigger(std::shared_ptr<Trigger> trigger) {
  std::lock_guard<std::mutex> lock(mu_);
  trigger_ = std::move(trigger);
}

JobSchedule* Scheduler::findFirst(TierIDT id) {
  for (JobSchedule& j : jobs_) {
    if (j.clTierID == id) return &j;
  }
  return nullptr;
}

void Scheduler::AddJob(TierIDT id, TimePoint nextTrigger, TimePoint nextStop) {
  std::lock_guard<std::mutex> lock(mu_);
  jobs_.push_back(JobSchedule{nextTrigger, nextStop, id, 0, 0});
}

void Scheduler::SetJob(TierIDT id, TimePoint nextTrigger, TimePoint nextStop) {
  std::lock_guard<std::mutex> lock(mu_);
  JobSchedule* j = findFirst(id);
  if (j == nullptr) {
    jobs_.push_back(JobSchedule{nextTrigger, nextStop, id, 0, 0});
    return;
  }
  if (j->nextTriggerTime != nextTrigger) {
    j->nextTriggerTime = nextTrigger;
    j->runAttemptCount = 0;
  }
  if (j->nextStopTime != nextStop) {
    j->nextStopTime = nextStop;
    j->stopRunAttemptCount = 0;
  }
}

apperr::Error Scheduler::ModifyScheduleForTrigger(TierIDT id, TimePoint t) {
  std::lock_guard<std::mutex> lock(mu_);
  JobSchedule* j = findFirst(id);
  if (j == nullptr) return Unknown(id, " not known");
  if (j->nextTriggerTime != t) {
    j->nextTriggerTime = t;
    j->runAttemptCount = 0;
  }
  return nullptr;
}

apperr::Error Scheduler::ModifyScheduleForStopRun(TierIDT id, TimePoint t) {
  std::lock_guard<std::mutex> lock(mu_);
  JobSchedule* j = findFirst(id);
  if (j == nullptr) return Unknown(id, " not known");
  if (j->nextStopTime != t) {
    j->nextStopTime = t;
    j->stopRunAttemptCount = 0;
  }
  return nullptr;
}

apperr::Error Scheduler::DeleteSchedule(TierIDT id) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
    if (it->clTierID == id) {
      jobs_.erase(it);
      return nullptr;
    }
  }
  return Unknown(id, " not known to scheduler");
}

std::vector<JobSchedule> Scheduler::Jobs() const {
  std::lock_guard<std::mutex> lock(mu_);
  return jobs_;
}

bool Scheduler::stopRequested() {
  std::lock_guard<std::mutex> lock(stop_mu_);
  return stopped_;
}

void Scheduler::RunPass() {
  const TimePoint now = now_();
  std::unique_lock<std::mutex> lock(mu_);
  // Held for the whole pass so that the trigger outlives its calls even if it is replaced.
  std::shared_ptr<Trigger> trigger = trigger_;
  if (!trigger) return;
  // The length is read afresh before each position: entries appended during the pass are
  // visited, and a list that shrank below the position ends it.
  for (size_t i = 0; i < jobs_.size(); ++i) {
    if (!passStep(lock, *trigger, startSide(), i, now)) return;
    if (!passStep(lock, *trigger, stopSide(), i, now)) return;
  }
}

bool Scheduler::passStep(std::unique_lock<std::mutex>& lock, Trigger& trigger, const Side& side,
                         size_t i, TimePoint now) {
  const JobSchedule job = jobs_[i];  // the entry as it stands; the trigger call is made unlocked
  if (!Due(job.*side.time, now)) return true;
  if (job.*side.count >= kMaxAttempts) return afterFailures(lock, trigger, side, i, job);

  lock.unlock();
  apperr::Error err = side.fire(trigger, job);
  const bool stop = stopRequested();
  lock.lock();
  if (i >= jobs_.size()) return false;
  if (!err) return !stop;  // a successful call moves the time itself, or the entry fires again

  // The retry applies to whatever entry now holds the position; its time moves on only if
  // nothing moved it during the call.
  JobSchedule& at = jobs_[i];
  if (at.*side.count < kMaxAttempts && at.*side.time == job.*side.time) {
    at.*side.time = job.*side.time + kRetryDelay;
  }
  at.*side.count += 1;
  if (at.*side.count == kMaxAttempts && !stop) {
    const JobSchedule failed = at;
    return afterFailures(lock, trigger, side, i, failed);
  }
  return !stop;
}

bool Scheduler::afterFailures(std::unique_lock<std::mutex>& lock, Trigger& trigger,
                              const Side& side, size_t i, const JobSchedule& job) {
  lock.unlock();
  apperr::Result<TimePoint> next = side.afterFailures(trigger, job);
  const bool stop = stopRequested();
  lock.lock();
  if (next.ok()) {
    JobSchedule* target =
        i < jobs_.size() && jobs_[i].clTierID == job.clTierID ? &jobs_[i] : findFirst(job.clTierID);
    // An entry whose counter went back to 0 meanwhile was moved by its owner, whose time wins.
    if (target != nullptr && target->*side.count >= kMaxAttempts) {
      target->*side.time = *next;
      target->*side.count = 0;
    }
  }
  // On error the entry stays as the retries left it and is offered again on later passes.
  if (i >= jobs_.size()) return false;
  return !stop;
}

void Scheduler::StartScheduler() {
  LoopClock::time_point tick = LoopClock::now();
  for (;;) {
    tick = NextTick(tick, LoopClock::now());
    {
      std::unique_lock<std::mutex> lock(stop_mu_);
      if (stop_cv_.wait_until(lock, tick, [this] { return stopped_; })) return;
    }
    RunPass();
  }
}

void Scheduler::Stop() {
  {
    std::lock_guard<std::mutex> lock(stop_mu_);
    stopped_ = true;
  }
  stop_cv_.notify_all();
}

const Scheduler::Side& Scheduler::startSide() {
  static const Side side{
      &JobSchedule::nextTriggerTime, &JobSchedule::runAttemptCount,
      [](Trigger& t, const JobSchedule& j) { return t.TriggerMethod(j.clTierID); },
      [](Trigger& t, const JobSchedule& j) { return t.NextStartAfterFailures(j.clTierID); }};
  return side;
}

const Scheduler::Side& Scheduler::stopSide() {
  static const Side side{
      &JobSchedule::nextStopTime, &JobSchedule::stopRunAttemptCount,
      [](Trigger& t, const JobSchedule& j) { return t.StopMethod(j.clTierID, j.nextTriggerTime); },
      [](Trigger& t, const JobSchedule& j) {
        return t.NextStopAfterFailures(j.clTierID, j.nextTriggerTime);
      }};
  return side;
}

}  // namespace scheduler
