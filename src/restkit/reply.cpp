/*
 * Builds text, redirect and error replies on a ResponseWriter and guesses a media type from a
 * body's first bytes. DetectContentType tries byte-order marks, then markup after leading white
 * space, then fixed binary signatures, and falls back to a control-byte scan that tells octet
 * streams from plain text. Redirect resolves a relative target against the request path, cleans
 * it, and writes a Location header plus a small HTML link for GET.
 */
#include "restkit/reply.h"

#include <array>

#include "text.h"
#include "wire/path.h"

namespace restkit {
namespace {

// Replaces the five characters that can start markup or end an attribute with entities; every
// other byte, non-ASCII included, is copied, so a<"b" becomes a&lt;&#34;b&#34;.
std::string HtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// Writes each byte at or above 0x80 as '%' and two lowercase hex digits and leaves ASCII alone, so
// the byte 0xC3 becomes "%c3".
std::string HexEscapeNonASCII(std::string_view s) {
  return text::PercentEscape(
      s, [](unsigned char c) { return c >= 0x80; }, false);
}

}  // namespace

std::string_view DetectContentType(std::string_view data) {
  // Only the first 512 bytes are examined, for the signatures and for the control-byte scan alike.
  if (data.size() > 512) data = data.substr(0, 512);
  auto starts = [&](std::string_view sig) { return data.substr(0, sig.size()) == sig; };
  // Byte-order marks.
  if (starts("\xFE\xFF")) return "text/plain; charset=utf-16be";
  if (starts("\xFF\xFE")) return "text/plain; charset=utf-16le";
  if (starts("\xEF\xBB\xBF")) return "text/plain; charset=utf-8";
  // Markup is recognised after leading white space.
  size_t ws = 0;
  while (ws < data.size() && (data[ws] == '\t' || data[ws] == '\n' || data[ws] == '\x0c' ||
                              data[ws] == '\r' || data[ws] == ' ')) {
    ++ws;
  }
  std::string_view body = data.substr(ws);
  static constexpr std::array<std::string_view, 17> kHtml = {"<!DOCTYPE HTML",
                                                             "<HTML",
                                                             "<HEAD",
                                                             "<SCRIPT",
                                                             "<IFRAME",
                                                             "<H1",
                                                             "<DIV",
                                                             "<FONT",
                                                             "<TABLE",
                                                             "<A",
                                                             "<STYLE",
                                                             "<TITLE",
                                                             "<B",
                                                             "<BODY",
                                                             "<BR",
                                                             "<P",
                                                             "<!--"};
  for (std::string_view sig : kHtml) {
    // A signature needs one more byte after it, which must be a space or '>': "<P" matches "<p>"
    // but not "<pre>", nor a body that ends right after "<p".
    if (body.size() <= sig.size()) continue;
    bool match = true;
    for (size_t i = 0; i < sig.size() && match; ++i) {
      char c = body[i];
      // Body letters are upper-cased only where the signature has a letter, so tags match in any
      // case while punctuation compares exactly.
      if (sig[i] >= 'A' && sig[i] <= 'Z' && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
      match = c == sig[i];
    }
    char term = body[sig.size()];
    if (match && (term == ' ' || term == '>')) return "text/html; charset=utf-8";
  }
  if (body.substr(0, 5) == "<?xml") return "text/xml; charset=utf-8";
  if (starts("%PDF-")) return "application/pdf";
  if (starts("%!PS-Adobe-")) return "application/postscript";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  if (starts("\x89PNG\x0D\x0A\x1A\x0A")) return "image/png";
  if (starts("\xFF\xD8\xFF")) return "image/jpeg";
  if (starts("\x1F\x8B\x08")) return "application/x-gzip";
  if (starts(std::string_view("PK\x03\x04", 4))) return "application/zip";
  if (starts(std::string_view("\x00\x61\x73\x6D", 4))) return "application/wasm";
  // Any control byte other than tab, line feed, form feed, carriage return and escape marks the
  // data as binary; empty data ends as plain text.
  for (unsigned char c : data) {
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

void Error(ResponseWriter& w, std::string_view text, int code) {
  Header& h = w.GetHeader();
  // A length set for an earlier body would not fit the error text, so it is removed before the new
  // type and nosniff are set.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  std::string body(text);
  body.push_back('\n');
  w.Write(body);
}

void NotFound(ResponseWriter& w, Request&) { Error(w, "404 page not found", 404); }

void Redirect(ResponseWriter& w, const Request& r, std::string_view target, int code) {
  std::string url(target);
  bool has_scheme = false;
  if (size_t colon = url.find(':'); colon != std::string::npos) {
    size_t first_sep = url.find_first_of("/?#");
    has_scheme = first_sep == std::string::npos || colon < first_sep;
  }
  // Targets with a scheme or starting with "//" are sent unchanged; all others become cleaned
  // absolute paths.
  if (!has_scheme && url.rfind("//", 0) != 0) {
    if (url.empty() || url.front() != '/') {
      std::string old = r.Url.Path.empty() ? "/" : r.Url.Path;
      // A relative target replaces the last segment of the request path: with path "/a/b", target
      // "c" gives "/a/c".
      url = old.substr(0, old.rfind('/') + 1) + url;
    }
    std::string query;
    // The query is split off so cleaning touches only the path, and is appended again afterwards.
    if (size_t q = url.find('?'); q != std::string::npos) {
      query = url.substr(q);
      url.resize(q);
    }
    bool trailing = !url.empty() && url.back() == '/';
    url = wire::CleanPath(url);
    // CleanPath can drop a trailing slash; it is put back so a directory target stays a directory.
    if (trailing && url.back() != '/') url.push_back('/');
    url += query;
  }
  Header& h = w.GetHeader();
  bool had_ct = h.Has("Content-Type");
  h.Set("Location", HexEscapeNonASCII(url));
  // A Content-Type the caller already set is kept and also suppresses the HTML body; HEAD gets the
  // type but, like every method other than GET, no body.
  if (!had_ct && (r.Method == "GET" || r.Method == "HEAD")) {
    h.Set("Content-Type", "text/html; charset=utf-8");
  }
  w.WriteHeader(code);
  if (!had_ct && r.Method == "GET") {
    std::string body =
        "<a href=\"" + HtmlEscape(url) + "\">" + std::string(StatusText(code)) + "</a>.\n\n";
    w.Write(body);
  }
}

}  // namespace restkit
