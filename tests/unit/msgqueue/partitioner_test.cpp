#include "msgqueue/partitioner.h"

#include <gtest/gtest.h>

#include <string>

namespace msgqueue {
namespace {

TEST(Fnv1a32Test, KnownValues) {
  // Reference values of 32-bit FNV-1a.
  EXPECT_EQ(Fnv1a32(""), 0x811c9dc5u);
  EXPECT_EQ(Fnv1a32("a"), 0xe40c292cu);
  EXPECT_EQ(Fnv1a32("foobar"), 0xbf9cf968u);
  EXPECT_EQ(Fnv1a32("status"), 0xba4b77efu);
  // Bytes above 0x7f are hashed as unsigned bytes.
  EXPECT_EQ(Fnv1a32(std::string("\xff", 1)), (0x811c9dc5u ^ 0xffu) * 16777619u);
}

struct PartitionCase {
  const char* key;
  int32_t partitions;
  int32_t want;
};

TEST(HashPartitionTest, SignedRemainderMadeNonNegative) {
  // "status" hashes to 0xba4b77ef, negative as a signed number: -1169459217 % 4 is -1, so
  // partition 1, where the unsigned remainder would give 3.
  const PartitionCase cases[] = {
      {"status", 4, 1},
      {"status", 7, 3},
      {"status", 10, 7},
      {"epoch", 7, 0},
      {"a", 7, 6},
      {"a", 10, 6},
      {"foobar", 7, 4},
      {"fileInfo", 4, 3},
      {"fileInfo", 7, 6},
      {"volumeSummary", 3, 2},
      {"statusUpdate", 10, 4},
      {"", 4, 3},
      {"status", 1, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HashPartition(c.key, c.partitions), c.want)
        << "key " << c.key << " among " << c.partitions;
  }
}

TEST(HashPartitionTest, AlwaysInRange) {
  for (int32_t n = 1; n <= 64; ++n) {
    for (int i = 0; i < 200; ++i) {
      int32_t p = HashPartition("key-" + std::to_string(i), n);
      ASSERT_GE(p, 0);
      ASSERT_LT(p, n);
    }
  }
}

}  // namespace
}  // namespace msgqueue
