#include "platform/thread.h"

#include <gtest/gtest.h>
#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#endif

#include <atomic>
#include <cstring>
#include <new>

#include "platform/clock.h"
#include "platform/event.h"
#include "platform/socket.h"
#include "tests/platform/waits.h"

namespace veq::platform {
namespace {

constexpr size_t kTinyStackRequest = 1024;  // what the P2P client asks for, bytes
constexpr size_t kStackWorkBytes = 256 * 1024;  // far beyond the system's 16 KiB minimum

struct StackReport {
  size_t stackSize = 0;
  int resolved = 0;  // addresses found
};

// Touches a large stack frame, then resolves a name, as a worker does.
__attribute__((noinline)) void UseStack(StackReport* report) {
  volatile unsigned char frame[kStackWorkBytes];
  for (size_t i = 0; i < sizeof frame; i += 512) frame[i] = static_cast<unsigned char>(i);
  uint32_t addresses[4];
  report->resolved = LookupHost("localhost", addresses, 4);
}

// The size of the calling thread's stack as the system reserved it.
size_t StackSize() {
#if defined(_WIN32)
  // The stack is one reservation: add up its regions, from its base on.
  MEMORY_BASIC_INFORMATION region{};
  VirtualQuery(&region, &region, sizeof region);  // a local variable lies on the stack
  void* const base = region.AllocationBase;
  size_t size = 0;
  auto* at = static_cast<char*>(base);
  while (VirtualQuery(at, &region, sizeof region) != 0 && region.AllocationBase == base) {
    size += region.RegionSize;
    at += region.RegionSize;
  }
  return size;
#else
  size_t size = 0;
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
    pthread_attr_getstacksize(&attributes, &size);
    pthread_attr_destroy(&attributes);
  }
  return size;
#endif
}

void ReportStack(void* raw) {
  auto* report = static_cast<StackReport*>(raw);
  report->stackSize = StackSize();
  UseStack(report);
}

TEST(Thread, ATinyStackRequestGetsTheFloor) {
  StackReport report;
  ThreadHandle thread = StartThread(ReportStack, &report, kTinyStackRequest);
  ASSERT_NE(thread, nullptr);
  ASSERT_TRUE(JoinThread(thread));
  EXPECT_GE(report.stackSize, kMinimumThreadStack);
  EXPECT_GT(report.resolved, 0);

  const size_t large = kMinimumThreadStack + 3 * 1024 * 1024 + 100;  // honoured, rounded to pages
  StackReport bigger;
  thread = StartThread(ReportStack, &bigger, large);
  ASSERT_TRUE(JoinThread(thread));
  EXPECT_GE(bigger.stackSize, large);
}

struct SelfJoin {
  EventHandle mayEnd;
  ThreadHandle self = nullptr;
  std::atomic<bool> joinedItself{true};
  std::atomic<bool> knewItself{false};
};

void JoinMyself(void* raw) {
  auto* state = static_cast<SelfJoin*>(raw);
  // The handle is published before mayEnd is set.
  if (WaitForEvent(state->mayEnd, kLongWaitMs) != WaitResult::kSignaled) return;
  state->knewItself = IsCurrentThread(state->self);
  state->joinedItself = JoinThread(state->self);
}

TEST(Thread, JoiningItselfFailsInsteadOfDeadlocking) {
  SelfJoin state;
  state.mayEnd = MakeEvent(true, false, nullptr);
  ThreadHandle thread = StartThread(JoinMyself, &state, 0);
  ASSERT_NE(thread, nullptr);
  state.self = thread;
  EXPECT_FALSE(IsCurrentThread(thread));
  SetEvent(state.mayEnd);
  ASSERT_TRUE(JoinThread(thread));  // the failed self-join freed nothing
  EXPECT_TRUE(state.knewItself.load());
  EXPECT_FALSE(state.joinedItself.load());
  CloseEvent(state.mayEnd);
}

void WaitThenEnd(void* raw) { WaitForEvent(static_cast<EventHandle>(raw), kLongWaitMs); }

TEST(Thread, HasEndedTurnsTrueWhenTheFunctionReturns) {
  EventHandle release = MakeEvent(true, false, nullptr);
  ThreadHandle thread = StartThread(WaitThenEnd, release, 0);
  EXPECT_FALSE(ThreadHasEnded(thread));
  SetEvent(release);
  while (!ThreadHasEnded(thread)) SleepMs(1);
  EXPECT_TRUE(JoinThread(thread));
  CloseEvent(release);
}

void SetWhenDone(void* raw) { SetEvent(static_cast<EventHandle>(raw)); }

TEST(Thread, DetachedThreadRunsToItsEnd) {
  EventHandle done = MakeEvent(true, false, nullptr);
  ThreadHandle thread = StartThread(SetWhenDone, done, 0);
  ASSERT_NE(thread, nullptr);
  DetachThread(thread);
  EXPECT_EQ(WaitForEvent(done, kLongWaitMs), WaitResult::kSignaled);
  CloseEvent(done);
  EXPECT_EQ(StartThread(nullptr, nullptr, 0), nullptr);
}

void ThrowOut(void*) { throw std::bad_alloc(); }

// An exception that leaves a thread's function ends that thread only.
TEST(Thread, AnExceptionEndsTheThreadNotTheProcess) {
  ThreadHandle thread = StartThread(ThrowOut, nullptr, 0);
  ASSERT_NE(thread, nullptr);
  EXPECT_TRUE(JoinThread(thread));
}

}  // namespace
}  // namespace veq::platform
