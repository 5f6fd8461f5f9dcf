/*
 * Buffers one HTTP reply in memory. The first WriteHeader or Write fixes the status and snapshots
 * the header. Write keeps body bytes only when that status allows a body. Head then frames the
 * reply from the snapshot, adding Date, Content-Length, Content-Type and Connection fields itself.
 */
#include "buffered_writer.h"

#include <ctime>

#include "text.h"

namespace restkit::detail {

const std::string& HttpDate() {
  // The cache is per thread and needs no locking; the -1 start value forces formatting on the
  // first call.
  thread_local std::time_t last = -1;
  thread_local std::string formatted;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    formatted.assign(buf, n);
    last = now;
  }
  return formatted;
}

void BufferedWriter::WriteHeader(int code) {
  if (status_ != 0) return;  // the status line can be written once only
  // A status outside three digits becomes 500, e.g. 42 gives 500.
  if (code < 100 || code > 999) code = 500;
  status_ = code;
  sent_header_ = header_;  // later header changes have no effect, as on the wire
}

void BufferedWriter::Write(std::string_view data) {
  if (status_ == 0) WriteHeader(200);
  if (BodyAllowed(status_)) body_.append(data);
}

std::string BufferedWriter::Head(int minor, bool head_request, bool& keep_alive) {
  if (status_ == 0) WriteHeader(200);
  const Header& h = sent_header_;
  if (const auto* conn = h.Values("Connection")) {
    for (const auto& v : *conn) {
      if (text::HasToken(v, "close")) keep_alive = false;
    }
  }
  std::string out;
  out.reserve(256);
  out += minor >= 1 ? "HTTP/1.1 " : "HTTP/1.0 ";
  out += std::to_string(status_);
  out.push_back(' ');
  std::string_view text = StatusText(status_);
  if (text.empty()) {
    out += "status code " + std::to_string(status_);
  } else {
    out += text;
  }
  out += "\r\n";
  const bool body_allowed = BodyAllowed(status_);
  for (const auto& [key, values] : h.All()) {
    // These fields are left out because the writer emits its own framing below: the length comes
    // from the buffered body and Connection comes from `keep_alive`.
    if (key == "Content-Length" || key == "Connection" || key == "Transfer-Encoding") continue;
    for (const auto& v : values) {
      out += key;
      out += ": ";
      // CR and LF become spaces so a value cannot start a new header line.
      for (char c : v) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
      out += "\r\n";
    }
  }
  if (!h.Has("Date")) {
    out += "Date: ";
    out += HttpDate();
    out += "\r\n";
  }
  if (body_allowed) {
    out += "Content-Length: ";
    out += std::to_string(body_.size());
    out += "\r\n";
    if (!h.Has("Content-Type") && !body_.empty()) {
      out += "Content-Type: ";
      out += DetectContentType(body_);
      out += "\r\n";
    }
  }
  // HTTP/1.1 is persistent by default and HTTP/1.0 is not, so only the opposite of each default is
  // announced.
  if (!keep_alive && minor >= 1) out += "Connection: close\r\n";
  if (keep_alive && minor == 0) out += "Connection: keep-alive\r\n";
  out += "\r\n";
  // Content-Length above already counts the dropped body, as a HEAD reply requires.
  if (head_request) body_.clear();
  return out;
}

}  // namespace restkit::detail
