// Go-style text formatting for log and error texts: Sprintf with Go's verbs and flags, and
// SprintList for print-style messages ("[a b c]").
//
// Verbs: %v (default form), %+v (records with field names), %s, %d, %u (decimal), %q (quoted),
// %t, %p, %x/%X, %o, %b, %c, %e, %f, %g, %T, %%; flags + - # space 0, width and precision
// (also as *). A verb that does not fit its argument, a missing or an extra argument is written
// as Go writes it: %!d(string=x), %!v(MISSING), %!(EXTRA int=1).
//
// Default forms: text as is; integers in decimal; true/false; apperr::Error as its text or
// <nil>; nullptr <nil>; std::vector as [a b]; std::map as map[k:v k2:v2]; records as {v1 v2}
// ({Name1:v1 Name2:v2} with %+v); std::optional as its value or <nil>;
// std::chrono durations as Go duration text; other pointers (raw, shared_ptr, unique_ptr) as a
// 0x-hex address or <nil>.
// Other types opt in with an ADL-found `void GoFormat(wire::Printer&, const T&, wire::Verb)`.
//
// Arguments are passed type-erased by reference: a call allocates nothing but its result.
// All functions are safe from any thread; nothing blocks.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "apperr/error.h"
#include "wire/record.h"
#include "wire/typename.h"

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

// The output and the flags of the conversion being written. GoFormat implementations use its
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

namespace detail {

void GoFormat() = delete;  // keeps the ADL lookup below to the argument's own namespaces

template <class T>
struct IsSmartPointer : std::false_type {};
template <class T>
struct IsSmartPointer<std::shared_ptr<T>> : std::true_type {};
template <class T, class D>
struct IsSmartPointer<std::unique_ptr<T, D>> : std::true_type {};

template <class T>
struct IsChronoDuration : std::false_type {};
template <class R, class P>
struct IsChronoDuration<std::chrono::duration<R, P>> : std::true_type {};

template <class T>
concept HasGoFormat = requires(Printer& p, const T& v, Verb verb) {
  GoFormat(p, v, verb);
};

template <class T>
void FormatValue(Printer& p, const T& v, Verb verb) {
  using U = std::remove_cvref_t<T>;
  if constexpr (HasGoFormat<U>) {
    GoFormat(p, v, verb);
  } else if constexpr (std::is_same_v<U, std::string> || std::is_same_v<U, std::string_view>) {
    p.FormatString(v, verb);
  } else if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
    if (v == nullptr) {
      p.FormatNil(verb);
    } else {
      p.FormatString(v, verb);
    }
  } else if constexpr (std::is_array_v<U> &&
                       std::is_same_v<std::remove_cv_t<std::remove_extent_t<U>>, char>) {
    p.FormatString(std::string_view(v, strnlen(v, std::extent_v<U>)), verb);
  } else if constexpr (std::is_same_v<U, bool>) {
    p.FormatBool(v, verb);
  } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
    p.FormatNil(verb);
  } else if constexpr (std::is_enum_v<U>) {
    FormatValue(p, static_cast<std::underlying_type_t<U>>(v), verb);
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    p.FormatInt(static_cast<int64_t>(v), verb, GoTypeName<U>());
  } else if constexpr (std::is_integral_v<U>) {
    p.FormatUint(static_cast<uint64_t>(v), verb, GoTypeName<U>());
  } else if constexpr (std::is_floating_point_v<U>) {
    p.FormatFloat(static_cast<double>(v), verb, GoTypeName<U>(), sizeof(U) == 4 ? 32 : 64);
  } else if constexpr (IsChronoDuration<U>::value) {
    p.FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(v), verb);
  } else if constexpr (std::is_same_v<U, apperr::Error>) {
    p.FormatError(v, verb);
  } else if constexpr (std::is_same_v<U, RawJSON>) {
    p.FormatString(v.text, verb, "json.RawMessage");
  } else if constexpr (std::is_same_v<U, Bytes>) {
    p.FormatBytes(std::span<const uint8_t>(v.data(), v.size()), verb);
  } else if constexpr (IsVector<U>::value || IsStdArray<U>::value) {
    p.Write("[");
    bool first = true;
    for (const auto& e : v) {
      if (!first) p.Write(" ");
      first = false;
      p.Print(e, verb);
    }
    p.Write("]");
  } else if constexpr (IsStringMap<U>::value) {
    p.Write("map[");
    bool first = true;
    for (const auto& [k, e] : v) {
      if (!first) p.Write(" ");
      first = false;
      p.Print(k, verb);
      p.Write(":");
      p.Print(e, verb);
    }
    p.Write("]");
  } else if constexpr (IsOptional<U>::value) {
    if (v) {
      p.Print(*v, verb);
    } else {
      p.FormatNil(verb);
    }
  } else if constexpr (Record<U>) {
    p.Write("{");
    bool first = true;
    ForEachField<U>([&](const auto& f) {
      if (!first) p.Write(" ");
      first = false;
      if (p.Plus()) {
        p.Write(f.name);
        p.Write(":");
      }
      p.Print(v.*(f.member), verb);
    });
    p.Write("}");
  } else if constexpr (IsSmartPointer<U>::value) {
    FormatValue(p, static_cast<const typename U::element_type*>(v.get()), verb);
  } else if constexpr (std::is_pointer_v<U>) {
    if (v == nullptr && verb != 'p') {
      p.FormatNil(verb);
    } else {
      p.FormatPointer(static_cast<const void*>(v), verb, GoTypeName<U>());
    }
  } else {
    static_assert(sizeof(U) == 0,
                  "wire: no text form for this type; declare GoFormat(wire::Printer&, const T&, "
                  "wire::Verb) in its namespace");
  }
}

template <class T>
void FormatErased(Printer& p, const void* v, Verb verb) {
  FormatValue(p, *static_cast<const T*>(v), verb);
}

template <class T>
std::string_view TypeNameErased() {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_array_v<U>) {
    return "string";
  } else if constexpr (std::is_same_v<U, apperr::Error>) {
    return "error";  // only named for a non-null error; null ones print <nil>
  } else if constexpr (IsChronoDuration<U>::value) {
    return "time.Duration";
  } else if constexpr (IsSmartPointer<U>::value) {
    return GoTypeName<typename U::element_type*>();
  } else {
    return GoTypeName<U>();
  }
}

template <class T>
FormatArg MakeArg(const T& v) {
  using U = std::remove_cvref_t<T>;
  FormatArg a{&v, &FormatErased<U>, &TypeNameErased<U>, false, 0};
  if constexpr (std::is_integral_v<U> && !std::is_same_v<U, bool>) {
    a.is_int = true;
    a.int_value = static_cast<int64_t>(v);
  }
  if constexpr (std::is_same_v<U, std::nullptr_t>) a.type_name = nullptr;
  if constexpr (std::is_same_v<U, apperr::Error>) {
    if (!v) a.type_name = nullptr;
  }
  return a;
}

}  // namespace detail

template <class T>
void Printer::Print(const T& v, Verb verb) {
  ++depth_;
  detail::FormatValue(*this, v, verb);
  --depth_;
}

template <class T>
void Printer::BadVerb(Verb verb, std::string_view type_name, const T& v) {
  BadVerbRaw(verb, type_name, &v, &detail::FormatErased<std::remove_cvref_t<T>>);
}

// Formats like Go's fmt.Sprintf.
template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  std::string out;
  out.reserve(format.size() + 16 * sizeof...(A));
  if constexpr (sizeof...(A) == 0) {
    detail::Sprintf(out, format, nullptr, 0);
  } else {
    const detail::FormatArg erased[] = {detail::MakeArg(args)...};
    detail::Sprintf(out, format, erased, sizeof...(A));
  }
  return out;
}

// "[a b c]": every argument in its %v form, separated by spaces, in square brackets.
template <class... A>
std::string SprintList(const A&... args) {
  std::string out;
  if constexpr (sizeof...(A) == 0) {
    detail::SprintList(out, nullptr, 0);
  } else {
    const detail::FormatArg erased[] = {detail::MakeArg(args)...};
    detail::SprintList(out, erased, sizeof...(A));
  }
  return out;
}

}  // namespace wire
