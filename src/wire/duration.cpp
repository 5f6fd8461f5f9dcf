// Duration text, both ways.
#include "wire/duration.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace wire {
namespace {

// Writes the fraction of v (prec digits) backwards, leaving out trailing zeros and the point
// when the fraction is zero. Returns the new start and v without the fraction.
size_t fmtFrac(char* buf, size_t w, uint64_t& v, int prec) {
  // Digits are taken from the least significant end, and print turns on at the first nonzero one.
  // v = 1234500 with prec 6 writes ".2345" and leaves v = 1, giving "1.2345ms".
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

// Zero is written as "0" so that the integer part is never empty.
size_t fmtInt(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
  } else {
    while (v > 0) {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  }
  return w;
}

// The text in double quotes for error messages, bytes outside printable ASCII as \xNN.
std::string quote(std::string_view s) {
  constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char ch : s) {
    const auto c = static_cast<uint8_t>(ch);
    // Bytes of 0x80 and above and control characters become \xNN, and a quote or backslash gets a
    // backslash before it.
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += ch;
    }
  }
  out += '"';
  return out;
}

apperr::Error invalid(std::string_view orig) {
  return apperr::Plain("time: invalid duration " + quote(orig));
}

constexpr uint64_t kNanosecond = 1;
constexpr uint64_t kMicrosecond = 1000 * kNanosecond;
constexpr uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr uint64_t kSecond = 1000 * kMillisecond;
constexpr uint64_t kMinute = 60 * kSecond;
constexpr uint64_t kHour = 60 * kMinute;
// 2^63 is one past the largest int64. A negative total may reach it (INT64_MIN), but a positive
// one must stay below it.
constexpr uint64_t kLimit = uint64_t{1} << 63;

// 0 marks an unknown unit, since every real unit is at least one nanosecond.
uint64_t unitOf(std::string_view u) {
  if (u == "ns") return kNanosecond;
  if (u == "us") return kMicrosecond;
  if (u == "\xC2\xB5s") return kMicrosecond;  // U+00B5 micro sign
  if (u == "\xCE\xBCs") return kMicrosecond;  // U+03BC Greek letter mu
  if (u == "ms") return kMillisecond;
  if (u == "s") return kSecond;
  if (u == "m") return kMinute;
  if (u == "h") return kHour;
  return 0;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  char buf[32];
  size_t w = sizeof buf;
  const int64_t n = d.count();
  uint64_t u = static_cast<uint64_t>(n);
  const bool neg = n < 0;
  // The magnitude is negated in unsigned arithmetic, so INT64_MIN gives 2^63 without overflow.
  if (neg) u = 0 - u;
  // 1500000 ns is below a second and gives "1.5ms"; 999 ns gives "999ns".
  if (u < kSecond) {
    // Less than a second: one unit with a fraction, "1.234ms".
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      return "0s";
    } else if (u < kMicrosecond) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < kMillisecond) {
      prec = 3;
      buf[--w] = '\xB5';  // U+00B5 micro sign
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = fmtFrac(buf, w, u, prec);
    w = fmtInt(buf, w, u);
  } else {
    // From one second up, seconds get up to nine fraction digits, then minutes and hours. 90e9 ns
    // gives "1m30s", and 3600e9 gives "1h0m0s", because inner zero fields are kept.
    buf[--w] = 's';
    w = fmtFrac(buf, w, u, 9);
    w = fmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = fmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = fmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  // 32 bytes hold the longest text, "-2562047h47m16.854775808s", at 25 characters.
  return std::string(buf + w, sizeof buf - w);
}

apperr::Result<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare "0", with or without a sign, is the only number allowed without a unit.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid(orig);
  while (!s.empty()) {
    uint64_t v = 0, f = 0;
    double scale = 1;
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid(orig);
    // The integer part.
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // The checks before and after the multiply keep v at or below 2^63, so it never wraps.
      if (v > kLimit / 10) return invalid(orig);
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return invalid(orig);
    }
    const bool pre = i != 0;
    s.remove_prefix(i);
    // The fraction: precision stops accumulating where it would overflow.
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t k = 0;
      bool overflow = false;
      for (; k < s.size() && s[k] >= '0' && s[k] <= '9'; ++k) {
        // After overflow, further fraction digits are consumed but ignored, which drops precision
        // rather than failing.
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        const uint64_t y = f * 10 + static_cast<uint64_t>(s[k] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = k != 0;
      s.remove_prefix(k);
    }
    if (!pre && !post) return invalid(orig);  // no digits, as in ".s"
    // The unit.
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    if (u == 0) return apperr::Plain("time: missing unit in duration " + quote(orig));
    const std::string_view unit_text = s.substr(0, u);
    s.remove_prefix(u);
    const uint64_t unit = unitOf(unit_text);
    if (unit == 0) {
      return apperr::Plain("time: unknown unit " + quote(unit_text) + " in duration " +
                           quote(orig));
    }
    // Checking v against kLimit / unit before multiplying keeps the product from wrapping.
    if (v > kLimit / unit) return invalid(orig);
    v *= unit;
    if (f > 0) {
      // A double keeps fractions of hours exact to the nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid(orig);
    }
    d += v;
    if (d > kLimit) return invalid(orig);
  }
  // A negative total may be exactly 2^63, which 0 - d turns into INT64_MIN.
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(0 - d));
  // A positive total must fit in int64, so "2562047h47m16.854775808s" fails here but succeeds with
  // a leading "-".
  if (d > kLimit - 1) return invalid(orig);
  return std::chrono::nanoseconds(static_cast<int64_t>(d));
}

}  // namespace wire
