// The printer of the formatter (wire/format.h): the output and the flags of the conversion
// being written, with one primitive per kind of value. Types that format themselves receive it
// in their `FormatValue(wire::Printer&, const T&, wire::Verb)`.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "apperr/error.h"

namespace wire {

// A format verb: the conversion character ('v', 'd', 's', ...).
using Verb = char;

class Printer;

namespace detail {

// One type-erased argument of Sprintf.
struct FormatArg {
  const void* value;
  void (*format)(Printer&, const void*, Verb);
  std::string_view (*type_name)();
  bool is_int;        // usable as a * width or precision
  int64_t int_value;  // its value then
};

void Sprintf(std::string& out, std::string_view format, const FormatArg* args, size_t n);
void SprintList(std::string& out, const FormatArg* args, size_t n);

}  // namespace detail

// The output and the flags of the conversion being written. FormatValue implementations use its
// primitives; each honours width, precision and flags, and writes a verb its kind does not
// accept as %!verb(type=value). Not shared between threads.
class Printer {
 public:
  explicit Printer(std::string& out) : out_(out) {}

  std::string& Out() { return out_; }
  // Appends text as is (no padding).
  void Write(std::string_view s) { out_.append(s); }

  bool Plus() const { return plus_v_; }    // %+v: records name their fields
  bool PlusSign() const { return plus_; }  // + flag of a verb other than v: always a sign
  bool Minus() const { return minus_; }
  bool Sharp() const { return sharp_; }
  bool Space() const { return space_; }
  bool Zero() const { return zero_; }
  bool HasWidth() const { return has_width_; }
  int Width() const { return width_; }
  bool HasPrecision() const { return has_prec_; }
  int Precision() const { return prec_; }

  // Formats a nested value with the same flags (the element of a list, the field of a record).
  template <class T>
  void Print(const T& v, Verb verb);

  void FormatString(std::string_view s, Verb verb, std::string_view type_name = "string");
  void FormatBytes(std::span<const uint8_t> b, Verb verb, std::string_view type_name = "[]uint8");
  void FormatInt(int64_t v, Verb verb, std::string_view type_name);
  void FormatUint(uint64_t v, Verb verb, std::string_view type_name);
  void FormatFloat(double v, Verb verb, std::string_view type_name, int bits = 64);
  void FormatBool(bool v, Verb verb);
  void FormatPointer(const void* p, Verb verb, std::string_view type_name);
  // A null value (nullptr, a null error, an empty optional): <nil> for %v or inside a list, map
  // or record, else %!verb(<nil>).
  void FormatNil(Verb verb);
  void FormatDuration(std::chrono::nanoseconds d, Verb verb);
  void FormatError(const apperr::Error& err, Verb verb);
  // Writes %!verb(type=value) with the value in its %v form.
  template <class T>
  void BadVerb(Verb verb, std::string_view type_name, const T& v);

  // Internal: the flags of one conversion.
  struct Flags {
    bool plus = false, plus_v = false, minus = false, sharp = false, space = false, zero = false;
    bool has_width = false, has_prec = false;
    int width = 0, prec = 0;
  };
  void SetFlags(const Flags& f);
  Flags GetFlags() const;
  void BadVerbRaw(Verb verb, std::string_view type_name, const void* value,
                  void (*print_v)(Printer&, const void*, Verb));

 private:
  void pad(std::string_view s);
  void writePadding(int n);
  void fmtInteger(uint64_t u, int base, bool is_signed, Verb verb, bool upper);
  void fmtSbx(std::string_view s, bool upper);
  void fmtQ(std::string_view s);
  void fmtC(uint64_t c);
  void fmtQc(uint64_t c);
  void fmtUnicode(uint64_t c);
  void fmt0x64(uint64_t v, bool leading0x);
  void fmtFloat(double v, int bits, char verb, int prec);
  void integer(uint64_t v, bool is_signed, Verb verb, std::string_view type_name);

  std::string& out_;
  int depth_ = 0;  // > 0 inside a list, map or record
  bool plus_v_ = false;
  bool plus_ = false, minus_ = false, sharp_ = false, space_ = false, zero_ = false;
  bool has_width_ = false, has_prec_ = false;
  int width_ = 0, prec_ = 0;
};

}  // namespace wire
