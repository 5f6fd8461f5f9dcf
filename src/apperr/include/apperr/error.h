// The service's one error model: every failure travels as an `apperr::Error`,
// a shared, immutable error value (null means "no error"), much like an
// interface value. Three kinds exist:
//   - `ErrorT`: a code from the fixed vocabulary, a message written where the
//     failure was detected, and the lower-level errors that caused it;
//   - `PeerServiceErrorT`: a status and text received from another service,
//     passed through to a REST reply unchanged;
//   - plain errors (`Plain`), a text only.
// Sentinel errors that callers compare by identity ("no rows", "Unknown
// Agent") are single `Error` objects defined once and compared with ==.
// All types here are immutable after construction and safe to share between
// threads; nothing blocks.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace apperr {

// The interface every error value implements.
class Err {
 public:
  virtual ~Err() = default;
  // The error's full text.
  virtual std::string Error() const = 0;
};

// An error value; null means success.
using Error = std::shared_ptr<const Err>;

// A plain error holding only its text.
Error Plain(std::string text);

// The text of `err`, or "<nil>" for no error.
std::string Text(const Error& err);

// Returns `err` as a `T` (ErrorT, PeerServiceErrorT) or null when it is not one.
template <class T>
const T* As(const Error& err) {
  return dynamic_cast<const T*>(err.get());
}

// The code naming an error kind, such as "ErrDBAccessFailed". Compared
// exactly, letter case included. It refers to its text without owning it:
// codes are string literals (the constants below, or a literal in a test).
class ErrorCodeT {
 public:
  constexpr ErrorCodeT() = default;
  constexpr explicit ErrorCodeT(std::string_view code) : code_(code) {}
  std::string_view String() const { return code_; }
  // The HTTP status a REST reply carries for this code; 500 for every code
  // without a status of its own.
  int GetHTTPError() const;
  friend bool operator==(ErrorCodeT a, ErrorCodeT b) { return a.code_ == b.code_; }

 private:
  std::string_view code_;
};

// The codes this service raises or that have a status of their own.
inline constexpr ErrorCodeT ErrAccessDenied{"ErrAccessDenied"};
inline constexpr ErrorCodeT ErrAddingAgentFailed{"ErrAddingAgentFailed"};
inline constexpr ErrorCodeT ErrAgentResponseError{"ErrAgentResponseError"};
inline constexpr ErrorCodeT ErrAgentResponseInvalidFormat{"ErrAgentResponseInvalidFormat"};
inline constexpr ErrorCodeT ErrConfigNotFound{"ErrConfigNotFound"};
inline constexpr ErrorCodeT ErrConfigReadFailed{"ErrConfigReadFailed"};
inline constexpr ErrorCodeT ErrConfigWriteFailed{"ErrConfigWriteFailed"};
inline constexpr ErrorCodeT ErrConnFailed{"ErrConnFailed"};
inline constexpr ErrorCodeT ErrContactingAgentFailed{"ErrContactingAgentFailed"};
inline constexpr ErrorCodeT ErrCreateFailed{"ErrCreateFailed"};
inline constexpr ErrorCodeT ErrDBAccessFailed{"ErrDBAccessFailed"};
inline constexpr ErrorCodeT ErrDBUpdateFailed{"ErrDBUpdateFailed"};
inline constexpr ErrorCodeT ErrInitDBFailed{"ErrInitDBFailed"};
inline constexpr ErrorCodeT ErrInputError{"ErrInputError"};
inline constexpr ErrorCodeT ErrInternalError{"ErrInternalError"};
inline constexpr ErrorCodeT ErrInvalidDN{"ErrInvalidDN"};
inline constexpr ErrorCodeT ErrInvalidInput{"ErrInvalidInput"};
inline constexpr ErrorCodeT ErrInvalidInputFormat{"ErrInvalidInputFormat"};
inline constexpr ErrorCodeT ErrInvalidRoleType{"ErrInvalidRoleType"};
inline constexpr ErrorCodeT ErrInvalidSchedule{"ErrInvalidSchedule"};
inline constexpr ErrorCodeT ErrInvalidScheduleFrequency{"ErrInvalidScheduleFrequency"};
inline constexpr ErrorCodeT ErrInvalidUser{"ErrInvalidUser"};
inline constexpr ErrorCodeT ErrMarshallingFailed{"ErrMarshallingFailed"};
inline constexpr ErrorCodeT ErrNoRunningJobs{"ErrNoRunningJobs"};
inline constexpr ErrorCodeT ErrNoSuchEntry{"ErrNoSuchEntry"};
inline constexpr ErrorCodeT ErrObjectCorrupted{"ErrObjectCorrupted"};
inline constexpr ErrorCodeT ErrS3ConnectionFailed{"ErrS3ConnectionFailed"};
inline constexpr ErrorCodeT ErrTokenInvalidOrExpired{"ErrTokenInvalidOrExpired"};
inline constexpr ErrorCodeT ErrTokenExpired{"ErrTokenExpired"};
inline constexpr ErrorCodeT ErrUnknownAgent{"ErrUnknownAgent"};
inline constexpr ErrorCodeT ErrUnknownClTier{"ErrUnknownClTier"};
inline constexpr ErrorCodeT ErrUnmarshallingFailed{"ErrUnmarshallingFailed"};

// The JSON error body of a REST reply (keys code, message, detail).
struct RestErrorT {
  std::string Code;
  std::string Message;
  std::string Detail;
};

// The user-facing message of `code`, or null when the code has no entry.
const std::string* MessageOf(ErrorCodeT code);

// A coded error: code, message, causes.
class ErrorT final : public Err {
 public:
  ErrorT(ErrorCodeT code, std::string message, std::vector<apperr::Error> orig_errs)
      : code_(code), message_(std::move(message)), orig_errs_(std::move(orig_errs)) {}

  ErrorCodeT Code() const { return code_; }
  const std::string& Message() const { return message_; }
  const std::vector<apperr::Error>& OrigErrs() const { return orig_errs_; }
  // "C: M, J" with J the causes' texts concatenated, or "C: M" without causes.
  std::string Error() const override;
  std::string String() const { return Error(); }
  // Fills the REST body: the code, the code's user-facing message (or
  // "Unknown internal error occurred"), and "M, J" or "M" as the detail.
  void PopulateRestError(RestErrorT& rest) const;

 private:
  std::string causes() const;

  ErrorCodeT code_;
  std::string message_;
  std::vector<apperr::Error> orig_errs_;
};

// Builds an `ErrorT`; `cause` may be null.
Error New(ErrorCodeT code, std::string message, Error cause = nullptr);

// An error received from a peer service: its HTTP status and text.
class PeerServiceErrorT final : public Err {
 public:
  PeerServiceErrorT(int http_status, std::string peer_error)
      : http_status_(http_status), peer_error_(std::move(peer_error)) {}
  std::string Error() const override { return peer_error_; }
  int GetHTTPError() const { return http_status_; }
  const std::string& PeerError() const { return peer_error_; }
  const std::string& String() const { return peer_error_; }

 private:
  int http_status_;
  std::string peer_error_;
};

Error NewPeerServiceError(int http_status, std::string peer_error);

}  // namespace apperr
