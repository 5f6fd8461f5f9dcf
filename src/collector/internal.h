// Helpers shared by the collector's operations.
#pragma once

#include <string>
#include <string_view>

#include "apperr/error.h"
#include "applog/log.h"
#include "wire/format.h"

namespace collector {

// The failure of one database step of an operation: an ErrDBAccessFailed error whose message is
// `format` with the cause formatted in, carrying the cause; the message is logged at error level
// (print-style; module COLLECTOR, operation EXECUTE) with the error as the record's error.
inline apperr::Error dbFailure(std::string_view format, const apperr::Error& cause) {
  std::string msg = wire::Sprintf(format, cause);
  auto err = apperr::New(apperr::ErrDBAccessFailed, msg, cause);
  applog::LogFields{"COLLECTOR", "EXECUTE", err}.Error(msg);
  return err;
}

}  // namespace collector
