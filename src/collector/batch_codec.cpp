/*
 * Turns a file batch and its API version into one compact binary journal entry and back. Writer
 * appends fixed-width little-endian integers, 32-bit length-prefixed strings and byte strings, and
 * counted maps and vectors; Reader reads the same forms in the same order. Records are walked
 * through their `kFields` tuple of member pointers, so the order of `kFields` is the order on the
 * wire, and both sides must agree on it. Reader keeps a sticky failure flag, so the decoder checks
 * it once, after the last field, together with whether every byte was used.
 */
#include "collector/batch_codec.h"

#include <cstdint>
#include <cstring>
#include <tuple>
#include <type_traits>

namespace collector {
namespace {

// The first byte of every entry: the layout below. A new layout takes a new value, and the
// decoder keeps reading the old ones, since a journal outlives the binary that wrote it.
constexpr uint8_t kFormat1 = 1;

// Appends to the caller's string through a reference, so that string must outlive the Writer.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  template <class T>
  void Put(const T& v) {
    // Tested before the integral branch because bool is integral too; it takes one byte, 0 or 1.
    if constexpr (std::is_same_v<T, bool>) {
      out_.push_back(v ? '\1' : '\0');
    } else if constexpr (std::is_integral_v<T>) {
      // Little-endian through the unsigned type, so a negative value round-trips: an int32_t of -2
      // becomes the bytes FE FF FF FF.
      auto u = static_cast<std::make_unsigned_t<T>>(v);
      for (size_t i = 0; i < sizeof(T); ++i) {
        out_.push_back(static_cast<char>(static_cast<uint8_t>(u >> (8 * i))));
      }
    } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, wire::Bytes>) {
      // A 32-bit length, then the raw bytes: "abc" becomes 03 00 00 00 followed by the three
      // characters.
      Put(static_cast<uint32_t>(v.size()));
      out_.append(reinterpret_cast<const char*>(v.data()), v.size());
    } else if constexpr (std::is_same_v<T, std::array<int64_t, 3>>) {
      // Exactly three values and no count, since the size is part of the type.
      for (int64_t x : v) Put(x);
    } else if constexpr (std::is_same_v<T, std::map<std::string, wire::Bytes>>) {
      // A count, then key and value pairs in the map's sorted key order.
      Put(static_cast<uint32_t>(v.size()));
      for (const auto& [k, b] : v) {
        Put(k);
        Put(b);
      }
    } else if constexpr (std::is_same_v<T, std::vector<datastore::FileJSON>>) {
      Put(static_cast<uint32_t>(v.size()));
      for (const auto& f : v) PutRecord(f);
    } else {
      // The condition depends on T, so it fires only for a type that reaches this branch; a new
      // member type needs a branch here and in Reader::Get.
      static_assert(sizeof(T) == 0, "a member type without a journal form");
    }
  }

  template <class R>
  void PutRecord(const R& r) {
    // Each `kFields` element carries a `member` pointer, and the fold expression writes them left
    // to right; GetRecord reads in the same order.
    std::apply([&](const auto&... field) { (Put(r.*(field.member)), ...); }, R::kFields);
  }

 private:
  std::string& out_;
};

// Reads from a view it does not own; the bytes must stay alive while it is used.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  bool Failed() const { return failed_; }
  bool AtEnd() const { return in_.empty(); }

  template <class T>
  void Get(T& v) {
    // Once a read has failed, every later Get leaves its target unchanged.
    if (failed_) return;
    if constexpr (std::is_same_v<T, bool>) {
      uint8_t b = 0;
      Get(b);
      v = b != 0;
    } else if constexpr (std::is_integral_v<T>) {
      if (!need(sizeof(T))) return;
      std::make_unsigned_t<T> u = 0;
      for (size_t i = 0; i < sizeof(T); ++i) {
        // Each char is cast to uint8_t before widening, so a byte of 0x80 or more does not
        // sign-extend into the higher bytes.
        u |= static_cast<std::make_unsigned_t<T>>(static_cast<uint8_t>(in_[i])) << (8 * i);
      }
      in_.remove_prefix(sizeof(T));
      v = static_cast<T>(u);
    } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, wire::Bytes>) {
      uint32_t n = 0;
      Get(n);
      // A length beyond the bytes left sets the failure instead of reading past the end.
      if (!need(n)) return;
      v.assign(reinterpret_cast<const typename T::value_type*>(in_.data()),
               reinterpret_cast<const typename T::value_type*>(in_.data()) + n);
      in_.remove_prefix(n);
    } else if constexpr (std::is_same_v<T, std::array<int64_t, 3>>) {
      for (int64_t& x : v) Get(x);
    } else if constexpr (std::is_same_v<T, std::map<std::string, wire::Bytes>>) {
      uint32_t n = 0;
      Get(n);
      for (uint32_t i = 0; i < n && !failed_; ++i) {
        std::string k;
        Get(k);
        // A repeated key overwrites the earlier value through operator[].
        Get(v[std::move(k)]);
      }
    } else if constexpr (std::is_same_v<T, std::vector<datastore::FileJSON>>) {
      uint32_t n = 0;
      Get(n);
      // Each record takes far more than one byte, so a count beyond the bytes left is damage,
      // not a reason to reserve memory.
      if (!need(0) || n > in_.size()) {
        failed_ = true;
        return;
      }
      v.resize(n);
      for (auto& f : v) GetRecord(f);
    } else {
      static_assert(sizeof(T) == 0, "a member type without a journal form");
    }
  }

  template <class R>
  void GetRecord(R& r) {
    std::apply([&](const auto&... field) { (Get(r.*(field.member)), ...); }, R::kFields);
  }

 private:
  // Sets the sticky failure when too few bytes remain.
  bool need(size_t n) {
    if (failed_ || in_.size() < n) {
      failed_ = true;
      return false;
    }
    return true;
  }

  std::string_view in_;
  bool failed_ = false;
};

}  // namespace

// Layout: format byte, API version in the integral branch, then the batch's fields.
std::string EncodeJournalBatch(APIVersion version, const datastore::FilesBulkDataJSON& batch) {
  std::string out;
  out.reserve(64 + ApproxBatchBytes(batch) / 2);
  Writer w(out);
  w.Put(kFormat1);
  w.Put(version);
  w.PutRecord(batch);
  return out;
}

apperr::Result<std::pair<APIVersion, datastore::FilesBulkDataJSON>> DecodeJournalBatch(
    std::string_view entry) {
  Reader r(entry);
  uint8_t format = 0;
  r.Get(format);
  // An empty entry fails the first Get, leaves format 0 and reports "(0)".
  if (r.Failed() || format != kFormat1) {
    return apperr::Plain("a journal entry of an unknown format (" + std::to_string(format) + ")");
  }
  std::pair<APIVersion, datastore::FilesBulkDataJSON> out;
  r.Get(out.first);
  r.GetRecord(out.second);
  // Bytes left over after the record count as damage as well.
  if (r.Failed() || !r.AtEnd()) return apperr::Plain("a damaged journal entry of a file batch");
  return out;
}

// Counts object sizes plus string capacities, and 64 bytes for each extended-attribute entry.
size_t ApproxBatchBytes(const datastore::FilesBulkDataJSON& batch) {
  size_t n = sizeof batch + batch.VolID.capacity();
  for (const datastore::FileJSON& f : batch.Files) {
    n += sizeof f + f.FileID.capacity() + f.ParentID.capacity() + f.OldParentID.capacity() +
         f.VolumeID.capacity() + f.Name.capacity() + f.OldName.capacity() + f.UID.capacity() +
         f.UserName.capacity() + f.Type.capacity() + f.Action.capacity();
    for (const auto& [k, v] : f.EA) n += 64 + k.capacity() + v.capacity();
  }
  return n;
}

}  // namespace collector
