#include "platform/message_loop.h"

#include <gtest/gtest.h>
#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/resource.h>
#endif

#include <atomic>
#include <vector>

#include "platform/clock.h"
#include "platform/event.h"
#include "platform/thread.h"
#include "tests/platform/waits.h"

namespace veq::platform {
namespace {

constexpr uint32_t kTickMs = 10;

// Each test runs on its own gtest thread; state the callbacks reach is global
// because timer callbacks take only the timer's identifier.
std::atomic<int> g_ticks{0};
std::atomic<bool> g_tickedOnMainThread{true};
MessageQueue* g_mainQueue = nullptr;

void CountTick(uint32_t) {
  ++g_ticks;
  if (CurrentQueue() != g_mainQueue) g_tickedOnMainThread = false;
}

// Runs a message loop of its own until told to quit; counts the timer
// messages it sees.
struct OtherLoop {
  MessageQueue* queue = nullptr;
  EventHandle ready;
  int timerMessages = 0;
};

void RunOtherLoop(void* raw) {
  auto* loop = static_cast<OtherLoop*>(raw);
  loop->queue = CurrentQueue();
  SetEvent(loop->ready);
  Message message;
  while (TakeMessage(&message)) {
    if (message.kind == MessageKind::kTimer) ++loop->timerMessages;
    RunMessage(message);
  }
}

void QuitHere(void*) { PostQuit(0); }

std::atomic<int> g_stopperTicks{0};

void QuitAfterTicks(uint32_t) {
  if (++g_stopperTicks == 3) PostQuit(5);
}

TEST(MessageLoop, TimerFiresOnlyInTheLoopOfTheThreadThatStartedIt) {
  g_ticks = 0;
  g_stopperTicks = 0;
  g_tickedOnMainThread = true;
  g_mainQueue = CurrentQueue();
  OtherLoop other;
  other.ready = MakeEvent(true, false, nullptr);
  ThreadHandle thread = StartThread(RunOtherLoop, &other, 0);
  ASSERT_EQ(WaitForEvent(other.ready, kLongWaitMs), WaitResult::kSignaled);

  const uint32_t timer = StartThreadTimer(1000, kTickMs, CountTick);
  ASSERT_NE(timer, 0u);
  const uint32_t stopper = StartThreadTimer(1001, kTickMs, QuitAfterTicks);
  ASSERT_NE(stopper, timer);
  Message message;
  while (TakeMessage(&message)) RunMessage(message);
  EXPECT_EQ(message.exitCode, 5);
  EXPECT_TRUE(KillThreadTimer(stopper));
  EXPECT_GE(g_ticks.load(), 1);
  EXPECT_TRUE(g_tickedOnMainThread.load());

  // Another thread can neither dispatch nor kill this thread's timer.
  Message carried{MessageKind::kTimer, timer, 0, nullptr, nullptr};
  PostToThread(other.queue, [](void* m) { RunMessage(*static_cast<Message*>(m)); }, &carried);
  ASSERT_TRUE(PostToThread(other.queue, QuitHere, nullptr));
  ASSERT_TRUE(JoinThread(thread));
  EXPECT_EQ(other.timerMessages, 0);
  EXPECT_TRUE(g_tickedOnMainThread.load());
  EXPECT_TRUE(KillThreadTimer(timer));
  EXPECT_FALSE(KillThreadTimer(timer));
  CloseEvent(other.ready);
}

TEST(MessageLoop, KilledTimerNeverCallsBackEvenWithATickAlreadyTaken) {
  g_ticks = 0;
  g_mainQueue = CurrentQueue();
  const uint32_t timer = StartThreadTimer(0, kTickMs, CountTick);
  SleepMs(3 * kTickMs);
  Message message;
  ASSERT_TRUE(PollMessage(&message, true));
  ASSERT_EQ(message.kind, MessageKind::kTimer);
  ASSERT_TRUE(KillThreadTimer(timer));
  RunMessage(message);
  SleepMs(3 * kTickMs);
  EXPECT_FALSE(PollMessage(&message, true));
  EXPECT_EQ(g_ticks.load(), 0);
}

struct OrderedItem {
  std::vector<int>* order;
  int value;
};

void Record(void* raw) {
  auto* item = static_cast<OrderedItem*>(raw);
  item->order->push_back(item->value);
}

TEST(MessageLoop, PostedMessagesComeInOrderAndAPostToAnEndedThreadFails) {
  std::vector<int> order;
  OrderedItem items[] = {{&order, 1}, {&order, 2}, {&order, 3}};
  MessageQueue* queue = CurrentQueue();
  for (OrderedItem& item : items) ASSERT_TRUE(PostToThread(queue, Record, &item));
  Message message;
  ASSERT_TRUE(PollMessage(&message, false));
  ASSERT_TRUE(PollMessage(&message, true));  // peeking without removing left it there
  RunMessage(message);
  while (PollMessage(&message, true)) RunMessage(message);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));

  OtherLoop other;
  other.ready = MakeEvent(true, false, nullptr);
  ThreadHandle thread = StartThread(RunOtherLoop, &other, 0);
  ASSERT_EQ(WaitForEvent(other.ready, kLongWaitMs), WaitResult::kSignaled);
  ASSERT_TRUE(PostToThread(other.queue, QuitHere, nullptr));
  ASSERT_TRUE(JoinThread(thread));
  EXPECT_FALSE(PostToThread(other.queue, QuitHere, nullptr));
  EXPECT_FALSE(PostToThread(nullptr, QuitHere, nullptr));
  CloseEvent(other.ready);
}

// A worker that hands work to the pumping thread and waits for it to be done.
struct Handover {
  MessageQueue* pumpQueue = nullptr;
  EventHandle done;
  int rounds = 0;
  std::atomic<int> ran{0};
  bool allRan = true;
};

void MarkDone(void* raw) {
  auto* handover = static_cast<Handover*>(raw);
  ++handover->ran;
  SetEvent(handover->done);
}

void HandOverWork(void* raw) {
  auto* handover = static_cast<Handover*>(raw);
  for (int i = 0; i < handover->rounds; ++i) {
    PostToThread(handover->pumpQueue, MarkDone, handover);
    if (WaitForEvent(handover->done, kLongWaitMs) != WaitResult::kSignaled) handover->allRan = false;
  }
}

TEST(MessageLoop, PostsFromAnotherThreadWakeThePump) {
  // Five hand-overs in a row: were the pump woken only by its 1000 ms beat
  // instead of by each post, they would take at least five seconds.
  Handover handover;
  handover.pumpQueue = CurrentQueue();
  handover.done = MakeEvent(false, false, nullptr);
  handover.rounds = 5;
  const uint32_t start = TickCount();
  ThreadHandle worker = StartThread(HandOverWork, &handover, 0);
  WaitForThreadsPumping(&worker, 1);
  const uint32_t elapsed = TickCount() - start;
  EXPECT_TRUE(ThreadHasEnded(worker));
  ASSERT_TRUE(JoinThread(worker));
  EXPECT_TRUE(handover.allRan);
  EXPECT_EQ(handover.ran.load(), 5);
  EXPECT_LT(elapsed, 4000u);
  CloseEvent(handover.done);
}

void EndSoon(void*) { SleepMs(20); }

TEST(MessageLoop, AThreadThatEndsWakesThePump) {
  // As above: five waits that each lasted until the 1000 ms beat would take
  // five seconds.
  const uint32_t start = TickCount();
  for (int i = 0; i < 5; ++i) {
    ThreadHandle threads[2] = {StartThread(EndSoon, nullptr, 0), StartThread(EndSoon, nullptr, 0)};
    WaitForThreadsPumping(threads, 2);
    for (ThreadHandle thread : threads) {
      EXPECT_TRUE(ThreadHasEnded(thread));
      ASSERT_TRUE(JoinThread(thread));
    }
  }
  EXPECT_LT(TickCount() - start, 4000u);
}

constexpr int32_t kQuitCode = 9;

void QuitAndReport(void* raw) {
  PostQuit(kQuitCode);  // on the pumping thread, behind nothing
  MarkDone(raw);
}

// One task runs, then a task on the pumping thread posts a quit, then two
// more tasks arrive behind the quit.
void WorkThenQuit(void* raw) {
  auto* handover = static_cast<Handover*>(raw);
  for (auto task : {MarkDone, QuitAndReport}) {
    PostToThread(handover->pumpQueue, task, handover);
    if (WaitForEvent(handover->done, kLongWaitMs) != WaitResult::kSignaled) handover->allRan = false;
  }
  PostToThread(handover->pumpQueue, MarkDone, handover);
  PostToThread(handover->pumpQueue, MarkDone, handover);
}

TEST(MessageLoop, QuitMetWhilePumpingIsPutBackForTheCallersLoop) {
  Handover handover;
  handover.pumpQueue = CurrentQueue();
  handover.done = MakeEvent(false, false, nullptr);
  ThreadHandle worker = StartThread(WorkThenQuit, &handover, 0);
  WaitForThreadsPumping(&worker, 1);
  ASSERT_TRUE(JoinThread(worker));
  EXPECT_TRUE(handover.allRan);
  EXPECT_EQ(handover.ran.load(), 2);  // nothing behind the quit was dispatched

  Message message;
  EXPECT_FALSE(TakeMessage(&message));  // the quit comes first
  EXPECT_EQ(message.kind, MessageKind::kQuit);
  EXPECT_EQ(message.exitCode, kQuitCode);
  int after = 0;
  while (PollMessage(&message, true)) {
    RunMessage(message);
    ++after;
  }
  EXPECT_EQ(after, 2);
  EXPECT_EQ(handover.ran.load(), 4);
  CloseEvent(handover.done);
}

double ThreadCpuMs() {
#if defined(_WIN32)
  FILETIME created, ended, kernel, user;
  GetThreadTimes(GetCurrentThread(), &created, &ended, &kernel, &user);
  auto ms = [](const FILETIME& t) {
    return ((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 1e4;  // 100 ns units
  };
  return ms(kernel) + ms(user);
#else
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_utime.tv_sec * 1e3 + usage.ru_utime.tv_usec / 1e3 + usage.ru_stime.tv_sec * 1e3 +
         usage.ru_stime.tv_usec / 1e3;
#endif
}

void EndLater(void*) { SleepMs(500); }

TEST(MessageLoop, AQuitWaitingInTheQueueDoesNotMakeThePumpSpin) {
  // The quit stays at the head of the queue for the whole wait, with a timer
  // due behind it. A pump that took either for new input would burn the
  // thread's time instead of sleeping.
  g_ticks = 0;
  g_mainQueue = CurrentQueue();
  const uint32_t timer = StartThreadTimer(0, kTickMs, CountTick);
  PostQuit(0);
  const double cpuBefore = ThreadCpuMs();
  ThreadHandle worker = StartThread(EndLater, nullptr, 0);
  WaitForThreadsPumping(&worker, 1);
  const double cpuUsed = ThreadCpuMs() - cpuBefore;
  ASSERT_TRUE(JoinThread(worker));
  EXPECT_LT(cpuUsed, 100.0);
  EXPECT_EQ(g_ticks.load(), 0);  // nothing behind the quit ran
  Message message;
  EXPECT_FALSE(TakeMessage(&message));
  EXPECT_TRUE(KillThreadTimer(timer));
}

TEST(MessageLoop, PumpDispatchesTimersWhileItWaits) {
  g_ticks = 0;
  g_mainQueue = CurrentQueue();
  const uint32_t timer = StartThreadTimer(0, kTickMs, CountTick);
  ThreadHandle worker = StartThread(
      [](void*) {
        while (g_ticks.load() < 3) SleepMs(1);
      },
      nullptr, 0);
  WaitForThreadsPumping(&worker, 1);
  ASSERT_TRUE(JoinThread(worker));
  EXPECT_GE(g_ticks.load(), 3);
  EXPECT_TRUE(KillThreadTimer(timer));
}

}  // namespace
}  // namespace veq::platform
