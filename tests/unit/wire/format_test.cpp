/*
 * Checks wire::Sprintf and wire::SprintList. It covers verbs, flags, width and precision on
 * integers, strings, bools and floats, and the %!verb(type=value) texts written for mismatched
 * verbs and wrong argument counts. It also covers default forms of records, containers, errors,
 * durations and pointers, and a user type that formats itself. Point and Outer list their members
 * in kFields tuples, and %+v prints the second name of each entry.
 */
#include "wire/format.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>

#include "apperr/error.h"
#include "test_records.h"

namespace {

// One member of each kind the default form handles. Err's first name is "-", yet %+v still prints
// it as Err, so that first name plays no part here.
struct Point {
  int X = 0;
  std::string Label;
  std::vector<int> Path;
  std::map<std::string, int> Tags;
  std::optional<int> Maybe;
  std::chrono::nanoseconds Wait{0};
  apperr::Error Err;
  static constexpr auto kFields =
      std::make_tuple(wire::F("x", "X", &Point::X), wire::F("label", "Label", &Point::Label),
                      wire::F("path", "Path", &Point::Path), wire::F("tags", "Tags", &Point::Tags),
                      wire::F("maybe", "Maybe", &Point::Maybe),
                      wire::F("wait", "Wait", &Point::Wait), wire::F("-", "Err", &Point::Err));
};

struct Outer {
  std::string Name;
  Point P;
  static constexpr auto kFields =
      std::make_tuple(wire::F("name", "Name", &Outer::Name), wire::F("p", "P", &Outer::P));
};

}  // namespace

namespace custom {
struct Money {
  int64_t cents;
};
// Sprintf calls this overload for Money. %v and %s pass a "units.cents EUR" text to FormatString,
// which applies width, as %12s shows. Every other verb passes the cents to FormatInt with
// "custom.Money" as the type name.
void FormatValue(wire::Printer& p, const Money& m, wire::Verb verb) {
  if (verb != 'v' && verb != 's') {
    p.FormatInt(m.cents, verb, "custom.Money");
    return;
  }
  p.FormatString(std::to_string(m.cents / 100) + "." + std::to_string(m.cents % 100) + " EUR",
                 verb);
}
}  // namespace custom

namespace {

// Integer verbs; "%5d|%-5d|%05d" of 42 pads left, right and with zeros.
TEST(Sprintf, Integers) {
  EXPECT_EQ(wire::Sprintf("%d", 42), "42");
  EXPECT_EQ(wire::Sprintf("%v|%u", -42, 7u), "-42|7");
  // With zero padding the sign counts toward the width: -42 under %05d is "-" plus "0042".
  EXPECT_EQ(wire::Sprintf("%5d|%-5d|%05d|%05d", 42, 42, 42, -42), "   42|42   |00042|-0042");
  EXPECT_EQ(wire::Sprintf("%+d %+d % d", 42, -42, 42), "+42 -42  42");
  EXPECT_EQ(wire::Sprintf("%x %X %#x %08x %o %#o %b", 255, 255, 255, 255, 8, 8, 5),
            "ff FF 0xff 000000ff 10 010 101");
  // Hex of a negative value is a minus sign and the magnitude, not a two's complement bit pattern.
  EXPECT_EQ(wire::Sprintf("%x", -255), "-ff");
  // A precision sets the minimum digit count, and "%.0d" of 0 prints no digits at all.
  EXPECT_EQ(wire::Sprintf("%.3d|%6.3d|%.0d", 7, 7, 0), "007|   007|");
  EXPECT_EQ(wire::Sprintf("%c%c %q %U", 'A', 0xe9, 'x', 0x1F600), "A\xc3\xa9 'x' U+1F600");
  EXPECT_EQ(wire::Sprintf("%d %d", uint64_t{18446744073709551615u}, int64_t{INT64_MIN}),
            "18446744073709551615 -9223372036854775808");
  // The '+' flag with v is taken as the field-name flag, so an integer gets no sign from it.
  EXPECT_EQ(wire::Sprintf("%+v", 5), "5");  // + with v names fields, it is no sign
  EXPECT_EQ(wire::Sprintf("%*d|%-*d|%.*d", 5, 42, 5, 42, 3, 1), "   42|42   |001");
  // Width 100 includes the sign: one '-', 98 zeros and the digit 5.
  EXPECT_EQ(wire::Sprintf("%0100d", -5), "-" + std::string(98, '0') + "5");
  EXPECT_EQ(wire::Sprintf("%#b", uint64_t{1} << 63), "0b1" + std::string(63, '0'));
}

// Width and precision count characters, not bytes.
TEST(Sprintf, Strings) {
  EXPECT_EQ(wire::Sprintf("%s %v", "hi", std::string("there")), "hi there");
  EXPECT_EQ(wire::Sprintf("%10s|%-10s|%.2s", "hi", "hi", "hello"), "        hi|hi        |he");
  // The two-byte sequence gets three pad spaces under %4s, and %.1s keeps only the first two bytes
  // of the longer string.
  EXPECT_EQ(wire::Sprintf("%4s|%.1s", "\xc3\xa9", "\xc3\xa9t\xc3\xa9"), "   \xc3\xa9|\xc3\xa9");
  EXPECT_EQ(wire::Sprintf("%q", "a\"b\n\\"), R"("a\"b\n\\")");
  // %q escapes control characters and bytes that are not valid UTF-8 as \x, and keeps valid
  // multi-byte characters as they are.
  EXPECT_EQ(wire::Sprintf("%q", "\xc3\xa9\x01\xff"), "\"\xc3\xa9\\x01\\xff\"");
  EXPECT_EQ(wire::Sprintf("%+q", "\xc3\xa9"), R"("\u00e9")");
  EXPECT_EQ(wire::Sprintf("%#q", "back"), "`back`");
  // With a space flag, %x puts a space between bytes; with '#', 0x prefixes the whole string once.
  EXPECT_EQ(wire::Sprintf("%x %X % x %#x", "hi", "hi", "hi", "hi"), "6869 6869 68 69 0x6869");
  const char* cstr = "c-string";
  std::string_view sv = "view";
  EXPECT_EQ(wire::Sprintf("%s %s", cstr, sv), "c-string view");
  EXPECT_EQ(wire::Sprintf("no verbs\n"), "no verbs\n");
  // "%%" writes one percent sign and takes no argument.
  EXPECT_EQ(wire::Sprintf("100%% %d%%", 5), "100% 5%");
}

TEST(Sprintf, BoolsAndFloats) {
  EXPECT_EQ(wire::Sprintf("%t %v", true, false), "true false");
  EXPECT_EQ(wire::Sprintf("%f|%.2f|%8.3f|%-8.1f|", 3.14159, 3.14159, 3.14159, 2.0),
            "3.141590|3.14|   3.142|2.0     |");
  EXPECT_EQ(wire::Sprintf("%+.1f %06.2f % .1f", 2.0, -1.5, 2.0), "+2.0 -01.50  2.0");
  // Shortest %g switches to an exponent when the decimal exponent is 6 or more, or below -4:
  // 123456 stays plain, while 1e6 and 1e-5 do not.
  EXPECT_EQ(wire::Sprintf("%g %g %g %g", 3.14159, 1e6, 123456.0, 1e-5),
            "3.14159 1e+06 123456 1e-05");
  // %v uses the shortest digits that read back to the value.
  EXPECT_EQ(wire::Sprintf("%v %v %v %v", 0.1, 1e21, 100.0, 0.0), "0.1 1e+21 100 0");
  EXPECT_EQ(wire::Sprintf("%e %E %.3g %.3g %.3g", 1234.5678, 1234.5678, 1234.5678, 1.0, 100.0),
            "1.234568e+03 1.234568E+03 1.23e+03 1 100");
  // A float32 gets its own shortest digits, so 0.1f prints as 0.1. 16777216, with exponent 7,
  // takes the exponent form.
  EXPECT_EQ(wire::Sprintf("%v %v", 0.1f, 16777216.0f), "0.1 1.6777216e+07");
  // Infinities always carry a sign, and the padding goes before it.
  EXPECT_EQ(wire::Sprintf("%v %v %v %5.1f|", std::nan(""), INFINITY, -INFINITY, INFINITY),
            "NaN +Inf -Inf  +Inf|");
}

// A precision may ask for more digits than a double holds, up to the limit on precisions: the
// exact decimal expansion, then zeros (%e, %f) or nothing more (%g).
TEST(Sprintf, FloatsAtLongPrecisions) {
  // The digits are the exact decimal value of the binary double. 1/3 runs to 54 digits after the
  // point, and %.83g stops there, while %e and %f pad with zeros up to precisions as large as
  // 999999.
  const struct {
    const char* format;
    double value;
    std::string want;
  } cases[] = {
      {"%.83g", 1.0 / 3, "0.333333333333333314829616256247390992939472198486328125"},
      {"%.70e", -0.1,
       "-1.0000000000000000555111512312578270211815834045410156250000000000000000e-01"},
      {"%.380f", 0x1p100, "1267650600228229401496703205376." + std::string(380, '0')},
      {"%.999999e", 1.0, "1." + std::string(999999, '0') + "e+00"},
      {"%.999999f", 0.5, "0.5" + std::string(999998, '0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    EXPECT_EQ(wire::Sprintf(c.format, c.value), c.want);
  }
  // The same digits when the verb does not fit the value and its text is written as it is.
  EXPECT_EQ(wire::Sprintf("%.83d", 1.0 / 3),
            "%!d(float64=0.333333333333333314829616256247390992939472198486328125)");
}

// A mismatched verb still shows the value with the flags, as %5t of 3 shows. The type name
// reflects the argument's width and signedness. A missing argument prints MISSING, and surplus
// ones are listed with their types after EXTRA. A null pointer prints <nil> with no type.
TEST(Sprintf, WrongVerbsAndArgumentCounts) {
  struct Case {
    std::string got;
    std::string want;
  };
  apperr::Error nil_err;
  const Case cases[] = {
      {wire::Sprintf("%d", "x"), "%!d(string=x)"},
      {wire::Sprintf("%s", 5), "%!s(int=5)"},
      {wire::Sprintf("%s", int64_t{5}), "%!s(int64=5)"},
      {wire::Sprintf("%s", uint8_t{5}), "%!s(uint8=5)"},
      {wire::Sprintf("%t", 1u), "%!t(uint32=1)"},
      {wire::Sprintf("%d", true), "%!d(bool=true)"},
      {wire::Sprintf("%z", 3.5), "%!z(float64=3.5)"},
      {wire::Sprintf("%5t", 3), "%!t(int=    3)"},
      {wire::Sprintf("%d %s", 1), "1 %!s(MISSING)"},
      {wire::Sprintf("%d"), "%!d(MISSING)"},
      {wire::Sprintf("%d", 1, 2), "1%!(EXTRA int=2)"},
      {wire::Sprintf("x", "a", 3, nullptr), "x%!(EXTRA string=a, int=3, <nil>)"},
      {wire::Sprintf("%"), "%!(NOVERB)"},
      {wire::Sprintf("abc%-"), "abc%!(NOVERB)"},
      {wire::Sprintf("%*d", "w", 42), "%!(BADWIDTH)42"},
      {wire::Sprintf("%v %d", nullptr, nullptr), "<nil> %!d(<nil>)"},
      {wire::Sprintf("%v %s", nil_err, nil_err), "<nil> %!s(<nil>)"},
      {wire::Sprintf("%T %T %T", 5, "s", std::vector<std::string>{}), "int string []string"},
      {wire::Sprintf("%\xc3\xa9", 1), "%!\xc3\xa9(int=1)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// A record prints its members in kFields order inside braces, separated by spaces. An empty
// optional and a null error print <nil>, and a duration uses its text form.
TEST(Sprintf, DefaultFormsOfCompositeValues) {
  Point p;
  p.X = 3;
  p.Label = "a b";
  p.Path = {1, 2};
  p.Tags = {{"z", 26}, {"a", 1}};
  p.Wait = std::chrono::milliseconds(1500);
  EXPECT_EQ(wire::Sprintf("%v", p), "{3 a b [1 2] map[a:1 z:26] <nil> 1.5s <nil>}");
  p.Maybe = 4;
  p.Err = apperr::Plain("boom");
  EXPECT_EQ(wire::Sprintf("%+v", p),
            "{X:3 Label:a b Path:[1 2] Tags:map[a:1 z:26] Maybe:4 Wait:1.5s Err:boom}");
  Outer o{"out", p};
  EXPECT_EQ(
      wire::Sprintf("%+v", o),
      "{Name:out P:{X:3 Label:a b Path:[1 2] Tags:map[a:1 z:26] Maybe:4 Wait:1.5s Err:boom}}");
  // The verb applies to every field; a field it does not fit gets %!verb(type=value).
  Point q;
  q.Label = "x";
  // The verb is applied to each member, with zero values shown: the duration as its count, and the
  // empty containers as [] and map[].
  EXPECT_EQ(wire::Sprintf("%d", q), "{0 %!d(string=x) [] map[] <nil> 0 <nil>}");
  // Width applies to each element separately.
  EXPECT_EQ(wire::Sprintf("%3d", std::vector<int>{1, 2}), "[  1   2]");
  EXPECT_EQ(wire::Sprintf("%q", std::vector<std::string>{"a", "b"}), R"(["a" "b"])");
  // wire::Bytes lists numbers under %v, reads as text under %s, and is unseparated hex under %x.
  EXPECT_EQ(wire::Sprintf("%v %s %x", wire::Bytes{1, 2}, wire::Bytes{'h', 'i'}, wire::Bytes{1, 2}),
            "[1 2] hi 0102");
  EXPECT_EQ(wire::Sprintf("%v", std::array<int, 3>{1, 2, 3}), "[1 2 3]");
  EXPECT_EQ(wire::Sprintf("%v", std::optional<std::string>{}), "<nil>");
  EXPECT_EQ(wire::Sprintf("%v", std::optional<std::string>{"set"}), "set");
}

TEST(Sprintf, ErrorsDurationsPointersAndCustomTypes) {
  const apperr::Error err = apperr::Plain("disk full");
  EXPECT_EQ(wire::Sprintf("failed: %v, %s, %q", err, err, err),
            "failed: disk full, disk full, \"disk full\"");
  const auto d = std::chrono::nanoseconds(1500000);
  // A duration gives its text under %v and %s, and its nanosecond count under %d.
  EXPECT_EQ(wire::Sprintf("%v %s %d", d, d, d), "1.5ms 1.5ms 1500000");

  int x = 0;
  char expected[32];
  // The expected text comes from the C library's %p, so the check holds whatever spelling the
  // platform uses.
  std::snprintf(expected, sizeof expected, "%p", static_cast<void*>(&x));
  EXPECT_EQ(wire::Sprintf("%p", &x), expected);
  EXPECT_EQ(wire::Sprintf("%v", &x), expected);
  int* null_ptr = nullptr;
  // A null pointer is <nil> under %v but 0x0 under %p.
  EXPECT_EQ(wire::Sprintf("%v %p", null_ptr, null_ptr), "<nil> 0x0");
  EXPECT_EQ(wire::Sprintf("%p", 5), "%!p(int=5)");
  auto shared = std::make_shared<int>(1);
  std::snprintf(expected, sizeof expected, "%p", static_cast<void*>(shared.get()));
  // A shared_ptr prints the address it holds, and an empty unique_ptr prints <nil>.
  EXPECT_EQ(wire::Sprintf("%v", shared), expected);
  EXPECT_EQ(wire::Sprintf("%v", std::unique_ptr<int>()), "<nil>");

  EXPECT_EQ(
      wire::Sprintf("%v|%12s|%d", custom::Money{1250}, custom::Money{1250}, custom::Money{1250}),
      "12.50 EUR|   12.50 EUR|1250");
}

// SprintList writes its arguments with %v inside one pair of brackets, separated by spaces, and
// writes "[]" for none.
TEST(SprintList, PrintStyleMessages) {
  apperr::Error nil_err;
  EXPECT_EQ(wire::SprintList("Failed to connect", 3, true, nil_err, apperr::Plain("x")),
            "[Failed to connect 3 true <nil> x]");
  EXPECT_EQ(wire::SprintList(), "[]");
  // Multiplying by 1 still yields a duration, so 90 seconds prints as 1m30s.
  EXPECT_EQ(wire::SprintList(std::vector<int>{1, 2}, std::chrono::seconds(90) * 1),
            "[[1 2] 1m30s]");
}

}  // namespace
