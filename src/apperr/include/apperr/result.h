// Result<T>: a value or an error, the return type of every operation that
// yields something and can fail. Operations that yield nothing return a bare
// `apperr::Error` (null on success).
#pragma once

#include <cassert>
#include <utility>
#include <variant>

#include "apperr/error.h"

namespace apperr {

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {   // NOLINT: implicit by design
    assert(std::get<1>(v_) != nullptr && "a failed Result needs an error");
  }

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  const T& value() const& { return std::get<0>(v_); }
  T& value() & { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const T& operator*() const& { return value(); }
  T& operator*() & { return value(); }
  const T* operator->() const { return &value(); }
  T* operator->() { return &value(); }

  // The error; null when the result holds a value.
  Error error() const { return ok() ? nullptr : std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

namespace detail {
inline const Error& ErrorOf(const Error& err) { return err; }
template <class T>
Error ErrorOf(const Result<T>& r) {
  return r.error();
}
}  // namespace detail

}  // namespace apperr

// Propagation. Both return the failure from the enclosing function, whose return type is
// `apperr::Error` or any `apperr::Result<U>` (an error converts to either).
//
//   QEL_TRY(conn.Ping());                        // an Error or a Result whose value is unused
//   QEL_TRY_ASSIGN(auto rows, conn.Query(q, a));  // declares (or assigns) the value on success
#define QEL_TRY(expr)                                                     \
  do {                                                                    \
    if (::apperr::Error qel_try_err_ = ::apperr::detail::ErrorOf(expr)) { \
      return qel_try_err_;                                                \
    }                                                                     \
  } while (0)

#define QEL_TRY_CONCAT_INNER(a, b) a##b
#define QEL_TRY_CONCAT(a, b) QEL_TRY_CONCAT_INNER(a, b)
// `tmp` and `lhs` name and declare variables, which parentheses would break.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define QEL_TRY_ASSIGN_IMPL(tmp, lhs, expr) \
  auto tmp = (expr);                        \
  if (!tmp.ok()) return tmp.error();        \
  lhs = std::move(tmp).value()
// NOLINTEND(bugprone-macro-parentheses)
#define QEL_TRY_ASSIGN(lhs, expr) \
  QEL_TRY_ASSIGN_IMPL(QEL_TRY_CONCAT(qel_try_result_, __LINE__), lhs, expr)
