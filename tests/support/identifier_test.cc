#include "support/identifier.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace veq {
namespace {

// Positions of the hyphens in the 8-4-4-4-12 layout.
bool IsHyphenPosition(int i) { return i == 8 || i == 13 || i == 18 || i == 23; }

// The eight group values of an identifier text, left to right.
std::vector<unsigned long> GroupValues(const char* identifier) {
  std::string digits;
  for (int i = 0; i < kIdentifierLength; ++i) {
    if (!IsHyphenPosition(i)) digits += identifier[i];
  }
  std::vector<unsigned long> values;
  for (size_t at = 0; at + 4 <= digits.size(); at += 4) {
    values.push_back(std::stoul(digits.substr(at, 4), nullptr, 16));
  }
  return values;
}

TEST(MakeIdentifier, WritesEightUpperCaseGroupsInRangeAndNothingElse) {
  for (int round = 0; round < 200; ++round) {
    char buffer[128];
    std::memset(buffer, 0x5A, sizeof buffer);
    ASSERT_EQ(MakeIdentifier(buffer), buffer);

    ASSERT_EQ(buffer[kIdentifierLength], '\0');
    for (size_t i = kIdentifierLength + 1; i < sizeof buffer; ++i) ASSERT_EQ(buffer[i], 0x5A) << i;

    for (int i = 0; i < kIdentifierLength; ++i) {
      const char c = buffer[i];
      if (IsHyphenPosition(i)) {
        ASSERT_EQ(c, '-') << buffer;
      } else {
        ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << buffer;
      }
    }
    for (unsigned long value : GroupValues(buffer)) {
      EXPECT_GE(value, kIdentifierGroupLowest) << buffer;
      EXPECT_LE(value, kIdentifierGroupHighest) << buffer;
    }
  }
}

// Identifiers made back to back (a conference creates several clients in one
// loop) must differ, also within one clock tick.
TEST(MakeIdentifier, IdentifiersMadeInATightLoopAreDistinct) {
  constexpr int kCount = 10000;
  std::set<std::string> seen;
  for (int i = 0; i < kCount; ++i) {
    char buffer[kIdentifierLength + 1];
    seen.insert(MakeIdentifier(buffer));
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kCount));
}

TEST(MakeIdentifier, GroupValuesReachBothEndsOfTheRange) {
  // 80,000 draws over 43,775 values: a reduction that clips the range or
  // folds part of it away would miss one of the ends.
  unsigned long lowest = 0xFFFF, highest = 0;
  for (int i = 0; i < 10000; ++i) {
    char buffer[kIdentifierLength + 1];
    for (unsigned long value : GroupValues(MakeIdentifier(buffer))) {
      lowest = std::min(lowest, value);
      highest = std::max(highest, value);
    }
  }
  EXPECT_LT(lowest, kIdentifierGroupLowest + 100u);
  EXPECT_GT(highest, kIdentifierGroupHighest - 100u);
}

TEST(CopyBytes, CopiesTheBytesAndAddsAZero) {
  const char data[] = {'a', '\0', 'b', 'c'};
  char* copy = CopyBytes(data, 4);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(std::memcmp(copy, data, 4), 0);  // embedded zero copied like any byte
  EXPECT_EQ(copy[4], '\0');
  ReleaseCopy(copy);
}

TEST(CopyBytes, EdgeCases) {
  char* empty = CopyBytes("xyz", 0);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty[0], '\0');
  ReleaseCopy(empty);

  EXPECT_EQ(CopyBytes(nullptr, 5), nullptr);
  EXPECT_EQ(CopyBytes("xyz", -1), nullptr);
  ReleaseCopy(nullptr);
}

TEST(CopyString, CopiesTextWithItsZero) {
  char* copy = CopyString("peer@example");
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy, "peer@example");
  ReleaseCopy(copy);

  char* empty = CopyString("");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty[0], '\0');
  ReleaseCopy(empty);

  EXPECT_EQ(CopyString(nullptr), nullptr);
}

}  // namespace
}  // namespace veq
