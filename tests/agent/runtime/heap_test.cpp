#include "agent/runtime/heap.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using runtime::HeapTide;

// Memory is handed back at the ebb of a burst and once more when its last connection has
// closed; a trickle of connections never hands anything back.
TEST(HeapTide, ABurstIsHandedBackAtItsEbbAndAgainWhenTheLastHasClosed) {
  const std::size_t before = HeapTide::trims();
  {
    std::vector<HeapTide> few(runtime::kBurst - 1);
  }
  EXPECT_EQ(HeapTide::trims(), before);

  std::vector<HeapTide> burst(runtime::kBurst + 8);
  while (burst.size() > runtime::kEbbed + 1) burst.pop_back();
  EXPECT_EQ(HeapTide::trims(), before);
  burst.pop_back();  // ebbed
  EXPECT_EQ(HeapTide::trims(), before + 1);
  while (burst.size() > 1) burst.pop_back();
  EXPECT_EQ(HeapTide::trims(), before + 1);
  burst.pop_back();  // the last
  EXPECT_EQ(HeapTide::trims(), before + 2);

  // A moved-from tide holds nothing and hands nothing back.
  {
    HeapTide one;
    HeapTide moved(std::move(one));
  }
  EXPECT_EQ(HeapTide::trims(), before + 2);
}

}  // namespace
