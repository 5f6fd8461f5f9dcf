// Formatting a log message allocates nothing but its result: arguments travel type-erased by
// reference. Counted with a replaced global operator new.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "apperr/error.h"
#include "wire/format.h"

namespace {
std::atomic<bool> counting{false};
std::atomic<int> allocations{0};
}  // namespace

// The replacement pair is malloc/free on both sides; GCC cannot see that they match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
void* Allocate(std::size_t n) noexcept {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1);
  return std::malloc(n == 0 ? 1 : n);
}
}  // namespace

// Every plain form is replaced, so memory from any of them is released by the matching one.
void* operator new(std::size_t n) {
  if (void* p = Allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  if (void* p = Allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

TEST(SprintfAllocations, OnlyTheResult) {
  const std::string volume = "vol_4f1c2a9e-with-a-long-name";
  const apperr::Error none;
  counting = true;
  const std::string s = wire::Sprintf("Failed to upsert %d files of volume %s after %5.2f s: %v",
                                      1000, volume, 1.25, none);
  counting = false;
  EXPECT_EQ(s,
            "Failed to upsert 1000 files of volume vol_4f1c2a9e-with-a-long-name after  1.25 "
            "s: <nil>");
  EXPECT_EQ(allocations.load(), 1);
}

}  // namespace
