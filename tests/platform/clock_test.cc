/*
 * Exercises the clock, process id, wall time and random-byte calls against the running system. No
 * clock is faked, so the checks use lower bounds and inequalities where exact values cannot be
 * known.
 */
#include "platform/clock.h"

#include <gtest/gtest.h>
#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <vector>

namespace veq::platform {
namespace {

TEST(Clock, SleepAdvancesTheTickCountAtLeastThatFar) {
  const uint32_t before = TickCount();
  SleepMs(30);
  const uint32_t elapsed = TickCount() - before;  // unsigned difference survives the wrap
  EXPECT_GE(elapsed, 30u);
}

TEST(Clock, ProcessIdAndWallSecondsComeFromTheSystem) {
#if defined(_WIN32)
  EXPECT_EQ(ProcessId(), static_cast<uint32_t>(GetCurrentProcessId()));
#else
  EXPECT_EQ(ProcessId(), static_cast<uint32_t>(getpid()));
#endif
  EXPECT_GT(WallSeconds(), 1600000000);  // some time after 2020
}

TEST(Clock, SecureRandomFillsALargeBufferToTheEnd) {
  // Larger than one getrandom call delivers (32 MiB - 1), so the fill must loop.
  std::vector<unsigned char> bytes(33 * 1024 * 1024, 0);
  ASSERT_TRUE(SecureRandom(bytes.data(), bytes.size()));
  // The buffer starts as zeros and holds 34603008 bytes, so a fill that stopped after one call of
  // 33554431 would leave the last 1048577 untouched. Random data leaving 4096 zeros in a row is
  // practically impossible.
  const auto tail = bytes.end() - 4096;
  EXPECT_TRUE(std::any_of(tail, bytes.end(), [](unsigned char b) { return b != 0; }));

  unsigned char first[32] = {};
  unsigned char second[32] = {};
  ASSERT_TRUE(SecureRandom(first, sizeof first));
  ASSERT_TRUE(SecureRandom(second, sizeof second));
  EXPECT_FALSE(std::equal(first, first + 32, second));
  EXPECT_TRUE(SecureRandom(nullptr, 0));
}

}  // namespace
}  // namespace veq::platform
