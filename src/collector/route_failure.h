// The failure of a route's own step (as opposed to a database step inside an operation), shared
// by the summary, status and epoch routes.
#pragma once

#include <string>
#include <string_view>

#include "apperr/error.h"
#include "applog/log.h"

namespace collector {

// An error of `code` with `message` wrapping `cause`. It is logged print-style (module
// COLLECTOR, operation HANDLER, the message as argument, the error as the record's error) at
// `level`, error or debug; `process_line`, when not empty, goes to the process log.
inline apperr::Error routeFailure(apperr::ErrorCodeT code, const std::string& message,
                                  apperr::Error cause, applog::Level level,
                                  std::string_view process_line) {
  auto err = apperr::New(code, message, std::move(cause));
  applog::LogFields log{"COLLECTOR", "HANDLER", err};
  if (level == applog::Level::kError) {
    log.Error(message);
  } else {
    log.Debug(message);
  }
  if (!process_line.empty()) applog::ProcessLog(process_line);
  return err;
}

}  // namespace collector
