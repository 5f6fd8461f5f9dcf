// The collector's own series in the process's metrics registry, and the small functions its
// logic counts with: file batches, events, scheduled starts and stops, job manager passes.
// Every function is safe from any thread and takes no lock.
#pragma once

#include <chrono>
#include <string_view>

namespace collector::counts {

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
enum class JobOutcome { kUnreachable, kFailed, kRunning, kFinished };
void JobPass();
void JobSettled(JobOutcome outcome);

}  // namespace collector::counts
