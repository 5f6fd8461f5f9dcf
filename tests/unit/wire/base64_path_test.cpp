// Base64 in both alphabets and lexical path cleaning.
#include <gtest/gtest.h>

#include "wire/base64.h"
#include "wire/path.h"

namespace {

// Each case's bytes must encode to its text, and that text must decode back to the same bytes. One
// or two leftover bytes get two or one '=' of padding, and the three zero bytes show that embedded
// zeros survive both ways.
TEST(Base64, StandardRoundTripAndPadding) {
  struct Case {
    std::string bytes, text;
  };
  const Case cases[] = {
      {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"\xfb\xff", "+/8="}, {std::string("\0\0\0", 3), "AAAA"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(wire::Base64Encode(tc.bytes), tc.text);
    std::vector<uint8_t> out;
    // DecodeBase64 returns a null error on success and writes the decoded bytes into out.
    ASSERT_EQ(wire::DecodeBase64(tc.text, out), nullptr) << tc.text;
    EXPECT_EQ(std::string(out.begin(), out.end()), tc.bytes);
  }
}

TEST(Base64, StandardDecodeErrorsNameTheOffendingByte) {
  struct Case {
    std::string text, error;  // "" = decodes
  };
  const Case cases[] = {
      {"Zm9v\r\nYg==", ""},  // line breaks are skipped
      {"Zg", "illegal base64 data at input byte 0"},
      {"Zg=", "illegal base64 data at input byte 3"},
      {"Z===", "illegal base64 data at input byte 1"},
      {"Zg==Zg==", "illegal base64 data at input byte 4"},
      {"Zm-v", "illegal base64 data at input byte 2"},
  };
  for (const auto& tc : cases) {
    // Filled beforehand so that a failing decode can be seen to leave out as it was, neither
    // cleared nor partly written.
    std::vector<uint8_t> out = {1, 2, 3};
    apperr::Error err = wire::DecodeBase64(tc.text, out);
    if (tc.error.empty()) {
      EXPECT_EQ(err, nullptr) << tc.text;
    } else {
      ASSERT_NE(err, nullptr) << tc.text;
      EXPECT_EQ(err->Error(), tc.error) << tc.text;
      EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3})) << "output kept on failure";
    }
  }
}

// The URL-safe strict decoder takes '-' and '_' and refuses '+', '/', any '=' and a lone final
// character. It also refuses a final character whose unused low bits are set, so "Zh" fails
// although it shares its high bits with "Zg". Each byte string therefore has exactly one accepted
// text.
TEST(Base64, URLStrictAcceptsOnlyTheCanonicalSpelling) {
  struct Case {
    std::string text;
    std::string bytes;  // meaningful when error is empty
    std::string error;
  };
  const Case cases[] = {
      {"", "", ""},
      {"Zg", "f", ""},
      {"Zm8", "fo", ""},
      {"-_8", "\xfb\xff", ""},
      {"Zh", "", "illegal base64 data at input byte 1"},   // unused low bits set
      {"Zm9", "", "illegal base64 data at input byte 2"},  // idem, 2 bits
      {"Zg==", "", "illegal base64 data at input byte 2"},
      {"Zg=", "", "illegal base64 data at input byte 2"},
      {"Z", "", "illegal base64 data at input byte 0"},
      {"Zm9vY", "", "illegal base64 data at input byte 4"},
      {"+/8", "", "illegal base64 data at input byte 0"},  // the standard alphabet
  };
  for (const auto& tc : cases) {
    auto r = wire::DecodeBase64URLStrict(tc.text);
    if (tc.error.empty()) {
      ASSERT_TRUE(r.ok()) << tc.text;
      EXPECT_EQ(*r, tc.bytes);
    } else {
      ASSERT_FALSE(r.ok()) << tc.text;
      EXPECT_EQ(r.error()->Error(), tc.error) << tc.text;
    }
  }
}

// CleanPath works on the text alone: repeated and trailing slashes and "." parts go, and ".."
// removes the part before it. A ".." above the root is dropped for an absolute path but kept for a
// relative one. An empty result becomes ".".
TEST(CleanPath, Cases) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "."},           {"/", "/"},      {"//a//b/", "/a/b"}, {"/a/./b/.", "/a/b"},
      {"/a/../..", "/"},   {"/../a", "/a"}, {"a/../..", ".."},   {"../../a", "../../a"},
      {"a/b/../c", "a/c"}, {"./", "."},     {"/a/b/", "/a/b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(wire::CleanPath(in), want) << in;
}

}  // namespace
