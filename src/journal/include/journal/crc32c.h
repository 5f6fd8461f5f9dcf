// CRC-32C (Castagnoli), the checksum of the journal's records. Uses the processor's crc32
// instruction where it has one, a table otherwise; both give the same values. Stateless and safe
// to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace journal {

// Extends `crc` (0 to start) over `data`.
uint32_t Crc32cExtend(uint32_t crc, const void* data, size_t n);
inline uint32_t Crc32c(std::string_view data) { return Crc32cExtend(0, data.data(), data.size()); }

// A checksum stored next to the data it covers is masked, so that a record whose payload holds
// checksums of its own does not checksum to a fixed value.
inline uint32_t MaskCrc(uint32_t crc) { return ((crc >> 15) | (crc << 17)) + 0xa282ead8U; }

}  // namespace journal
