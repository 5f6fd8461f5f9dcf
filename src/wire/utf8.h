// Strict UTF-8 decoding (private to wire): an invalid or truncated sequence, an overlong form, a
// surrogate or a code point above U+10FFFF is one bad byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace wire::detail {

inline constexpr char32_t kRuneError = 0xFFFD;

// Decodes the rune starting at s[i] (s[i] >= 0x80 or not). Sets `size` to the bytes used;
// returns kRuneError with size 1 for a bad byte.
inline char32_t DecodeRune(std::string_view s, size_t i, size_t& size) {
  const auto b0 = static_cast<uint8_t>(s[i]);
  if (b0 < 0x80) {
    size = 1;
    return b0;
  }
  const size_t n = s.size() - i;
  auto cont = [&](size_t k, uint8_t lo, uint8_t hi) {
    if (k >= n) return false;
    const auto b = static_cast<uint8_t>(s[i + k]);
    return b >= lo && b <= hi;
  };
  size = 1;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(1, 0x80, 0xBF)) return kRuneError;
    size = 2;
    return (char32_t(b0 & 0x1F) << 6) | (static_cast<uint8_t>(s[i + 1]) & 0x3F);
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    uint8_t lo = 0x80, hi = 0xBF;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
    if (!cont(1, lo, hi) || !cont(2, 0x80, 0xBF)) return kRuneError;
    size = 3;
    return (char32_t(b0 & 0x0F) << 12) | (char32_t(static_cast<uint8_t>(s[i + 1]) & 0x3F) << 6) |
           (static_cast<uint8_t>(s[i + 2]) & 0x3F);
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    uint8_t lo = 0x80, hi = 0xBF;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
    if (!cont(1, lo, hi) || !cont(2, 0x80, 0xBF) || !cont(3, 0x80, 0xBF)) return kRuneError;
    size = 4;
    return (char32_t(b0 & 0x07) << 18) | (char32_t(static_cast<uint8_t>(s[i + 1]) & 0x3F) << 12) |
           (char32_t(static_cast<uint8_t>(s[i + 2]) & 0x3F) << 6) |
           (static_cast<uint8_t>(s[i + 3]) & 0x3F);
  }
  return kRuneError;
}

// Appends the UTF-8 form of `r` (a valid code point).
template <class Out>
void AppendRune(Out& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

}  // namespace wire::detail
