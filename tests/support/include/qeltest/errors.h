// Reading coded errors in test assertions.
#pragma once

#include <string>

#include "apperr/error.h"

namespace qeltest {

// The code of an ErrorT, or "" for another error.
inline std::string CodeOf(const apperr::Error& err) {
  const auto* e = apperr::As<apperr::ErrorT>(err);
  return e ? std::string(e->Code().String()) : std::string();
}

// The message of an ErrorT, or "" for another error.
inline std::string MessageOf(const apperr::Error& err) {
  const auto* e = apperr::As<apperr::ErrorT>(err);
  return e ? e->Message() : std::string();
}

// The first cause of an ErrorT, or null.
inline apperr::Error CauseOf(const apperr::Error& err) {
  const auto* e = apperr::As<apperr::ErrorT>(err);
  return e && !e->OrigErrs().empty() ? e->OrigErrs().front() : nullptr;
}

}  // namespace qeltest
