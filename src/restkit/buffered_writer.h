// The reply of one request, collected in memory while the handler runs and framed when it
// returns. Private to the server.
#pragma once

#include <string>
#include <string_view>

#include "restkit/reply.h"

namespace restkit::detail {

// The current time as an HTTP date ("Mon, 02 Jan 2006 15:04:05 GMT"), formatted once a second
// per thread.
const std::string& HttpDate();

// Whether a reply with status `code` may carry a body.
inline bool BodyAllowed(int code) {
  return !(code >= 100 && code < 200) && code != 204 && code != 304;
}

// Collects one reply; the connection sends it when the handler returns. Belongs to one request.
class BufferedWriter final : public ResponseWriter {
 public:
  Header& GetHeader() override { return header_; }
  void WriteHeader(int code) override;
  void Write(std::string_view data) override;
  bool HeaderWritten() const override { return status_ != 0; }

  // Finishes the reply: the status line and header block for a request of HTTP/1.`minor`.
  // Clears `keep_alive` when the handler asked for "Connection: close". For a HEAD request the
  // body is dropped (its length stays announced).
  std::string Head(int minor, bool head_request, bool& keep_alive);
  const std::string& Body() const { return body_; }

 private:
  Header header_;
  Header sent_header_;
  int status_ = 0;
  std::string body_;
};

}  // namespace restkit::detail
