// Go's fmt verbs, flags and error forms.
#include "wire/format.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "utf8.h"
#include "wire/duration.h"

namespace wire {
namespace {

// Digit tables indexed by a nibble value 0 to 15; index 16 holds the 'x' or 'X' written after a
// leading 0 for the # flag and for byte hex.
constexpr char kLower[] = "0123456789abcdefx";
constexpr char kUpper[] = "0123456789ABCDEFX";

// Counts runes by stepping through the text by the size DecodeRune reports; pad measures widths
// with it, so "héllo" (6 bytes) counts as 5 columns.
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
  // i only ever advances by whole decoded runes, so the prefix never splits a multi-byte
  // character; n <= 0 gives an empty view, and n past the rune count gives all of s.
  size_t i = 0;
  for (int k = 0; k < n && i < s.size(); ++k) {
    size_t size;
    detail::DecodeRune(s, i, size);
    i += size;
  }
  return s.substr(0, i);
}

// An approximation of Go's unicode.IsPrint for runes outside ASCII: the C1 controls, format
// characters, separators, private-use and non-characters are not printable.
bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r <= 0xA0 || r == 0xAD) return false;
  if (r >= 0x200B && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202E) return false;
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r == 0x3000 || r == 0xFEFF) return false;
  // This range joins the surrogates (D800 to DFFF) and the private-use block (E000 to F8FF) in one
  // test.
  if (r >= 0xD800 && r <= 0xF8FF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if (r == 0xFFFE || r == 0xFFFF) return false;
  if (r >= 0xF0000) return false;
  return r <= 0x10FFFF;
}

// Writes exactly `digits` lowercase hex digits, most significant first, keeping leading zeros and
// dropping bits above them: v 0x7 with 2 digits gives "07".
void AppendHex(std::string& out, uint32_t v, int digits) {
  for (int k = digits - 1; k >= 0; --k) out.push_back(kLower[(v >> (4 * k)) & 0xF]);
}

// strconv's appendEscapedRune.
void AppendEscapedRune(std::string& out, char32_t r, char quote, bool ascii_only) {
  // The quote character and backslash are handled before the printable test; both are printable
  // and would otherwise be written bare.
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
  // Other controls below space, and DEL, take two hex digits (0x1B gives \x1b); values past
  // 0x10FFFF and surrogates become the escape of U+FFFD; the rest use four digits in the BMP and
  // eight above it.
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

// strconv.Quote / QuoteToASCII.
std::string Quote(std::string_view s, bool ascii_only) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    size_t size;
    const char32_t r = detail::DecodeRune(s, i, size);
    // A one-byte decode error marks a byte that is not valid UTF-8; it is written as that raw byte
    // in \x form, so an input byte 0xFF comes out as \xff rather than as a replacement-character
    // escape.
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

// Reports whether s can sit raw between backquotes: valid UTF-8, no backquote, no DEL, no control
// but tab, and no U+FEFF; other multi-byte runes pass without an IsPrint test, and an empty s
// returns true.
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

// Decimal digits of a finite double: digits without leading zeros, and the position of the
// decimal point (value = 0.digits * 10^dp). `sig` digits, or the shortest exact form when -1.
struct Digits {
  std::string d;
  int dp = 0;
};

// Takes the digits from to_chars' scientific text: "1.25e+02" gives d "125" and exponent 2, so dp
// is 3 (0.125 × 10^3); with bits 32 the value is first narrowed to float, so the shortest form is
// the one that reads back at single precision.
Digits DecimalDigits(double v, int bits, int sig) {
  char buf[64];
  std::to_chars_result r;
  if (sig < 0) {
    if (bits == 32) {
      r = std::to_chars(buf, buf + sizeof buf, static_cast<float>(v),
                        std::chars_format::scientific);
    } else {
      r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    }
  } else {
    // A precision of sig - 1 after the point yields sig significant digits, rounded by to_chars.
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, sig - 1);
  }
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  // The callers in this file pass a magnitude; FormatFloatGo writes the sign itself, so any sign
  // here is dropped.
  if (!s.empty() && s[0] == '-') s.remove_prefix(1);
  Digits out;
  const size_t e = s.find('e');
  for (size_t i = 0; i < e; ++i) {
    if (s[i] != '.') out.d.push_back(s[i]);
  }
  const int exp = std::atoi(std::string(s.substr(e + 1)).c_str());
  while (out.d.size() > 1 && out.d.back() == '0') out.d.pop_back();
  // Trailing zeros were trimmed above, so a fixed sig can leave fewer digits than asked; zero
  // ("0e+00") ends as an empty d with dp 0, the form FmtE and FmtF both treat as zero.
  if (out.d == "0") {
    out.d.clear();
    out.dp = 0;
  } else {
    out.dp = exp + 1;
  }
  return out;
}

// strconv's %e form of the digits with prec digits after the point.
void FmtE(std::string& out, const Digits& g, int prec, char fmt) {
  // The first digit, then digits 1 to prec, padded with zeros when d is short: d "125", dp 3, prec
  // 4 gives "1.2500e+02".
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
  // The exponent is dp - 1 and always has at least two digits: 5 gives "+05", 123 gives "+123",
  // and zero gives "+00".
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

// strconv's %f form of the digits with prec digits after the point.
void FmtF(std::string& out, const Digits& g, int prec) {
  const int nd = static_cast<int>(g.d.size());
  // The integer part is the first dp digits, zero-filled when dp is larger than the digit count (d
  // "12", dp 4 gives "1200"); dp <= 0 gives a lone "0".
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
      // Fraction digit i is d[dp + i - 1], or '0' outside d: 0.005 has d "5", dp -2, so prec 3
      // reads j = -2, -1, 0 and gives "0.005".
      const int j = g.dp + i - 1;
      out.push_back(j >= 0 && j < nd ? g.d[j] : '0');
    }
  }
}

// strconv.FormatFloat for the formats e E f F g G (others fall back to g).
std::string FormatFloatGo(double v, char fmt, int prec, int bits) {
  std::string out;
  if (std::isnan(v)) return "NaN";
  // NaN carries no sign and infinities always carry one; fmtFloat relies on this when it tests
  // num[1].
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // signbit rather than v < 0, so negative zero prints as "-0".
  if (std::signbit(v)) out.push_back('-');
  const double a = std::fabs(v);
  if (fmt != 'e' && fmt != 'E' && fmt != 'f' && fmt != 'F' && fmt != 'g' && fmt != 'G') fmt = 'g';
  const bool shortest = prec < 0;
  // A fixed format with an explicit precision is rounded by to_chars directly, without going
  // through Digits.
  if ((fmt == 'f' || fmt == 'F') && !shortest) {
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::fixed, prec);
    out.append(buf, r.ptr);
    return out;
  }
  Digits g;
  // Digit counts: shortest asks for the round-trip form, %e needs prec + 1 significant digits, and
  // %g takes prec as significant digits with 0 meaning 1.
  if (shortest) {
    g = DecimalDigits(a, bits, -1);
  } else if (fmt == 'e' || fmt == 'E') {
    g = DecimalDigits(a, bits, prec + 1);
  } else {
    g = DecimalDigits(a, bits, prec == 0 ? 1 : prec);
    if (prec == 0) prec = 1;
  }
  const int nd = static_cast<int>(g.d.size());
  // In shortest mode the precision comes from the digits: 1234.5 has d "12345" and dp 4, so %e
  // gets 4, %f gets 1 and %g gets 5.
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
      // %g picks the exponent form when exp < -4 or exp >= eprec: %.3g of 1234.5678 has d "123",
      // dp 4, exp 3 >= 3, giving "1.23e+03"; shortest 1e6 has exp 6 >= 6 and gives "1e+06", while
      // 123456 stays "123456".
      if (eprec > nd && nd >= g.dp) eprec = nd;
      if (shortest) eprec = 6;
      const int exp = g.dp - 1;
      if (!g.d.empty() && (exp < -4 || exp >= eprec)) {
        // One digit sits before the point, so FmtE gets prec - 1; fmt + 'e' - 'g' maps 'g' to 'e'
        // and 'G' to 'E'.
        if (prec > nd) prec = nd;
        FmtE(out, g, prec - 1, static_cast<char>(fmt + 'e' - 'g'));
      } else {
        // Shortest 0.001234 has d "1234" and dp -2; prec 4 exceeds dp, so prec becomes 4 and FmtF
        // writes 6 fraction digits: "0.001234".
        if (prec > g.dp) prec = nd;
        FmtF(out, g, std::max(prec - g.dp, 0));
      }
    }
  }
  return out;
}

// The limit for widths and precisions, whether written as digits or taken from * arguments; the
// parsing helpers below use it.
constexpr int kTooLarge = 1000000;

}  // namespace

// SetFlags and GetFlags copy the whole flag set in and out of the members, so a caller can read
// the flags, change one and write them back, as PrintArg does for %T.
void Printer::SetFlags(const Flags& f) {
  plus_ = f.plus;
  plus_v_ = f.plus_v;
  minus_ = f.minus;
  sharp_ = f.sharp;
  space_ = f.space;
  zero_ = f.zero;
  has_width_ = f.has_width;
  has_prec_ = f.has_prec;
  width_ = f.width;
  prec_ = f.prec;
}

Printer::Flags Printer::GetFlags() const {
  Flags f;
  f.plus = plus_;
  f.plus_v = plus_v_;
  f.minus = minus_;
  f.sharp = sharp_;
  f.space = space_;
  f.zero = zero_;
  f.has_width = has_width_;
  f.has_prec = has_prec_;
  f.width = width_;
  f.prec = prec_;
  return f;
}

// Fills with '0' when zero_ is set, else spaces; callers that must never zero-fill clear zero_
// around the call.
void Printer::writePadding(int n) {
  if (n <= 0) return;
  out_.append(static_cast<size_t>(n), zero_ ? '0' : ' ');
}

// Width counts runes; shorter text is padded on the left, or on the right with minus_: width 5 and
// "ab" give "   ab". Text at or over the width gets no padding, since n is then <= 0.
void Printer::pad(std::string_view s) {
  if (!has_width_ || width_ == 0) {
    out_.append(s);
    return;
  }
  const int n = width_ - RuneCount(s);
  if (!minus_) {
    writePadding(n);
    out_.append(s);
  } else {
    out_.append(s);
    writePadding(n);
  }
}

// Writes %!verb(type=value), with the value printed by print_v under %v and the flags already set:
// %d of a string "hi" gives %!d(string=hi).
void Printer::BadVerbRaw(Verb verb, std::string_view type_name, const void* value,
                         void (*print_v)(Printer&, const void*, Verb)) {
  out_.append("%!");
  out_.push_back(verb);
  out_.push_back('(');
  out_.append(type_name);
  out_.push_back('=');
  print_v(*this, value, 'v');
  out_.push_back(')');
}

// At the top level only %v shows a bare "<nil>"; any other verb gives %!d(<nil>) for d. When
// depth_ is positive, every verb prints "<nil>" padded.
void Printer::FormatNil(Verb verb) {
  if (verb == 'v' || depth_ > 0) {
    pad("<nil>");
    return;
  }
  out_.append("%!");
  out_.push_back(verb);
  out_.append("(<nil>)");
}

// Precision limits bytes, not runes. Width predicts the output length so padding can go first:
// "hi" under "% #x" has 2 bytes, 4 digits, doubled to 8 for the prefixes, plus 1 separator, giving
// 9 for "0x68 0x69"; without the space flag, # adds a single "0x": "0x6869".
void Printer::fmtSbx(std::string_view s, bool upper) {
  const char* digits = upper ? kUpper : kLower;
  int length = static_cast<int>(s.size());
  if (has_prec_ && prec_ < length) length = prec_;
  int width = 2 * length;
  if (width > 0) {
    if (space_) {
      if (sharp_) width *= 2;
      width += length - 1;
    } else if (sharp_) {
      width += 2;
    }
  } else {
    // Empty input, or a precision of 0, writes only the width as padding.
    if (has_width_) writePadding(width_);
    return;
  }
  if (has_width_ && width_ > width && !minus_) writePadding(width_ - width);
  if (sharp_) {
    out_.push_back('0');
    out_.push_back(digits[16]);
  }
  for (int i = 0; i < length; ++i) {
    if (space_ && i > 0) {
      out_.push_back(' ');
      if (sharp_) {
        out_.push_back('0');
        out_.push_back(digits[16]);
      }
    }
    const auto c = static_cast<uint8_t>(s[i]);
    out_.push_back(digits[c >> 4]);
    out_.push_back(digits[c & 0xF]);
  }
  if (has_width_ && width_ > width && minus_) writePadding(width_ - width);
}

void Printer::fmtQ(std::string_view s) {
  // Precision cuts runes before quoting; # picks backquotes when CanBackquote allows them, and
  // plus_ forces ASCII escapes inside double quotes.
  if (has_prec_) s = TruncateRunes(s, prec_);
  if (sharp_ && CanBackquote(s)) {
    std::string q = "`";
    q.append(s);
    q.push_back('`');
    pad(q);
    return;
  }
  pad(Quote(s, plus_));
}

void Printer::FormatString(std::string_view s, Verb verb, std::string_view type_name) {
  switch (verb) {
    case 'v':
    case 's':
      // "%.2s" of "héllo" gives "hé", since the cut counts runes.
      pad(has_prec_ ? TruncateRunes(s, prec_) : s);
      return;
    case 'x':
    case 'X':
      fmtSbx(s, verb == 'X');
      return;
    case 'q':
      fmtQ(s);
      return;
    default:
      BadVerb(verb, type_name, s);
  }
}

// %s, %x, %X and %q treat the bytes as text; any other verb prints a bracketed list of each byte
// as uint8, with %v as %d: bytes 1 and 2 give "[1 2]", and a verb that integers reject is reported
// once per element.
void Printer::FormatBytes(std::span<const uint8_t> b, Verb verb, std::string_view type_name) {
  const std::string_view s(reinterpret_cast<const char*>(b.data()), b.size());
  switch (verb) {
    case 's':
    case 'x':
    case 'X':
    case 'q':
      FormatString(s, verb, type_name);
      return;
    default:
      out_.push_back('[');
      for (size_t i = 0; i < b.size(); ++i) {
        if (i > 0) out_.push_back(' ');
        integer(b[i], false, verb == 'v' ? 'd' : verb, "uint8");
      }
      out_.push_back(']');
  }
}

void Printer::fmtInteger(uint64_t u, int base, bool is_signed, Verb verb, bool upper) {
  const char* digits = upper ? kUpper : kLower;
  // The magnitude of a signed value comes from unsigned negation, which also covers the most
  // negative int64: it yields 9223372036854775808.
  const bool negative = is_signed && static_cast<int64_t>(u) < 0;
  if (negative) u = 0 - u;
  int prec = 0;
  if (has_prec_) {
    prec = prec_;
    // Precision 0 with value 0 prints no digits at all, only the width in spaces.
    if (prec == 0 && u == 0) {
      const bool old_zero = zero_;
      zero_ = false;
      writePadding(width_);
      zero_ = old_zero;
      return;
    }
  } else if (zero_ && !minus_ && has_width_) {
    // Without a precision, the zero flag with a width becomes a minimum digit count, less one
    // column for a sign: %06d of -42 gets prec 5 and gives "-00042".
    prec = width_;
    if (negative || plus_ || space_) --prec;
  }
  // Written right to left into a stack buffer (a heap one only for a huge precision).
  char stack_buf[96];
  std::string heap_buf;
  char* buf = stack_buf;
  int size = static_cast<int>(sizeof stack_buf);
  // The 8 spare bytes hold a sign and prefixes; 96 bytes fit the 64 binary digits of any uint64,
  // so only a large precision needs the heap.
  if (prec + 8 > size) {
    heap_buf.resize(static_cast<size_t>(prec) + 8);
    buf = heap_buf.data();
    size = static_cast<int>(heap_buf.size());
  }
  // Digits are written from the end backwards, then zeros until there are prec digits.
  int i = size;
  do {
    buf[--i] = digits[u % static_cast<unsigned>(base)];
    u /= static_cast<unsigned>(base);
  } while (u != 0);
  while (i > 0 && prec > size - i) buf[--i] = '0';
  // # gives 0b for binary and 0x or 0X for hex; for octal it adds one leading 0 only when the
  // first digit is not already 0.
  if (sharp_) {
    if (base == 2) {
      buf[--i] = 'b';
      buf[--i] = '0';
    } else if (base == 8) {
      if (buf[i] != '0') buf[--i] = '0';
    } else if (base == 16) {
      buf[--i] = digits[16];
      buf[--i] = '0';
    }
  }
  // %O always gets a 0o prefix, with or without #.
  if (verb == 'O') {
    buf[--i] = 'o';
    buf[--i] = '0';
  }
  if (negative) {
    buf[--i] = '-';
  } else if (plus_) {
    buf[--i] = '+';
  } else if (space_) {
    buf[--i] = ' ';
  }
  // Zero filling was already done through the precision; letting pad zero-fill would put zeros
  // before the sign. With a precision, "%08.3d" of 7 thus gives "     007".
  const bool old_zero = zero_;
  zero_ = false;
  pad(std::string_view(buf + i, static_cast<size_t>(size - i)));
  zero_ = old_zero;
}

// Values past 0x10FFFF and surrogates become U+FFFD before being encoded as UTF-8 and padded.
void Printer::fmtC(uint64_t c) {
  char32_t r = c > 0x10FFFF ? detail::kRuneError : static_cast<char32_t>(c);
  if (r >= 0xD800 && r <= 0xDFFF) r = detail::kRuneError;
  std::string s;
  detail::AppendRune(s, r);
  pad(s);
}

void Printer::fmtQc(uint64_t c) {
  char32_t r = c > 0x10FFFF ? detail::kRuneError : static_cast<char32_t>(c);
  if (r >= 0xD800 && r <= 0xDFFF) r = detail::kRuneError;
  if (sharp_ && r < 0x110000 && IsPrint(r) && r != '\'') {
    std::string s = "'";
    detail::AppendRune(s, r);
    s.push_back('\'');
    pad(s);
    return;
  }
  std::string s = "'";
  AppendEscapedRune(s, r, '\'', plus_);
  s.push_back('\'');
  pad(s);
}

// Uppercase hex with at least four digits, or the precision if larger: 0x41 gives "U+0041",
// 0x1F600 gives "U+1F600"; # adds the printable rune, as in "U+0041 'A'". Zero filling is never
// used.
void Printer::fmtUnicode(uint64_t c) {
  std::string s = "U+";
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, c, 16);
  std::string hex(buf, r.ptr);
  for (auto& ch : hex) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  int min = has_prec_ && prec_ > 4 ? prec_ : 4;
  for (int k = static_cast<int>(hex.size()); k < min; ++k) s.push_back('0');
  s += hex;
  if (sharp_ && c <= 0x10FFFF && IsPrint(static_cast<char32_t>(c))) {
    s += " '";
    detail::AppendRune(s, static_cast<char32_t>(c));
    s += "'";
  }
  const bool old_zero = zero_;
  zero_ = false;
  pad(s);
  zero_ = old_zero;
}

// Hex through fmtInteger with # set to leading0x, restoring the caller's flag afterwards; verb 'v'
// keeps the 0o rule out.
void Printer::fmt0x64(uint64_t v, bool leading0x) {
  const bool sharp = sharp_;
  sharp_ = leading0x;
  fmtInteger(v, 16, false, 'v', false);
  sharp_ = sharp;
}

// Verbs 'v', 'd' and 'u' print decimal; the rune verbs c, q and U read the value as a code point.
void Printer::integer(uint64_t v, bool is_signed, Verb verb, std::string_view type_name) {
  switch (verb) {
    case 'v':
    case 'd':
    case 'u':
      fmtInteger(v, 10, is_signed, verb, false);
      return;
    case 'b':
      fmtInteger(v, 2, is_signed, verb, false);
      return;
    case 'o':
    case 'O':
      fmtInteger(v, 8, is_signed, verb, false);
      return;
    case 'x':
      fmtInteger(v, 16, is_signed, verb, false);
      return;
    case 'X':
      fmtInteger(v, 16, is_signed, verb, true);
      return;
    case 'c':
      fmtC(v);
      return;
    case 'q':
      fmtQc(v);
      return;
    case 'U':
      fmtUnicode(v);
      return;
    default:
      if (is_signed) {
        BadVerb(verb, type_name, static_cast<int64_t>(v));
      } else {
        BadVerb(verb, type_name, v);
      }
  }
}

void Printer::FormatInt(int64_t v, Verb verb, std::string_view type_name) {
  // The value travels as its two's-complement bits; is_signed lets fmtInteger restore the sign.
  integer(static_cast<uint64_t>(v), true, verb, type_name);
}

void Printer::FormatUint(uint64_t v, Verb verb, std::string_view type_name) {
  integer(v, false, verb, type_name);
}

void Printer::fmtFloat(double v, int bits, char verb, int prec) {
  // An explicit precision overrides the caller's default: 6 for e, E, f and F, -1 (shortest) for
  // the g forms.
  if (has_prec_) prec = prec_;
  std::string num = FormatFloatGo(v, verb, prec, bits);
  // A sign is forced to the front so its position is known; the space flag turns '+' into ' '
  // unless plus_ is set.
  if (num[0] != '-' && num[0] != '+') num.insert(num.begin(), '+');
  if (space_ && num[0] == '+' && !plus_) num[0] = ' ';
  // Infinities and NaN are never zero-filled; NaN drops its added '+' unless + or space was asked:
  // %+f gives "+NaN", % f gives " NaN", %f gives "NaN".
  if (num[1] == 'I' || num[1] == 'N') {
    const bool old_zero = zero_;
    zero_ = false;
    std::string_view n = num;
    if (num[1] == 'N' && !space_ && !plus_) n.remove_prefix(1);
    pad(n);
    zero_ = old_zero;
    return;
  }
  // When a sign or space is shown, zero filling goes after it: %08.2f of -3.5 gives "-0003.50".
  if (plus_ || num[0] != '+') {
    if (zero_ && !minus_ && has_width_ && width_ > static_cast<int>(num.size())) {
      out_.push_back(num[0]);
      writePadding(width_ - static_cast<int>(num.size()));
      out_.append(num, 1);
      return;
    }
    pad(num);
    return;
  }
  // The '+' added above is dropped when no + flag was given.
  pad(std::string_view(num).substr(1));
}

void Printer::FormatFloat(double v, Verb verb, std::string_view type_name, int bits) {
  switch (verb) {
    case 'v':
      fmtFloat(v, bits, 'g', -1);
      return;
    case 'b':
    case 'g':
    case 'G':
    case 'x':
    case 'X':
      // %b, %x and %X fall back to the shortest %g text.
      fmtFloat(v, bits, verb == 'G' ? 'G' : 'g', -1);
      return;
    case 'f':
    case 'e':
    case 'E':
    case 'F':
      fmtFloat(v, bits, verb, 6);
      return;
    default:
      BadVerb(verb, type_name, v);
  }
}

void Printer::FormatBool(bool v, Verb verb) {
  if (verb == 't' || verb == 'v') {
    pad(v ? "true" : "false");
    return;
  }
  BadVerb(verb, "bool", v);
}

void Printer::FormatPointer(const void* p, Verb verb, std::string_view type_name) {
  const auto u = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p));
  switch (verb) {
    case 'v':
      if (u == 0) {
        pad("<nil>");
      } else {
        // %v and %p write 0x unless # is set, so %#p drops the prefix; only %v prints a null
        // pointer as "<nil>".
        fmt0x64(u, !sharp_);
      }
      return;
    case 'p':
      fmt0x64(u, !sharp_);
      return;
    case 'b':
    case 'o':
    case 'd':
    case 'x':
    case 'X':
      integer(u, false, verb, type_name);
      return;
    default:
      BadVerb(verb, type_name, p);
  }
}

void Printer::FormatDuration(std::chrono::nanoseconds d, Verb verb) {
  switch (verb) {
    case 'v':
    case 's':
    case 'x':
    case 'X':
    case 'q':
      // Text verbs format the duration's string form; every other verb formats the nanosecond
      // count, so %d of 1.5 s gives 1500000000.
      FormatString(wire::FormatDuration(d), verb, "time.Duration");
      return;
    default:
      FormatInt(d.count(), verb, "time.Duration");
  }
}

void Printer::FormatError(const apperr::Error& err, Verb verb) {
  // A null error goes through FormatNil; text verbs apply to the Error() text, and other verbs
  // report it as the bad value.
  if (!err) {
    FormatNil(verb);
    return;
  }
  switch (verb) {
    case 'v':
    case 's':
    case 'x':
    case 'X':
    case 'q':
      FormatString(err->Error(), verb, "error");
      return;
    default: {
      const std::string text = err->Error();
      BadVerb(verb, "error", text);
    }
  }
}

namespace detail {
namespace {

// Parses a decimal number at format[i]; sets ok when there was one.
int ParseNum(std::string_view f, size_t& i, bool& ok) {
  ok = false;
  int num = 0;
  while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
    // The check runs before each added digit, so an eighth digit fails: "%12345678d" skips the
    // digits and formats as %d with no width.
    if (num >= kTooLarge) {
      ok = false;
      while (i < f.size() && f[i] >= '0' && f[i] <= '9') ++i;
      return 0;
    }
    num = num * 10 + (f[i] - '0');
    ok = true;
    ++i;
  }
  return num;
}

// A * width or precision taken from the argument list.
int IntFromArg(const FormatArg* args, size_t n, size_t& arg_num, bool& ok) {
  ok = false;
  int num = 0;
  // The slot is used up whether or not it holds a usable integer; the accepted range is -999999 to
  // 999999.
  if (arg_num < n) {
    if (args[arg_num].is_int && args[arg_num].int_value > -kTooLarge &&
        args[arg_num].int_value < kTooLarge) {
      num = static_cast<int>(args[arg_num].int_value);
      ok = true;
    }
    ++arg_num;
  }
  return num;
}

void PrintArg(Printer& p, const FormatArg& a, Verb verb) {
  // %T prints the type name under the current width and flags, with precision dropped so it cannot
  // cut the name; an argument with no type name prints "<nil>".
  if (verb == 'T') {
    Printer::Flags f = p.GetFlags();
    f.has_prec = false;
    p.SetFlags(f);
    p.FormatString(a.type_name ? a.type_name() : std::string_view("<nil>"), 's');
    return;
  }
  a.format(p, a.value, verb);
}

}  // namespace

void Sprintf(std::string& out, std::string_view format, const FormatArg* args, size_t n) {
  // Literal text, error forms and formatted values are all appended to out in order; each
  // conversion takes its * arguments, then its value: ("%*d", 5, 42) gives "   42".
  Printer p(out);
  size_t arg_num = 0;
  const size_t end = format.size();
  for (size_t i = 0; i < end;) {
    const size_t lasti = i;
    while (i < end && format[i] != '%') ++i;
    if (i > lasti) out.append(format.substr(lasti, i - lasti));
    if (i >= end) break;
    ++i;  // the %
    Printer::Flags f;
    for (; i < end; ++i) {
      const char c = format[i];
      if (c == '#') {
        f.sharp = true;
      } else if (c == '0') {
        // A 0 after a minus is ignored, and a later minus clears it.
        f.zero = !f.minus;
      } else if (c == '+') {
        f.plus = true;
      } else if (c == '-') {
        f.minus = true;
        f.zero = false;
      } else if (c == ' ') {
        f.space = true;
      } else {
        break;
      }
    }
    // Width.
    if (i < end && format[i] == '*') {
      ++i;
      bool ok;
      f.width = IntFromArg(args, n, arg_num, ok);
      f.has_width = ok;
      if (!ok) out.append("%!(BADWIDTH)");
      // A negative * width left-justifies: -5 with 42 gives "42   ".
      if (f.width < 0) {
        f.width = -f.width;
        f.minus = true;
        f.zero = false;
      }
    } else {
      bool ok;
      f.width = ParseNum(format, i, ok);
      f.has_width = ok;
    }
    // Precision.
    if (i + 1 < end && format[i] == '.') {
      // A '.' needs at least one following character to count as a precision.
      ++i;
      if (format[i] == '*') {
        ++i;
        bool ok;
        f.prec = IntFromArg(args, n, arg_num, ok);
        f.has_prec = ok;
        // A negative * precision is treated as absent, and BADPREC is still written.
        if (f.prec < 0) {
          f.prec = 0;
          f.has_prec = false;
        }
        if (!f.has_prec) out.append("%!(BADPREC)");
      } else {
        bool ok;
        f.prec = ParseNum(format, i, ok);
        f.has_prec = true;
        // A '.' with no digits means precision 0: "%.s" of "abc" prints nothing.
        if (!ok) f.prec = 0;
      }
    }
    if (i >= end) {
      out.append("%!(NOVERB)");
      break;
    }
    // The verb (a whole rune, for the error forms).
    size_t size = 1;
    // A non-ASCII verb is decoded so the error form shows the whole character.
    if (static_cast<uint8_t>(format[i]) >= 0x80) DecodeRune(format, i, size);
    const std::string_view verb_text = format.substr(i, size);
    const char verb = format[i];
    i += size;
    // %% takes no argument.
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    if (size > 1) {
      // Not a verb of any argument type.
      out.append("%!");
      out.append(verb_text);
      if (arg_num >= n) {
        out.append("(MISSING)");
      } else {
        out.push_back('(');
        if (args[arg_num].type_name) {
          out.append(args[arg_num].type_name());
          out.push_back('=');
          p.SetFlags(Printer::Flags{});
          args[arg_num].format(p, args[arg_num].value, 'v');
        } else {
          out.append("<nil>");
        }
        out.push_back(')');
        ++arg_num;
      }
      continue;
    }
    // A verb with no argument left gives %!d(MISSING) for d.
    if (arg_num >= n) {
      out.append("%!");
      out.push_back(verb);
      out.append("(MISSING)");
      continue;
    }
    // The + flag moves to plus_v, so under %v plus_ no longer means a forced sign.
    if (verb == 'v') {
      f.plus_v = f.plus;
      f.plus = false;
      f.sharp = false;  // Go syntax (%#v) is written as %v
    }
    p.SetFlags(f);
    PrintArg(p, args[arg_num], verb);
    ++arg_num;
  }
  // Unused arguments are listed as %!(EXTRA type=value, ...) under default flags.
  if (arg_num < n) {
    p.SetFlags(Printer::Flags{});
    out.append("%!(EXTRA ");
    for (size_t k = arg_num; k < n; ++k) {
      if (k > arg_num) out.append(", ");
      if (!args[k].type_name) {
        out.append("<nil>");
        continue;
      }
      out.append(args[k].type_name());
      out.push_back('=');
      args[k].format(p, args[k].value, 'v');
    }
    out.push_back(')');
  }
}

// Each argument prints under %v, separated by spaces, between brackets: "[1 2 3]".
void SprintList(std::string& out, const FormatArg* args, size_t n) {
  Printer p(out);
  out.push_back('[');
  for (size_t k = 0; k < n; ++k) {
    if (k > 0) out.push_back(' ');
    args[k].format(p, args[k].value, 'v');
  }
  out.push_back(']');
}

}  // namespace detail
}  // namespace wire
