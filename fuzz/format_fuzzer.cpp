// Fuzzes the printf-style formatter: a format text against an argument list of the fuzzer's
// choosing (every kind of value the formatter has a form for, with the fuzzer's values), written
// with Sprintf and with SprintList.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "apperr/error.h"
#include "wire/format.h"
#include "wire/record.h"

namespace {

struct Inner {
  std::string Name;
  int32_t Count = 0;
  static constexpr auto kFields = std::make_tuple(wire::F("name", "Name", &Inner::Name),
                                                  wire::F("count", "Count", &Inner::Count));
};

// Outer holds an Inner, so a record argument carries a nested record as well as a vector, an
// optional and a bool.
struct Outer {
  Inner In;
  std::vector<uint16_t> List;
  std::optional<double> Maybe;
  bool Flag = false;
  static constexpr auto kFields = std::make_tuple(
      wire::F("in", "In", &Outer::In), wire::F("list", "List", &Outer::List),
      wire::F("maybe", "Maybe", &Outer::Maybe), wire::F("flag", "Flag", &Outer::Flag));
};

// Caps the argument count: LLVMFuzzerTestOneInput draws 0 to 8 arguments, so every index i stays
// within the eight slots of each array.
constexpr size_t kMaxArgs = 8;

// Storage for the arguments of one call: one slot per argument position and kind, so every
// argument refers to a value that lives until the call returns.
struct Values {
  std::array<int64_t, kMaxArgs> i64{};
  std::array<uint64_t, kMaxArgs> u64{};
  std::array<int32_t, kMaxArgs> i32{};
  std::array<uint8_t, kMaxArgs> u8{};
  std::array<char, kMaxArgs> ch{};
  std::array<double, kMaxArgs> f64{};
  std::array<float, kMaxArgs> f32{};
  std::array<bool, kMaxArgs> b{};
  std::array<std::string, kMaxArgs> str{};
  std::array<const char*, kMaxArgs> cstr{};
  std::array<apperr::Error, kMaxArgs> err{};
  std::array<std::vector<std::string>, kMaxArgs> vec{};
  std::array<std::map<std::string, int64_t>, kMaxArgs> map{};
  std::array<std::optional<int64_t>, kMaxArgs> opt{};
  std::array<std::chrono::nanoseconds, kMaxArgs> dur{};
  std::array<Outer, kMaxArgs> rec{};
  std::array<wire::Bytes, kMaxArgs> bytes{};
  std::array<std::shared_ptr<int>, kMaxArgs> ptr{};
  // One shared slot, since nullptr has only one value and needs no index.
  std::nullptr_t nil = nullptr;
};

// Draws one argument kind, fills slot i of that kind from the input, and returns MakeArg over that
// slot, so the argument refers into `v` rather than to a temporary.
wire::detail::FormatArg Pick(FuzzedDataProvider& in, Values& v, size_t i) {
  using wire::detail::MakeArg;
  // The range 0 to 18 gives nineteen outcomes: cases 0 to 17 plus 18 through default, so nullptr
  // comes up once in nineteen draws.
  switch (in.ConsumeIntegralInRange<int>(0, 18)) {
    case 0:
      v.i64[i] = in.ConsumeIntegral<int64_t>();
      return MakeArg(v.i64[i]);
    case 1:
      v.u64[i] = in.ConsumeIntegral<uint64_t>();
      return MakeArg(v.u64[i]);
    case 2:
      v.i32[i] = in.ConsumeIntegral<int32_t>();
      return MakeArg(v.i32[i]);
    case 3:
      v.u8[i] = in.ConsumeIntegral<uint8_t>();
      return MakeArg(v.u8[i]);
    case 4:
      v.ch[i] = static_cast<char>(in.ConsumeIntegral<uint8_t>());
      return MakeArg(v.ch[i]);
    case 5:
      v.f64[i] = in.ConsumeFloatingPoint<double>();
      return MakeArg(v.f64[i]);
    case 6:
      v.f32[i] = in.ConsumeFloatingPoint<float>();
      return MakeArg(v.f32[i]);
    case 7:
      v.b[i] = in.ConsumeBool();
      return MakeArg(v.b[i]);
    case 8:
      v.str[i] = in.ConsumeRandomLengthString(64);
      return MakeArg(v.str[i]);
    case 9:
      v.str[i] = in.ConsumeRandomLengthString(64);
      // Either points into str[i], which lives as long as `v`, or is a null C string.
      v.cstr[i] = in.ConsumeBool() ? v.str[i].c_str() : nullptr;
      return MakeArg(v.cstr[i]);
    case 10:
      // Three outcomes: a coded error wrapping a plain cause, a plain error alone, or the slot
      // left at its default-constructed value.
      if (in.ConsumeBool()) {
        v.err[i] = apperr::New(apperr::ErrInternalError, in.ConsumeRandomLengthString(32),
                               apperr::Plain(in.ConsumeRandomLengthString(32)));
      } else if (in.ConsumeBool()) {
        v.err[i] = apperr::Plain(in.ConsumeRandomLengthString(32));
      }
      return MakeArg(v.err[i]);
    case 11:
      // vec[i] starts empty because each call builds a fresh Values and each index is filled once.
      for (int n = in.ConsumeIntegralInRange<int>(0, 4); n > 0; --n) {
        v.vec[i].push_back(in.ConsumeRandomLengthString(16));
      }
      return MakeArg(v.vec[i]);
    case 12:
      for (int n = in.ConsumeIntegralInRange<int>(0, 4); n > 0; --n) {
        // Equal keys overwrite one another, so the map may hold fewer than n entries; for example,
        // n = 3 with two equal keys leaves two.
        v.map[i][in.ConsumeRandomLengthString(16)] = in.ConsumeIntegral<int64_t>();
      }
      return MakeArg(v.map[i]);
    case 13:
      if (in.ConsumeBool()) v.opt[i] = in.ConsumeIntegral<int64_t>();
      return MakeArg(v.opt[i]);
    case 14:
      v.dur[i] = std::chrono::nanoseconds(in.ConsumeIntegral<int64_t>());
      return MakeArg(v.dur[i]);
    case 15:
      v.rec[i].In.Name = in.ConsumeRandomLengthString(16);
      v.rec[i].In.Count = in.ConsumeIntegral<int32_t>();
      for (int n = in.ConsumeIntegralInRange<int>(0, 3); n > 0; --n) {
        v.rec[i].List.push_back(in.ConsumeIntegral<uint16_t>());
      }
      if (in.ConsumeBool()) v.rec[i].Maybe = in.ConsumeFloatingPoint<double>();
      v.rec[i].Flag = in.ConsumeBool();
      return MakeArg(v.rec[i]);
    case 16: {
      const std::string raw = in.ConsumeRandomLengthString(32);
      // Copies the string's bytes into the Bytes slot so the argument sees raw bytes, not a
      // string.
      v.bytes[i].assign(raw.begin(), raw.end());
      return MakeArg(v.bytes[i]);
    }
    case 17:
      // The pointer is either empty or owns a 7.
      if (in.ConsumeBool()) v.ptr[i] = std::make_shared<int>(7);
      return MakeArg(v.ptr[i]);
    default:
      // Reached for selector 18.
      return MakeArg(v.nil);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string format = in.ConsumeRandomLengthString(256);
  // The range is inclusive, so n can be 0, which sends an empty argument list with the format.
  const size_t n = in.ConsumeIntegralInRange<size_t>(0, kMaxArgs);
  Values values;
  std::vector<wire::detail::FormatArg> args;
  // Each position writes only its own slot index, so later picks never overwrite a value that an
  // earlier argument refers to.
  for (size_t i = 0; i < n; ++i) args.push_back(Pick(in, values, i));
  std::string out;
  wire::detail::Sprintf(out, format, args.data(), args.size());
  // Clearing the buffer makes SprintList, which takes no format text, write into an empty string.
  out.clear();
  wire::detail::SprintList(out, args.data(), args.size());
  return 0;
}
