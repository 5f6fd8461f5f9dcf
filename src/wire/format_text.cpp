// Value rendering primitives of the formatter: runes, quoting and the decimal texts of floats.
#include "format_text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "utf8.h"

namespace wire::text {

int RuneCount(std::string_view s) {
  int n = 0;
  for (size_t i = 0; i < s.size();) {
    size_t size;
    detail::DecodeRune(s, i, size);
    i += size;
    ++n;
  }
  return n;
}

// The first n runes of s.
std::string_view TruncateRunes(std::string_view s, int n) {
  size_t i = 0;
  for (int k = 0; k < n && i < s.size(); ++k) {
    size_t size;
    detail::DecodeRune(s, i, size);
    i += size;
  }
  return s.substr(0, i);
}

// Whether a rune prints as itself inside %q: printable ASCII, and outside ASCII everything but
// the C1 controls, format characters, separators, private-use and non-characters.
bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r <= 0xA0 || r == 0xAD) return false;
  if (r >= 0x200B && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202E) return false;
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0xD800 && r <= 0xF8FF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if (r == 0xFFFE || r == 0xFFFF) return false;
  if (r >= 0xF0000) return false;
  return r <= 0x10FFFF;
}

namespace {

void AppendHex(std::string& out, uint32_t v, int digits) {
  for (int k = digits - 1; k >= 0; --k) out.push_back(kLower[(v >> (4 * k)) & 0xF]);
}

}  // namespace

// Appends rune `r` as it appears inside a quoted text: itself when printable (and ASCII when
// `ascii_only`), else the short escape (\n, \t, ...) or \xHH, \uHHHH, \UHHHHHHHH.
void AppendEscapedRune(std::string& out, char32_t r, char quote, bool ascii_only) {
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (ascii_only) {
    if (r < 0x80 && IsPrint(r)) {
      out.push_back(static_cast<char>(r));
      return;
    }
  } else if (IsPrint(r)) {
    detail::AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    AppendHex(out, r, 2);
  } else if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) {
    out += "\\ufffd";
  } else if (r < 0x10000) {
    out += "\\u";
    AppendHex(out, r, 4);
  } else {
    out += "\\U";
    AppendHex(out, r, 8);
  }
}

// `s` in double quotes with the escapes above; invalid UTF-8 bytes as \xHH.
std::string Quote(std::string_view s, bool ascii_only) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    size_t size;
    const char32_t r = detail::DecodeRune(s, i, size);
    if (r == detail::kRuneError && size == 1) {
      out += "\\x";
      AppendHex(out, static_cast<uint8_t>(s[i]), 2);
    } else {
      AppendEscapedRune(out, r, '"', ascii_only);
    }
    i += size;
  }
  out.push_back('"');
  return out;
}

bool CanBackquote(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t size;
    const char32_t r = detail::DecodeRune(s, i, size);
    if (r == detail::kRuneError && size == 1) return false;
    if (size > 1) {
      if (r == 0xFEFF) return false;
      i += size;
      continue;
    }
    if (r == '`' || r == 0x7F || (r < ' ' && r != '\t')) return false;
    ++i;
  }
  return true;
}

namespace {

// Decimal digits of a finite double: digits without leading zeros, and the position of the
// decimal point (value = 0.digits * 10^dp). `sig` digits, or the shortest exact form when -1.
struct Digits {
  std::string d;
  int dp = 0;
};

Digits DecimalDigits(double v, int bits, int sig) {
  // The text is the sign, a digit, the point, sig - 1 more digits and an exponent of at most
  // "e-324": a precision may ask for any number of digits (up to the formatter's limit on
  // precisions), so a long request gets a buffer of its own.
  char small[64];
  std::string big;
  char* first = small;
  size_t room = sizeof small;
  if (sig > 0 && static_cast<size_t>(sig) + 16 > room) {
    big.resize(static_cast<size_t>(sig) + 16);
    first = big.data();
    room = big.size();
  }
  std::to_chars_result r;
  if (sig < 0) {
    if (bits == 32) {
      r = std::to_chars(first, first + room, static_cast<float>(v), std::chars_format::scientific);
    } else {
      r = std::to_chars(first, first + room, v, std::chars_format::scientific);
    }
  } else {
    r = std::to_chars(first, first + room, v, std::chars_format::scientific, sig - 1);
  }
  std::string_view s(first, static_cast<size_t>(r.ptr - first));
  if (!s.empty() && s[0] == '-') s.remove_prefix(1);
  Digits out;
  const size_t e = s.find('e');
  for (size_t i = 0; i < e; ++i) {
    if (s[i] != '.') out.d.push_back(s[i]);
  }
  const int exp = std::atoi(std::string(s.substr(e + 1)).c_str());
  while (out.d.size() > 1 && out.d.back() == '0') out.d.pop_back();
  if (out.d == "0") {
    out.d.clear();
    out.dp = 0;
  } else {
    out.dp = exp + 1;
  }
  return out;
}

// The %e form of the digits: d.ddde±XX, prec digits after the point, at least two exponent
// digits.
void FmtE(std::string& out, const Digits& g, int prec, char fmt) {
  out.push_back(g.d.empty() ? '0' : g.d[0]);
  if (prec > 0) {
    out.push_back('.');
    int i = 1;
    const int m = std::min(static_cast<int>(g.d.size()), prec + 1);
    if (i < m) {
      out.append(g.d, i, m - i);
      i = m;
    }
    for (; i <= prec; ++i) out.push_back('0');
  }
  out.push_back(fmt);
  int exp = g.dp - 1;
  if (g.d.empty()) exp = 0;
  if (exp < 0) {
    out.push_back('-');
    exp = -exp;
  } else {
    out.push_back('+');
  }
  if (exp < 10) {
    out.push_back('0');
    out.push_back(static_cast<char>('0' + exp));
  } else {
    out += std::to_string(exp);
  }
}

// The %f form of the digits: prec digits after the point, no exponent.
void FmtF(std::string& out, const Digits& g, int prec) {
  const int nd = static_cast<int>(g.d.size());
  if (g.dp > 0) {
    int m = std::min(nd, g.dp);
    out.append(g.d, 0, m);
    for (; m < g.dp; ++m) out.push_back('0');
  } else {
    out.push_back('0');
  }
  if (prec > 0) {
    out.push_back('.');
    for (int i = 1; i <= prec; ++i) {
      const int j = g.dp + i - 1;
      out.push_back(j >= 0 && j < nd ? g.d[j] : '0');
    }
  }
}

}  // namespace

// A float in the formats e E f F g G (others fall back to g); prec -1 is the shortest text
// that reads back as the same value at `bits` precision.
std::string FormatFloatText(double v, char fmt, int prec, int bits) {
  std::string out;
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (std::signbit(v)) out.push_back('-');
  const double a = std::fabs(v);
  if (fmt != 'e' && fmt != 'E' && fmt != 'f' && fmt != 'F' && fmt != 'g' && fmt != 'G') fmt = 'g';
  const bool shortest = prec < 0;
  if ((fmt == 'f' || fmt == 'F') && !shortest) {
    // Up to 309 digits before the point (1.8e308), the point, then prec digits.
    const size_t need = static_cast<size_t>(prec) + 312;
    char small[400];
    std::string big;
    char* first = small;
    if (need > sizeof small) {
      big.resize(need);
      first = big.data();
    }
    auto r = std::to_chars(first, first + std::max(need, sizeof small), a, std::chars_format::fixed,
                           prec);
    out.append(first, r.ptr);
    return out;
  }
  Digits g;
  if (shortest) {
    g = DecimalDigits(a, bits, -1);
  } else if (fmt == 'e' || fmt == 'E') {
    g = DecimalDigits(a, bits, prec + 1);
  } else {
    g = DecimalDigits(a, bits, prec == 0 ? 1 : prec);
    if (prec == 0) prec = 1;
  }
  const int nd = static_cast<int>(g.d.size());
  if (shortest) {
    if (fmt == 'e' || fmt == 'E') {
      prec = std::max(nd - 1, 0);
    } else if (fmt == 'f' || fmt == 'F') {
      prec = std::max(nd - g.dp, 0);
    } else {
      prec = nd;
    }
  }
  switch (fmt) {
    case 'e':
    case 'E':
      FmtE(out, g, prec, fmt);
      break;
    case 'f':
    case 'F':
      FmtF(out, g, prec);
      break;
    default: {
      int eprec = prec;
      if (eprec > nd && nd >= g.dp) eprec = nd;
      if (shortest) eprec = 6;
      const int exp = g.dp - 1;
      if (!g.d.empty() && (exp < -4 || exp >= eprec)) {
        if (prec > nd) prec = nd;
        FmtE(out, g, prec - 1, static_cast<char>(fmt + 'e' - 'g'));
      } else {
        if (prec > g.dp) prec = nd;
        FmtF(out, g, std::max(prec - g.dp, 0));
      }
    }
  }
  return out;
}

}  // namespace wire::text
