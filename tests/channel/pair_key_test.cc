/*
 * Checks that PairKey and SplitPairKey undo each other, using tables of known values, the limits
 * of int32_t and a long round trip. The expected keys for unequal indices follow (hi-1)*(hi-2)/2 +
 * lo, so 4 and 3 give 3 + 3 = 6.
 */
#include "channel/pair_key.h"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace veq {
namespace {

constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();

TEST(PairKeyTest, NumbersUnorderedPairsWithoutGaps) {
  static const struct {
    int32_t a, b, key;
  } cases[] = {
      {4, 4, 0},          {1, 2, 1},     {2, 1, 1},         {1, 3, 2},
      {2, 3, 3},          {3, 2, 3},     {1, 4, 4},         {3, 4, 6},
      {1, 254, 31879},    {254, 1, 31879},
      {65537, 1, 2147450881},  // the largest hi whose keys still fit
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PairKey(c.a, c.b), c.key) << c.a << "," << c.b;
  }
}

// Indices come from other phones' messages: keys that do not fit are refused.
TEST(PairKeyTest, KeyThatDoesNotFitIsNoKey) {
  // For 65538 and 1 the formula gives 2147516417, above the int32_t maximum of 2147483647; for 1
  // and -1 it gives -1.
  static const struct {
    int32_t a, b;
  } cases[] = {
      {65538, 1}, {kMax, 1}, {1, kMax}, {kMax, kMax - 1}, {kMax, kMin},
      {1, -1},  // would be the "no key" value itself
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PairKey(c.a, c.b), kNoChannelKey) << c.a << "," << c.b;
  }
}

TEST(PairKeyTest, SplitInvertsPairKey) {
  // Key 0 means equal indices and is refused, as it does not tell which index they share.
  static const struct {
    int32_t key, hi, lo;
    bool ok;
  } cases[] = {
      {0, 1, 1, false},  {-5, 1, 1, false},  {kMin, 1, 1, false},
      {1, 2, 1, true},   {2, 3, 1, true},    {3, 3, 2, true},
      {4, 4, 1, true},   {31879, 254, 1, true},
  };
  for (const auto& c : cases) {
    // Starting from -7 shows that the outputs are written even for a refused key, where both
    // become 1.
    int32_t hi = -7;
    int32_t lo = -7;
    EXPECT_EQ(SplitPairKey(c.key, &hi, &lo), c.ok) << c.key;
    EXPECT_EQ(hi, c.hi) << c.key;
    EXPECT_EQ(lo, c.lo) << c.key;
  }
  int32_t hi = 0;
  int32_t lo = 0;
  // Here lo is 2147483647 - 2147450880 = 32767.
  ASSERT_TRUE(SplitPairKey(kMax, &hi, &lo));
  EXPECT_EQ(hi, 65537);
  EXPECT_EQ(PairKey(hi, lo), kMax);
}

TEST(PairKeyTest, RoundTripOverManyKeys) {
  for (int32_t key = 1; key < 200000; ++key) {
    int32_t hi = 0;
    int32_t lo = 0;
    ASSERT_TRUE(SplitPairKey(key, &hi, &lo));
    ASSERT_GE(lo, 1);
    ASSERT_LT(lo, hi);
    // The smaller index goes first here, so this also checks that order does not matter.
    ASSERT_EQ(PairKey(lo, hi), key);
  }
}

}  // namespace
}  // namespace veq
