// The JSON writer's primitives: strings with the service's escapes, Base64, floats.
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>

#include "utf8.h"
#include "wire/json.h"

namespace wire::detail {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes below 0x80 that are written as they are inside a JSON string.
constexpr std::array<bool, 128> MakeSafeSet() {
  std::array<bool, 128> safe{};
  for (int c = 0x20; c < 0x80; ++c) safe[c] = true;
  safe['"'] = safe['\\'] = safe['<'] = safe['>'] = safe['&'] = false;
  return safe;
}
constexpr std::array<bool, 128> kSafe = MakeSafeSet();

uint64_t Load8(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// Whether any of the 8 bytes in w is below 0x20, at or above 0x80, or one of " \\ < > &.
bool NeedsAttention(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  auto has_byte = [](uint64_t x, uint8_t c) {
    const uint64_t t = x ^ (kOnes * c);
    return (t - kOnes) & ~t & kHigh;
  };
  const uint64_t below_space = (w - kOnes * 0x20) & ~w & kHigh;
  return ((w & kHigh) | below_space | has_byte(w, '"') | has_byte(w, '\\') | has_byte(w, '<') |
          has_byte(w, '>') | has_byte(w, '&')) != 0;
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t start = 0;
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    // Eight plain bytes at a time while there are no escapes and no multi-byte sequences.
    while (i + 8 <= n && !NeedsAttention(Load8(s.data() + i))) i += 8;
    if (i >= n) break;
    const auto b = static_cast<uint8_t>(s[i]);
    if (b < 0x80) {
      if (kSafe[b]) {
        ++i;
        continue;
      }
      out.append(s.data() + start, i - start);
      switch (b) {
        case '"':
        case '\\':
          out.push_back('\\');
          out.push_back(static_cast<char>(b));
          break;
        case '\n':
          out.append("\\n", 2);
          break;
        case '\r':
          out.append("\\r", 2);
          break;
        case '\t':
          out.append("\\t", 2);
          break;
        default: {
          // Other control bytes, and < > & which a browser could read as markup.
          const char esc[6] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xF]};
          out.append(esc, 6);
        }
      }
      ++i;
      start = i;
      continue;
    }
    size_t size;
    const char32_t r = DecodeRune(s, i, size);
    if (r == kRuneError && size == 1) {
      out.append(s.data() + start, i - start);
      out.append("\\ufffd", 6);
      ++i;
      start = i;
      continue;
    }
    // Valid JSON unescaped, but not valid JavaScript.
    if (r == 0x2028 || r == 0x2029) {
      out.append(s.data() + start, i - start);
      out.append(r == 0x2028 ? "\\u2028" : "\\u2029", 6);
      i += size;
      start = i;
      continue;
    }
    i += size;
  }
  out.append(s.data() + start, n - start);
  out.push_back('"');
}

void AppendJSONBase64(std::string& out, const uint8_t* data, size_t size) {
  out.reserve(out.size() + 2 + (size + 2) / 3 * 4);
  out.push_back('"');
  AppendBase64(out, data, size);
  out.push_back('"');
}

void AppendJSONDouble(std::string& out, double v, int bits) {
  if (std::isnan(v) || std::isinf(v)) {
    // NaN and the infinities have no JSON form, so the member is written as null.
    out.append("null");
    return;
  }
  char buf[64];
  const double abs = std::fabs(v);
  bool exp_form = false;
  if (abs != 0) {
    if (bits == 64) {
      exp_form = abs < 1e-6 || abs >= 1e21;
    } else {
      const float f = static_cast<float>(abs);
      exp_form = f < 1e-6f || f >= 1e21f;
    }
  }
  std::to_chars_result r;
  const auto fmt = exp_form ? std::chars_format::scientific : std::chars_format::fixed;
  if (bits == 32) {
    r = std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), fmt);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, v, fmt);
  }
  size_t len = static_cast<size_t>(r.ptr - buf);
  if (exp_form && len >= 4 && buf[len - 4] == 'e' && buf[len - 3] == '-' && buf[len - 2] == '0') {
    // to_chars writes at least two exponent digits; the wire form has no leading zero in a
    // negative exponent: e-07 -> e-7 (e-10 and e+21 stay as they are).
    buf[len - 2] = buf[len - 1];
    --len;
  }
  out.append(buf, len);
}

}  // namespace wire::detail
