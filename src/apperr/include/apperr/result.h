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
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {    // NOLINT: implicit by design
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

}  // namespace apperr
