/*
 * Computes CRC-32C either with a 256-entry table built at compile time or, on x86-64 CPUs that
 * report SSE4.2 at start-up, with the crc32 instruction. Crc32cExtend inverts the value before and
 * after the loop, so results chain across calls.
 */
#include "journal/crc32c.h"

#include <array>
#include <cstring>

namespace journal {
namespace {

constexpr uint32_t kPoly = 0x82f63b78U;  // reflected Castagnoli polynomial

constexpr std::array<uint32_t, 256> makeTable() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kPoly : c >> 1;
    t[i] = c;
  }
  return t;
}
constexpr std::array<uint32_t, 256> kTable = makeTable();

uint32_t extendTable(uint32_t crc, const unsigned char* p, size_t n) {
  // Processes one byte per step, indexing the table by the low byte of the running value.
  for (size_t i = 0; i < n; ++i) crc = kTable[(crc ^ p[i]) & 0xff] ^ (crc >> 8);
  return crc;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) uint32_t extendHardware(uint32_t crc, const unsigned char* p,
                                                          size_t n) {
  uint64_t c = crc;
  // Reads eight bytes at a time through memcpy, which allows unaligned input, then finishes the
  // remaining bytes one at a time.
  for (; n >= 8; n -= 8, p += 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    c = __builtin_ia32_crc32di(c, v);
  }
  auto c32 = static_cast<uint32_t>(c);
  for (; n > 0; --n, ++p) c32 = __builtin_ia32_crc32qi(c32, *p);
  return c32;
}
const bool kHaveHardware = __builtin_cpu_supports("sse4.2");
#endif

}  // namespace

uint32_t Crc32cExtend(uint32_t crc, const void* data, size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
  // Because of the inversion on entry and exit, extending Crc32c("ab") over "c" gives
  // Crc32c("abc").
  crc = ~crc;
#if defined(__x86_64__)
  crc = kHaveHardware ? extendHardware(crc, p, n) : extendTable(crc, p, n);
#else
  crc = extendTable(crc, p, n);
#endif
  return ~crc;
}

}  // namespace journal
