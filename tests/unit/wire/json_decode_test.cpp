/*
 * Checks wire::Unmarshal, wire::UnmarshalBounded and wire::Marshal on the records from
 * test_records.h. It covers key matching without letter case, null and unknown members, every
 * member type and integer width, and the exact syntax and type error texts. It also covers a bound
 * on lists of records, text that is not UTF-8, fixed-size arrays and a thousand-record round trip.
 * A syntax error leaves the target untouched, while a type error is reported only after the
 * remaining members have been decoded.
 */
#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <string>

#include "apperr/error.h"
#include "test_records.h"
#include "wire/json.h"

namespace {

// A null error maps to "<nil>", so one text comparison covers both success and failure.
std::string ErrText(const apperr::Error& e) { return e ? e->Error() : "<nil>"; }

// Whitespace around the document is accepted, the hash member decodes from base64 ("AQID" gives
// bytes 1, 2, 3), and members absent from a record keep their defaults.
TEST(JSONDecode, RecordWithNestedList) {
  model::VolMetadataJSON v;
  const auto err = wire::Unmarshal(
      R"( {"volumeid":"vol1","runid":7,"files":[{"fileid":"id1","name":"a","size":12,)"
      R"("hash":"AQID","tags":["x"]},{"fileid":"id2","isdir":true}]} )",
      v);
  ASSERT_EQ(err, nullptr) << ErrText(err);
  EXPECT_EQ(v.VolumeID, "vol1");
  EXPECT_EQ(v.RunID, 7u);
  ASSERT_EQ(v.Files.size(), 2u);
  EXPECT_EQ(v.Files[0].Size, 12);
  EXPECT_EQ(v.Files[0].Hash, (wire::Bytes{1, 2, 3}));
  EXPECT_EQ(v.Files[0].Tags, std::vector<std::string>{"x"});
  EXPECT_EQ(v.Files[1].FileID, "id2");
  EXPECT_TRUE(v.Files[1].IsDir);
}

// A list of records over the bound is refused before any of its records is built and named by
// its length; lists of other values and the other members are not bound.
TEST(JSONDecode, BoundedDecodeRefusesLongListsOfRecords) {
  struct Case {
    const char* name;
    std::string json;
    size_t over;   // the length reported, 0 when within the bound
    size_t files;  // the records decoded
    size_t tags;   // the strings of the first record
  } cases[] = {
      {"at the bound", R"({"volumeid":"v","files":[{},{"tags":["a","b","c","d"]}]})", 0, 2, 0},
      {"one over", R"({"volumeid":"v","files":[{},{},{}],"runid":4})", 3, 0, 0},
      {"strings are not records", R"({"files":[{"tags":["a","b","c","d","e"]}]})", 0, 1, 5},
      {"null and absent lists", R"({"volumeid":"v","files":null})", 0, 0, 0},
  };
  for (const Case& c : cases) {
    model::VolMetadataJSON v;
    // BoundedDecode carries both the error and the length of the refused list.
    const wire::BoundedDecode got = wire::UnmarshalBounded(c.json, v, 2);
    EXPECT_EQ(got.records_over_limit, c.over) << c.name;
    // An error is set exactly when some list went over the bound, and none of that list's records
    // are kept.
    EXPECT_EQ(got.err != nullptr, c.over > 0) << c.name << ": " << ErrText(got.err);
    ASSERT_EQ(v.Files.size(), c.files) << c.name;
    if (c.files > 0) {
      EXPECT_EQ(v.Files[0].Tags.size(), c.tags) << c.name;
    }
  }
  // The members beside the refused list still decode, as after a type error.
  model::VolMetadataJSON v;
  const wire::BoundedDecode got =
      wire::UnmarshalBounded(R"({"volumeid":"v","files":[{},{},{}],"runid":4})", v, 2);
  // The error text gives the list's length and then the bound.
  EXPECT_EQ(ErrText(got.err), "json: list of 3 records is over the limit of 2");
  EXPECT_EQ(v.VolumeID, "v");
  EXPECT_EQ(v.RunID, 4u);
  // A syntax error is reported as by Unmarshal.
  EXPECT_EQ(ErrText(wire::UnmarshalBounded("{", v, 2).err), ErrText(wire::Unmarshal("{", v)));
}

// Keys match fields whatever their letter case, including keys inside the nested list.
TEST(JSONDecode, KeysMatchWithoutLetterCase) {
  model::VolMetadataJSON v;
  ASSERT_EQ(wire::Unmarshal(R"({"VolumeID":"a","RUNID":3,"Files":[{"FileId":"f"}]})", v), nullptr);
  EXPECT_EQ(v.VolumeID, "a");
  EXPECT_EQ(v.RunID, 3u);
  ASSERT_EQ(v.Files.size(), 1u);
  EXPECT_EQ(v.Files[0].FileID, "f");

  // An exact match wins over a letter-case match; otherwise the first field in order.
  model::TwoCases t;
  // When both keys are present, each goes to the field it matches exactly, whatever the document
  // order.
  ASSERT_EQ(wire::Unmarshal(R"({"ID":"upper","id":"lower"})", t), nullptr);
  EXPECT_EQ(t.Lower, "lower");
  EXPECT_EQ(t.Upper, "upper");
  model::TwoCases t2;
  ASSERT_EQ(wire::Unmarshal(R"({"Id":"folded"})", t2), nullptr);
  EXPECT_EQ(t2.Lower, "folded");
  EXPECT_EQ(t2.Upper, "");
}

// Unknown members are skipped however deeply nested. Null on a string or number leaves it alone,
// and null on a list empties it. A key named "-" matches no field.
TEST(JSONDecode, UnknownMembersAndNull) {
  model::VolMetadataJSON v;
  v.VolumeID = "kept";
  v.RunID = 9;
  v.Files.resize(3);
  ASSERT_EQ(wire::Unmarshal(R"({"other":{"deep":[1,{"x":null}]},"volumeid":null,"runid":null,)"
                            R"("files":null,"-":"x","more":[true,false]})",
                            v),
            nullptr);
  EXPECT_EQ(v.VolumeID, "kept");  // null leaves the value
  EXPECT_EQ(v.RunID, 9u);
  EXPECT_TRUE(v.Files.empty());  // a null list is an absent list

  model::AllTypes a;
  a.Hidden = "h";
  // Neither the field name nor "-" reaches Hidden, so it keeps "h".
  ASSERT_EQ(wire::Unmarshal(R"({"Hidden":"no","-":"no"})", a), nullptr);
  EXPECT_EQ(a.Hidden, "h");  // text-only fields are not part of the JSON
}

TEST(JSONDecode, AllMemberTypes) {
  model::AllTypes a;
  const auto err = wire::Unmarshal(
      R"({"s":"x\u00e9\n","b":true,"i8":-128,"i16":32767,"i32":-5,"i64":-9223372036854775808,)"
      R"("u8":255,"u16":65535,"u32":4294967295,"u64":18446744073709551615,"d":2,"f32":1.5,)"
      R"("raw":"/w==","list":[1,2,3],"opt":5,"map":{"b":2,"a":1},"nested":{"name":"n"},)"
      R"("json":{ "k" : [ 1 , "v<" ] },"dur":1500})",
      a);
  ASSERT_EQ(err, nullptr) << ErrText(err);
  EXPECT_EQ(a.S, "x\xc3\xa9\n");
  EXPECT_TRUE(a.B);
  EXPECT_EQ(a.I8, -128);
  EXPECT_EQ(a.I16, 32767);
  EXPECT_EQ(a.I32, -5);
  EXPECT_EQ(a.I64, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(a.U8, 255);
  EXPECT_EQ(a.U16, 65535);
  EXPECT_EQ(a.U32, 4294967295u);
  EXPECT_EQ(a.U64, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(a.D, 2.0);
  EXPECT_EQ(a.F32, 1.5f);
  EXPECT_EQ(a.Raw, wire::Bytes{0xff});
  EXPECT_EQ(a.List, (std::vector<int>{1, 2, 3}));
  ASSERT_TRUE(a.Opt.has_value());
  EXPECT_EQ(*a.Opt, 5);
  EXPECT_EQ(a.Map, (std::map<std::string, int>{{"a", 1}, {"b", 2}}));
  EXPECT_EQ(a.Nested.Name, "n");
  EXPECT_EQ(a.Json.text, R"({"k":[1,"v\u003c"]})");
  EXPECT_EQ(a.Dur, std::chrono::nanoseconds(1500));

  // Null resets the pointer-like members.
  ASSERT_EQ(wire::Unmarshal(R"({"opt":null,"json":null,"map":null})", a), nullptr);
  EXPECT_FALSE(a.Opt.has_value());
  EXPECT_EQ(a.Json.text, "null");
  EXPECT_TRUE(a.Map.empty());
}

// Truncated input at any point gives "unexpected end of JSON input". "nul" ends early, while
// "trux" and "fals3" name the wrong character. "01" fails after the top-level value because a
// leading zero ends the number.
TEST(JSONDecode, SyntaxErrorsUseEstablishedTexts) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"  \n ", "unexpected end of JSON input"},
      {R"({"volumeid":)", "unexpected end of JSON input"},
      {R"({"volumeid":"abc)", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {"tru", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"{}{}", "invalid character '{' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"{,}", "invalid character ',' looking for beginning of object key string"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"nul", "unexpected end of JSON input"},
      {"fals3", "invalid character '3' in literal false (expecting 'e')"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal"},
      {"1e+", "unexpected end of JSON input"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {std::string("\"a\x01\"", 4), "invalid character '\\x01' in string literal"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
      {"\xc3\xa9", "invalid character '\xc3\x83' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    model::VolMetadataJSON v;
    EXPECT_EQ(ErrText(wire::Unmarshal(c.in, v)), c.want) << c.in;
  }
  // A syntax error leaves the value untouched, even the part before the error.
  model::VolMetadataJSON v;
  EXPECT_NE(wire::Unmarshal(R"({"volumeid":"x","runid":1,})", v), nullptr);
  EXPECT_EQ(v.VolumeID, "");
}

// A string, bool or object is named only by its kind, while a number refused by an integer field
// is quoted as written, 2.0 included. The path runs from the innermost record type through the
// member names from the top. A bad list element names the element type. Base64 errors keep their
// offset within the string, and a top-level mismatch says "Go value".
TEST(JSONDecode, TypeErrorsUseEstablishedTexts) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {R"({"runid":"5"})",
       "json: cannot unmarshal string into Go struct field VolMetadataJSON.runid of type uint32"},
      {R"({"runid":4294967296})",
       "json: cannot unmarshal number 4294967296 into Go struct field "
       "VolMetadataJSON.runid of type uint32"},
      {R"({"runid":-1})",
       "json: cannot unmarshal number -1 into Go struct field VolMetadataJSON.runid of type "
       "uint32"},
      {R"({"runid":1.5})",
       "json: cannot unmarshal number 1.5 into Go struct field VolMetadataJSON.runid of type "
       "uint32"},
      {R"({"runid":true})",
       "json: cannot unmarshal bool into Go struct field VolMetadataJSON.runid of type uint32"},
      {R"({"volumeid":5})",
       "json: cannot unmarshal number into Go struct field VolMetadataJSON.volumeid of type "
       "string"},
      {R"({"volumeid":{}})",
       "json: cannot unmarshal object into Go struct field VolMetadataJSON.volumeid of type "
       "string"},
      {R"({"files":{}})",
       "json: cannot unmarshal object into Go struct field "
       "VolMetadataJSON.files of type []model.FileJSON"},
      {R"({"files":[{"size":"12"}]})",
       "json: cannot unmarshal string into Go struct field FileJSON.files.size of type int64"},
      {R"({"files":[{"size":2.0}]})",
       "json: cannot unmarshal number 2.0 into Go struct field FileJSON.files.size of type int64"},
      {R"({"files":[{"size":9223372036854775808}]})",
       "json: cannot unmarshal number 9223372036854775808 into Go struct field "
       "FileJSON.files.size of type int64"},
      {R"({"files":[{"isdir":1}]})",
       "json: cannot unmarshal number into Go struct field FileJSON.files.isdir of type bool"},
      {R"({"files":["x"]})",
       "json: cannot unmarshal string into Go struct field VolMetadataJSON.files of type "
       "model.FileJSON"},
      {R"({"files":[{"hash":"AQI"}]})", "illegal base64 data at input byte 0"},
      {R"({"files":[{"hash":"A===")"
       R"(}]})",
       "illegal base64 data at input byte 1"},
      {R"({"files":[{"hash":"AQ==AQ=="}]})", "illegal base64 data at input byte 4"},
      {R"({"files":[{"hash":"AQ*="}]})", "illegal base64 data at input byte 2"},
      {"[1]", "json: cannot unmarshal array into Go value of type model.VolMetadataJSON"},
      {R"("text")", "json: cannot unmarshal string into Go value of type model.VolMetadataJSON"},
  };
  for (const auto& c : cases) {
    model::VolMetadataJSON v;
    EXPECT_EQ(ErrText(wire::Unmarshal(c.in, v)), c.want) << c.in;
  }
}

// For each integer width, the extreme value decodes, and the value one past it, or -1 for
// unsigned, is refused with its text quoted back. The 32-bit signed member is named "int".
TEST(JSONDecode, IntegerRangesOfEveryWidth) {
  struct Case {
    std::string key;
    std::string good;
    std::string bad;
    std::string type;
  };
  const Case cases[] = {
      {"i8", "-128", "128", "int8"},
      {"i16", "-32768", "32768", "int16"},
      {"i32", "2147483647", "-2147483649", "int"},
      {"u8", "255", "256", "uint8"},
      {"u16", "65535", "-1", "uint16"},
      {"u32", "4294967295", "4294967296", "uint32"},
      {"u64", "18446744073709551615", "-1", "uint64"},
      {"i64", "9223372036854775807", "9223372036854775808", "int64"},
  };
  for (const auto& c : cases) {
    model::AllTypes a;
    EXPECT_EQ(wire::Unmarshal("{\"" + c.key + "\":" + c.good + "}", a), nullptr) << c.key;
    EXPECT_EQ(ErrText(wire::Unmarshal("{\"" + c.key + "\":" + c.bad + "}", a)),
              "json: cannot unmarshal number " + c.bad + " into Go struct field AllTypes." + c.key +
                  " of type " + c.type);
  }
  model::AllTypes a;
  // A float32 member refuses a number beyond its range, and the number is written in exponent form
  // in the message.
  EXPECT_EQ(
      ErrText(wire::Unmarshal(R"({"f32":1e39})", a)),
      "json: cannot unmarshal number 1e+39 into Go struct field AllTypes.f32 of type float32");
  // The duration member refuses text such as "1s" and takes only numbers.
  EXPECT_EQ(
      ErrText(wire::Unmarshal(R"({"dur":"1s"})", a)),
      "json: cannot unmarshal string into Go struct field AllTypes.dur of type time.Duration");
}

// Only the first type error is reported; the bad size in the list is not. The members after the
// first error are still decoded, and the list record with the bad size is still appended.
TEST(JSONDecode, ATypeErrorStillDecodesTheRest) {
  model::VolMetadataJSON v;
  const auto err = wire::Unmarshal(R"({"runid":"x","volumeid":"v","files":[{"size":"s"}]})", v);
  EXPECT_EQ(
      ErrText(err),
      "json: cannot unmarshal string into Go struct field VolMetadataJSON.runid of type uint32");
  EXPECT_EQ(v.VolumeID, "v");
  EXPECT_EQ(v.Files.size(), 1u);
}

TEST(JSONDecode, TextThatIsNotUTF8) {
  // Bytes that are not UTF-8 and unpaired surrogate escapes decode as U+FFFD; a paired
  // surrogate escape decodes as the one character it stands for.
  model::FileJSON f;
  ASSERT_EQ(wire::Unmarshal("{\"name\":\"a\xff"
                            "b\"}",
                            f),
            nullptr);
  EXPECT_EQ(f.Name,
            "a\xef\xbf\xbd"
            "b");
  // The same record is reused, and the second decode overwrites Name.
  ASSERT_EQ(wire::Unmarshal(R"({"name":"x\ud800y","fileid":"\ud83d\ude00"})", f), nullptr);
  EXPECT_EQ(f.Name, "x\xef\xbf\xbdy");
  EXPECT_EQ(f.FileID, "\xf0\x9f\x98\x80");
}

TEST(JSONDecode, FixedSizeArrays) {
  // A fixed-size array takes the first N elements: extra ones are ignored, missing ones are zero.
  std::array<int64_t, 3> a{9, 9, 9};
  ASSERT_EQ(wire::Unmarshal("[1,2,3,4]", a), nullptr);
  EXPECT_EQ(a, (std::array<int64_t, 3>{1, 2, 3}));
  ASSERT_EQ(wire::Unmarshal("[5]", a), nullptr);
  // Elements missing from the input become zero rather than keeping 2 and 3 from the previous
  // decode.
  EXPECT_EQ(a, (std::array<int64_t, 3>{5, 0, 0}));
  EXPECT_EQ(wire::Marshal(a), "[5,0,0]");
  // An object cannot fill an array; the type is written as [3]int64.
  EXPECT_EQ(wire::Unmarshal("{}", a)->Error(),
            "json: cannot unmarshal object into Go value of type [3]int64");
}

TEST(JSONDecode, IntegersBeyond64Bits) {
  // A float member takes them, an unknown member ignores them, an integer member refuses them.
  model::AllTypes a;
  ASSERT_EQ(wire::Unmarshal(R"({"unknown":123456789012345678901234567890,"d":-1e2,)"
                            R"("f32":18446744073709551616})",
                            a),
            nullptr);
  EXPECT_EQ(a.D, -100.0);
  EXPECT_EQ(a.F32, 18446744073709551616.0f);
  EXPECT_NE(wire::Unmarshal(R"({"u64":18446744073709551616})", a), nullptr);
  // The refused value is not stored, so U64 keeps its previous 0.
  EXPECT_EQ(a.U64, 0u);
}

// Top-level lists and maps decode directly. A null map value creates its key with an empty list.
TEST(JSONDecode, TopLevelKindsAndRoundTrip) {
  std::vector<model::FileJSON> files;
  ASSERT_EQ(wire::Unmarshal(R"([{"name":"a"},{"name":"b"}])", files), nullptr);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[1].Name, "b");

  std::map<std::string, std::vector<int>> m;
  ASSERT_EQ(wire::Unmarshal(R"({"x":[1],"y":null})", m), nullptr);
  EXPECT_EQ(m["x"], std::vector<int>{1});
  EXPECT_TRUE(m["y"].empty());

  model::VolMetadataJSON big;
  // The characters that need escaping in JSON text, plus a multi-byte sequence, go through encode
  // and decode.
  big.VolumeID = "vol<&>\xe2\x80\xa8";
  big.RunID = 42;
  for (int i = 0; i < 1000; ++i) {
    model::FileJSON f;
    // Adding i to 100000000000 keeps every suffix twelve digits long.
    f.FileID = "00000000-0000-0000-0000-" + std::to_string(100000000000 + i);
    f.Name = "dir/file \"" + std::to_string(i) + "\"\t\xc3\xa9";
    // i % 63 keeps the shift at 62 or less, so every size is a positive int64 of up to 2^62.
    f.Size = int64_t{1} << (i % 63);
    f.Attrs = static_cast<uint32_t>(i);
    f.Hash = {static_cast<uint8_t>(i), 0, 0xff};
    big.Files.push_back(f);
  }
  const std::string json = wire::Marshal(big);
  model::VolMetadataJSON back;
  ASSERT_EQ(wire::Unmarshal(json, back), nullptr);
  // Encoding the decoded copy must reproduce the same text byte for byte, so decoding loses
  // nothing and encoding writes each value one way.
  EXPECT_EQ(wire::Marshal(back), json);
}

}  // namespace
