// Record descriptions: one table per record type drives JSON encoding, JSON
// decoding and the %v / %+v text form.
//
//   struct VolMetadataJSON {
//     std::string VolumeID;
//     uint32_t RunID = 0;
//     static constexpr auto kFields = std::make_tuple(
//         wire::F("volumeid", "VolumeID", &VolMetadataJSON::VolumeID),
//         wire::F("runid", "RunID", &VolMetadataJSON::RunID, wire::kOmitEmpty));
//   };
//
// Member types: std::string, bool, every integer width, float, double, wire::Bytes (Base64),
// std::vector<T> (empty => null unless kEmptyList), std::array<T, N> (always written
// whole; on input extra elements are ignored and missing ones are zero), std::optional<T>
// (nullopt => null), std::map<std::string, T> (sorted keys; empty => null), nested
// records, wire::RawJSON, std::chrono::nanoseconds (JSON: integer nanoseconds; text: duration text
// such as "1m30s").
//
// A member of another type, or one with its own reading rules, names its own decode and encode
// functions (`Codec`).
//
// A record may also declare `static constexpr std::string_view kTypeName = "..."` to name itself
// in decoding errors; by default the unqualified C++ type name is used.
// Everything here is compile-time data; nothing blocks.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "apperr/error.h"

namespace wire {

// Field flags, combinable with |.
inline constexpr unsigned kNone = 0;
// The key is left out of the JSON when the value is at its zero value (empty text, 0, false,
// empty list or map, nullopt, empty RawJSON).
inline constexpr unsigned kOmitEmpty = 1;
// An empty std::vector (or map, or Bytes) is written as [] ({} for a map, "" for Bytes) instead
// of null.
inline constexpr unsigned kEmptyList = 2;

// A byte string; JSON form is standard Base64 with padding.
using Bytes = std::vector<uint8_t>;

// A pre-encoded JSON text, written verbatim when encoding (null when empty) and captured as
// compact JSON text when decoding.
struct RawJSON {
  std::string text;
  bool operator==(const RawJSON&) const = default;
};

// A member's own JSON form, for a member whose reading rules are not those of its type (a
// frequency name checked against its list, a time written as text) or whose type has no JSON
// form at all.
//
// `decode` receives the member's value as compact JSON text ("null" for null; not called when
// the member is absent) and fills the member, leaving it as it was when it fails. The record's
// other members are decoded first; then the members with a decode function, in declared order,
// each with the last value its key had. A failing one ends that: the members with a decode
// function declared after it keep their values, and its error is the decoding's error, over any
// type error of another member (the first such failure of the whole value wins). A decode
// function may itself decode JSON with wire::Unmarshal.
//
// `encode` appends the member's JSON text; null: the type's own form.
//
// Whether each function is set is kept beside it: a function's address compared with null is not
// a constant expression where the compiler may not assume it non-null (UBSan's null checks).
template <class M>
struct Codec {
  using DecodeFn = apperr::Error (*)(std::string_view json, M& member);
  using EncodeFn = void (*)(std::string& out, const M& member);

  constexpr Codec() = default;
  constexpr explicit Codec(DecodeFn d) : decode(d), decodes(true) {}
  constexpr Codec(DecodeFn d, EncodeFn e) : decode(d), encode(e), decodes(true), encodes(true) {}
  constexpr Codec(std::nullptr_t, EncodeFn e) : encode(e), encodes(true) {}

  DecodeFn decode = nullptr;
  EncodeFn encode = nullptr;
  bool decodes = false;
  bool encodes = false;
};

// One field of a record: its JSON key ("-" for text form only), its field name (for %+v and
// error messages), the member, its flags and its own JSON form (none by default).
template <class C, class M>
struct Field {
  std::string_view key;
  std::string_view name;
  M C::*member;
  unsigned flags;
  Codec<M> codec;
};

template <class C, class M>
constexpr Field<C, M> F(std::string_view json_key, std::string_view field_name, M C::*member,
                        unsigned flags = kNone) {
  return Field<C, M>{json_key, field_name, member, flags, {}};
}

// A field with its own JSON form (`Codec`).
template <class C, class M>
constexpr Field<C, M> F(std::string_view json_key, std::string_view field_name, M C::*member,
                        Codec<M> codec, unsigned flags = kNone) {
  return Field<C, M>{json_key, field_name, member, flags, codec};
}

// True for a type carrying a `kFields` description.
template <class T>
concept Record = requires {
  std::tuple_size<std::remove_cvref_t<decltype(T::kFields)>>::value;
};

namespace detail {

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
struct IsStdArray : std::false_type {};
template <class T, size_t N>
struct IsStdArray<std::array<T, N>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsStringMap : std::false_type {};
template <class V, class Cmp, class A>
struct IsStringMap<std::map<std::string, V, Cmp, A>> : std::true_type {};

template <class T>
inline constexpr bool kIsInteger =
    std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>;

// The unqualified name of T, taken from the compiler's function signature text.
template <class T>
constexpr std::string_view RawTypeName() {
  std::string_view s = __PRETTY_FUNCTION__;
  const auto start = s.find("T = ") + 4;
  auto end = s.find_first_of(";]", start);
  return s.substr(start, end - start);
}

// "ns::sub::Name" -> "Name"; "Name" -> "Name".
constexpr std::string_view Unqualified(std::string_view s) {
  const auto pos = s.rfind("::");
  return pos == std::string_view::npos ? s : s.substr(pos + 2);
}

// "ns::sub::Name" -> "sub.Name": the innermost namespace qualifies the name in type error
// texts ("model.FileJSON").
constexpr std::string_view Qualified(std::string_view s) {
  const auto pos = s.rfind("::");
  if (pos == std::string_view::npos) return s;
  const auto prev = s.rfind("::", pos == 0 ? 0 : pos - 1);
  return s.substr(prev == std::string_view::npos ? 0 : prev + 2);
}

}  // namespace detail

// The record's name as decoding errors show it ("VolMetadataJSON").
template <Record T>
constexpr std::string_view RecordName() {
  if constexpr (requires { T::kTypeName; }) {
    return T::kTypeName;
  } else {
    return detail::Unqualified(detail::RawTypeName<T>());
  }
}

// Calls fn(field) for every field of the record type T, in declared order.
template <Record T, class Fn>
constexpr void ForEachField(Fn&& fn) {
  std::apply([&](const auto&... field) { (fn(field), ...); }, T::kFields);
}

}  // namespace wire
