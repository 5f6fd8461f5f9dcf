// Text primitives of the formatter (private to wire): rune counting and truncation, the
// quoting of %q, and the decimal texts of floats. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace wire::text {

// Digits of the integer verbs, the 17th being the 'x' of a 0x prefix.
inline constexpr char kLower[] = "0123456789abcdefx";
inline constexpr char kUpper[] = "0123456789ABCDEFX";

// The number of runes of `s` (an invalid byte counts as one).
int RuneCount(std::string_view s);
// The first n runes of s.
std::string_view TruncateRunes(std::string_view s, int n);
// Whether a rune prints as itself inside %q (see format_text.cpp).
bool IsPrint(char32_t r);
// Appends rune `r` as it appears inside a text quoted with `quote`.
void AppendEscapedRune(std::string& out, char32_t r, char quote, bool ascii_only);
// `s` in double quotes, escaped; only ASCII in the result when `ascii_only` (%+q).
std::string Quote(std::string_view s, bool ascii_only);
// Whether `s` can be written between backquotes as is (%#q).
bool CanBackquote(std::string_view s);
// A float in the formats e E f F g G; prec -1 is the shortest text that reads back as the same
// value at `bits` (32 or 64) precision.
std::string FormatFloatText(double v, char fmt, int prec, int bits);

}  // namespace wire::text
