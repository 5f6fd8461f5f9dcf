/*
 * Implements the error values declared in the header: plain text errors, coded errors that carry
 * their causes, and peer-service errors. Two function-local static tables keyed by code text map a
 * code to its user-facing message and to its HTTP status. C++ builds each table once,
 * thread-safely, on first use, and the code here only reads them afterwards. Error() and
 * PopulateRestError both use causes(), so a coded error's text and its REST detail end with the
 * same cause suffix.
 */
#include "apperr/error.h"

#include <string>
#include <unordered_map>

namespace apperr {
namespace {

class PlainError final : public Err {
 public:
  explicit PlainError(std::string text) : text_(std::move(text)) {}
  std::string Error() const override { return text_; }

 private:
  std::string text_;
};

// User-facing messages by code. Codes of the suite's other services are not
// raised here and have no entry; a code without one reads "Unknown internal
// error occurred" in a REST body.
const std::unordered_map<std::string_view, std::string>& Messages() {
  // The keys are string_views of the literals in this initialiser, so they stay valid for the
  // whole process. A lookup by ErrorCodeT::String() matches the code text exactly, letter case
  // included.
  static const std::unordered_map<std::string_view, std::string> kMessages = {
      {"ErrAccessDenied", "Access denied"},
      {"ErrAddingAgentFailed", "An error occurred while adding a new agent"},
      {"ErrAgentResponseError", "An error occurred while reading the response from the agent"},
      {"ErrAgentResponseInvalidFormat", "Agent responded with invalid data format"},
      {"ErrConfigNotFound", "Unable to find the configuration information in config store"},
      {"ErrConfigReadFailed", "An error occurred while reading the configuration"},
      {"ErrConfigWriteFailed",
       "An error occured while writing the configuration into config store"},
      {"ErrContactingAgentFailed", "An error occurred when contacting the agent"},
      {"ErrDBAccessFailed", "An unknown error occurred while accessing the database"},
      {"ErrDBUpdateFailed", "An error occurred while updating the database"},
      {"ErrInitDBFailed", "An error occurred during initialization of database"},
      {"ErrInputError", "An error occurred while reading the input request"},
      {"ErrInternalError", "An internal error occurred"},
      {"ErrInvalidDN", "Invalid DN"},
      {"ErrInvalidInput", "Input data is invalid"},
      {"ErrInvalidInputFormat", "Input data format is invalid"},
      {"ErrInvalidRoleType", "Role type is invalid"},
      {"ErrInvalidSchedule", "Cloud tier scheduled date or time is invalid"},
      {"ErrInvalidScheduleFrequency", "Cloud tier scheduled frequency is invalid"},
      {"ErrInvalidUser", "Invalid user"},
      {"ErrMarshallingFailed", "An error occured while marshalling the data"},
      {"ErrNoRunningJobs", "Unable to find the running jobs for a tier"},
      {"ErrNoSuchEntry", "The specified name or id does not exist"},
      {"ErrTokenExpired", "Token is invalid or expired"},
      {"ErrUnknownAgent", "Agent is not registered to QEL"},
      {"ErrUnknownClTier", "Cloud tier information is not available to QEL"},
      {"ErrUnmarshallingFailed", "An error occurred while unmarshalling the data"},
  };
  return kMessages;
}

}  // namespace

Error Plain(std::string text) { return std::make_shared<PlainError>(std::move(text)); }

std::string Text(const Error& err) { return err ? err->Error() : "<nil>"; }

int ErrorCodeT::GetHTTPError() const {
  // A code without an entry here gets 500 from the lookup below; for example ErrNoRunningJobs
  // yields 500 and ErrInvalidDN yields 403.
  static const std::unordered_map<std::string_view, int> kStatus = {
      {"ErrInvalidDN", 403},          {"ErrInvalidUser", 403},
      {"ErrAccessDenied", 401},       {"ErrTokenInvalidOrExpired", 401},
      {"ErrInputError", 400},         {"ErrInvalidInput", 400},
      {"ErrInvalidInputFormat", 400}, {"ErrInvalidRoleType", 400},
      {"ErrMarshallingFailed", 400},  {"ErrUnmarshallingFailed", 400},
      {"ErrDBAccessFailed", 429},     {"ErrDBUpdateFailed", 429},
      {"ErrS3ConnectionFailed", 429}, {"ErrObjectCorrupted", 503},
  };
  auto it = kStatus.find(code_);
  return it == kStatus.end() ? 500 : it->second;
}

const std::string* MessageOf(ErrorCodeT code) {
  const auto& m = Messages();
  auto it = m.find(code.String());
  // The pointer refers into the static table and stays valid for the life of the process; callers
  // must handle null for codes without an entry.
  return it == m.end() ? nullptr : &it->second;
}

std::string ErrorT::causes() const {
  std::string j;
  // Cause texts are joined with no separator, so two causes "a" and "b" give "ab". A null cause
  // stored through the constructor would appear as "<nil>"; New never stores one.
  for (const auto& e : orig_errs_) j += Text(e);
  return j;
}

std::string ErrorT::Error() const {
  std::string out(code_.String());
  out += ": ";
  out += message_;
  // Example: code ErrDBAccessFailed, message "query" and one plain cause "timeout" give
  // "ErrDBAccessFailed: query, timeout". Without causes the ", " is left out.
  if (std::string j = causes(); !j.empty()) {
    out += ", ";
    out += j;
  }
  return out;
}

void ErrorT::PopulateRestError(RestErrorT& rest) const {
  rest.Code = std::string(code_.String());
  const std::string* msg = MessageOf(code_);
  // The detail is the same text as Error() but without the "code: " prefix.
  rest.Message = msg ? *msg : "Unknown internal error occurred";
  rest.Detail = message_;
  if (std::string j = causes(); !j.empty()) {
    rest.Detail += ", ";
    rest.Detail += j;
  }
}

Error New(ErrorCodeT code, std::string message, Error cause) {
  std::vector<Error> causes;
  // A null cause is dropped, so the error has no causes and its text ends after the message.
  if (cause) causes.push_back(std::move(cause));
  return std::make_shared<ErrorT>(code, std::move(message), std::move(causes));
}

Error NewPeerServiceError(int http_status, std::string peer_error) {
  return std::make_shared<PeerServiceErrorT>(http_status, std::move(peer_error));
}

}  // namespace apperr
