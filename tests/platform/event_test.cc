/*
 * Checks event handles on one thread and across several: timeouts, the two reset modes, sharing by
 * name, and how many blocked waiters one set releases. The single-thread cases mostly poll with a
 * zero timeout, which reads the state at once and, in auto mode, also consumes it. The threaded
 * cases start three threads on one Waiters record, whose atomic count shows how many waits ended
 * signaled, and join them before the event is closed.
 */
#include "platform/event.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/clock.h"
#include "platform/thread.h"
#include "tests/platform/waits.h"

namespace veq::platform {
namespace {

TEST(Event, WaitTimesOutOnAnEventThatIsNotSet) {
  EventHandle event = MakeEvent(true, false, nullptr);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(WaitForEvent(event, 0), WaitResult::kTimeout);
  EXPECT_EQ(WaitForEvent(event, kShortWaitMs), WaitResult::kTimeout);
  CloseEvent(event);
  EXPECT_EQ(WaitForEvent(nullptr, 0), WaitResult::kFailed);
}

TEST(Event, ManualResetStaysSetAutoResetReleasesOneWait) {
  const struct {
    bool manualReset;
    WaitResult secondWait;
  } cases[] = {{true, WaitResult::kSignaled}, {false, WaitResult::kTimeout}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.manualReset ? "manual reset" : "auto reset");
    EventHandle event = MakeEvent(c.manualReset, false, nullptr);
    ASSERT_TRUE(SetEvent(event));
    EXPECT_EQ(WaitForEvent(event, 0), WaitResult::kSignaled);
    // In auto mode the wait above used up the set, so this one times out; in manual mode the event
    // is still set.
    EXPECT_EQ(WaitForEvent(event, 0), c.secondWait);
    ASSERT_TRUE(SetEvent(event));
    // No wait comes between the set and the reset, so the timeout below is the work of the reset
    // in both modes.
    ASSERT_TRUE(ResetEvent(event));
    EXPECT_EQ(WaitForEvent(event, 0), WaitResult::kTimeout);
    CloseEvent(event);
  }
  EventHandle initiallySet = MakeEvent(false, true, nullptr);
  EXPECT_EQ(WaitForEvent(initiallySet, 0), WaitResult::kSignaled);
  CloseEvent(initiallySet);
}

TEST(Event, SameNameIsTheSameEventUntilTheLastHandleCloses) {
  EventHandle first = MakeEvent(true, false, "Quibex_Phone_Event");
  EventHandle second = MakeEvent(false, true, "Quibex_Phone_Event");  // opens, changes nothing
  EventHandle other = MakeEvent(true, false, "another event");
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(WaitForEvent(second, 0), WaitResult::kTimeout);
  SetEvent(first);
  EXPECT_EQ(WaitForEvent(second, 0), WaitResult::kSignaled);
  EXPECT_EQ(WaitForEvent(second, 0), WaitResult::kSignaled);  // still manual reset

  CloseEvent(first);
  EXPECT_EQ(WaitForEvent(second, 0), WaitResult::kSignaled);  // one handle left: alive
  CloseEvent(second);
  EventHandle fresh = MakeEvent(true, false, "Quibex_Phone_Event");
  EXPECT_EQ(WaitForEvent(fresh, 0), WaitResult::kTimeout);  // a new event, not the old one
  CloseEvent(fresh);
  CloseEvent(other);
}

struct Waiters {
  EventHandle event;
  std::atomic<int> released{0};
};

void WaitOnce(void* raw) {
  auto* waiters = static_cast<Waiters*>(raw);
  // A timeout is not counted, so a waiter that was not released leaves the count short.
  if (WaitForEvent(waiters->event, kLongWaitMs) == WaitResult::kSignaled) ++waiters->released;
}

// Polls with 1 ms sleeps and gives up after kLongWaitMs rounds. An overshoot also returns true, so
// the caller compares the exact count itself.
bool WaitForCount(const std::atomic<int>& value, int wanted) {
  for (uint32_t waited = 0; waited < kLongWaitMs; waited += 1) {
    if (value.load() >= wanted) return true;
    SleepMs(1);
  }
  return false;
}

TEST(Event, ManualResetSetReleasesEveryWaiter) {
  Waiters waiters;
  waiters.event = MakeEvent(true, false, nullptr);
  ThreadHandle threads[3];
  for (ThreadHandle& thread : threads) thread = StartThread(WaitOnce, &waiters, 0);
  // Some threads may not be waiting yet; the event stays set, so late ones pass too.
  SetEvent(waiters.event);
  for (ThreadHandle thread : threads) ASSERT_TRUE(JoinThread(thread));
  EXPECT_EQ(waiters.released.load(), 3);
  CloseEvent(waiters.event);
}

TEST(Event, AutoResetSetReleasesOneWaiterAtATime) {
  Waiters waiters;
  waiters.event = MakeEvent(false, false, nullptr);
  ThreadHandle threads[3];
  for (ThreadHandle& thread : threads) thread = StartThread(WaitOnce, &waiters, 0);
  for (int released = 1; released <= 3; ++released) {
    // Each set waits until the previous release was counted, because two sets with no wait between
    // them would merge into one.
    SetEvent(waiters.event);
    ASSERT_TRUE(WaitForCount(waiters.released, released));
    SleepMs(kShortWaitMs);
    EXPECT_EQ(waiters.released.load(), released);  // the set let no second waiter through
  }
  for (ThreadHandle thread : threads) ASSERT_TRUE(JoinThread(thread));
  CloseEvent(waiters.event);
}

}  // namespace
}  // namespace veq::platform
