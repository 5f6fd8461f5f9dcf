/*
 * Holds a request's cancellation state, an optional deadline, an error and string values.
 * WithCancel and WithTimeout create the cancel state, while WithError and WithValue return changed
 * copies of an existing context. Cancel, Err and Wait all take the state's mutex and wake waiters
 * through its condition variable, so they may run on different threads. Expiry is checked only
 * against the steady clock, so wall-clock jumps do not move it; the system-clock deadline is kept
 * for Deadline and for the text FormatValue prints.
 */
#include "restkit/context.h"

#include <condition_variable>
#include <ctime>
#include <mutex>

#include "wire/duration.h"

namespace restkit {

// Err returns exactly these two objects, one for each way a context can end.
const apperr::Error Canceled = apperr::Plain("context canceled");
const apperr::Error DeadlineExceeded = apperr::Plain("context deadline exceeded");

namespace {

// `t + d` for a non-negative or negative `d`, held at the clock's largest (or smallest) time
// point instead of overflowing: a timeout of centuries is a deadline never reached.
template <class TP>
TP SaturatingAdd(TP t, std::chrono::nanoseconds d) {
  using Dur = typename TP::duration;
  // Both clocks count nanoseconds or coarser here, so `d` converts without overflow.
  auto step = std::chrono::duration_cast<Dur>(d);
  // With `t` one hour before the clock's maximum and `d` of a thousand years, `t > max - step`
  // holds, so the result is the maximum instead of a wrapped-around time.
  if (step.count() > 0 && t > TP::max() - step) return TP::max();
  if (step.count() < 0 && t < TP::min() - step) return TP::min();
  return t + step;
}

}  // namespace

// `canceled` is mutable so the const Cancel can set it; it is read and written only under `mu`.
// The two deadline fields are written once, at creation.
struct Context::CancelState {
  std::optional<std::chrono::system_clock::time_point> deadline;
  std::chrono::steady_clock::time_point steady_deadline;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  mutable bool canceled = false;

  // A context without a deadline never expires; only `canceled` can end it.
  bool Expired() const { return deadline && std::chrono::steady_clock::now() >= steady_deadline; }
};

ContextPtr Context::WithCancel() {
  auto c = std::make_shared<Context>();
  c->cancel_ = std::make_shared<CancelState>();
  return c;
}

// Both deadlines are offsets from the same moment, so they agree. A zero or negative timeout gives
// a deadline already past, so Err reports DeadlineExceeded at once.
ContextPtr Context::WithTimeout(std::chrono::nanoseconds timeout) {
  auto c = std::make_shared<Context>();
  c->cancel_ = std::make_shared<CancelState>();
  auto sys_now = std::chrono::system_clock::now();
  auto steady_now = std::chrono::steady_clock::now();
  c->cancel_->deadline = SaturatingAdd(sys_now, timeout);
  c->cancel_->steady_deadline = SaturatingAdd(steady_now, timeout);
  return c;
}

// The result is built from a copy of this context, with only the error replaced.
ContextPtr Context::WithError(apperr::Error err) const {
  auto c = std::make_shared<Context>(*this);
  c->error_ = std::move(err);
  return c;
}

ContextPtr Context::WithValue(std::string key, std::string value) const {
  auto c = std::make_shared<Context>(*this);
  c->values_[std::move(key)] = std::move(value);
  return c;
}

void Context::Cancel() const {
  if (!cancel_) return;
  std::lock_guard<std::mutex> lock(cancel_->mu);
  // If the deadline has already passed, `canceled` stays false, so Err keeps answering
  // DeadlineExceeded rather than Canceled.
  if (cancel_->canceled || cancel_->Expired()) return;  // the first reason stays
  cancel_->canceled = true;
  cancel_->cv.notify_all();
}

apperr::Error Context::Err() const {
  if (!cancel_) return nullptr;
  std::lock_guard<std::mutex> lock(cancel_->mu);
  if (cancel_->canceled) return Canceled;
  if (cancel_->Expired()) return DeadlineExceeded;
  return nullptr;
}

std::optional<std::chrono::system_clock::time_point> Context::Deadline() const {
  return cancel_ ? cancel_->deadline : std::nullopt;
}

// A context without cancel state returns false at once without sleeping. Otherwise the wait ends
// at the earlier of `timeout` and the deadline, or sooner if Cancel notifies.
bool Context::Wait(std::chrono::nanoseconds timeout) const {
  if (!cancel_) return false;
  auto until = SaturatingAdd(std::chrono::steady_clock::now(), timeout);
  std::unique_lock<std::mutex> lock(cancel_->mu);
  if (cancel_->deadline && cancel_->steady_deadline < until) until = cancel_->steady_deadline;
  // The predicate covers a Cancel that came before the wait began and any spurious wakeup.
  cancel_->cv.wait_until(lock, until, [&] { return cancel_->canceled; });
  // False means the timeout ran out while the context was still live.
  return cancel_->canceled || cancel_->Expired();
}

std::optional<std::string> Context::Value(std::string_view key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

void FormatValue(wire::Printer& p, const Context& c, wire::Verb verb) {
  std::string s = "context.Background";
  std::optional<std::chrono::system_clock::time_point> deadline;
  if (c.cancel_) deadline = c.cancel_->deadline;
  if (deadline) {
    // `left` turns negative once the deadline has passed, and it is printed that way.
    auto left = c.cancel_->steady_deadline - std::chrono::steady_clock::now();
    std::time_t t = std::chrono::system_clock::to_time_t(*deadline);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000 UTC", &tm);
    s += ".WithDeadline(" + std::string(buf) + " [" +
         wire::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(left)) + "])";
  } else {
    s += ".WithCancel";
  }
  // The error is shown as one more value, under the key RestCtxKeyError.
  if (c.error_) s += ".WithValue(RestCtxKeyError, " + c.error_->Error() + ")";
  for (const auto& [k, v] : c.values_)
    s.append(".WithValue(").append(k).append(", ").append(v) += ')';
  p.FormatString(s, verb, "*context.valueCtx");
}

void FormatValue(wire::Printer& p, const CtxKeyT& k, wire::Verb verb) {
  p.FormatString(k.Name, verb, "rest.CtxKeyT");
}

}  // namespace restkit
