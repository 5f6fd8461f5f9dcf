/*
 * Runs a background thread that calls the reload hook until it succeeds, waiting retry_wait_
 * between failures, then calls the start hook. End stops the retries, joins the thread and calls
 * stop only if start ran. end_mu_ serialises Begin and End, while mu_ guards ending_ and started_.
 * Because End joins the thread, a later Begin starts a fresh attempt.
 */
#include "service/takeover.h"

#include <utility>

#include "applog/log.h"

namespace service {

TakeOver::TakeOver(Hooks hooks, std::chrono::milliseconds retry_wait)
    : hooks_(std::move(hooks)), retry_wait_(retry_wait) {}

TakeOver::~TakeOver() { End(); }

void TakeOver::Begin() {
  std::lock_guard end(end_mu_);
  if (thread_.joinable()) return;  // under way (End joins it)
  {
    std::lock_guard lock(mu_);
    ending_ = false;
  }
  thread_ = std::thread([this] { run(); });
}

void TakeOver::run() {
  applog::LogFields log{"COLLECTOR", "INIT"};
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (ending_) return;
    }
    apperr::Error err = hooks_.reload();
    if (!err) break;
    log.Errorf("Error loading the scheduler on taking over, retrying: %v", err);
    std::unique_lock lock(mu_);
    if (cv_.wait_for(lock, retry_wait_, [this] { return ending_; })) return;
  }
  std::lock_guard lock(mu_);
  // Checking ending_ and calling start under mu_ leaves two outcomes: start runs before End sets
  // ending_ and End later calls stop, or start never runs.
  if (ending_) return;
  hooks_.start();
  started_ = true;
}

void TakeOver::End() {
  std::lock_guard end(end_mu_);
  {
    std::lock_guard lock(mu_);
    ending_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  bool started = false;
  {
    std::lock_guard lock(mu_);
    started = std::exchange(started_, false);
  }
  if (started) hooks_.stop();
}

}  // namespace service
