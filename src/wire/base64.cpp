/*
 * Encodes base64 with padding and decodes two ways: a lenient padded decoder for the standard
 * alphabet that skips line breaks, and a strict unpadded decoder for the URL alphabet. Both
 * decoders map characters through 256-entry tables built at compile time, where kInvalid marks
 * bytes outside the alphabet. Errors name the offset of the input byte at fault.
 */
#include "wire/base64.h"

#include <array>

namespace wire {
namespace {

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURLAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr uint8_t kInvalid = 0xFF;

constexpr std::array<uint8_t, 256> MakeMap(const char* alphabet) {
  std::array<uint8_t, 256> m{};
  for (auto& v : m) v = kInvalid;
  // Each alphabet character maps to its 6-bit index, and every other byte keeps kInvalid.
  for (int i = 0; i < 64; ++i) m[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
  return m;
}
constexpr std::array<uint8_t, 256> kStdMap = MakeMap(kStdAlphabet);
constexpr std::array<uint8_t, 256> kURLMap = MakeMap(kURLAlphabet);

apperr::Error CorruptInput(size_t at) {
  return apperr::Plain("illegal base64 data at input byte " + std::to_string(at));
}

bool IsLineBreak(char c) { return c == '\n' || c == '\r'; }

}  // namespace

void AppendBase64(std::string& out, const uint8_t* data, size_t size) {
  const size_t pos = out.size();
  // Four characters per started group of three bytes: 5 bytes give (5 + 2) / 3 * 4 = 8 characters.
  out.resize(pos + (size + 2) / 3 * 4);
  char* o = out.data() + pos;
  size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    // The three bytes form a 24-bit value that is cut into four 6-bit alphabet indices.
    const uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8) | data[i + 2];
    *o++ = kStdAlphabet[v >> 18];
    *o++ = kStdAlphabet[(v >> 12) & 0x3F];
    *o++ = kStdAlphabet[(v >> 6) & 0x3F];
    *o++ = kStdAlphabet[v & 0x3F];
  }
  // A leftover of one byte gives two characters and "=="; two bytes give three characters and "=".
  // "Ma" gives "TWE=".
  if (size - i == 1) {
    const uint32_t v = uint32_t(data[i]) << 16;
    *o++ = kStdAlphabet[v >> 18];
    *o++ = kStdAlphabet[(v >> 12) & 0x3F];
    *o++ = '=';
    *o++ = '=';
  } else if (size - i == 2) {
    const uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8);
    *o++ = kStdAlphabet[v >> 18];
    *o++ = kStdAlphabet[(v >> 12) & 0x3F];
    *o++ = kStdAlphabet[(v >> 6) & 0x3F];
    *o++ = '=';
  }
}

std::string Base64Encode(std::string_view data) {
  std::string out;
  AppendBase64(out, reinterpret_cast<const uint8_t*>(data.data()), data.size());
  return out;
}

// Quantum by quantum: four characters give three bytes, and a pad ends the data.
apperr::Error DecodeBase64(std::string_view src, std::vector<uint8_t>& out) {
  std::vector<uint8_t> dst;
  dst.reserve(src.size() / 4 * 3 + 3);
  size_t si = 0;
  while (si < src.size()) {
    uint8_t dbuf[4] = {0, 0, 0, 0};
    size_t dlen = 4;
    apperr::Error trailing;
    for (size_t j = 0; j < 4; ++j) {
      // Input that ends after one to three characters of a quantum is an error; input that ends
      // exactly between quanta ends the loop.
      if (si == src.size()) {
        if (j == 0) {
          dlen = 0;
          break;
        }
        return CorruptInput(si - j);  // padded encoding: an incomplete quantum
      }
      const auto in = static_cast<uint8_t>(src[si]);
      ++si;
      const uint8_t v = kStdMap[in];
      if (v != kInvalid) {
        dbuf[j] = v;
        continue;
      }
      if (IsLineBreak(static_cast<char>(in))) {
        // A line break is skipped: j goes back, so the same slot is filled by the next character.
        --j;
        continue;
      }
      if (in != '=') return CorruptInput(si - 1);
      // Padding: the end of the data.
      if (j == 0 || j == 1) return CorruptInput(si - 1);
      // A pad in third place needs a second "=" right after it, with line breaks allowed between
      // them.
      if (j == 2) {
        while (si < src.size() && IsLineBreak(src[si])) ++si;
        if (si == src.size()) return CorruptInput(src.size());
        if (src[si] != '=') return CorruptInput(si - 1);
        ++si;
      }
      while (si < src.size() && IsLineBreak(src[si])) ++si;
      // Anything after the padding other than line breaks is an error. It is returned only after
      // this quantum's bytes are added to dst, but dst never reaches out.
      if (si < src.size()) trailing = CorruptInput(si);
      // dlen counts the characters before the pad: 2 gives one byte, 3 gives two, and 4 (no pad)
      // gives three.
      dlen = j;
      break;
    }
    if (dlen == 0) break;
    const uint32_t val = (uint32_t(dbuf[0]) << 18) | (uint32_t(dbuf[1]) << 12) |
                         (uint32_t(dbuf[2]) << 6) | uint32_t(dbuf[3]);
    const uint8_t b[3] = {static_cast<uint8_t>(val >> 16), static_cast<uint8_t>(val >> 8),
                          static_cast<uint8_t>(val)};
    // For "TWE=", dlen is 3 and the two bytes "Ma" are appended.
    dst.insert(dst.end(), b, b + (dlen - 1));
    if (trailing) return trailing;
    if (dlen < 4) break;
  }
  // out changes only on success; every error return leaves it as it was.
  out = std::move(dst);
  return nullptr;
}

apperr::Result<std::string> DecodeBase64URLStrict(std::string_view src) {
  // A final group of one character carries only 6 bits: no byte ends there.
  if (src.size() % 4 == 1) return CorruptInput(src.size() - 1);
  std::string out;
  out.reserve(src.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < src.size(); ++i) {
    // "=" is not in the URL alphabet, so padded input fails at its first pad.
    const uint8_t v = kURLMap[static_cast<uint8_t>(src[i])];
    if (v == kInvalid) return CorruptInput(i);
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // After the subtraction, bits is below 8, so the bits still needed sit in the low 14 of acc,
      // and the high bits lost to the left shift are never read.
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // The bits left over after the last whole byte (2 or 4 of them) are padding that a canonical
  // encoder writes as zero; any other value is a second spelling of the same bytes.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return CorruptInput(src.size() - 1);
  return out;
}

}  // namespace wire
