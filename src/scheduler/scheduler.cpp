// The in-memory scheduler: the entry list, its operations, and the pass that hands due starts and
// stops to the call threads, which fire them through the trigger.
#include "scheduler/scheduler.h"

#include <algorithm>
#include <string>
#include <unordered_map>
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

Scheduler::Entry* Scheduler::findFirst(TierIDT id) {
  auto it = by_id_.lower_bound({id, 0});
  if (it == by_id_.end() || it->first != id) return nullptr;
  return findSerial(it->second);
}

Scheduler::Entry* Scheduler::findSerial(uint64_t serial) {
  auto it = jobs_.find(serial);
  return it == jobs_.end() ? nullptr : &it->second;
}

void Scheduler::append(const JobSchedule& job) {
  const uint64_t serial = next_serial_++;
  Entry& e = jobs_.emplace_hint(jobs_.end(), serial, Entry{job, serial})->second;
  by_id_.emplace(job.clTierID, serial);
  reindex(e);
}

void Scheduler::erase(const Entry& e) {
  const uint64_t serial = e.serial;  // e goes with its node
  if (e.due != kUnsetTime) due_.erase({e.due, serial});
  by_id_.erase({e.job.clTierID, serial});
  jobs_.erase(serial);
}

void Scheduler::reindex(Entry& e) {
  TimePoint key = kUnsetTime;
  for (TimePoint t : {e.job.nextTriggerTime, e.job.nextStopTime}) {
    if (t != kUnsetTime && (key == kUnsetTime || t < key)) key = t;
  }
  if (key == e.due) return;
  if (e.due != kUnsetTime) due_.erase({e.due, e.serial});
  if (key != kUnsetTime) due_.emplace(key, e.serial);
  e.due = key;
}

void Scheduler::AddJob(TierIDT id, TimePoint nextTrigger, TimePoint nextStop) {
  std::lock_guard<std::mutex> lock(mu_);
  append(JobSchedule{nextTrigger, nextStop, id, 0, 0});
}

void Scheduler::SetJob(TierIDT id, TimePoint nextTrigger, TimePoint nextStop) {
  std::lock_guard<std::mutex> lock(mu_);
  Entry* e = findFirst(id);
  if (e == nullptr) {
    append(JobSchedule{nextTrigger, nextStop, id, 0, 0});
    return;
  }
  JobSchedule& j = e->job;
  if (j.nextTriggerTime != nextTrigger) {
    j.nextTriggerTime = nextTrigger;
    j.runAttemptCount = 0;
  }
  if (j.nextStopTime != nextStop) {
    j.nextStopTime = nextStop;
    j.stopRunAttemptCount = 0;
  }
  reindex(*e);
}

apperr::Error Scheduler::ModifyScheduleForTrigger(TierIDT id, TimePoint t) {
  std::lock_guard<std::mutex> lock(mu_);
  Entry* e = findFirst(id);
  if (e == nullptr) return Unknown(id, " not known");
  if (e->job.nextTriggerTime != t) {
    e->job.nextTriggerTime = t;
    e->job.runAttemptCount = 0;
    reindex(*e);
  }
  return nullptr;
}

apperr::Error Scheduler::ModifyScheduleForStopRun(TierIDT id, TimePoint t) {
  std::lock_guard<std::mutex> lock(mu_);
  Entry* e = findFirst(id);
  if (e == nullptr) return Unknown(id, " not known");
  if (e->job.nextStopTime != t) {
    e->job.nextStopTime = t;
    e->job.stopRunAttemptCount = 0;
    reindex(*e);
  }
  return nullptr;
}

apperr::Error Scheduler::DeleteSchedule(TierIDT id) {
  std::lock_guard<std::mutex> lock(mu_);
  const Entry* e = findFirst(id);
  if (e == nullptr) return Unknown(id, " not known to scheduler");
  erase(*e);
  return nullptr;
}

void Scheduler::ReplaceJobs(const std::vector<JobSchedule>& jobs) {
  std::lock_guard<std::mutex> lock(mu_);
  jobs_.clear();
  by_id_.clear();
  due_.clear();
  for (const JobSchedule& j : jobs) append(j);
}

std::vector<JobSchedule> Scheduler::Jobs() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<JobSchedule> out;
  out.reserve(jobs_.size());
  for (const auto& [serial, e] : jobs_) out.push_back(e.job);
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
    // The due entries (an entry is due when its earlier set time is), in list order.
    std::vector<uint64_t> due;
    for (auto it = due_.begin(); it != due_.end() && Due(it->first, now); ++it) {
      due.push_back(it->second);
    }
    std::sort(due.begin(), due.end());
    std::unordered_map<TierIDT, size_t> round_of;  // ids this pass hands out -> their round
    for (uint64_t serial : due) {
      const TierIDT id = jobs_.at(serial).job.clTierID;
      if (auto r = round_of.find(id); r != round_of.end()) {
        // A later entry with an id this pass hands out: it joins that round, after the earlier
        // entries.
        rounds[r->second].serials.push_back(serial);
        continue;
      }
      if (busy_.contains(id)) continue;  // still in flight from an earlier pass: skipped
      busy_.insert(id);
      round_of.emplace(id, rounds.size());
      rounds.push_back(Round{id, {serial}});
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
  const Entry* current = findSerial(serial);
  if (current == nullptr) return true;   // deleted since the pass looked at it
  const JobSchedule job = current->job;  // the entry as it stands; the call is made unlocked
  if (!Due(job.*side.time, now)) return true;
  // Looked at right before the call: a gate closed since the pass holds it back.
  if (!mayCall()) return false;
  if (job.*side.count >= kMaxAttempts) return afterFailures(lock, trigger, side, serial, job);

  lock.unlock();
  apperr::Error err = side.fire(trigger, job);
  const bool stop = stopRequested();
  lock.lock();
  Entry* entry = findSerial(serial);
  // Deleted during the call: the outcome has no entry to go to. A successful call moves the
  // time itself, or the entry fires again.
  if (entry == nullptr || !err) return !stop;

  // The time moves on only if nothing moved it during the call.
  JobSchedule* at = &entry->job;
  if (at->*side.count < kMaxAttempts && at->*side.time == job.*side.time) {
    at->*side.time = job.*side.time + kRetryDelay;
    reindex(*entry);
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
    Entry* target = findSerial(serial);
    // An entry whose counter went back to 0 meanwhile was moved by its owner, whose time wins.
    if (target != nullptr && target->job.*side.count >= kMaxAttempts) {
      target->job.*side.time = *next;
      target->job.*side.count = 0;
      reindex(*target);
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
