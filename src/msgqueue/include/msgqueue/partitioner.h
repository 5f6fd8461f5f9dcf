// The partition a keyed message goes to: the 32-bit FNV-1a hash of the key bytes, taken as a
// signed 32-bit number, remainder by the partition count (keeping the dividend's sign), made
// non-negative. All messages with one key land in one partition and keep their order; the
// choice matches the suite's other producers, so it must not change. Pure functions.
#pragma once

#include <cstdint>
#include <string_view>

namespace msgqueue {

// The 32-bit FNV-1a hash of `data`.
uint32_t Fnv1a32(std::string_view data);

// The partition of `key` among `partitions` (> 0) partitions.
int32_t HashPartition(std::string_view key, int32_t partitions);

}  // namespace msgqueue
