/*
 * Checks a pool that lends out buffer sets and takes each back when its lease ends, to be lent
 * again unless it has outgrown the limit. Addresses tell the sets apart.
 */
#include "PlatformSupport/ScratchPool.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vkl {
namespace {

struct Buffers {
  std::vector<char> bytes;
  // Counts reserved storage, not used bytes, so a cleared vector still weighs what it holds.
  std::size_t capacityBytes() const { return bytes.capacity(); }
};

TEST(ScratchPoolTests, KeepsSetsWithinTheLimitAndFreesLargerOnes) {
  ScratchPool<Buffers> pool(1000);
  const Buffers *first = nullptr;
  {
    auto lease = pool.borrow();
    lease->bytes.resize(1000);
    first = &*lease;
  }
  {
    auto lease = pool.borrow();
    EXPECT_EQ(&*lease, first) << "a set within the limit is used again";
    EXPECT_GE(lease->bytes.capacity(), 1000u) << "with its storage";
    lease->bytes.resize(1001);
  }
  auto lease = pool.borrow();
  EXPECT_TRUE(lease->bytes.empty()) << "a set grown past the limit is not kept";
  EXPECT_EQ(lease->bytes.capacity(), 0u);
}

TEST(ScratchPoolTests, OverlappingBorrowsGetSetsOfTheirOwn) {
  ScratchPool<Buffers> pool;
  auto a = pool.borrow();
  auto b = pool.borrow();
  EXPECT_NE(&*a, &*b);
  const Buffers *second = &*b;
  {
    auto moved = std::move(b); // a moved lease gives its set back once
  }
  auto c = pool.borrow();
  EXPECT_EQ(&*c, second);
  // Had the moved lease returned its set twice, this borrow would get the set that c already
  // holds.
  auto d = pool.borrow();
  EXPECT_NE(&*d, second);
  EXPECT_NE(&*d, &*a);
}

} // namespace
} // namespace vkl
