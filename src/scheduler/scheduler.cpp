// The in-memory scheduler: the entry list, its operations, and the pass that hands due starts and
// stops to the call threads, which fire them through the trigger.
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
using Instant = timing::Clock::Instant;
Instant NextTick(Instant tick, Instant now) {
  tick += Scheduler::kPassPeriod;
  return tick < now ? now : tick;
}

// "Now" from a function, waits on the real clock.
class FunctionClock final : public timing::Clock {
 public:
  explicit FunctionClock(scheduler::Clock now) : now_(std::move(now)) {}
  WallTime Now() const override { return now_(); }
  Instant Monotonic() const override { return real_.Monotonic(); }
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 Instant deadline) override {
    real_.WaitUntil(lock, cv, deadline);
  }

 private:
  scheduler::Clock now_;
  timing::RealClock real_;
};

}  // namespace

std::shared_ptr<timing::Clock> ClockFromFunction(Clock now) {
  return std::make_shared<FunctionClock>(std::move(now));
}

Scheduler::Scheduler(Clock now, size_t callThreads)
    : Scheduler(ClockFromFunction(std::move(now)), callThreads) {}

Scheduler::Scheduler(std::shared_ptr<timing::Clock> clock, size_t callThreads)
    : clock_(std::move(clock)), calls_(callThreads) {}

Scheduler::~Scheduler() {
  Stop();
  calls_.WaitIdle();
}

void Scheduler::SetTrigger(std::shared_ptr<Trigger> trigger) {
  std::lock_guard<std::mutex> lock(mu_);
  trigger_ = std::move(trigger);
}

void Scheduler::SetGate(std::function<bool()> gate) {
  std::lock_guard<std::mutex> lock(mu_);
  gate_ = std::move(gate);
}

bool Scheduler::mayCall() { return !stopRequested() && (!gate_ || gate_()); }

JobSchedule* Scheduler::findFirst(TierIDT id) {
  for (Entry& e : jobs_) {
    if (e.job.clTierID == id) return &e.job;
  }
  return nullptr;
}

JobSchedule* Scheduler::findSerial(uint64_t serial) {
  for (Entry& e : jobs_) {
    if (e.serial == serial) return &e.job;
  }
  return nullptr;
}

void Scheduler::append(TierIDT id, TimePoint nextTrigger, TimePoint nextStop) {
  jobs_.push_back(Entry{JobSchedule{nextTrigger, nextStop, id, 0, 0}, next_serial_++});
}

void Scheduler::AddJob(TierIDT id, TimePoint nextTrigger, TimePoint nextStop) {
  std::lock_guard<std::mutex> lock(mu_);
  append(id, nextTrigger, nextStop);
}

void Scheduler::SetJob(TierIDT id, TimePoint nextTrigger, TimePoint nextStop) {
  std::lock_guard<std::mutex> lock(mu_);
  JobSchedule* j = findFirst(id);
  if (j == nullptr) {
    append(id, nextTrigger, nextStop);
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
    if (it->job.clTierID == id) {
      jobs_.erase(it);
      return nullptr;
    }
  }
  return Unknown(id, " not known to scheduler");
}

void Scheduler::ReplaceJobs(const std::vector<JobSchedule>& jobs) {
  std::lock_guard<std::mutex> lock(mu_);
  jobs_.clear();
  for (const JobSchedule& j : jobs) jobs_.push_back(Entry{j, next_serial_++});
}

std::vector<JobSchedule> Scheduler::Jobs() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<JobSchedule> out;
  out.reserve(jobs_.size());
  for (const Entry& e : jobs_) out.push_back(e.job);
  return out;
}

bool Scheduler::stopRequested() {
  std::lock_guard<std::mutex> lock(stop_mu_);
  return stopped_;
}

void Scheduler::RunPass() {
  const TimePoint now = clock_->Now();
  // The calls for one id: its due entries in list order.
  struct Round {
    TierIDT id;
    std::vector<uint64_t> serials;
  };
  std::vector<Round> rounds;
  std::shared_ptr<Trigger> trigger;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Each round holds the trigger, so that it outlives its calls even if it is replaced.
    trigger = trigger_;
    if (!trigger || !mayCall()) return;
    for (const Entry& e : jobs_) {
      const JobSchedule& j = e.job;
      if (!Due(j.nextTriggerTime, now) && !Due(j.nextStopTime, now)) continue;
      if (busy_.contains(j.clTierID)) {
        // Either still in flight from an earlier pass (skipped), or a later entry with an id
        // this pass already hands out (it joins that round, after the earlier entries).
        for (Round& r : rounds) {
          if (r.id == j.clTierID) r.serials.push_back(e.serial);
        }
        continue;
      }
      busy_.insert(j.clTierID);
      rounds.push_back(Round{j.clTierID, {e.serial}});
    }
  }
  for (Round& r : rounds) {
    calls_.Submit(
        [this, trigger, r = std::move(r), now] { runCalls(trigger, r.id, r.serials, now); });
  }
}

void Scheduler::WaitIdle() { calls_.WaitIdle(); }

void Scheduler::runCalls(const std::shared_ptr<Trigger>& trigger, TierIDT id,
                         const std::vector<uint64_t>& serials, TimePoint now) {
  std::unique_lock<std::mutex> lock(mu_);
  for (uint64_t serial : serials) {
    if (!passStep(lock, *trigger, startSide(), serial, now)) break;
    if (!passStep(lock, *trigger, stopSide(), serial, now)) break;
  }
  busy_.erase(id);
}

bool Scheduler::passStep(std::unique_lock<std::mutex>& lock, Trigger& trigger, const Side& side,
                         uint64_t serial, TimePoint now) {
  const JobSchedule* current = findSerial(serial);
  if (current == nullptr) return true;  // deleted since the pass looked at it
  const JobSchedule job = *current;     // the entry as it stands; the call is made unlocked
  if (!Due(job.*side.time, now)) return true;
  // Looked at right before the call: a gate closed since the pass holds it back.
  if (!mayCall()) return false;
  if (job.*side.count >= kMaxAttempts) return afterFailures(lock, trigger, side, serial, job);

  lock.unlock();
  apperr::Error err = side.fire(trigger, job);
  const bool stop = stopRequested();
  lock.lock();
  JobSchedule* at = findSerial(serial);
  // Deleted during the call: the outcome has no entry to go to. A successful call moves the
  // time itself, or the entry fires again.
  if (at == nullptr || !err) return !stop;

  // The time moves on only if nothing moved it during the call.
  if (at->*side.count < kMaxAttempts && at->*side.time == job.*side.time) {
    at->*side.time = job.*side.time + kRetryDelay;
  }
  at->*side.count += 1;
  if (at->*side.count == kMaxAttempts && !stop) {
    const JobSchedule failed = *at;
    return afterFailures(lock, trigger, side, serial, failed);
  }
  return !stop;
}

bool Scheduler::afterFailures(std::unique_lock<std::mutex>& lock, Trigger& trigger,
                              const Side& side, uint64_t serial, const JobSchedule& job) {
  if (!mayCall()) return false;
  lock.unlock();
  apperr::Result<TimePoint> next = side.afterFailures(trigger, job);
  const bool stop = stopRequested();
  lock.lock();
  if (next.ok()) {
    JobSchedule* target = findSerial(serial);
    // An entry whose counter went back to 0 meanwhile was moved by its owner, whose time wins.
    if (target != nullptr && target->*side.count >= kMaxAttempts) {
      target->*side.time = *next;
      target->*side.count = 0;
    }
  }
  // On error the entry stays as the retries left it and is offered again on later passes.
  return !stop;
}

void Scheduler::StartScheduler() {
  Instant tick = clock_->Monotonic();
  for (;;) {
    tick = NextTick(tick, clock_->Monotonic());
    {
      std::unique_lock<std::mutex> lock(stop_mu_);
      if (clock_->WaitUntil(lock, stop_cv_, tick, [this] { return stopped_; })) break;
    }
    RunPass();
  }
  calls_.WaitIdle();
}

void Scheduler::Stop() {
  {
    std::lock_guard<std::mutex> lock(stop_mu_);
    stopped_ = true;
  }
  stop_cv_.notify_all();
}

void Scheduler::Resume() {
  std::lock_guard<std::mutex> lock(stop_mu_);
  stopped_ = false;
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
