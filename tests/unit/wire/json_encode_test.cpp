/*
 * Checks the JSON text that wire::Marshal and wire::MarshalTo produce, byte for byte: string
 * escaping, record member order and flags, every supported member type, base64 for byte arrays,
 * number formatting, and top-level values that are not records. Records declare their members
 * through a static kFields tuple of wire::F entries (JSON key, member name, member pointer,
 * optional flags), and the same value is often checked both inside a record and on its own.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "test_records.h"
#include "wire/json.h"

namespace {

// Single-member record whose key is "t", so a bare string and the same string inside a record can
// be compared.
struct Text {
  std::string T;
  static constexpr auto kFields = std::make_tuple(wire::F("t", "T", &Text::T));
};

TEST(JSONEncode, StringEscapes) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Invalid input is replaced per byte, not per sequence: the overlong pair gives two replacements
  // and the four-byte value above U+10FFFF gives four.
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"quote\" back\\ slash/", R"("quote\" back\\ slash/")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x08\x0c\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"line\xe2\x80\xa8para\xe2\x80\xa9", R"("line\u2028para\u2029")"},
      // Bytes that are not UTF-8: each bad byte becomes U+FFFD, written as the escape \ufffd.
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},                      // truncated sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong form
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"", R"("")"},
  };
  for (const auto& c : cases) {
    // Wrapped form: a case whose want is "\"plain\"" must come out as {"t":"plain"}.
    EXPECT_EQ(wire::Marshal(Text{c.in}), R"({"t":)" + c.want + "}") << c.in;
    EXPECT_EQ(wire::Marshal(c.in), c.want) << c.in;
  }
}

// Each of the 12 specials is placed at all 20 offsets of a 20-byte run of plain letters, from
// first byte to last; the last four rows expect no change, which checks that the block skip does
// not rewrite bytes it should copy.
TEST(JSONEncode, EscapesAtEveryOffsetOfLongStrings) {
  // The writer skips plain text in blocks; a special byte must be found wherever it sits.
  const std::pair<std::string, std::string> specials[] = {
      {"<", "\\u003c"},         {">", "\\u003e"},    {"&", "\\u0026"},
      {"\"", "\\\""},           {"\\", "\\\\"},      {"\n", "\\n"},
      {"\x1f", "\\u001f"},      {"\xff", "\\ufffd"}, {"\xe2\x80\xa8", "\\u2028"},
      {"\xc3\xa9", "\xc3\xa9"}, {"\x7f", "\x7f"},    {" ", " "}};
  for (const auto& [raw, escaped] : specials) {
    for (size_t pos = 0; pos < 20; ++pos) {
      // pos + (19 - pos) is always 19, so every input has 19 plain bytes plus the special; at pos
      // 0 the special leads, at pos 19 it ends the text.
      const std::string before(pos, 'a'), after(19 - pos, 'z');
      EXPECT_EQ(wire::Marshal(before + raw + after), "\"" + before + escaped + after + "\"")
          << pos << " " << escaped;
    }
  }
}

// Keys follow the kFields order; members flagged kOmitEmpty vanish when zero, false or empty,
// while unflagged ones stay, so "size":0 is written and the empty Files vector becomes null.
TEST(JSONEncode, DeclaredOrderAndOmitEmpty) {
  model::VolMetadataJSON v;
  EXPECT_EQ(wire::Marshal(v), R"({"volumeid":"","files":null})");

  v.VolumeID = "vol1";
  v.RunID = 7;
  model::FileJSON f;
  f.FileID = "id1";
  f.Name = "a.txt";
  f.Size = 0;
  v.Files.push_back(f);
  f.FileID = "id2";
  f.Attrs = 32;
  f.IsDir = true;
  f.Hash = {1, 2, 3};
  f.Tags = {"x", "y"};
  v.Files.push_back(f);
  // The second file keeps Name and Size from the first, because f is reused and only some members
  // change before the second push_back.
  EXPECT_EQ(wire::Marshal(v),
            R"({"volumeid":"vol1","runid":7,"files":[)"
            R"({"fileid":"id1","name":"a.txt","size":0},)"
            R"({"fileid":"id2","name":"a.txt","size":0,"attrs":32,"isdir":true,"hash":"AQID",)"
            R"("tags":["x","y"]}]})");
}

// The default object shows how empty values look: empty vectors, maps, byte arrays, optionals and
// RawJSON are null, except EmptyList, whose kEmptyList flag makes it []; the nested record is
// written in full and Hidden, keyed "-", never appears.
TEST(JSONEncode, AllMemberTypes) {
  model::AllTypes a;
  EXPECT_EQ(wire::Marshal(a),
            R"({"s":"","b":false,"i8":0,"i16":0,"i32":0,"i64":0,"u8":0,"u16":0,"u32":0,"u64":0,)"
            R"("d":0,"f32":0,"raw":null,"list":null,"emptylist":[],"opt":null,"map":null,)"
            R"("emptymap":null,"nested":{"fileid":"","name":"","size":0},"json":null,"dur":0})");

  a.S = "s";
  a.B = true;
  a.I8 = -128;
  a.I16 = -32768;
  a.I32 = std::numeric_limits<int32_t>::min();
  a.I64 = std::numeric_limits<int64_t>::min();
  a.U8 = 255;
  a.U16 = 65535;
  a.U32 = 4294967295u;
  a.U64 = std::numeric_limits<uint64_t>::max();
  a.D = 1.5;
  // 0.1f must print as 0.1, so a float is formatted from its own shortest digits and not widened
  // to double first.
  a.F32 = 0.1f;
  a.Raw = {0xff};
  a.List = {3, 1, 2};
  a.Opt = 0;
  // Map keys come out sorted by byte value: "B" (0x42) before "a" (0x61) before "b", and the key
  // starting with byte 0xc3 last.
  a.Map = {{"b", 1}, {"a", 2}, {"B", 3}, {"\xc3\xa9", 4}};
  a.Json.text = R"({"x":[1,2]})";
  // Durations are written as a nanosecond count: 1500 ms gives 1500000000.
  a.Dur = std::chrono::milliseconds(1500);
  a.Hidden = "never in JSON";
  EXPECT_EQ(wire::Marshal(a),
            R"({"s":"s","b":true,"i8":-128,"i16":-32768,"i32":-2147483648,)"
            R"("i64":-9223372036854775808,"u8":255,"u16":65535,"u32":4294967295,)"
            R"("u64":18446744073709551615,"d":1.5,"f32":0.1,"raw":"/w==","list":[3,1,2],)"
            R"("emptylist":[],"opt":0,"map":{"B":3,"a":2,"b":1,"é":4},"emptymap":null,)"
            R"("nested":{"fileid":"","name":"","size":0},"json":{"x":[1,2]},"dur":1500000000})");
}

// Standard base64 with '=' padding: 1 byte gives two characters plus "==", 2 bytes give three plus
// "=", 3 bytes give four; the 0xfb 0xff 0xbf row checks the '+' and '/' characters.
TEST(JSONEncode, Base64) {
  struct Case {
    wire::Bytes in;
    std::string want;
  };
  const Case cases[] = {
      {{1}, R"("AQ==")"},
      {{1, 2}, R"("AQI=")"},
      {{1, 2, 3}, R"("AQID")"},
      {{0xfb, 0xff, 0xbf}, R"("+/+/")"},
      {{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}, R"("aGVsbG8gd29ybGQ=")"},
  };
  for (const auto& c : cases) EXPECT_EQ(wire::Marshal(c.in), c.want);
  // An empty byte array is null, not "".
  EXPECT_EQ(wire::Marshal(wire::Bytes{}), "null");
}

TEST(JSONEncode, Floats) {
  struct Case {
    double in;
    std::string want;
  };
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {100, "100"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {1.2345e-10, "1.2345e-10"},
      {123456789.125, "123456789.125"},
      {std::nan(""), "null"},
      {INFINITY, "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(wire::Marshal(c.in), c.want) << c.in;
  EXPECT_EQ(wire::Marshal(3.4e38f), "3.4e+38");
  EXPECT_EQ(wire::Marshal(1e-7f), "1e-7");
}

// Top-level containers follow the same rules as members: an empty vector is null, also as a map
// value.
TEST(JSONEncode, TopLevelValuesAndAppend) {
  EXPECT_EQ(wire::Marshal(std::vector<std::string>{}), "null");
  EXPECT_EQ(wire::Marshal(std::vector<std::string>{"a"}), R"(["a"])");
  EXPECT_EQ(wire::Marshal(std::map<std::string, std::vector<int>>{{"k", {}}}), R"({"k":null})");
  EXPECT_EQ(wire::Marshal(std::optional<std::string>{}), "null");
  EXPECT_EQ(wire::Marshal(true), "true");
  EXPECT_EQ(wire::Marshal(uint64_t{42}), "42");

  // MarshalTo appends to what the string already holds, with no separator between calls and, as
  // the last check shows, no trailing newline.
  std::string out = "prefix ";
  wire::MarshalTo(out, Text{"x"});
  wire::MarshalTo(out, Text{"y"});
  EXPECT_EQ(out, R"(prefix {"t":"x"}{"t":"y"})");
  EXPECT_NE(wire::Marshal(Text{"x"}).back(), '\n');
}

}  // namespace
