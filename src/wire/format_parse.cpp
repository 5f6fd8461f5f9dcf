// Format-string parsing: the conversions of a format text (flags, width, precision, verb), the
// arguments they take in order, and the forms of a missing, an extra or a bad argument.
#include <cstdint>
#include <string>
#include <string_view>

#include "utf8.h"
#include "wire/format.h"

namespace wire {

namespace detail {
namespace {

// Widths and precisions from this value on are refused (%!(BADWIDTH), %!(BADPREC)).
constexpr int kTooLarge = 1000000;

// Parses a decimal number at format[i]; sets ok when there was one.
int ParseNum(std::string_view f, size_t& i, bool& ok) {
  // Scanning stops at the first non-digit: for "%8.3f" it returns 8 and leaves i on the '.'.
  ok = false;
  int num = 0;
  while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
    // Once num is at or past kTooLarge, the rest of the digits are skipped and 0 is returned with
    // ok false, so parsing resumes after them as if no number had been written.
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
  // ok stays false for a missing, non-integer or out-of-range argument; arg_num still advances
  // whenever a slot exists.
  ok = false;
  int num = 0;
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

// "%10T" right-aligns the type name in ten columns.
void PrintArg(Printer& p, const FormatArg& a, Verb verb) {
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

// out is appended to, never cleared; p writes into the same string, so output stays in order.
void Sprintf(std::string& out, std::string_view format, const FormatArg* args, size_t n) {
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
        // The zero flag takes effect only without an earlier minus.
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
      // A negative * width turns into left-justification and cancels zero filling.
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
      ++i;
      if (format[i] == '*') {
        ++i;
        bool ok;
        f.prec = IntFromArg(args, n, arg_num, ok);
        f.has_prec = ok;
        // A negative * precision counts as none and still writes %!(BADPREC).
        if (f.prec < 0) {
          f.prec = 0;
          f.has_prec = false;
        }
        if (!f.has_prec) out.append("%!(BADPREC)");
      } else {
        bool ok;
        f.prec = ParseNum(format, i, ok);
        f.has_prec = true;
        // Digits that fail to parse leave precision 0 while has_prec stays set.
        if (!ok) f.prec = 0;
      }
    }
    if (i >= end) {
      out.append("%!(NOVERB)");
      break;
    }
    // The verb (a whole rune, for the error forms).
    size_t size = 1;
    // Multi-byte verbs are decoded whole, so error forms show the full character.
    if (static_cast<uint8_t>(format[i]) >= 0x80) DecodeRune(format, i, size);
    const std::string_view verb_text = format.substr(i, size);
    const char verb = format[i];
    i += size;
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    // Writes %!verb(type=value) under default flags, using up one argument.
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
    if (arg_num >= n) {
      out.append("%!");
      out.push_back(verb);
      out.append("(MISSING)");
      continue;
    }
    // Under %v the + flag only sets plus_v.
    if (verb == 'v') {
      f.plus_v = f.plus;
      f.plus = false;
      f.sharp = false;  // %#v is written as %v
    }
    p.SetFlags(f);
    PrintArg(p, args[arg_num], verb);
    ++arg_num;
  }
  // Leftover arguments are listed under default flags.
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

// Brackets around space-separated %v forms of the arguments.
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
