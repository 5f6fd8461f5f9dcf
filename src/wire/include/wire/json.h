// The service's JSON codec, driven by record descriptions (wire/record.h).
//
// Encoding is compact and exact: declared key order, kOmitEmpty keys absent at their zero value,
// "<" ">" "&" U+2028 U+2029 escaped as \u003c \u003e \u0026 \u2028 \u2029, other control
// characters as \n \r \t or \u00XX, each byte that is not valid UTF-8 as U+FFFD (written as the
// escape \ufffd), Bytes as padded standard Base64, map keys in ascending byte
// order, an empty list or map as null (unless kEmptyList), RawJSON verbatim, NaN and infinities
// (which JSON cannot hold) as null, no trailing line feed.
//
// Decoding is lenient: keys match member names without regard to letter case (an exact match
// wins), unknown members are ignored, a missing member or null leaves the value as it was, and
// the text must be exactly one JSON value. A wrongly typed member or an out-of-range integer is a
// failure; the rest of the value is still decoded and the first such failure is returned, in the
// wording agents and logs already know: "json: cannot unmarshal number 1.5 into Go struct field
// FileJSON.files.size of type int64" (the decoder's established texts, kept byte for byte).
//
// All functions are safe to call from any number of threads at once (each thread keeps its own
// parser); nothing blocks.
#pragma once

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "apperr/error.h"
#include "wire/base64.h"
#include "wire/record.h"
#include "wire/typename.h"

namespace wire {

template <class T>
std::string Marshal(const T& v);
template <class T>
void MarshalTo(std::string& out, const T& v);
template <class T>
apperr::Error Unmarshal(std::string_view json, T& out);

namespace detail {

// ---- encoding primitives (json_encode.cpp) ----

// Appends `s` as a quoted JSON string with the escapes described above.
void AppendJSONString(std::string& out, std::string_view s);
// Appends the padded standard Base64 form of `data`, quoted.
void AppendJSONBase64(std::string& out, const uint8_t* data, size_t size);
// Appends a float in the shortest form that reads back to the same value: plain decimal for
// magnitudes in [1e-6, 1e21), exponent form ("1e+21", "1e-07") outside; null for NaN and
// infinities, which have no JSON form. `bits` (32 or 64) picks the precision rounded to.
void AppendJSONDouble(std::string& out, double v, int bits);

inline void AppendInt(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}
inline void AppendUint(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

template <class T>
bool IsEmptyValue(const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, std::string> || IsVector<U>::value || IsStringMap<U>::value) {
    return v.empty();
  } else if constexpr (std::is_arithmetic_v<U> || std::is_enum_v<U>) {
    return v == U{};  // false, 0, or an enumeration whose value is 0
  } else if constexpr (std::is_same_v<U, std::chrono::nanoseconds>) {
    return v.count() == 0;
  } else if constexpr (std::is_same_v<U, RawJSON>) {
    return v.text.empty();
  } else if constexpr (IsStdArray<U>::value) {
    return std::tuple_size_v<U> == 0;
  } else if constexpr (IsOptional<U>::value) {
    return !v.has_value();
  } else {
    return false;  // a record is never empty: kOmitEmpty does not drop one
  }
}

template <class T>
void EncodeValue(std::string& out, const T& v, unsigned flags = kNone);

template <Record T, size_t I>
void EncodeField(std::string& out, const T& v, bool& first) {
  constexpr auto& f = std::get<I>(T::kFields);
  if constexpr (f.key != "-") {
    const auto& member = v.*(f.member);
    if ((f.flags & kOmitEmpty) && IsEmptyValue(member)) return;
    if (!first) out.push_back(',');
    first = false;
    out.push_back('"');
    out.append(f.key);
    out.append("\":", 2);
    if constexpr (f.codec.encodes) {
      f.codec.encode(out, member);
    } else {
      EncodeValue(out, member, f.flags);
    }
  }
}

template <Record T, size_t... I>
void EncodeFields(std::string& out, const T& v, std::index_sequence<I...>) {
  bool first = true;
  (EncodeField<T, I>(out, v, first), ...);
}

template <Record T>
void EncodeRecord(std::string& out, const T& v) {
  out.push_back('{');
  EncodeFields(
      out, v,
      std::make_index_sequence<std::tuple_size_v<std::remove_cvref_t<decltype(T::kFields)>>>{});
  out.push_back('}');
}

template <class T>
void EncodeValue(std::string& out, const T& v, unsigned flags) {
  using U = std::remove_cvref_t<T>;
  if constexpr (Record<U>) {
    EncodeRecord(out, v);
  } else if constexpr (std::is_same_v<U, std::string> || std::is_same_v<U, std::string_view>) {
    AppendJSONString(out, v);
  } else if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
    AppendJSONString(out, v ? std::string_view(v) : std::string_view());
  } else if constexpr (std::is_same_v<U, bool>) {
    out.append(v ? "true" : "false");
  } else if constexpr (std::is_enum_v<U>) {
    EncodeValue(out, static_cast<std::underlying_type_t<U>>(v));
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    AppendInt(out, static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<U>) {
    AppendUint(out, static_cast<uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<U>) {
    AppendJSONDouble(out, static_cast<double>(v), sizeof(U) == 4 ? 32 : 64);
  } else if constexpr (std::is_same_v<U, std::chrono::nanoseconds>) {
    AppendInt(out, v.count());
  } else if constexpr (std::is_same_v<U, RawJSON>) {
    if (v.text.empty()) {
      out.append("null");
    } else {
      out.append(v.text);
    }
  } else if constexpr (std::is_same_v<U, Bytes>) {
    if (v.empty() && !(flags & kEmptyList)) {
      out.append("null");
    } else {
      AppendJSONBase64(out, v.data(), v.size());
    }
  } else if constexpr (IsVector<U>::value) {
    if (v.empty() && !(flags & kEmptyList)) {
      out.append("null");
      return;
    }
    out.push_back('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) out.push_back(',');
      first = false;
      EncodeValue(out, e);
    }
    out.push_back(']');
  } else if constexpr (IsStdArray<U>::value) {
    // A fixed-size array is always written whole, zero elements included.
    out.push_back('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) out.push_back(',');
      first = false;
      EncodeValue(out, e);
    }
    out.push_back(']');
  } else if constexpr (IsStringMap<U>::value) {
    if (v.empty() && !(flags & kEmptyList)) {
      out.append("null");
      return;
    }
    // std::map<std::string, ...> with std::less orders keys by bytes already.
    out.push_back('{');
    bool first = true;
    for (const auto& [k, e] : v) {
      if (!first) out.push_back(',');
      first = false;
      AppendJSONString(out, k);
      out.push_back(':');
      EncodeValue(out, e);
    }
    out.push_back('}');
  } else if constexpr (IsOptional<U>::value) {
    if (!v) {
      out.append("null");
    } else {
      EncodeValue(out, *v, flags);
    }
  } else {
    static_assert(sizeof(U) == 0, "wire: type has no JSON form");
  }
}

// ---- decoding ----

enum class JSONKind : uint8_t { kNull, kBool, kInt64, kUint64, kDouble, kString, kArray, kObject };

// One value inside a parsed document (a view; valid while the document lives).
class JSONNode {
 public:
  JSONKind Kind() const;
  bool Bool() const;
  int64_t Int64() const;
  uint64_t Uint64() const;
  double Double() const;
  std::string_view String() const;
  // Appends the value as compact JSON text (the encoder's escaping rules).
  void AppendCompact(std::string& out) const;
  // The value's kind as type errors name it: "string", "number", "bool", "array", "object".
  std::string_view Describe() const;
  // A number's text ("300", "-1", "1.5").
  std::string NumberText() const;

 private:
  friend struct NodeAccess;
  alignas(void*) unsigned char raw_[2 * sizeof(void*)];
};

// Walks the elements of an array node.
class JSONArrayCursor {
 public:
  explicit JSONArrayCursor(const JSONNode& array);
  size_t Size() const;
  bool Next(JSONNode& out);

 private:
  friend struct NodeAccess;
  alignas(void*) unsigned char cur_[2 * sizeof(void*)];
  alignas(void*) unsigned char end_[2 * sizeof(void*)];
  size_t size_;
};

// Walks the members of an object node.
class JSONObjectCursor {
 public:
  explicit JSONObjectCursor(const JSONNode& object);
  bool Next(std::string_view& key, JSONNode& value);

 private:
  friend struct NodeAccess;
  alignas(void*) unsigned char cur_[2 * sizeof(void*)];
  alignas(void*) unsigned char end_[2 * sizeof(void*)];
};

// The decoding context: the first error met and where in the value the walk is, for the type
// error texts ("... into Go struct field FileJSON.files.size of type int64").
class DecodeState {
 public:
  // Records a type mismatch (`what` like "string" or "number 1.5") unless an error is saved.
  void TypeError(std::string_view what, std::string_view type_name);
  void TypeError(const JSONNode& node, std::string_view type_name) {
    if (!err) TypeError(node.Describe(), type_name);
  }
  // A value that does not fit a numeric member: the number is named with its text as sent
  // ("number 1.5", "number 300").
  void NumberTypeError(const JSONNode& node, std::string_view type_name);
  void SaveError(apperr::Error e) {
    if (!err) err = std::move(e);
  }
  // A member's own decode function failed (wire::Codec): its error replaces a type error saved
  // before it, unless another such failure came first.
  void CodecError(apperr::Error e) {
    if (codec_failed) return;
    codec_failed = true;
    err = std::move(e);
  }

  // A list of records longer than the decode may build: nothing of it is decoded. The longest
  // such list is kept, so the caller can name it.
  void RecordsOverLimit(size_t size) {
    records_over_limit = std::max(records_over_limit, size);
    SaveError(apperr::Plain("json: list of " + std::to_string(size) +
                            " records is over the limit of " + std::to_string(max_records)));
  }

  apperr::Error err;
  bool codec_failed = false;
  std::string_view struct_name;        // the record whose field is being decoded
  std::vector<std::string_view> path;  // the JSON keys from the root to the field
  // The most elements one list of records may have (see UnmarshalBounded).
  size_t max_records = std::numeric_limits<size_t>::max();
  size_t records_over_limit = 0;
};

// Equal under ASCII letter-case folding.
bool EqualFoldASCII(std::string_view a, std::string_view b);

// Parses `json` with the calling thread's parser and calls `walk(root)`; returns syntax errors.
apperr::Error ParseAndWalk(std::string_view json, void (*walk)(const JSONNode&, void*), void* ctx);

template <class T>
void DecodeValue(const JSONNode& n, T& out, DecodeState& st);

template <class T>
void DecodeInteger(const JSONNode& n, T& out, DecodeState& st, std::string_view type_name) {
  switch (n.Kind()) {
    case JSONKind::kNull:
      return;
    case JSONKind::kInt64: {
      const int64_t v = n.Int64();
      if constexpr (std::is_signed_v<T>) {
        if (v >= static_cast<int64_t>(std::numeric_limits<T>::min()) &&
            v <= static_cast<int64_t>(std::numeric_limits<T>::max())) {
          out = static_cast<T>(v);
          return;
        }
      } else {
        if (v >= 0 && static_cast<uint64_t>(v) <= std::numeric_limits<T>::max()) {
          out = static_cast<T>(v);
          return;
        }
      }
      break;
    }
    case JSONKind::kUint64: {
      const uint64_t v = n.Uint64();
      if (v <= static_cast<uint64_t>(std::numeric_limits<T>::max())) {
        out = static_cast<T>(v);
        return;
      }
      break;
    }
    default:
      break;
  }
  st.NumberTypeError(n, type_name);
}

template <class T>
void DecodeFloat(const JSONNode& n, T& out, DecodeState& st) {
  double v;
  switch (n.Kind()) {
    case JSONKind::kNull:
      return;
    case JSONKind::kInt64:
      v = static_cast<double>(n.Int64());
      break;
    case JSONKind::kUint64:
      v = static_cast<double>(n.Uint64());
      break;
    case JSONKind::kDouble:
      v = n.Double();
      break;
    default:
      st.NumberTypeError(n, sizeof(T) == 4 ? "float32" : "float64");
      return;
  }
  if constexpr (sizeof(T) == 4) {
    if (v > std::numeric_limits<float>::max() || v < -std::numeric_limits<float>::max()) {
      st.NumberTypeError(n, "float32");
      return;
    }
  }
  out = static_cast<T>(v);
}

// One entry per JSON key of a record: the key and the function decoding into that member, or,
// for a member with its own decode function (wire::Codec), the slot its JSON text waits in until
// the record's other members are decoded.
template <Record T>
struct RecordTable {
  using Fn = void (*)(const JSONNode&, T&, DecodeState&);
  using CodecFn = apperr::Error (*)(std::string_view, T&);
  static constexpr size_t kNone = static_cast<size_t>(-1);
  struct Entry {
    std::string_view key;
    std::string_view name;
    Fn fn;        // null for a member with its own decode function
    size_t slot;  // that member's slot, else kNone
  };
  static constexpr size_t kSize = std::tuple_size_v<std::remove_cvref_t<decltype(T::kFields)>>;

  template <size_t I>
  static constexpr bool HasCodec() {
    return std::get<I>(T::kFields).codec.decodes;
  }

  template <size_t... I>
  static constexpr size_t CountCodecs(std::index_sequence<I...>) {
    return (size_t{0} + ... + (HasCodec<I>() ? 1 : 0));
  }
  static constexpr size_t kCodecs = CountCodecs(std::make_index_sequence<kSize>{});

  // The slot of field I: the number of fields with a decode function declared before it.
  template <size_t I>
  static constexpr size_t SlotOf() {
    if constexpr (!HasCodec<I>()) {
      return kNone;
    } else {
      return CountCodecs(std::make_index_sequence<I>{});
    }
  }

  template <size_t I>
  static void DecodeField(const JSONNode& n, T& rec, DecodeState& st) {
    constexpr auto& f = std::get<I>(T::kFields);
    DecodeValue(n, rec.*(f.member), st);
  }

  template <size_t I>
  static apperr::Error DecodeWithCodec(std::string_view json, T& rec) {
    constexpr auto& f = std::get<I>(T::kFields);
    return f.codec.decode(json, rec.*(f.member));
  }

  template <size_t I>
  static constexpr Entry MakeEntry() {
    constexpr auto& f = std::get<I>(T::kFields);
    if constexpr (HasCodec<I>()) {
      return Entry{f.key, f.name, nullptr, SlotOf<I>()};
    } else {
      return Entry{f.key, f.name, &DecodeField<I>, kNone};
    }
  }

  template <size_t... I>
  static constexpr std::array<Entry, kSize> Make(std::index_sequence<I...>) {
    return {MakeEntry<I>()...};
  }

  static constexpr std::array<Entry, kSize> kEntries = Make(std::make_index_sequence<kSize>{});

  // The decode functions, by slot (declared order).
  template <size_t... I>
  static constexpr std::array<CodecFn, kCodecs> MakeCodecs(std::index_sequence<I...>) {
    std::array<CodecFn, kCodecs> out{};
    ((HasCodec<I>() ? (out[SlotOf<I>()] = &DecodeWithCodec<I>, 0) : 0), ...);
    return out;
  }
  static constexpr std::array<CodecFn, kCodecs> kCodecFns =
      MakeCodecs(std::make_index_sequence<kSize>{});

  // The entry for `key`: an exact match, else the first match without letter case. `next` is
  // where the search starts; members usually arrive in declared order, so it is moved to the
  // entry after the one found.
  static const Entry* Find(std::string_view key, size_t& next) {
    for (size_t k = 0; k < kSize; ++k) {
      const size_t i = next + k < kSize ? next + k : next + k - kSize;
      const Entry& e = kEntries[i];
      if (e.key.size() == key.size() && e.key == key) {
        next = i + 1;
        return e.key == "-" ? nullptr : &e;
      }
    }
    for (size_t i = 0; i < kSize; ++i) {
      const Entry& e = kEntries[i];
      if (e.key != "-" && EqualFoldASCII(e.key, key)) {
        next = i + 1;
        return &e;
      }
    }
    return nullptr;
  }
};

template <Record T>
void DecodeRecord(const JSONNode& n, T& out, DecodeState& st) {
  const JSONKind kind = n.Kind();
  if (kind == JSONKind::kNull) return;
  if (kind != JSONKind::kObject) {
    st.TypeError(n, TypeName<T>());
    return;
  }
  using Table = RecordTable<T>;
  static constexpr std::string_view kName = RecordName<T>();
  const std::string_view saved_struct = st.struct_name;
  // The JSON text of each member with its own decode function, once its key was met.
  std::array<std::optional<std::string>, Table::kCodecs> waiting;
  JSONObjectCursor it(n);
  std::string_view key;
  JSONNode value;
  size_t next = 0;
  while (it.Next(key, value)) {
    const auto* e = Table::Find(key, next);
    if (e == nullptr) continue;
    if constexpr (Table::kCodecs > 0) {
      if (e->fn == nullptr) {
        std::string& text = waiting[e->slot].emplace();
        value.AppendCompact(text);
        continue;
      }
    }
    st.struct_name = kName;
    st.path.push_back(e->key);
    e->fn(value, out, st);
    st.path.pop_back();
  }
  st.struct_name = saved_struct;
  for (size_t i = 0; i < Table::kCodecs; ++i) {
    const std::optional<std::string>& text = waiting[i];
    if (!text) continue;
    if (apperr::Error e = Table::kCodecFns[i](*text, out)) {
      st.CodecError(std::move(e));
      return;
    }
  }
}

template <class T>
void DecodeValue(const JSONNode& n, T& out, DecodeState& st) {
  using U = T;
  if constexpr (Record<U>) {
    DecodeRecord(n, out, st);
  } else if constexpr (std::is_same_v<U, std::string>) {
    const JSONKind k = n.Kind();
    if (k == JSONKind::kString) {
      const std::string_view s = n.String();
      out.assign(s.data(), s.size());
    } else if (k != JSONKind::kNull) {
      st.TypeError(n, "string");
    }
  } else if constexpr (std::is_same_v<U, bool>) {
    const JSONKind k = n.Kind();
    if (k == JSONKind::kBool) {
      out = n.Bool();
    } else if (k != JSONKind::kNull) {
      st.TypeError(n, "bool");
    }
  } else if constexpr (std::is_enum_v<U>) {
    std::underlying_type_t<U> raw = static_cast<std::underlying_type_t<U>>(out);
    DecodeInteger(n, raw, st, TypeName<std::underlying_type_t<U>>());
    out = static_cast<U>(raw);
  } else if constexpr (std::is_integral_v<U>) {
    DecodeInteger(n, out, st, TypeName<U>());
  } else if constexpr (std::is_floating_point_v<U>) {
    DecodeFloat(n, out, st);
  } else if constexpr (std::is_same_v<U, std::chrono::nanoseconds>) {
    int64_t raw = out.count();
    DecodeInteger(n, raw, st, "time.Duration");
    out = std::chrono::nanoseconds(raw);
  } else if constexpr (std::is_same_v<U, RawJSON>) {
    out.text.clear();
    n.AppendCompact(out.text);
  } else if constexpr (IsVector<U>::value) {
    const JSONKind k = n.Kind();
    if constexpr (std::is_same_v<U, Bytes>) {
      if (k == JSONKind::kString) {
        if (auto e = DecodeBase64(n.String(), out)) st.SaveError(std::move(e));
        return;
      }
    }
    if (k == JSONKind::kNull) {
      out.clear();
      return;
    }
    if (k != JSONKind::kArray) {
      st.TypeError(n, TypeName<U>());
      return;
    }
    JSONArrayCursor it(n);
    if constexpr (Record<typename U::value_type>) {
      // Checked before any element is built: a record costs far more decoded than the two
      // bytes "{}" that can stand for it.
      if (it.Size() > st.max_records) {
        st.RecordsOverLimit(it.Size());
        return;
      }
    }
    out.clear();
    out.reserve(it.Size());
    JSONNode e;
    while (it.Next(e)) {
      out.emplace_back();
      DecodeValue(e, out.back(), st);
    }
  } else if constexpr (IsStdArray<U>::value) {
    // A fixed-size array: extra elements are ignored, missing ones are zero.
    const JSONKind k = n.Kind();
    if (k == JSONKind::kNull) return;
    if (k != JSONKind::kArray) {
      st.TypeError(n, TypeName<U>());
      return;
    }
    JSONArrayCursor it(n);
    JSONNode e;
    size_t i = 0;
    for (; i < out.size() && it.Next(e); ++i) DecodeValue(e, out[i], st);
    for (; i < out.size(); ++i) out[i] = typename U::value_type{};
  } else if constexpr (IsStringMap<U>::value) {
    const JSONKind k = n.Kind();
    if (k == JSONKind::kNull) {
      out.clear();
      return;
    }
    if (k != JSONKind::kObject) {
      st.TypeError(n, TypeName<U>());
      return;
    }
    JSONObjectCursor it(n);
    std::string_view key;
    JSONNode value;
    while (it.Next(key, value)) {
      typename U::mapped_type elem{};
      DecodeValue(value, elem, st);
      out.insert_or_assign(std::string(key), std::move(elem));
    }
  } else if constexpr (IsOptional<U>::value) {
    if (n.Kind() == JSONKind::kNull) {
      out.reset();
      return;
    }
    if (!out) out.emplace();
    DecodeValue(n, *out, st);
  } else {
    static_assert(sizeof(U) == 0, "wire: type has no JSON form");
  }
}

template <class T>
void WalkRoot(const JSONNode& root, void* ctx) {
  auto* c = static_cast<std::pair<T*, DecodeState*>*>(ctx);
  DecodeValue(root, *c->first, *c->second);
}

}  // namespace detail

// What a bounded decode found: the error Unmarshal would give (or the limit's own), and the
// length of the longest list of records that was over the limit (0 when none was).
struct BoundedDecode {
  apperr::Error err;
  size_t records_over_limit = 0;
};

// The compact JSON text of `v`.
template <class T>
std::string Marshal(const T& v) {
  std::string out;
  detail::EncodeValue(out, v);
  return out;
}

// Appends the compact JSON text of `v` to `out`.
template <class T>
void MarshalTo(std::string& out, const T& v) {
  detail::EncodeValue(out, v);
}

// Decodes exactly one JSON value from `json` into `out`.
template <class T>
apperr::Error Unmarshal(std::string_view json, T& out) {
  detail::DecodeState st;
  std::pair<T*, detail::DecodeState*> ctx{&out, &st};
  if (auto err = detail::ParseAndWalk(json, &detail::WalkRoot<T>, &ctx)) return err;
  return st.err;
}

// Unmarshal, refusing any list of records longer than `max_records`: such a list is left
// empty, none of its elements is built, and the result names its length. The bound holds what
// a small text can make the decoder build (each record of a list is a whole record however
// short its text). Other members decode as with Unmarshal.
template <class T>
BoundedDecode UnmarshalBounded(std::string_view json, T& out, size_t max_records) {
  detail::DecodeState st;
  st.max_records = max_records;
  std::pair<T*, detail::DecodeState*> ctx{&out, &st};
  if (auto err = detail::ParseAndWalk(json, &detail::WalkRoot<T>, &ctx)) return {err, 0};
  return {st.err, st.records_over_limit};
}

}  // namespace wire
