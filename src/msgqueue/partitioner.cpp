#include "msgqueue/partitioner.h"

namespace msgqueue {

uint32_t Fnv1a32(std::string_view data) {
  uint32_t h = 2166136261u;
  for (unsigned char c : data) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

int32_t HashPartition(std::string_view key, int32_t partitions) {
  // Signed remainder, as the suite's other producers compute it: C++ `%` truncates toward zero
  // like theirs, so a negative hash gives a negative remainder, then turned positive. This is
  // not the unsigned remainder (the two differ whenever the hash's top bit is set).
  int32_t p = static_cast<int32_t>(Fnv1a32(key)) % partitions;
  return p < 0 ? -p : p;
}

}  // namespace msgqueue
