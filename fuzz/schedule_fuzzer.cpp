// Fuzzes duration texts and scan schedules: ParseDuration over a text of the fuzzer's, the
// schedule JSON reader, and the next-start and next-stop arithmetic fed with the decoded
// schedule at a "now" of the fuzzer's, in one of several local time zones (with and without
// daylight-saving changes, and with offsets that are not whole hours).
//
// Beyond "no crash, no undefined behaviour, no leak": every duration that parses is written back
// by FormatDuration as a text that parses to the same duration.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "model/schedule.h"
#include "scheduler/scheduler.h"
#include "wire/duration.h"

namespace {

constexpr std::array<const char*, 6> kZones = {
    "UTC0",           "Europe/Berlin",  "America/New_York", "Australia/Lord_Howe",
    "Asia/Kathmandu", "Pacific/Chatham"};

void CheckDuration(const std::string& text) {
  auto d = wire::ParseDuration(text);
  if (!d.ok()) return;
  const std::string written = wire::FormatDuration(*d);
  auto back = wire::ParseDuration(written);
  if (!back.ok() || *back != *d) {
    std::fprintf(stderr, "duration %s written as %s does not read back\n", text.c_str(),
                 written.c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static size_t zone = kZones.size();
  FuzzedDataProvider in(data, size);
  const size_t z = in.ConsumeIntegralInRange<size_t>(0, kZones.size() - 1);
  if (z != zone) {
    setenv("TZ", kZones[z], 1);
    tzset();
    zone = z;
  }
  // Any instant a time point holds: the arithmetic must refuse what does not fit, not wrap.
  const auto now = scheduler::TimePoint(std::chrono::duration_cast<scheduler::TimePoint::duration>(
      std::chrono::nanoseconds(in.ConsumeIntegral<int64_t>())));
  const bool after_start = in.ConsumeBool();
  const std::string duration = in.ConsumeRandomLengthString(64);
  const std::string json = in.ConsumeRemainingBytesAsString();

  CheckDuration(duration);

  model::ScheduleT schedule;
  if (model::UnmarshalScheduleT(json, schedule)) return 0;
  if (!duration.empty()) schedule.Duration = duration;
  auto next = scheduler::CalcNextTriggerTimeForSchedule(after_start, schedule, now);
  if (!next.ok()) return 0;
  (void)scheduler::GetWeekdayFromTime(*next);
  (void)scheduler::CalcNextStopRunTimeForSchedule(*next, schedule.Duration);
  return 0;
}
