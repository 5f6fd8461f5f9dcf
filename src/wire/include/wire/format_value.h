// How the formatter writes a value of each C++ type for a verb: the dispatch from a type to the
// printer's primitives (wire/printer.h), and the type-erased arguments of Sprintf. Included by
// wire/format.h; not meant to be included on its own.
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
#include "wire/printer.h"
#include "wire/record.h"
#include "wire/typename.h"

namespace wire {

namespace detail {

void FormatValue() = delete;  // keeps the ADL lookup below to the argument's own namespaces

// Matches shared_ptr and unique_ptr with any deleter. Other smart pointers fall through to the
// later branches.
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

// A type with such a function takes precedence over every built-in form in WriteValue, because
// that branch is tested first.
template <class T>
concept HasFormatValue = requires(Printer& p, const T& v, Verb verb) {
  FormatValue(p, v, verb);
};

// Branch order matters: the hook first, then text, and bool before the integer branches because
// bool is integral. The final static_assert depends on U, so it fires only for a type that reaches
// it.
template <class T>
void WriteValue(Printer& p, const T& v, Verb verb) {
  using U = std::remove_cvref_t<T>;
  if constexpr (HasFormatValue<U>) {
    FormatValue(p, v, verb);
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
    // strnlen stops at the first NUL within the array's extent, so the literal "abc" (char[4])
    // prints as "abc".
    p.FormatString(std::string_view(v, strnlen(v, std::extent_v<U>)), verb);
  } else if constexpr (std::is_same_v<U, bool>) {
    p.FormatBool(v, verb);
  } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
    p.FormatNil(verb);
  } else if constexpr (std::is_enum_v<U>) {
    // Enumerations print as their underlying integer, under that integer's type name.
    WriteValue(p, static_cast<std::underlying_type_t<U>>(v), verb);
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    p.FormatInt(static_cast<int64_t>(v), verb, TypeName<U>());
  } else if constexpr (std::is_integral_v<U>) {
    p.FormatUint(static_cast<uint64_t>(v), verb, TypeName<U>());
  } else if constexpr (std::is_floating_point_v<U>) {
    // Only 4-byte types round to float precision; every other floating type, long double included,
    // uses 64.
    p.FormatFloat(static_cast<double>(v), verb, TypeName<U>(), sizeof(U) == 4 ? 32 : 64);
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
    // A smart pointer is printed exactly as the raw const pointer it holds.
    WriteValue(p, static_cast<const typename U::element_type*>(v.get()), verb);
  } else if constexpr (std::is_pointer_v<U>) {
    // A null pointer with %p goes to FormatPointer and prints as hex rather than <nil>.
    if (v == nullptr && verb != 'p') {
      p.FormatNil(verb);
    } else {
      p.FormatPointer(static_cast<const void*>(v), verb, TypeName<U>());
    }
  } else {
    static_assert(sizeof(U) == 0,
                  "wire: no text form for this type; declare FormatValue(wire::Printer&, const T&, "
                  "wire::Verb) in its namespace");
  }
}

// A type-erased trampoline, where v must point to a T. FormatArg and BadVerb both use it to print
// a value whose type is known only here.
template <class T>
void FormatErased(Printer& p, const void* v, Verb verb) {
  WriteValue(p, *static_cast<const T*>(v), verb);
}

// These are the names used in markers. Character arrays are "string", any chrono duration is
// "time.Duration", and a smart pointer takes the name of its raw pointer type.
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
    return TypeName<typename U::element_type*>();
  } else {
    return TypeName<U>();
  }
}

template <class T>
FormatArg MakeArg(const T& v) {
  using U = std::remove_cvref_t<T>;
  // Only the address of v is stored, so the argument must outlive the FormatArg; Sprintf's array
  // lives for the call.
  FormatArg a{&v, &FormatErased<U>, &TypeNameErased<U>, false, 0};
  // Integer arguments other than bool also carry their value as int64. Unsigned values above
  // INT64_MAX wrap to negative.
  if constexpr (std::is_integral_v<U> && !std::is_same_v<U, bool>) {
    a.is_int = true;
    // A char argument is a small integer of its own signedness, as the other integers are.
    a.int_value = static_cast<int64_t>(v);  // NOLINT(bugprone-signed-char-misuse)
  }
  // nullptr and a null error carry no type-name function.
  if constexpr (std::is_same_v<U, std::nullptr_t>) a.type_name = nullptr;
  if constexpr (std::is_same_v<U, apperr::Error>) {
    if (!v) a.type_name = nullptr;
  }
  return a;
}

}  // namespace detail

// depth_ is raised around nested writes, so FormatNil prints <nil> for any verb inside containers,
// optionals and records.
template <class T>
void Printer::Print(const T& v, Verb verb) {
  ++depth_;
  detail::WriteValue(*this, v, verb);
  --depth_;
}

// Passes v's address with its trampoline so BadVerbRaw can print the value in its %v form. v is
// bound by reference and stays alive for the call.
template <class T>
void Printer::BadVerb(Verb verb, std::string_view type_name, const T& v) {
  BadVerbRaw(verb, type_name, &v, &detail::FormatErased<std::remove_cvref_t<T>>);
}

}  // namespace wire
