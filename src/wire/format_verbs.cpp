// The verbs: how each kind of value is written for a conversion, with its width, precision and
// flags, and the %!verb(type=value) form of a verb the kind does not accept.
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "format_text.h"
#include "utf8.h"
#include "wire/duration.h"
#include "wire/format.h"

namespace wire {

using text::AppendEscapedRune;
using text::CanBackquote;
using text::FormatFloatText;
using text::IsPrint;
using text::kLower;
using text::kUpper;
using text::Quote;
using text::RuneCount;
using text::TruncateRunes;

// Together with GetFlags this lets a caller save the printer's flags and put them back later. Both
// copy the same ten fields, so a field added to one must be added to the other.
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

// Writes '0's when the zero flag is set and spaces otherwise; a count of zero or less writes
// nothing. Callers that must never zero-pad clear zero_ around their call (fmtInteger, fmtUnicode,
// fmtFloat).
void Printer::writePadding(int n) {
  if (n <= 0) return;
  out_.append(static_cast<size_t>(n), zero_ ? '0' : ' ');
}

// Width is counted in runes, not bytes: "é" at width 3 gets two pad characters. When the text is
// already wider than the width, n is negative and nothing is added. The minus flag moves the
// padding to the right.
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

// Writes the bad-verb marker, with the value in its %v form through print_v. For example, %d of
// the string "x" gives "%!d(string=x)".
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

// Inside a container (depth_ above zero, raised by Print), every verb writes a padded "<nil>". At
// the top level only %v does; any other verb writes "%!d(<nil>)" with no padding.
void Printer::FormatNil(Verb verb) {
  if (verb == 'v' || depth_ > 0) {
    pad("<nil>");
    return;
  }
  out_.append("%!");
  out_.push_back(verb);
  out_.append("(<nil>)");
}

// Precision limits the number of input bytes, not output digits. The width of the result is
// computed first so the padding can be placed. For example, three bytes with space and sharp give
// 6, doubled to 12, plus 2 separators, which is 14, the length of "0xaa 0xbb 0xcc". Empty input
// writes only the width's padding, with no 0x prefix.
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
    // The cast to uint8_t keeps bytes of 0x80 and above from indexing with a negative value. The
    // high nibble is written first.
    const auto c = static_cast<uint8_t>(s[i]);
    out_.push_back(digits[c >> 4]);
    out_.push_back(digits[c & 0xF]);
  }
  if (has_width_ && width_ > width && minus_) writePadding(width_ - width);
}

// Precision truncates by runes before quoting. %#q uses backquotes only when CanBackquote accepts
// the truncated text. Otherwise, plus_ (%+q) asks Quote for an ASCII-only result.
void Printer::fmtQ(std::string_view s) {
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

// %s, %x, %X and %q treat the bytes as text. Every other verb, bad ones included, lists each byte
// as a uint8 integer, with %v mapped to %d. So {1,2} gives "[1 2]" under %v and "0102" under %x.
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
  // Unsigned negation gives the magnitude even for the most negative int64, which wraps to 2^63.
  const bool negative = is_signed && static_cast<int64_t>(u) < 0;
  if (negative) u = 0 - u;
  int prec = 0;
  if (has_prec_) {
    prec = prec_;
    // A precision of 0 with the value 0 writes no digits, only the width in spaces.
    if (prec == 0 && u == 0) {
      const bool old_zero = zero_;
      zero_ = false;
      writePadding(width_);
      zero_ = old_zero;
      return;
    }
  } else if (zero_ && !minus_ && has_width_) {
    prec = width_;
    if (negative || plus_ || space_) --prec;
  }
  // Written right to left into a stack buffer (a heap one only for a huge precision).
  char stack_buf[96];
  std::string heap_buf;
  char* buf = stack_buf;
  int size = static_cast<int>(sizeof stack_buf);
  // The extra 8 bytes leave room for the sign and prefixes. A 64-digit binary value plus its
  // prefixes fits the 96-byte stack buffer.
  if (prec + 8 > size) {
    heap_buf.resize(static_cast<size_t>(prec) + 8);
    buf = heap_buf.data();
    size = static_cast<int>(heap_buf.size());
  }
  int i = size;
  do {
    buf[--i] = digits[u % static_cast<unsigned>(base)];
    u /= static_cast<unsigned>(base);
  } while (u != 0);
  while (i > 0 && prec > size - i) buf[--i] = '0';
  if (sharp_) {
    if (base == 2) {
      buf[--i] = 'b';
      buf[--i] = '0';
    } else if (base == 8) {
      // Octal # adds a single leading 0 only when the digits do not already start with one: 8
      // gives "010" and 0 stays "0".
      if (buf[i] != '0') buf[--i] = '0';
    } else if (base == 16) {
      buf[--i] = digits[16];
      buf[--i] = '0';
    }
  }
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
  // The zero flag is cleared for the final pad, because any zero padding was already written as
  // precision digits.
  const bool old_zero = zero_;
  zero_ = false;
  pad(std::string_view(buf + i, static_cast<size_t>(size - i)));
  zero_ = old_zero;
}

// Values above 0x10FFFF and surrogate halves become kRuneError before UTF-8 encoding.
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
  // %#q writes a printable rune between single quotes as itself, except the quote character.
  // Everything else is escaped for a single-quoted text, and plus_ selects ASCII-only escapes.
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

// Writes "U+" and uppercase hex of at least 4 digits, or of the precision when it is larger, so
// 0x41 gives "U+0041". With # and a printable rune, the rune is appended: "U+0041 'A'". Padding is
// always spaces.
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

// Temporarily replaces sharp_ with leading0x to decide the 0x prefix. FormatPointer passes
// !sharp_, so %p gives "0x1f" and %#p gives "1f".
void Printer::fmt0x64(uint64_t v, bool leading0x) {
  const bool sharp = sharp_;
  sharp_ = leading0x;
  fmtInteger(v, 16, false, 'v', false);
  sharp_ = sharp;
}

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
    // A bad verb is reported with the value typed back as signed or unsigned, so the %v inside the
    // marker shows the right sign.
    default:
      if (is_signed) {
        BadVerb(verb, type_name, static_cast<int64_t>(v));
      } else {
        BadVerb(verb, type_name, v);
      }
  }
}

// The bits are carried unchanged as uint64; is_signed tells fmtInteger to read them as int64.
void Printer::FormatInt(int64_t v, Verb verb, std::string_view type_name) {
  integer(static_cast<uint64_t>(v), true, verb, type_name);
}

void Printer::FormatUint(uint64_t v, Verb verb, std::string_view type_name) {
  integer(v, false, verb, type_name);
}

void Printer::fmtFloat(double v, int bits, char verb, int prec) {
  // The verb's default precision (-1 for shortest) is used unless a precision was given.
  if (has_prec_) prec = prec_;
  std::string num = FormatFloatText(v, verb, prec, bits);
  // A '+' is inserted so num[0] is always the sign and num[1] the first character of the body. The
  // space flag then turns the '+' into ' ' unless plus_ is set.
  if (num[0] != '-' && num[0] != '+') num.insert(num.begin(), '+');
  if (space_ && num[0] == '+' && !plus_) num[0] = ' ';
  if (num[1] == 'I' || num[1] == 'N') {
    const bool old_zero = zero_;
    zero_ = false;
    std::string_view n = num;
    if (num[1] == 'N' && !space_ && !plus_) n.remove_prefix(1);
    pad(n);
    zero_ = old_zero;
    return;
  }
  // A kept sign is written before any zero padding: %08.2f of -3.5 gives '-', three zeros, then
  // "3.50". Without plus or a negative or space sign, the inserted '+' is dropped.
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
  pad(std::string_view(num).substr(1));
}

// %v, %b, %x and %X fall back to the shortest %g form (%G for G), and f, e, E, F default to 6
// digits. A bits value of 32 gives the shortest text of a float.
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

// %v of a null pointer writes "<nil>", while %p of one writes "0x0". The integer verbs write the
// address as an unsigned number with all flags.
void Printer::FormatPointer(const void* p, Verb verb, std::string_view type_name) {
  const auto u = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p));
  switch (verb) {
    case 'v':
      if (u == 0) {
        pad("<nil>");
      } else {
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

// The text verbs write the duration text, such as "1m30s". Any other verb writes the nanosecond
// count, so %d of 1.5s gives 1500000000, and a bad verb reports time.Duration with that count.
void Printer::FormatDuration(std::chrono::nanoseconds d, Verb verb) {
  switch (verb) {
    case 'v':
    case 's':
    case 'x':
    case 'X':
    case 'q':
      FormatString(wire::FormatDuration(d), verb, "time.Duration");
      return;
    default:
      FormatInt(d.count(), verb, "time.Duration");
  }
}

// A null error goes to FormatNil. For a bad verb, the marker shows the error's text:
// "%!d(error=text)".
void Printer::FormatError(const apperr::Error& err, Verb verb) {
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

}  // namespace wire
