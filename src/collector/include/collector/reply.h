// What one of the collector's routes answers, as its operation decided it. The handler writes it
// as it is: the operation has already done (and logged) the work, including any event that must
// be published before the agent hears back.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apperr/error.h"

namespace collector {

struct Reply {
  // 200, or the failure's status.
  int Status = 200;
  // For 200 the body (empty: none); otherwise the text of a plain-text error reply.
  std::string Body;
  // Headers set before the status is written.
  std::vector<std::pair<std::string, std::string>> Headers;
  // Returned to the route's error adapter, which appends its JSON error body.
  apperr::Error Err;
  // Work that must follow this reply on the wire (the v2 summary's event follows its checkpoint).
  // What it returns is appended to this reply when it failed (its status line then comes too
  // late to count); a plain success adds nothing.
  std::function<Reply()> Then;

  static Reply OK(std::string body = {}) {
    Reply r;
    r.Body = std::move(body);
    return r;
  }
  static Reply Failed(int status, std::string_view text, apperr::Error err) {
    Reply r;
    r.Status = status;
    r.Body = std::string(text);
    r.Err = std::move(err);
    return r;
  }
};

}  // namespace collector
