// Small text helpers shared by restkit's sources (ASCII only). Stateless.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace restkit::text {

inline int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes `s`; `plus_space` turns '+' into ' ' (form encoding). Nullopt on a bad escape.
std::optional<std::string> Unescape(std::string_view s, bool plus_space);

// `s` with every byte for which `escape(byte)` holds written as '%' and two hex digits, in
// upper or lower case as the caller's wire form wants.
template <class Pred>
std::string PercentEscape(std::string_view s, Pred escape, bool upper_hex) {
  const char* hex = upper_hex ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (escape(c)) {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

inline char ToLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Equal under ASCII letter-case folding.
inline bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ToLower(a[i]) != ToLower(b[i])) return false;
  }
  return true;
}

inline std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether the comma-separated list `value` holds `token` (letter case ignored).
inline bool HasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    if (EqualFold(TrimSpace(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// The last item of the comma-separated list `value`, trimmed ("" for an empty list).
inline std::string_view LastToken(std::string_view value) {
  size_t comma = value.rfind(',');
  return TrimSpace(comma == std::string_view::npos ? value : value.substr(comma + 1));
}

}  // namespace restkit::text
