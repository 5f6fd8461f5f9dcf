// The type names the service's texts use ("int64", "[]string", "map[string]int",
// "model.FileJSON"), in decoding errors and for the %!verb(type=value) text of a wrongly used
// format verb. Names are built once per type and kept; safe from any thread; nothing blocks.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "apperr/error.h"
#include "wire/record.h"

namespace wire {

template <class T>
std::string_view TypeName();

namespace detail {

// "a::b::C" as "a.b.C". Built forwards rather than by replacing in place: GCC 12 reports a
// false -Wrestrict overlap for std::string::replace inlined into a loop (GCC bug 105329).
inline std::string DotQualified(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == ':' && i + 1 < name.size() && name[i + 1] == ':') {
      out.push_back('.');
      ++i;
    } else {
      out.push_back(name[i]);
    }
  }
  return out;
}

template <class T>
std::string BuildTypeName() {
  using U = std::remove_cvref_t<T>;
  if constexpr (IsVector<U>::value) {
    return "[]" + std::string(TypeName<typename U::value_type>());
  } else if constexpr (IsStdArray<U>::value) {
    return "[" + std::to_string(std::tuple_size_v<U>) + "]" +
           std::string(TypeName<typename U::value_type>());
  } else if constexpr (IsStringMap<U>::value) {
    return "map[string]" + std::string(TypeName<typename U::mapped_type>());
  } else if constexpr (IsOptional<U>::value) {
    return "*" + std::string(TypeName<typename U::value_type>());
  } else if constexpr (std::is_pointer_v<U>) {
    return "*" + std::string(TypeName<std::remove_pointer_t<U>>());
  } else if constexpr (std::is_enum_v<U>) {
    return std::string(TypeName<std::underlying_type_t<U>>());
  } else {
    // Records and every other named type: the qualified name.
    return DotQualified(Qualified(RawTypeName<U>()));
  }
}

}  // namespace detail

template <class T>
std::string_view TypeName() {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<U, char>) {
    return "int32";  // a character is named as a 32-bit code point
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    if constexpr (sizeof(U) == 1) return "int8";
    if constexpr (sizeof(U) == 2) return "int16";
    if constexpr (sizeof(U) == 4) return "int";  // the texts name the plain int "int"
    if constexpr (sizeof(U) == 8) return "int64";
  } else if constexpr (std::is_integral_v<U>) {
    if constexpr (sizeof(U) == 1) return "uint8";
    if constexpr (sizeof(U) == 2) return "uint16";
    if constexpr (sizeof(U) == 4) return "uint32";
    if constexpr (sizeof(U) == 8) return "uint64";
  } else if constexpr (std::is_same_v<U, float>) {
    return "float32";
  } else if constexpr (std::is_same_v<U, double>) {
    return "float64";
  } else if constexpr (std::is_same_v<U, std::string> || std::is_same_v<U, std::string_view> ||
                       std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
    return "string";
  } else if constexpr (std::is_same_v<U, std::chrono::nanoseconds>) {
    return "time.Duration";
  } else if constexpr (std::is_same_v<U, RawJSON>) {
    return "json.RawMessage";
  } else if constexpr (std::is_same_v<U, apperr::Error>) {
    return "error";
  } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
    return "<nil>";
  } else {
    static const std::string name = detail::BuildTypeName<U>();
    return name;
  }
}

}  // namespace wire
