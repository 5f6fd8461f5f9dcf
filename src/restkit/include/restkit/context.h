// The per-request context: cancellation with an optional deadline, the request's error slot
// ("RestCtxKeyError") and the text values "user" and "role". Each request being served carries
// one (see Request); middleware derives new ones from it.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "apperr/error.h"
#include "wire/format.h"

namespace restkit {

// Errors a context reports once it is done.
extern const apperr::Error Canceled;          // "context canceled"
extern const apperr::Error DeadlineExceeded;  // "context deadline exceeded"

// Immutable: the With* operations derive a new context sharing the cancellation. Safe to share
// between threads; `Wait` blocks.
class Context {
 public:
  // A cancellable context without deadline.
  static std::shared_ptr<const Context> WithCancel();
  // A cancellable context that expires `timeout` from now. A timeout beyond what the clocks can
  // represent from now is clamped to their largest time point (a deadline never reached).
  static std::shared_ptr<const Context> WithTimeout(std::chrono::nanoseconds timeout);

  std::shared_ptr<const Context> WithError(apperr::Error err) const;
  std::shared_ptr<const Context> WithValue(std::string key, std::string value) const;

  // Ends the context (and every context derived from it); idempotent.
  void Cancel() const;
  // Null while the context is live; Canceled or DeadlineExceeded once it is done.
  apperr::Error Err() const;
  std::optional<std::chrono::system_clock::time_point> Deadline() const;
  // Waits until the context is done or `timeout` passes; true when done.
  bool Wait(std::chrono::nanoseconds timeout) const;

  const apperr::Error& Error() const { return error_; }
  // The text value of `key` ("user", "role"), or nullopt.
  std::optional<std::string> Value(std::string_view key) const;

  friend void FormatValue(wire::Printer& p, const Context& c, wire::Verb verb);

 private:
  struct CancelState;
  std::shared_ptr<CancelState> cancel_;
  apperr::Error error_;
  std::map<std::string, std::string, std::less<>> values_;
};
using ContextPtr = std::shared_ptr<const Context>;

// The name of the request's context in debug records ("RestCtxKey").
struct CtxKeyT {
  std::string_view Name;
};
inline constexpr CtxKeyT kRestCtxKey{"RestCtxKey"};
void FormatValue(wire::Printer& p, const CtxKeyT& k, wire::Verb verb);

}  // namespace restkit
