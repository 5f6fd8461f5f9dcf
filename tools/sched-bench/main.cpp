// sched-bench: what the in-memory scheduler costs with a large site: N registered agents, of
// which D are due at once. It prints, for the real Scheduler:
//   load        N SetJob calls (how registrations and settings place an agent) and one
//               ReplaceJobs of N entries (how start-up loads the stored schedules);
//   idle pass   a pass with nothing due, averaged over many passes (the cost every 5 seconds);
//   due pass    a pass with D entries due, until every start has been fired and its trigger has
//               moved the entry on (ModifyScheduleForTrigger), as the collector's trigger does;
//   delete      D DeleteSchedule calls.
// Wall time and process CPU time (getrusage) for each. The trigger does no I/O, so the figures are
// the scheduler's own bookkeeping.
//
//   sched-bench [--agents N] [--due D] [--threads C]
//
// Defaults: 100000 agents, 10000 due, 16 call threads (the service's default).
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "applog/log.h"
#include "scheduler/scheduler.h"

namespace {

using Steady = std::chrono::steady_clock;
using scheduler::TimePoint;

double CPUSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Wall and CPU time of one measured step.
class Span {
 public:
  Span() : wall_(Steady::now()), cpu_(CPUSeconds()) {}
  void Print(const char* what, double per = 1, const char* unit = "") const {
    const double wall = std::chrono::duration<double>(Steady::now() - wall_).count();
    const double cpu = CPUSeconds() - cpu_;
    std::printf("%-28s wall %10.3f ms   cpu %10.3f ms%s%s\n", what, wall * 1e3 / per,
                cpu * 1e3 / per, *unit ? "   per " : "", unit);
  }

 private:
  Steady::time_point wall_;
  double cpu_;
};

// Fires instantly and moves the start a day on, as a successful start does.
class MovingTrigger final : public scheduler::Trigger {
 public:
  MovingTrigger(scheduler::Scheduler& s, TimePoint later) : s_(s), later_(later) {}
  apperr::Error StopMethod(scheduler::TierIDT id, TimePoint) override {
    return s_.ModifyScheduleForStopRun(id, scheduler::kUnsetTime);
  }
  apperr::Error TriggerMethod(scheduler::TierIDT id) override {
    fired.fetch_add(1, std::memory_order_relaxed);
    return s_.ModifyScheduleForTrigger(id, later_);
  }
  apperr::Result<TimePoint> NextStartAfterFailures(scheduler::TierIDT) override { return later_; }
  apperr::Result<TimePoint> NextStopAfterFailures(scheduler::TierIDT, TimePoint) override {
    return scheduler::kUnsetTime;
  }
  std::atomic<long> fired{0};

 private:
  scheduler::Scheduler& s_;
  TimePoint later_;
};

long Arg(int argc, char** argv, std::string_view name, long fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (name == argv[i]) return std::strtol(argv[i + 1], nullptr, 10);
  }
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a != "--agents" && a != "--due" && a != "--threads") {
      std::fprintf(stderr, "usage: sched-bench [--agents N] [--due D] [--threads C]\n");
      return 2;
    }
    ++i;
  }
  const long agents = Arg(argc, argv, "--agents", 100000);
  const long due = std::min(Arg(argc, argv, "--due", 10000), agents);
  const long threads = Arg(argc, argv, "--threads", 16);
  if (agents <= 0 || due < 0 || threads <= 0) {
    std::fprintf(stderr, "sched-bench: counts must be positive\n");
    return 2;
  }
  applog::SetOutput([](std::string_view) {});
  applog::SetProcessLogOutput([](std::string_view) {});

  const TimePoint now = std::chrono::system_clock::now();
  const TimePoint later = now + std::chrono::hours(24);
  auto time_of = [&](long i) { return later + std::chrono::seconds(i); };
  std::printf("sched-bench: %ld agents, %ld due, %ld call threads\n", agents, due, threads);

  scheduler::Scheduler s([&] { return now; }, static_cast<size_t>(threads));
  auto trigger = std::make_shared<MovingTrigger>(s, later);
  s.SetTrigger(trigger);
  {
    Span span;
    for (long i = 0; i < agents; ++i) {
      s.SetJob(static_cast<scheduler::TierIDT>(i + 1), time_of(i), scheduler::kUnsetTime);
    }
    span.Print("load: SetJob x N");
  }
  {
    std::vector<scheduler::JobSchedule> jobs = s.Jobs();
    Span span;
    s.ReplaceJobs(jobs);
    span.Print("load: ReplaceJobs of N");
  }
  {
    constexpr int kPasses = 200;
    Span span;
    for (int i = 0; i < kPasses; ++i) s.RunPass();
    s.WaitIdle();
    span.Print("idle pass", kPasses, "pass");
  }
  // Every (agents/due)-th agent becomes due, spread over the list.
  const long step = due ? agents / due : 1;
  for (long k = 0; k < due; ++k) {
    (void)s.ModifyScheduleForTrigger(static_cast<scheduler::TierIDT>(k * step + 1),
                                     now - std::chrono::seconds(1));
  }
  {
    Span span;
    s.RunPass();
    s.WaitIdle();
    span.Print("due pass: D starts fired");
  }
  if (trigger->fired.load() != due) {
    std::fprintf(stderr, "sched-bench: %ld starts fired, %ld expected\n", trigger->fired.load(),
                 due);
    return 1;
  }
  {
    Span span;
    for (long k = 0; k < due; ++k) {
      (void)s.DeleteSchedule(static_cast<scheduler::TierIDT>(k * step + 1));
    }
    span.Print("delete x D");
  }
  s.Stop();
  return 0;
}
